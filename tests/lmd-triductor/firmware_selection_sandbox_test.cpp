// Firmware selection on the sandbox's /etc (an overlay): the link
// "/etc/g2_cpe.bin" as readlink sees it, the restart requests as a real SUB
// socket receives them, and the error lines on the monitor log.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "lmd-triductor/firmware-selector.h"
#include "lmd-triductor/lmd-triductor-mode.h"
#include "lmd-triductor/triductor-command-ipc.h"
#include "messaging/event-loop-helpers.h"
#include "support/command-endpoint.h"
#include "support/hex-bytes.h"
#include "support/monitor-log.h"
#include "support/recording-driver.h"

namespace {

using kv::lmd::module::triductor::FirmwareMode;
using kv::lmd::module::triductor::FirmwareSelector;
using kv::lmd::module::triductor::TriductorCommandIPC;
using kv_test::CaptureStdout;

const char kLink[] = "/etc/g2_cpe.bin";
const char kNewLink[] = "/etc/g2_cpe.bin.new";
const char kVdsl[] = "/etc/vdsl_v120_g2_cpe.bin";
const char kAdsl[] = "/etc/adsl_v110_g2_cpe.bin";
const char kRestart[] = "DSL: requesting module restart, Firmware Change\n";

// What the link names, "(no link)" when there is none.
std::string LinkTarget() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(kLink, buffer, sizeof buffer);
  return n < 0 ? std::string("(no link)") : std::string(buffer, static_cast<size_t>(n));
}

// The inode of the link itself; a rewritten link gets a new one.
ino_t LinkInode() {
  struct stat s;
  return lstat(kLink, &s) == 0 ? s.st_ino : 0;
}

bool Exists(const char* path) {
  struct stat s;
  return lstat(path, &s) == 0;
}

void MakeLink(const std::string& target) {
  unlink(kLink);
  ASSERT_EQ(0, symlink(target.c_str(), kLink)) << strerror(errno);
}

// The driver's PUB socket and a SUB socket that receives all it publishes.
// Published() returns the messages sent since the last call: it sends a
// marker of its own and reads up to it, so that "nothing" is a sure answer.
class Notifications {
 public:
  explicit Notifications(zmq::context_t& context)
      : pub(context, zmq::socket_type::pub), sub(context, zmq::socket_type::sub) {
    const std::string endpoint = dir.Endpoint("triductor.notify.ipc");
    pub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    pub.bind(endpoint);
    sub.connect(endpoint);
    // The subscription takes a moment to reach the publisher: send markers
    // until one arrives, then read up to the last one sent.
    sub.set(zmq::sockopt::rcvtimeo, 10);
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
      Mark();
      zmq::message_t m;
      joined = sub.recv(m).has_value();
    }
    EXPECT_TRUE(joined) << "subscriber never joined";
    sub.set(zmq::sockopt::rcvtimeo, 5000);
    if (joined) Published();
  }

  std::vector<std::string> Published() {
    Mark();
    std::vector<std::string> messages;
    for (;;) {
      zmq::message_t m;
      if (!sub.recv(m)) {
        ADD_FAILURE() << "the marker did not arrive";
        return messages;
      }
      const std::string bytes = m.to_string();
      if (bytes == Marker()) return messages;
      if (bytes.compare(0, 7, "marker ") == 0) continue;
      messages.push_back(kvtest::ToHex(bytes));
    }
  }

  kv_test::IpcDir dir;
  zmq::socket_t pub;
  zmq::socket_t sub;

 private:
  std::string Marker() const { return "marker " + std::to_string(markers); }
  void Mark() {
    ++markers;
    const std::string marker = Marker();
    pub.send(zmq::buffer(marker), zmq::send_flags::none);
  }
  unsigned markers = 0;
};

class FirmwareSelection : public testing::Test {
 protected:
  void SetUp() override {
    unlink(kLink);
    unlink(kNewLink);
    log.Take();
  }
  void TearDown() override {
    unlink(kLink);
    unlink(kNewLink);
  }

  zmq::context_t context{1};
  kvtest::MonitorLog log;
};

// The mode changes in order on one driver's firmware mode, from a system
// without the link.
TEST_F(FirmwareSelection, ModeChangesAndTheirRestartRequests) {
  Notifications notifications(context);
  CaptureStdout out;
  FirmwareMode firmware("DSL", notifications.pub, false);
  EXPECT_EQ(0u, firmware.Mode());
  EXPECT_EQ("DSL V1.2.0", firmware.Selector().FirmwareVersion());
  EXPECT_TRUE(firmware.Selector().UsingFirmware120());
  EXPECT_EQ("(no link)", LinkTarget());
  EXPECT_TRUE(notifications.Published().empty());
  EXPECT_EQ("FirmwareSelector: notice: /etc/g2_cpe.bin names neither firmware image, taking DSL V1.2.0\n", log.Take());

  struct Row {
    unsigned mode;
    std::string link;
    bool rewritten;  // the link is made anew
    const char* title;
    unsigned restarts;
  };
  const Row rows[] = {
      {0, kVdsl, true, "DSL V1.2.0", 0},  // the selection was the VDSL image already
      {2, kAdsl, true, "DSL V1.1.0", 1},
      {3, kAdsl, true, "DSL V1.1.0", 0},
      {7, kAdsl, false, "DSL V1.1.0", 0},  // kept, and the link left alone
      {1, kVdsl, true, "DSL V1.2.0", 1},
      {0, kVdsl, true, "DSL V1.2.0", 0},
      {300, kVdsl, false, "DSL V1.2.0", 0},
      {3, kAdsl, true, "DSL V1.1.0", 1},
      {2, kAdsl, true, "DSL V1.1.0", 0},
      {0, kVdsl, true, "DSL V1.2.0", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Mode(" + std::to_string(row.mode) + ")");
    const std::string before = out.Text();
    const ino_t inode = LinkInode();
    firmware.Mode(row.mode);
    EXPECT_EQ(row.mode, firmware.Mode());
    EXPECT_EQ(row.link, LinkTarget());
    EXPECT_EQ(row.rewritten, LinkInode() != inode);
    EXPECT_EQ(row.title, firmware.Selector().FirmwareVersion());
    EXPECT_EQ(std::vector<std::string>(row.restarts, "04"), notifications.Published());
    std::string printed = out.Text().substr(before.size());
    std::string expected;
    for (unsigned i = 0; i < row.restarts; ++i) expected += kRestart;
    EXPECT_EQ(expected, printed);
    EXPECT_FALSE(Exists(kNewLink));
  }
  EXPECT_EQ("", log.Take());
}

// A new process takes the selection from the link it finds, and the
// constructor leaves the link alone.
TEST_F(FirmwareSelection, StartsFromTheLinkOnDisk) {
  struct Row {
    const char* what;
    std::string target;  // empty: no link; "file": a plain file
    bool version120;
    const char* log;
  };
  const std::string neither = "FirmwareSelector: notice: /etc/g2_cpe.bin names neither firmware image, taking DSL V1.2.0\n";
  const Row rows[] = {
      {"the ADSL image", kAdsl, false, ""},
      {"the VDSL image", kVdsl, true, ""},
      {"the ADSL image by a relative name", "adsl_v110_g2_cpe.bin", false, ""},
      {"the VDSL image by a relative name", "vdsl_v120_g2_cpe.bin", true, ""},
      {"another file", "/etc/other_g2_cpe.bin", true, neither.c_str()},
      {"a name that only starts like the image", "/etc/adsl_v110_g2_cpe.bin.old", true, neither.c_str()},
      {"no link", "", true, neither.c_str()},
      {"a plain file", "file", true, neither.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(kLink);
    if (row.target == "file") {
      std::ofstream(kLink) << "image";
    } else if (!row.target.empty()) {
      MakeLink(row.target);
    }
    const std::string linkBefore = LinkTarget();
    const ino_t inodeBefore = LinkInode();
    FirmwareSelector selector(false);
    EXPECT_EQ(row.version120, selector.UsingFirmware120());
    EXPECT_EQ(!row.version120, selector.UsingFirmware110());
    EXPECT_EQ(row.version120 ? "DSL V1.2.0" : "DSL V1.1.0", selector.FirmwareVersion());
    EXPECT_EQ(linkBefore, LinkTarget());
    EXPECT_EQ(inodeBefore, LinkInode());
    EXPECT_EQ(row.log, log.Take());
  }
}

// After a restart of the program on the ADSL image, the mode that keeps the
// ADSL image asks for no restart and the one that leaves it does.
TEST_F(FirmwareSelection, AfterARestartTheNextChangeAgreesWithTheImage) {
  MakeLink(kAdsl);
  Notifications notifications(context);
  CaptureStdout out;
  FirmwareMode firmware("DSL", notifications.pub, false);
  EXPECT_EQ(0u, firmware.Mode());
  EXPECT_EQ("DSL V1.1.0", firmware.Selector().FirmwareVersion());

  firmware.Mode(2);
  EXPECT_EQ(kAdsl, LinkTarget());
  EXPECT_TRUE(notifications.Published().empty());
  EXPECT_EQ("", out.Text());

  firmware.Mode(0);
  EXPECT_EQ(kVdsl, LinkTarget());
  EXPECT_EQ(std::vector<std::string>{"04"}, notifications.Published());
  EXPECT_EQ(kRestart, out.Text());
}

// A leftover of an attempt that stopped half-way does not block the change.
TEST_F(FirmwareSelection, ALeftoverNewLinkIsReplaced) {
  ASSERT_EQ(0, symlink("/etc/stale", kNewLink));
  FirmwareSelector selector(false);
  EXPECT_TRUE(selector.UseFirmwareVersion110());
  EXPECT_EQ(kAdsl, LinkTarget());
  EXPECT_FALSE(Exists(kNewLink));
}

// Makes /etc read-only with a read-only bind mount while it lives.
class ReadOnlyEtc {
 public:
  ReadOnlyEtc() {
    mounted = mount("/etc", "/etc", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted) << strerror(errno);
    if (mounted) {
      EXPECT_EQ(0, mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) << strerror(errno);
    }
  }
  ~ReadOnlyEtc() {
    if (mounted) {
      EXPECT_EQ(0, umount("/etc")) << strerror(errno);
    }
  }

 private:
  bool mounted = false;
};

// A link that cannot be written is no change: the mode held, no restart
// request, the old title and link; the change happens once the link can be
// written again.
TEST_F(FirmwareSelection, ALinkThatCannotBeWrittenIsNoChange) {
  MakeLink(kVdsl);
  Notifications notifications(context);
  CaptureStdout out;
  FirmwareMode firmware("DSL", notifications.pub, false);
  {
    ReadOnlyEtc readOnly;
    EXPECT_FALSE(firmware.Mode(2));
    EXPECT_EQ(0u, firmware.Mode());
    EXPECT_EQ(kVdsl, LinkTarget());
    EXPECT_TRUE(firmware.Selector().UsingFirmware120());
    EXPECT_EQ("DSL V1.2.0", firmware.Selector().FirmwareVersion());
    EXPECT_TRUE(notifications.Published().empty());
    EXPECT_EQ("", out.Text());
    EXPECT_EQ("FirmwareSelector: err: Unable to create /etc/g2_cpe.bin.new -> /etc/adsl_v110_g2_cpe.bin: "
              "Read-only file system\n",
              log.Take());
  }
  EXPECT_TRUE(firmware.Mode(2));
  EXPECT_EQ(2u, firmware.Mode());
  EXPECT_EQ(kAdsl, LinkTarget());
  EXPECT_EQ("DSL V1.1.0", firmware.Selector().FirmwareVersion());
  EXPECT_EQ(std::vector<std::string>{"04"}, notifications.Published());
  EXPECT_EQ(kRestart, out.Text());
  EXPECT_EQ("", log.Take());
}

// The new link cannot take the place of what is there (a directory): the
// old entry and the selection stay, and the new link is cleared away.
TEST_F(FirmwareSelection, ALinkThatCannotBeReplacedIsNoChange) {
  ASSERT_EQ(0, mkdir(kLink, 0755));
  std::ofstream(std::string(kLink) + "/keep") << "x";
  FirmwareSelector selector(false);
  log.Take();
  EXPECT_FALSE(selector.UseFirmwareVersion110());
  EXPECT_TRUE(selector.UsingFirmware120());
  EXPECT_EQ("DSL V1.2.0", selector.FirmwareVersion());
  EXPECT_FALSE(Exists(kNewLink));
  struct stat s;
  ASSERT_EQ(0, lstat(kLink, &s));
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ("FirmwareSelector: err: Unable to replace /etc/g2_cpe.bin with a link to /etc/adsl_v110_g2_cpe.bin: "
            "Is a directory\n",
            log.Take());
  unlink((std::string(kLink) + "/keep").c_str());
  rmdir(kLink);
}

TEST_F(FirmwareSelection, DebugLinesShowTheLinkWhileDebugIsOn) {
  FirmwareSelector selector(false);
  log.Take();
  selector.UseFirmwareVersion120();
  EXPECT_EQ("", log.Take());
  selector.SetDebug(true);
  selector.UseFirmwareVersion110();
  selector.UseFirmwareVersion110();
  EXPECT_EQ("FirmwareSelector: debug: /etc/g2_cpe.bin -> /etc/adsl_v110_g2_cpe.bin, changed\n"
            "FirmwareSelector: debug: /etc/g2_cpe.bin -> /etc/adsl_v110_g2_cpe.bin, unchanged\n",
            log.Take());
}

// Commands 21 and 22 through the command endpoint, on the firmware mode the
// driver keeps.
TEST_F(FirmwareSelection, CommandsOnTheCommandEndpoint) {
  Notifications notifications(context);
  kvtest::RecordingDriver driver("DSL");
  FirmwareMode firmware("DSL", notifications.pub, false);
  TriductorCommandIPC server(driver, firmware);
  kvtest::CommandEndpoint endpoint(context, notifications.dir.Endpoint("triductor.ipc"), server);
  {
    kv_test::Loop loop;
    endpoint.Bind(loop);
    struct Row {
      const char* what;
      std::string request;
      std::string reply;
      std::string link;
      unsigned restarts;
      std::string printed;
    };
    const Row rows[] = {
        {"22 on a new process", "16", "C3 00", "(no link)", 0, ""},
        {"21 with 2 selects the ADSL image", "15 02", "C3", kAdsl, 1, kRestart},
        {"21 with 3 keeps it", "15 03", "C3", kAdsl, 0, ""},
        {"21 with a string", "15 A1 32", "C2", kAdsl, 0, "Module DSL: bad set force firmware request\n"},
        {"21 with 300", "15 CD 01 2C", "C3", kAdsl, 0, ""},
        {"22 after it", "16", "C3 CD 01 2C", kAdsl, 0, ""},
        {"21 with 0 selects the VDSL image", "15 00", "C3", kVdsl, 1, kRestart},
        {"21 with 2 on a read-only /etc is refused", "15 02", "C2", kVdsl, 0, ""},
        {"22 still names the VDSL image's mode", "16", "C3 00", kVdsl, 0, ""},
        {"21 with 7 stores it without a link", "15 07", "C3", kVdsl, 0, ""},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      std::unique_ptr<ReadOnlyEtc> readOnly;
      if (std::string(row.what).find("read-only") != std::string::npos) readOnly.reset(new ReadOnlyEtc);
      CaptureStdout out;
      EXPECT_EQ(kvtest::ToHex(kvtest::Hex(row.reply)), endpoint.Ask(row.request));
      EXPECT_EQ(row.link, LinkTarget());
      EXPECT_EQ(std::vector<std::string>(row.restarts, "04"), notifications.Published());
      EXPECT_EQ(row.printed, out.Text());
    }
  }
  EXPECT_EQ("", driver.calls.Take());
}

}  // namespace
