// The Aztech module configuration against a module played by the test on
// the driver's channel: the run reads the module's document, writes the
// new one when they differ and waits for the restart, or checks the line
// options with "adsl info --cfg" and sets them with "adsl configure".
// The 5 s wait before a run is skipped by calling its timer callback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-configure-text.h"
#include "lmd-aztech/lmd-aztech-configure.h"
#include "tests/lmd-aztech/aztech-driver-on-channel.h"

namespace {

using kv::lmd::module::aztech::CONFIG_FILE;
using kv::lmd::module::aztech::WriteRequired;
using kv_test::AztechPacket;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

std::string Command(const std::string& command) {
  std::string packet;
  kv::lmd::module::aztech::BuildExecuteCommandPacket(command, packet);
  return packet;
}

// "adsl info --cfg" lines: PhyR at index 33 of the first, the training
// margin from index 31 of the second.
std::string CfgReport(char phyR, unsigned margin) {
  std::string annexA = "adslAnnexAParam:                 ";  // 33 characters
  annexA += phyR;
  std::string training = "adslTrainingMarginQ4:          ";  // 31 characters
  training += std::to_string(margin);
  return "adslHwConfig: 0x1\n" + annexA + "\n" + training + "\n";
}

struct WriteCase {
  const char* what;
  std::string text;
  bool phyR;
  bool highStability;
  bool required;
};

TEST(WriteRequiredTest, Lines) {
  const WriteCase cases[] = {
      {"as wanted, no PhyR", CfgReport('0', 100), false, false, false},
      {"as wanted, PhyR and high stability", CfgReport('1', 150), true, true, false},
      {"PhyR wanted, off", CfgReport('0', 150), true, true, true},
      {"PhyR not wanted, on", CfgReport('1', 100), false, false, true},
      {"margin 100, high stability wanted", CfgReport('1', 100), true, true, true},
      {"margin 150, not wanted", CfgReport('0', 150), false, false, true},
      {"PhyR flag neither 0 nor 1", CfgReport('x', 100), true, false, false},
      {"annex line of 33 characters", "adslAnnexAParam:                 \n", true, false, false},
      {"margin line of 30 characters", "adslTrainingMarginQ4:         \n", false, true, false},
      {"margin line of 31 characters", "adslTrainingMarginQ4:          \n", false, true, true},
      {"other lines", "adslHwConfig: 0x1\nfoo: 1\n", true, true, false},
      {"empty", "", true, true, false},
      {"CR LF and empty lines", "\r\n\r\n" + CfgReport('0', 100), true, false, true},
      {"last line without its end", "adslTrainingMarginQ4:          150", false, false, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WriteRequired(c.text, c.phyR, c.highStability), c.required);
  }
}

class ConfigurationTest : public kv_test::AztechDriverOnChannel {
 protected:
  void SetUp() override {
    std::ofstream("/etc/dsl-base") << "<psitree>\n";
    unlink(CONFIG_FILE);
    AztechDriverOnChannel::SetUp();
    listener.set(zmq::sockopt::linger, 0);
    listener.set(zmq::sockopt::rcvtimeo, 100);
    listener.set(zmq::sockopt::subscribe, "");
    listener.connect(driver->GetEndpoints().NotificationEndpoint());
    // The subscription has reached the PUB socket once a probe arrives.
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
      driverLoop.Run([&] { driver->SocketHandlerUnexpectedTimeout(nullptr); });
      zmq::message_t message;
      joined = static_cast<bool>(listener.recv(message));
    }
    ASSERT_TRUE(joined);
    Drain();
  }

  void Drain() {
    zmq::message_t message;
    while (listener.recv(message)) {
    }
  }

  // The restart request: its printed reason and notification 4.
  bool RestartRequested(CaptureStdout& out, const std::string& reason) {
    if (!WaitUntil([&] {
          return out.Count("ConfigureModuleConversation: requesting module restart, " + reason) == 1;
        }))
      return false;
    zmq::message_t message;
    for (int i = 0; i < 20; ++i)
      if (listener.recv(message) && message.to_string().find('\x04') != std::string::npos) return true;
    return false;
  }

  // Opens the channel and answers the connect's information requests.
  void OpenChannel() {
    OpenChannelWithHello();
    const std::string answers[] = {AztechPacket('f', ""), AztechPacket('r', "B770") + AztechPacket('f', ""),
                                   AztechPacket('f', ""), AztechPacket('f', "")};
    for (const std::string& answer : answers) ASSERT_TRUE(Answer(answer));
  }

  void LineSettings(const std::set<int>& capability) {
    bool accepted = false;
    driverLoop.Run([&] {
      accepted = driver->ConfigurePhysicalLayer(kv::lmd::PhysicalLayerSelectionFirst, {5}, {2}, capability);
    });
    ASSERT_TRUE(accepted);
  }

  void RunNow() {
    driverLoop.Run([&] { driver->GetConfigureModule().PerformConfigurationCb(); });
  }

  // The run's document read: the request, then the module's document.
  void AnswerRead(const std::string& document) {
    std::string request;
    ASSERT_TRUE(Answer(AztechPacket('r', document) + AztechPacket('f', ""), &request));
    std::string read;
    kv::lmd::module::aztech::BuildGetConfigurationPacket(read);
    EXPECT_EQ(request, read);
  }

  zmq::socket_t listener{context, zmq::socket_type::sub};
};

TEST_F(ConfigurationTest, EqualDocumentsLeadToTheLineOptionCheckAndItsCommand) {
  LineSettings({0, 1, 2, 3});
  OpenChannel();
  RunNow();
  // The whole document: the file appears before the driver has written it
  // all.
  ASSERT_TRUE(WaitUntil([] {
    return access(CONFIG_FILE, F_OK) == 0 &&
           kv_test::ReadWholeFile(CONFIG_FILE).find("</psitree>") != std::string::npos;
  }));
  AnswerRead(kv_test::ReadWholeFile(CONFIG_FILE));
  std::string request;
  ASSERT_TRUE(Answer(AztechPacket('r', CfgReport('0', 100)) + AztechPacket('f', ""), &request));
  EXPECT_EQ(request, Command("adsl info --cfg"));
  // PhyR wanted but off, margin 100 with high stability wanted.
  ASSERT_TRUE(Answer(AztechPacket('f', ""), &request));
  EXPECT_EQ(request, Command("adsl configure --mod p --bitswap on --sra on --phyReXmt on --snr 150"));
  // The recheck still differs: a new check is queued.
  ASSERT_TRUE(Answer(AztechPacket('r', CfgReport('0', 100)) + AztechPacket('f', ""), &request));
  EXPECT_EQ(request, Command("adsl info --cfg"));
  ASSERT_TRUE(Answer(AztechPacket('r', CfgReport('1', 150)) + AztechPacket('f', ""), &request));
  EXPECT_EQ(request, Command("adsl info --cfg"));
  // Now as wanted: nothing more.
  EXPECT_EQ(opener.Receive(300), "");
}

TEST_F(ConfigurationTest, ADifferentDocumentIsWrittenAndTheRestartAwaited) {
  LineSettings({});
  OpenChannel();
  RunNow();
  AnswerRead("<psitree>\n<old/>\n</psitree>\n");
  CaptureStdout out;
  std::string request;
  ASSERT_TRUE(Answer(AztechPacket('r', "config written\n"), &request));
  std::string write;
  kv::lmd::module::aztech::BuildWriteConfigurationPacket(kv_test::ReadWholeFile(CONFIG_FILE), write);
  EXPECT_EQ(request, write);
  EXPECT_TRUE(WaitUntil([&] { return out.Count("DSL: applying module configuration") == 1; })) << out.Text();
  // The module answers again instead of restarting.
  ASSERT_TRUE(opener.Send(AztechPacket('f', "")));
  EXPECT_TRUE(WaitUntil([&] {
    return out.Count("DSL ConfigureModuleConversation: module restart did not occur") == 1;
  })) << out.Text();
  EXPECT_TRUE(RestartRequested(out, "configure module force restart")) << out.Text();
}

TEST_F(ConfigurationTest, AWriteAnsweredWithoutWrittenIsABadWrite) {
  LineSettings({});
  OpenChannel();
  RunNow();
  AnswerRead("");
  CaptureStdout out;
  ASSERT_TRUE(Answer(AztechPacket('r', "error\n") + AztechPacket('f', "")));
  EXPECT_TRUE(RestartRequested(out, "bad config write")) << out.Text();
  EXPECT_EQ(out.Count("applying"), 0u);
}

// A trigger while a run is in progress queues a new run beside it; a
// further trigger deletes that queued run. The running one finishes,
// deletes itself and is not kept.
TEST_F(ConfigurationTest, ATriggerWhileARunIsInProgress) {
  std::string read;
  kv::lmd::module::aztech::BuildGetConfigurationPacket(read);
  LineSettings({});
  OpenChannel();
  RunNow();
  ASSERT_EQ(opener.Receive(3000), read);
  const std::string first = kv_test::ReadWholeFile(CONFIG_FILE);
  RunNow();
  LineSettings({0});
  RunNow();
  // The running run finds its document equal; the newest run follows and
  // builds the document with bitswap on.
  ASSERT_TRUE(opener.Send(AztechPacket('r', first) + AztechPacket('f', "")));
  ASSERT_EQ(opener.Receive(3000), read);
  const std::string second = kv_test::ReadWholeFile(CONFIG_FILE);
  EXPECT_NE(second.find("bitswap=\"enable\""), std::string::npos);
  ASSERT_TRUE(opener.Send(AztechPacket('r', second) + AztechPacket('f', "")));
  // Only the two line-option checks of the two runs come next.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(opener.Receive(3000), Command("adsl info --cfg"));
    ASSERT_TRUE(opener.Send(AztechPacket('f', "")));
  }
  EXPECT_EQ(opener.Receive(300), "");
}

// A command 8 with the same parameters, or a command 20 that converts to
// the same settings, schedules nothing; disconnecting drops a queued run.
TEST_F(ConfigurationTest, UnchangedSettingsScheduleNothing) {
  LineSettings({1});
  OpenChannel();
  kv::lmd::PacketParameters parameters;
  bool accepted = false;
  driverLoop.Run([&] { accepted = driver->ConfigurePacket(0, parameters); });
  EXPECT_TRUE(accepted);
  LineSettings({1});
  // The connect's run comes 5 s after the connect; nothing else before.
  EXPECT_EQ(opener.Receive(4000), "");
  EXPECT_NE(opener.Receive(3000), "");
}

}  // namespace
