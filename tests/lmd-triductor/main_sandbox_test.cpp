// The lmd-triductor program as a whole: its command line, its output, its
// registration, its bus responder and its module command endpoint, against
// the simulated bus.

#include <unistd.h>

#include <climits>

#include "support/module-program-tests.h"
#include "support/packet-stand-ins.h"

namespace {

using kvtest::ChildProgram;
using kvtest::FakeBus;
using kvtest::ModuleCommandClient;
using kvtest::ModuleProgram;

const char* const kNotificationEndpoint = "ipc:///var/run/triductor.notify.ipc";
const char* const kActiveFirmware = "/etc/g2_cpe.bin";
const char* const kVdslImage = "/etc/vdsl_v120_g2_cpe.bin";
const char* const kAdslImage = "/etc/adsl_v110_g2_cpe.bin";
const char* const kRestartLine = "DSL: requesting module restart, Firmware Change";
// The restart request: the notification kind 4 alone.
const char* const kRestartNotification = "04";

const kvtest::ModuleProgramInfo kTriductor = {
    LMD_TRIDUCTOR_PROGRAM,
    "lmd-triductor",
    "lmd",
    "LMD",
    "Triductor",
    "vdsl",
    "ipc:///var/run/triductor.ipc",
    "DSL",
    {
        {"physical-layer status of a module not started", "10", "C3 00"},
        {"module status of a module not started", "13", "C3 00 A0"},
        {"firmware mode of a new process", "16", "C3 00"},
        {"the command number as a 16-bit integer", "CD 00 10", "C3 00"},
        {"an object after the last argument", "13 A1 78", "C3 00 A0"},
    },
};

INSTANTIATE_TEST_SUITE_P(Triductor, ModuleProgram, testing::Values(kTriductor));

class TriductorProgram : public ModuleProgram {
 protected:
  // The firmware link starts out naming neither image, so the program
  // starts with the VDSL image selected.
  void SetUp() override {
    ModuleProgram::SetUp();
    unlink(kActiveFirmware);
  }
  void TearDown() override { unlink(kActiveFirmware); }

  static std::string LinkTarget() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(kActiveFirmware, buffer, sizeof buffer);
    return n < 0 ? std::string("no link") : std::string(buffer, static_cast<std::size_t>(n));
  }
};

INSTANTIATE_TEST_SUITE_P(Triductor, TriductorProgram, testing::Values(kTriductor));

// A subscriber of the notification endpoint. A subscription reaches the
// publisher some time after the connect, so Join has the program publish
// restart requests (switching the image to ADSL and back) until one comes
// through, then reads up to the last of them.
class Notifications {
 public:
  Notifications() : context(1), sub(context, zmq::socket_type::sub) {
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(kNotificationEndpoint);
  }

  bool Join(ModuleCommandClient& client) {
    sub.set(zmq::sockopt::rcvtimeo, 100);
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
      EXPECT_EQ(client.Ask("15 02"), "C3");
      EXPECT_EQ(client.Ask("15 00"), "C3");
      zmq::message_t message;
      joined = sub.recv(message).has_value();
    }
    Drain(300);
    return joined;
  }

  // Everything published until nothing came for limit_ms, as hex.
  std::vector<std::string> Drain(int limit_ms) {
    sub.set(zmq::sockopt::rcvtimeo, limit_ms);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      zmq::message_t message;
      if (!sub.recv(message)) break;
      out.push_back(kvtest::ToHex(message.to_string()));
    }
    return out;
  }

 private:
  zmq::context_t context;
  zmq::socket_t sub;
};

// Command 21 sets the firmware mode and command 22 reads it back; a mode
// that changes the firmware image points the link at the other image and
// publishes a restart request, and a malformed 21 changes nothing.
TEST_P(TriductorProgram, FirmwareModeIsSetWith21AndReadWith22) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  EXPECT_EQ(client->Ask("16"), "C3 00");

  Notifications notifications;
  ASSERT_TRUE(notifications.Join(*client)) << "no restart request came through";
  EXPECT_EQ(LinkTarget(), kVdslImage);
  const std::size_t restarts = program->Count(kRestartLine);

  struct Step {
    const char* what;
    const char* request;
    const char* reply;
    const char* mode;  // the reply of 22 afterwards
    const char* link;
  };
  const std::string bad = ModuleLine(": bad set force firmware request");
  const Step steps[] = {
      {"ADSL only: the ADSL image", "15 02", "C3", "C3 02", kAdslImage},
      {"ADSL image for VDSL: no change of image", "15 03", "C3", "C3 03", kAdslImage},
      {"a mode the selection does not know", "15 CD 01 2C", "C3", "C3 CD 01 2C", kAdslImage},
      {"no argument", "15", "C2", "C3 CD 01 2C", kAdslImage},
      {"a string", "15 A1 78", "C2", "C3 CD 01 2C", kAdslImage},
      {"a negative number", "15 FF", "C2", "C3 CD 01 2C", kAdslImage},
      {"a number above 32 bits", "15 CF 00 00 00 01 00 00 00 00", "C2", "C3 CD 01 2C", kAdslImage},
      {"a boolean", "15 C3", "C2", "C3 CD 01 2C", kAdslImage},
      {"the largest mode", "15 CE FF FF FF FF", "C3", "C3 CE FF FF FF FF", kAdslImage},
      {"VDSL only: the VDSL image", "15 01", "C3", "C3 01", kVdslImage},
      {"ADSL and VDSL: no change of image", "15 00", "C3", "C3 00", kVdslImage},
  };
  std::size_t refusals = program->Count(bad);
  for (const Step& s : steps) {
    EXPECT_EQ(client->Ask(s.request), s.reply) << s.what;
    if (std::string(s.reply) == "C2") {
      EXPECT_TRUE(program->WaitForLine(bad, 5000, ++refusals)) << s.what;
    }
    EXPECT_EQ(client->Ask("16"), s.mode) << s.what;
    EXPECT_EQ(LinkTarget(), s.link) << s.what;
  }
  // Two changes of image: to ADSL and back.
  EXPECT_EQ(notifications.Drain(500), (std::vector<std::string>{kRestartNotification, kRestartNotification}));
  EXPECT_TRUE(program->WaitForLine(kRestartLine, 5000, restarts + 2));
  EXPECT_EQ(program->Count(kRestartLine), restarts + 2);
  EXPECT_EQ(program->Count(bad), refusals);

  ExpectAnswer(bus, 71, R"(["Watchdog", "Test"])", kvtest::kTrueHex);
  EXPECT_TRUE(program->Running());
}

}  // namespace
