// The Aztech firmware upgrade inside the sandbox: image files checked by
// their header and digest and staged in /tmp/ramdisk, and the upgrade
// conversation that serves the staged payload through a temporary inetd.
// The real inetd (openbsd-inetd) and TFTP server (tftpd-hpa) run; the
// sandbox overlays /usr/bin, where the tests install /usr/bin/tftpd, the
// router's server name, as a wrapper that maps the inetd line's
// "tftpd -r <dir>" onto in.tftpd. The host's link address sits on the
// sandbox's eth1, where the real tftp client fetches from it.

#include <gtest/gtest.h>
#include <dirent.h>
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
#include "tests/lmd-aztech/aztech-driver-on-channel.h"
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
const char kImage[] = "/tmp/dsl-test.img";
const char kInetdLine[] = "10.255.255.254:tftp dgram udp wait root /usr/bin/tftpd  tftpd -r /tmp/ramdisk/";
const char kInetd[] = "/usr/sbin/inetd";
const char kTftpdWrapper[] =
    "#!/bin/sh\n"
    "dir=\n"
    "while getopts r: opt; do case $opt in r) dir=$OPTARG ;; *) exit 64 ;; esac; done\n"
    "exec /usr/sbin/in.tftpd -s \"$dir\"\n";
// A process that only looks like the router's TFTP server by its command
// line; the upgrade must leave it alone.
const char kDecoy[] = "/usr/bin/tftpd decoy";
const char kConfigComment[] = "# <service_name> <sock_type> <proto> <flags> <user> <server_path> <args>";

using kv_test::ReadWholeFile;

std::string ReadFile(const char* path) { return ReadWholeFile(path); }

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

std::string Packet(char opcode, const std::string& payload) { return kv_test::AztechPacket(opcode, payload); }

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The pids of the running processes whose command line begins with one of
// the texts.
std::vector<int> Processes(const std::vector<std::string>& starts) {
  std::vector<int> pids;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::string cmdline = ReadFile(("/proc/" + std::to_string(pid) + "/cmdline").c_str());
      for (char& c : cmdline)
        if (c == '\0') c = ' ';
      for (const std::string& start : starts)
        if (cmdline.compare(0, start.size(), start) == 0) pids.push_back(pid);
    }
    closedir(proc);
  }
  return pids;
}

std::vector<int> ServiceProcesses() { return Processes({kInetd, "/usr/sbin/in.tftpd"}); }

void KillServices() {
  for (int i = 0; i < 20 && !ServiceProcesses().empty(); ++i) {
    for (int pid : ServiceProcesses()) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Fetches a file with the real tftp client; what arrived (empty when the
// fetch failed).
std::string Fetch(const char* server, const char* file) {
  unlink("/tmp/fetched");
  Shell(std::string("cd /tmp && timeout 3 tftp -m binary ") + server + " -c get " + file +
        " /tmp/fetched >/dev/null 2>&1");
  return ReadFile("/tmp/fetched");
}

// The driver on its event thread, its channel on a socketpair whose far
// end plays the module, and the stand-ins installed.
class UpgradeTest : public kv_test::AztechDriverOnChannel {
 protected:
  void SetUp() override {
    WriteFile("/usr/bin/tftpd", kTftpdWrapper);
    ASSERT_EQ(chmod("/usr/bin/tftpd", 0755), 0);
    Shell("ip addr add 10.255.255.254/30 dev eth1 2>/dev/null");
    AztechDriverOnChannel::SetUp();
  }

  void TearDown() override {
    AztechDriverOnChannel::TearDown();
    KillServices();
    RestoreInetd();
    unlink(kStaged);
    unlink(kImage);
  }

  // Opens the channel, ends its initial conversation with the hello and
  // answers the information requests of the connect (the MAC read, the
  // version, the line report and the network status), the version being
  // the wanted one, so that the channel is idle.
  void OpenChannel() {
    OpenChannelWithHello();
    const std::string answers[] = {Packet('f', ""), Packet('r', "B770") + Packet('f', ""), Packet('f', ""),
                                   Packet('f', "")};
    for (const std::string& answer : answers) ASSERT_TRUE(Answer(answer));
  }

  bool Prepare(const std::string& path) {
    bool queued = false;
    driverLoop.Run([&] { queued = PrepareUpgradeFile(*driver, *driver->GetSocketHandler().GetSocketIO(), path); });
    return queued;
  }

  // inetd cannot be started while it is hidden.
  void HideInetd() { ASSERT_EQ(rename(kInetd, "/usr/sbin/inetd.hidden"), 0); }
  void RestoreInetd() { rename("/usr/sbin/inetd.hidden", kInetd); }

  bool Upgrading() {
    bool on = false;
    driverLoop.Run([&] { on = driver->Upgrading(); });
    return on;
  }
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
  HideInetd();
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
    EXPECT_EQ(mode, 0744u);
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
  // An earlier temporary inetd is removed first, with the server it
  // started; a process that only carries the router's server name stays.
  WriteFile(kInetdConfig, std::string(kInetdLine) + "\n");
  ASSERT_EQ(Shell(kInetdCommand), 0);
  // The daemon binds its port after it has detached.
  ASSERT_TRUE(WaitUntil([] { return ReadFile("/proc/net/udp").find("FEFFFF0A:0045") != std::string::npos; }));
  WriteFile(kStaged, "old");
  ASSERT_EQ(Fetch("10.255.255.254", "dsl-upgrade.img"), "old");
  const std::vector<int> earlier = ServiceProcesses();
  ASSERT_EQ(earlier.size(), 2u);
  ASSERT_EQ(Shell(std::string("bash -c 'exec -a \"") + kDecoy + "\" sleep 60' &"), 0);
  ASSERT_TRUE(WaitUntil([] { return Processes({kDecoy}).size() == 1; }));
  const std::string payload = Payload(3000);
  WriteFile(kStaged, payload);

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
  for (int pid : earlier) EXPECT_NE(kill(pid, 0), 0) << pid;
  EXPECT_EQ(out.Count("DSL: sending SIGTERM to /usr/sbin/in.tftpd -s /tmp/ramdisk/"), 1u) << out.Text();
  EXPECT_EQ(out.Count("DSL: sending SIGTERM to /usr/sbin/inetd /tmp/ramdisk/inetd.conf.tftpd"), 1u);
  EXPECT_NE(kv::orn::check_process(kInetdCommand), 0);

  // The service answers at the link address only, and serves the payload
  // and nothing that is not for everyone to read.
  WriteFile("/tmp/ramdisk/dsl-config", "<psitree password=\"c2VjcmV0\"/>");
  ASSERT_EQ(chmod("/tmp/ramdisk/dsl-config", 0700), 0);
  EXPECT_TRUE(Fetch("10.255.255.254", "dsl-upgrade.img") == payload);
  EXPECT_EQ(Fetch("10.255.255.254", "dsl-config"), "");
  EXPECT_EQ(Fetch("127.0.0.1", "dsl-upgrade.img"), "");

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

  conversation->ConversationStop(true);
  EXPECT_FALSE(driver->Upgrading());
  EXPECT_FALSE(Exists(kStaged));
  EXPECT_EQ(ServiceProcesses(), std::vector<int>{});
  EXPECT_EQ(Processes({kDecoy}).size(), 1u);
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
      {"inetd fails to start", [this] { HideInetd(); }},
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
    RestoreInetd();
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
  EXPECT_EQ(Processes({kInetd}).size(), 1u);
  ASSERT_TRUE(opener.Send(Packet('r', "done bcmUploadPrepare\n") + Packet('f', "")));
  EXPECT_TRUE(WaitUntil([&] { return out.Count("DSL: module upgrade in progress.") == 1; })) << out.Text();
  EXPECT_TRUE(Upgrading());

  // The module restarts; the reopened link stops the conversation.
  driverLoop.Run([&] { driver->ReconnectFd(); });
  EXPECT_TRUE(WaitUntil([&] { return !Upgrading(); }, std::chrono::milliseconds(15000)));
  EXPECT_TRUE(WaitUntil([] { return ServiceProcesses().empty(); }, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(Exists(kStaged));
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
}

}  // namespace
