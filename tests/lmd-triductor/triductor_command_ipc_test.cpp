// The Triductor command server on a real event thread, asked through a REQ
// socket over ipc://: commands 21 and 22 reach the firmware mode, every
// other command the shared server.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "lmd-triductor/triductor-command-ipc.h"
#include "messaging/event-loop-helpers.h"
#include "support/command-endpoint.h"
#include "support/hex-bytes.h"
#include "support/recording-driver.h"

namespace {

using kv::lmd::module::triductor::TriductorCommandIPC;
using kv::lmd::module::triductor::TriductorModeIf;
using kv_test::CaptureStdout;

// Keeps the mode and records every setting.
class RecordingMode : public TriductorModeIf {
 public:
  // The mode is set on the event thread while the test thread works with the same object, so both
  // go through the lock.
  unsigned Mode() const override {
    std::lock_guard<std::mutex> guard(lock);
    return mode;
  }
  bool Mode(unsigned value) override {
    std::lock_guard<std::mutex> guard(lock);
    mode = value;
    sets.push_back(value);
    return true;
  }
  // Swaps the record out under the lock, so each call returns only the settings made since the one
  // before.
  std::vector<unsigned> TakeSets() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<unsigned> taken;
    taken.swap(sets);
    return taken;
  }

 private:
  // Mutable because the const getter has to lock it too.
  mutable std::mutex lock;
  unsigned mode = 0;
  std::vector<unsigned> sets;
};

class TriductorCommandServer : public testing::Test {
 protected:
  // The name DSL is what the log lines below show after "Module". Binding waits for the
  // constructor body, when the loop, declared last, exists.
  TriductorCommandServer() : driver("DSL"), server(driver, mode), endpoint(context, dir.Endpoint("cmd.ipc"), server) {
    endpoint.Bind(loop);
  }

  // Declared so that the loop ends before the sockets close, and the
  // sockets close before the context.
  zmq::context_t context{1};
  kv_test::IpcDir dir;
  kvtest::RecordingDriver driver;
  RecordingMode mode;
  TriductorCommandIPC server;
  kvtest::CommandEndpoint endpoint;
  kv_test::Loop loop;
};

TEST_F(TriductorCommandServer, FirmwareModeCommands) {
  const std::string bad = "Module DSL: bad set force firmware request\n";
  struct Row {
    const char* what;
    std::string request;  // hex
    std::string reply;    // hex
    std::vector<unsigned> sets;
    std::string log;
  };
  // The rows run in order against one server and build on each other, so moving one changes the
  // replies to command 22. The first reply byte is C3 for true or C2 for false. Numbers are judged
  // by value and not by encoding: CE 00 00 00 7F is taken as 127 and comes back as 7F, while 300
  // returns as CD 01 2C (1 * 256 + 44). The value must fit 32 bits, so 2^32 - 1 passes and 2^32
  // does not.
  const Row rows[] = {
      {"22 on a new server", "16", "C3 00", {}, ""},
      {"21 with 2", "15 02", "C3", {2}, ""},
      {"22 after it", "16", "C3 02", {}, ""},
      {"21 with 300", "15 CD 01 2C", "C3", {300}, ""},
      {"22 packs 300 as 16 bits", "16", "C3 CD 01 2C", {}, ""},
      {"21 with 127 as a 32-bit form", "15 CE 00 00 00 7F", "C3", {127}, ""},
      {"22 packs 127 as a fixint", "16", "C3 7F", {}, ""},
      {"21 with 2^32 - 1", "15 CE FF FF FF FF", "C3", {4294967295u}, ""},
      {"22 packs it as 32 bits", "16", "C3 CE FF FF FF FF", {}, ""},
      {"21 with extra objects", "15 03 A1 78", "C3", {3}, ""},
      {"22 with an argument it does not read", "16 05", "C3 03", {}, ""},
      {"21 with a string", "15 A1 32", "C2", {}, bad},
      {"21 without an argument", "15", "C2", {}, bad},
      {"21 with -1", "15 FF", "C2", {}, bad},
      {"21 with 2^32", "15 CF 00 00 00 01 00 00 00 00", "C2", {}, bad},
      {"21 with true", "15 C3", "C2", {}, bad},
      {"21 with nil", "15 C0", "C2", {}, bad},
      {"21 with a float", "15 CA 40 00 00 00", "C2", {}, bad},
      {"21 with an array", "15 91 02", "C2", {}, bad},
      {"the mode is left as it was", "16", "C3 03", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureStdout out;
    // The expected text goes through Hex and ToHex to give it the same spacing and case as the
    // answer.
    EXPECT_EQ(kvtest::ToHex(kvtest::Hex(row.reply)), endpoint.Ask(row.request));
    // Taking the settings also clears them, so a refused request must show an empty list in its
    // own row.
    EXPECT_EQ(row.sets, mode.TakeSets());
    EXPECT_EQ(row.log, out.Text());
    // The firmware mode is handled without the driver, so no call may reach it in any row.
    EXPECT_EQ("", driver.calls.Take());
  }
}

TEST_F(TriductorCommandServer, EveryOtherCommandGoesToTheSharedServer) {
  struct Row {
    const char* what;
    std::string request;
    std::string reply;
    std::string calls;
    std::string log;
  };
  // The first byte is the command in hex, so 14 is 20 and 27 is 39. In the row for 20 the set 0A
  // 04 arrives as 10, 4 and is passed on sorted as {4,10}. The parse error row starts with 15,
  // which is command 21, but C1 is a byte MessagePack does not use, so it fails before the mode is
  // touched.
  const Row rows[] = {
      {"0 start", "00", "C3", "Start", ""},
      {"16 physical-layer status", "10", "C3 03", "RequestPhysicalLayerStatus", ""},
      {"20 physical layer", "14 02 92 0A 04 90 91 00", "C3", "ConfigurePhysicalLayer(2,{4,10},{},{0})", ""},
      {"20 with a bad set", "14 00 90 91 A1 78 90", "C2", "", "Module DSL: bad set band group request\n"},
      {"3 without an argument", "03", "C2", "", "Module DSL: bad module set debug request\n"},
      {"24 serial", "18 A3 53 4E 31", "C3", "SetSerial(SN1)", ""},
      {"23 fast poll", "17 C3", "C3", "SetFastPoll(true)", ""},
      {"a parse error", "15 C1", "C2", "", "Module DSL: bad command received 21, parse error\n"},
      {"a number beyond the commands", "27", "C2", "", "Module DSL: bad command received 39\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureStdout out;
    EXPECT_EQ(kvtest::ToHex(kvtest::Hex(row.reply)), endpoint.Ask(row.request));
    EXPECT_EQ(row.calls, driver.calls.Take());
    EXPECT_EQ(row.log, out.Text());
  }
  // Checked once after all rows, including the one with command 21 that could not be parsed: none
  // of them set the mode.
  EXPECT_TRUE(mode.TakeSets().empty());
}

}  // namespace
