// The Aztech firmware upgrade inside the sandbox: image files checked by
// their header and digest and staged in /tmp/ramdisk, and the upgrade
// conversation that serves the staged payload through a temporary inetd.
// The sandbox overlays /usr/sbin and /usr/bin, where the tests install
// stand-ins for inetd and tftpd (upgrade-service-standin.cpp) that record
// what happens to them.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "support/emulation.h"
#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-applications.h"
#include "lmd-aztech/lmd-aztech.h"
#include "messaging/message-handler-with-relay.h"
#include "socket/engine-fakes.h"
#include "utils/process-utils.h"
#include "yal/base/md5.h"

namespace {

using kv::lmd::module::aztech::Aztech;
using kv::lmd::module::aztech::BuildExecuteCommandPacket;
using kv::lmd::module::aztech::PrepareUpgradeFile;
using kv::lmd::module::aztech::UpgradeModuleConversation;
using kv::socket::CReply;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

const char kStaged[] = "/tmp/ramdisk/dsl-upgrade.img";
const char kInetdConfig[] = "/tmp/ramdisk/inetd.conf.tftpd";
const char kInetdCommand[] = "/usr/sbin/inetd /tmp/ramdisk/inetd.conf.tftpd";
const char kStandinLog[] = "/tmp/upgrade-standin.log";
const char kImage[] = "/tmp/dsl-test.img";
const char kInetdLine[] = "tftp dgram udp nowait root /usr/bin/tftpd  tftpd -r /tmp/ramdisk/";
const char kConfigComment[] = "# <service_name> <sock_type> <proto> <flags> <user> <server_path> <args>";

class BusHandler : public kv::utils::message::MessageHandlerWithRelay {
 public:
  BusHandler(kv::utils::eThread::EventThread& thread, zmq::context_t& context, const std::string& base)
      : MessageHandlerWithRelay(false, thread, context, base) {}
  void ProcessMessage(kv::utils::message::ReplyCallbackIf* callback,
                      const kv::utils::message::Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

std::string Payload(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

// A well-formed image: magic, 106 free bytes, the digest of bytes 0 to 111
// and the payload, then the payload.
std::string Image(const std::string& payload) {
  std::string header(128, '\0');
  const unsigned char magic[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA};
  header.replace(0, 6, reinterpret_cast<const char*>(magic), 6);
  for (size_t i = 6; i < 112; ++i) header[i] = static_cast<char>(i);
  yal::md5::sum digest;
  digest.append(reinterpret_cast<const unsigned char*>(header.data()), 112);
  digest.append(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  unsigned char sum[16];
  digest.finish(sum, 16);
  header.replace(112, 16, reinterpret_cast<const char*>(sum), 16);
  return header + payload;
}

std::string Packet(char opcode, const std::string& payload) {
  std::string p(1, opcode);
  p += static_cast<char>(payload.size() >> 8);
  p += static_cast<char>(payload.size() & 0xff);
  return p + payload;
}

std::vector<std::string> StandinLog() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(kStandinLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool LogHas(const std::string& line) {
  for (const std::string& l : StandinLog())
    if (l == line) return true;
  return false;
}

void KillStandins() {
  for (const char* command : {"/usr/sbin/inetd", "/usr/bin/tftpd"}) {
    for (int i = 0; i < 20; ++i) {
      const int pid = kv::orn::check_process(command);
      if (pid == 0) break;
      kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The driver on its event thread, its channel on a socketpair whose far
// end plays the module, and the stand-ins installed.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* target : {"/usr/sbin/inetd", "/usr/bin/tftpd"}) {
      WriteFile(target, ReadFile(UPGRADE_STANDIN));
      ASSERT_EQ(chmod(target, 0755), 0) << target;
    }
    unlink(kStandinLog);
    unsetenv("KV_STANDIN_FAIL");
    busLoop.Run([&] { handler = new BusHandler(*busLoop, context, ipc.Endpoint("ornEndpoint")); });
    driverLoop.Run([&] { driver = new Aztech("DSL", "DSL", *driverLoop, *handler, &opener); });
    ASSERT_NE(driver, nullptr);
  }

  void TearDown() override {
    if (driver) {
      for (int i = 0; i < 50; ++i) {
        unsigned next = 0;
        driverLoop.Run([&] { next = driver->GetSocketManager().Stop(); });
        if (next == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      driverLoop.Run([&] { delete driver; });
    }
    busLoop.Run([&] { delete handler; });
    KillStandins();
    unsetenv("KV_STANDIN_FAIL");
    unlink(kStaged);
    unlink(kImage);
  }

  // Opens the channel and ends its initial conversation with the hello.
  void OpenChannel() {
    driverLoop.Run([&] { driver->GetSocketManager().Start(); });
    ASSERT_TRUE(WaitUntil([&] { return opener.Peer() >= 0; }));
    ASSERT_TRUE(opener.Send(Packet('h', "")));
  }

  bool Prepare(const std::string& path) {
    bool queued = false;
    driverLoop.Run([&] { queued = PrepareUpgradeFile(*driver, *driver->GetSocketHandler().GetSocketIO(), path); });
    return queued;
  }

  bool Upgrading() {
    bool on = false;
    driverLoop.Run([&] { on = driver->Upgrading(); });
    return on;
  }

  zmq::context_t context;
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  kv_test::IpcDir ipc;
  kv_test::FakeOpener opener{SOCK_STREAM, "module"};
  BusHandler* handler = nullptr;
  Aztech* driver = nullptr;
};

// ---- image checks

struct ImageCase {
  const char* what;
  std::function<void()> make;
  const char* line;
};

TEST_F(UpgradeTest, RefusesEveryBadImageAndStagesNothing) {
  const std::string good = Image(Payload(5000));
  auto changed = [good](size_t at) {
    return [good, at] {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ 0x01);
      WriteFile(kImage, bad);
    };
  };
  std::vector<ImageCase> cases = {
      {"missing file", [] {}, "DSL: can't open upgrade file."},
      {"directory", [] { ASSERT_EQ(mkdir(kImage, 0755), 0); }, "DSL: can't open upgrade file."},
      {"FIFO, which must not block", [] { ASSERT_EQ(mkfifo(kImage, 0644), 0); }, "DSL: can't open upgrade file."},
      {"empty file", [] { WriteFile(kImage, ""); }, "DSL: can't process upgrade file."},
      {"127-byte header", [good] { WriteFile(kImage, good.substr(0, 127)); }, "DSL: can't process upgrade file."},
      {"free header byte", changed(60), "DSL: file verification failed"},
      {"first digest byte", changed(112), "DSL: file verification failed"},
      {"last digest byte", changed(127), "DSL: file verification failed"},
      {"first payload byte", changed(128), "DSL: file verification failed"},
      {"last payload byte", changed(good.size() - 1), "DSL: file verification failed"},
      {"truncated payload", [good] { WriteFile(kImage, good.substr(0, good.size() - 1)); },
       "DSL: file verification failed"},
      {"one byte appended", [good] { WriteFile(kImage, good + "x"); }, "DSL: file verification failed"},
      {"huge file",
       [] {
         const int fd = open(kImage, O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, 65ll * 1024 * 1024), 0);
         close(fd);
       },
       "DSL: upgrade file too large."},
  };
  for (size_t i = 0; i < 6; ++i) cases.push_back({"magic byte", changed(i), "DSL: file verification failed"});

  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.what);
    rmdir(kImage);
    unlink(kImage);
    c.make();
    CaptureStdout out;
    EXPECT_FALSE(Prepare(kImage));
    EXPECT_EQ(out.Count(c.line), 1u) << out.Text();
    EXPECT_EQ(out.Count("validated"), 0u) << out.Text();
    EXPECT_FALSE(Exists(kStaged));
  }
  rmdir(kImage);
  EXPECT_FALSE(Upgrading());
}

// The payload is staged byte for byte, whatever its size against the copy
// blocks; the queued conversation then runs on the channel. Here its inetd
// fails to start, so it ends at once and removes the staged payload again.
TEST_F(UpgradeTest, StagesThePayloadAndQueuesTheUpgrade) {
  OpenChannel();
  setenv("KV_STANDIN_FAIL", "1", 1);
  for (size_t size : {0, 1, 2047, 2048, 2049, 5000, 100000}) {
    SCOPED_TRACE(size);
    const std::string payload = Payload(size);
    WriteFile(kImage, Image(payload));
    CaptureStdout out;
    bool queued = false;
    std::string staged;
    mode_t mode = 0;
    driverLoop.Run([&] {
      queued = PrepareUpgradeFile(*driver, *driver->GetSocketHandler().GetSocketIO(), kImage);
      // Before the engine starts the conversation.
      staged = ReadFile(kStaged);
      struct stat st;
      if (stat(kStaged, &st) == 0) mode = st.st_mode & 0777;
    });
    ASSERT_TRUE(queued) << out.Text();
    EXPECT_TRUE(staged == payload) << staged.size();
    EXPECT_EQ(mode, 0700 & ~0022u);
    EXPECT_EQ(out.Count("DSL: upgrade image validated."), 1u);
    EXPECT_TRUE(WaitUntil([&] { return out.Count("UpgradeModule: unable to start inetd.") == 1; })) << out.Text();
    EXPECT_TRUE(WaitUntil([&] { return !Exists(kStaged); }));
    EXPECT_FALSE(Upgrading());
  }
}

TEST_F(UpgradeTest, RefusesASecondUpgradeWhileOneIsStaged) {
  WriteFile(kStaged, "staged firmware");
  WriteFile(kImage, Image(Payload(10)));
  CaptureStdout out;
  EXPECT_FALSE(Prepare(kImage));
  EXPECT_EQ(out.Count("We are currently upgrading the DSL module. We cannot being another upgrade"), 1u);
  EXPECT_EQ(ReadFile(kStaged), "staged firmware");
}

TEST_F(UpgradeTest, ANewDriverClearsAStagedPayload) {
  WriteFile(kStaged, "left by an earlier run");
  driverLoop.Run([&] {
    delete driver;
    driver = new Aztech("DSL", "DSL", *driverLoop, *handler, &opener);
  });
  EXPECT_FALSE(Exists(kStaged));
}

// ---- the conversation, driven directly

struct ReplyCase {
  const char* what;
  std::string packet;
  CReply code;
  size_t progressLines;
};

TEST_F(UpgradeTest, ConversationServesTheImageAndWaitsForTheFlash) {
  // The temporary inetd and tftpd are found by their command lines.
  KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED();
  // An earlier temporary inetd is removed first.
  WriteFile(kInetdConfig, "old");
  ASSERT_EQ(std::system(kInetdCommand), 0);
  ASSERT_TRUE(WaitUntil([] { return LogHas("tftpd start"); }));
  WriteFile(kStaged, "payload");

  CaptureStdout out;
  auto* conversation = new UpgradeModuleConversation(*driver);
  EXPECT_EQ(conversation->Name(), "UpgradeModule");
  std::string tx;
  unsigned timeoutMs = 0;
  conversation->ConversationStart(tx, timeoutMs);
  std::string expected;
  BuildExecuteCommandPacket("tftp -g -t i -f dsl-upgrade.img 10.255.255.254", expected);
  EXPECT_EQ(tx, expected);
  EXPECT_EQ(timeoutMs, 120000u);
  EXPECT_TRUE(driver->Upgrading());
  EXPECT_EQ(ReadFile(kInetdConfig), std::string(kConfigComment) + "\n" + kInetdLine + "\n");
  EXPECT_TRUE(WaitUntil([] { return StandinLog().size() >= 7; })) << out.Text();
  const std::vector<std::string> started = {
      "inetd start old", "tftpd start", "inetd hup ", "tftpd term", "inetd term",
      std::string("inetd start ") + kConfigComment + "|" + kInetdLine, "tftpd start"};
  EXPECT_EQ(StandinLog(), started);
  EXPECT_EQ(out.Count("DSL: sending SIGTERM to /usr/bin/tftpd"), 1u) << out.Text();
  EXPECT_NE(kv::orn::check_process(kInetdCommand), 0);

  const std::vector<ReplyCase> replies = {
      {"hello is not for it", Packet('h', ""), kv::socket::CReplyNotConsumed, 0},
      {"garbage is not for it", "zz", kv::socket::CReplyNotConsumed, 0},
      {"fetching", Packet('r', "Downloading dsl-upgrade.img\n"), kv::socket::CReplySend, 0},
      {"half a line", Packet('r', "\n\nflash: done bcmUpload"), kv::socket::CReplySend, 0},
      {"its end, and two more", Packet('r', "Prepare\ndone bcmUploadPrepare\ndone bcmUploadPrepare\n"),
       kv::socket::CReplySend, 1},
      {"the rest is read on the next reply", Packet('r', ""), kv::socket::CReplySend, 1},
      {"and the next", Packet('r', "writing\n"), kv::socket::CReplySend, 1},
      {"nothing left", Packet('r', ""), kv::socket::CReplySend, 0},
      {"the final packet keeps it waiting", Packet('f', ""), kv::socket::CReplySend, 0},
  };
  for (const ReplyCase& r : replies) {
    SCOPED_TRACE(r.what);
    const size_t before = out.Count("DSL: module upgrade in progress.");
    tx = "x";
    timeoutMs = 7;
    const CReply code = conversation->ConversationProcessReply(r.packet, tx, timeoutMs);
    EXPECT_EQ(code, r.code);
    if (code == kv::socket::CReplySend) {
      EXPECT_EQ(tx, "");
      EXPECT_EQ(timeoutMs, 120000u);
    }
    EXPECT_EQ(out.Count("DSL: module upgrade in progress.") - before, r.progressLines);
  }

  // Text that never ends its line is dropped rather than kept growing.
  const std::string unended = Packet('r', std::string(40000, 'a'));
  for (int i = 0; i < 2; ++i) conversation->ConversationProcessReply(unended, tx, timeoutMs);
  EXPECT_EQ(out.Count("UpgradeModule: reply text without a line end dropped."), 1u);
  EXPECT_EQ(conversation->ConversationProcessReply(Packet('r', "done bcmUploadPrepare\n"), tx, timeoutMs),
            kv::socket::CReplySend);
  EXPECT_EQ(out.Count("DSL: module upgrade in progress."), 4u);

  tx.clear();
  timeoutMs = 0;
  EXPECT_EQ(conversation->ConversationTimeout(tx, timeoutMs), kv::socket::CReplyReopen);
  EXPECT_EQ(tx, "");

  unlink(kStandinLog);
  conversation->ConversationStop(true);
  EXPECT_FALSE(driver->Upgrading());
  EXPECT_FALSE(Exists(kStaged));
  EXPECT_EQ(kv::orn::check_process(kInetdCommand), 0);
  EXPECT_EQ(kv::orn::check_process("/usr/bin/tftpd"), 0);
  EXPECT_EQ(StandinLog(), (std::vector<std::string>{"inetd hup ", "tftpd term", "inetd term"}));
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
}

TEST_F(UpgradeTest, ConversationEndsAtOnceWhenInetdCannotBeSetUp) {
  struct SetUpCase {
    const char* what;
    std::function<void()> breakIt;
  };
  const std::vector<SetUpCase> cases = {
      {"configuration file cannot be written",
       [] {
         unlink(kInetdConfig);
         ASSERT_EQ(mkdir(kInetdConfig, 0755), 0);
       }},
      {"inetd fails to start", [] { setenv("KV_STANDIN_FAIL", "1", 1); }},
  };
  for (const SetUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    WriteFile(kStaged, "payload");
    CaptureStdout out;
    auto* conversation = new UpgradeModuleConversation(*driver);
    std::string tx;
    unsigned timeoutMs = 0;
    conversation->ConversationStart(tx, timeoutMs);
    EXPECT_EQ(tx, "");
    EXPECT_EQ(timeoutMs, 0u);
    EXPECT_EQ(out.Count("UpgradeModule: unable to start inetd."), 1u) << out.Text();
    conversation->ConversationStop(false);
    EXPECT_FALSE(driver->Upgrading());
    EXPECT_FALSE(Exists(kStaged));
    EXPECT_EQ(kv::orn::check_process(kInetdCommand), 0);
    rmdir(kInetdConfig);
    unsetenv("KV_STANDIN_FAIL");
  }
}

// ---- the whole upgrade over the channel

TEST_F(UpgradeTest, UpgradeRunsOverTheChannelUntilTheLinkIsReopened) {
  OpenChannel();
  WriteFile(kImage, Image(Payload(3000)));
  CaptureStdout out;
  ASSERT_TRUE(Prepare(kImage)) << out.Text();
  std::string expected;
  BuildExecuteCommandPacket("tftp -g -t i -f dsl-upgrade.img 10.255.255.254", expected);
  EXPECT_EQ(opener.ReceiveAll(3000), expected);
  EXPECT_TRUE(Upgrading());
  EXPECT_TRUE(LogHas("tftpd start"));
  ASSERT_TRUE(opener.Send(Packet('r', "done bcmUploadPrepare\n") + Packet('f', "")));
  EXPECT_TRUE(WaitUntil([&] { return out.Count("DSL: module upgrade in progress.") == 1; })) << out.Text();
  EXPECT_TRUE(Upgrading());

  // The module restarts; the reopened link stops the conversation.
  driverLoop.Run([&] { driver->ReconnectFd(); });
  EXPECT_TRUE(WaitUntil([&] { return !Upgrading(); }, std::chrono::milliseconds(15000)));
  EXPECT_FALSE(Exists(kStaged));
  EXPECT_EQ(kv::orn::check_process(kInetdCommand), 0);
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
}

}  // namespace
