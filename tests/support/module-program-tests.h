#pragma once
// Process-level tests shared by the two module-service programs: the built
// program runs as a child process (inside the sandbox) against the
// simulated bus (tests/fakes/bus.py) on a private endpoint base. Each test
// program includes this header once and instantiates the suite
// ModuleProgram with the description of its program.
//
// A test message comes from the simulated service "Tester" (through the
// bus's "send" command); what the program sends back is read from the
// bus's records. Module commands go to the program's fixed command endpoint
// from a REQ client, as other services of the router send them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child-program.h"
#include "support/sandbox.h"
#include "support/fake-bus.h"
#include "support/module-command-client.h"
#include "support/temp-dir.h"

namespace kvtest {

// A module command and the reply a program that has just started gives,
// both as hex.
struct ModuleCommandCase {
  const char* what;
  const char* request;
  const char* reply;
};

struct ModuleProgramInfo {
  const char* path;             // the built program
  const char* name;             // argv[0] of every run, and the service name
  const char* syslogIdentity;   // "lmd", "lmd-aztech"
  const char* monitorName;      // prefix of the monitor-log copies
  const char* optionsWord;      // "Triductor", "Aztech": the word in the usage text
  const char* moduleOptions;    // a -m value the program runs with
  const char* commandEndpoint;  // the driver's fixed module command endpoint
  const char* moduleName;       // the driver's name in the command server's lines
  // Commands that do not change the driver, with their replies; the first
  // one serves as the probe that the endpoint still answers.
  std::vector<ModuleCommandCase> commands;
};

inline void PrintTo(const ModuleProgramInfo& info, std::ostream* out) { *out << info.name; }

// The msgpack raw-string form of a short text (below 32 bytes), in hex.
inline std::string ShortStringHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  auto add = [&](unsigned char c) {
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  add(static_cast<unsigned char>(0xa0 | (text.size() & 31)));
  for (unsigned char c : text) add(c);
  return out;
}

const char* const kTrueHex = "c3";
const char* const kFalseHex = "c2";
const char* const kTester = "Tester";
const char* const kBadMessageLine = "LMDMessage: Received bad message";
const char* const kUnknownParametersLine = "LMDMessage: Received unknown message parameters: ";

// A datagram socket bound at a fixed path for the lifetime of the object.
class DatagramReader {
 public:
  explicit DatagramReader(const std::string& path) : path(path) {
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    timeval timeout = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~DatagramReader() {
    close(fd);
    unlink(path.c_str());
  }
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // Everything that arrives until nothing came for 200 ms.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buffer[1024];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string path;
  int fd = -1;
};

// True inside tests/sandbox/run, which puts a tmpfs of its own on /tmp.
class ModuleProgram : public testing::TestWithParam<ModuleProgramInfo> {
 protected:
  // These tests bind /dev/log and /tmp/monitor-log: never on the machine.
  void SetUp() override { ASSERT_TRUE(InsideSandbox()) << "run this test inside tests/sandbox/run"; }

  const ModuleProgramInfo& Info() const { return GetParam(); }
  std::string Name() const { return Info().name; }

  std::string UsageLine() const {
    return "Usage: " + Name() + " [-h] [-m <" + Info().optionsWord + " options>] [-e <endpointBase>]";
  }

  // Starts the program with argv[0] = its name and the given arguments.
  std::unique_ptr<ChildProgram> Start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {Name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<ChildProgram>(new ChildProgram(Info().path, argv));
  }

  // Starts the program on the bus with the module options that run.
  std::unique_ptr<ChildProgram> StartOn(FakeBus& bus) const {
    return Start({"-e", bus.Base(), "-m", Info().moduleOptions});
  }

  // The registration request, once the simulated service manager saw it.
  static BusRecord WaitRegistration(FakeBus& bus) {
    std::vector<BusRecord> records = bus.WaitForRecords("ServiceManager", 1, 10000);
    return records.empty() ? BusRecord() : records.front();
  }

  void ExpectRegistration(FakeBus& bus) const {
    BusRecord r = WaitRegistration(bus);
    EXPECT_EQ(r.source, Name());
    EXPECT_NE(r.correlator, 0u);
    EXPECT_EQ(r.replyOf, 0u);
    EXPECT_EQ(r.elementsHex, (std::vector<std::string>{"00", ShortStringHex(Name()), "3c"}));
  }

  // Injects a message from `source` to the program; elements is a JSON array.
  void Send(FakeBus& bus, const std::string& source, uint32_t correlator, uint32_t replyOf,
            const std::string& elements) const {
    bus.Call("{\"cmd\": \"send\", \"source\": \"" + source + "\", \"destination\": \"" + Name() +
             "\", \"correlator\": " + std::to_string(correlator) + ", \"replyof\": " + std::to_string(replyOf) +
             ", \"elements\": " + elements + "}");
  }

  // What the program sent to the tester.
  static std::vector<BusRecord> Answers(FakeBus& bus) { return bus.RecordList(kTester); }

  // Sends a request and returns the program's answer to it, waiting up to
  // 5 seconds; an answer without elements when none came.
  BusRecord Ask(FakeBus& bus, uint32_t correlator, const std::string& elements) const {
    Send(bus, kTester, correlator, 0, elements);
    for (int waited = 0; waited < 5000; waited += 10) {
      for (const BusRecord& r : Answers(bus))
        if (r.replyOf == correlator) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return BusRecord();
  }

  void ExpectAnswer(FakeBus& bus, uint32_t correlator, const std::string& elements, const char* value) const {
    BusRecord r = Ask(bus, correlator, elements);
    EXPECT_EQ(r.source, Name()) << elements;
    EXPECT_EQ(r.correlator, 0u) << elements;
    EXPECT_EQ(r.replyOf, correlator) << elements;
    EXPECT_EQ(r.elementsHex, std::vector<std::string>{value}) << elements;
  }

  // A client of the program's module command endpoint.
  std::unique_ptr<ModuleCommandClient> CommandClient() const {
    return std::unique_ptr<ModuleCommandClient>(new ModuleCommandClient(Info().commandEndpoint));
  }

  // Asks every command of the program's table and checks each reply.
  void ExpectModuleCommandsAnswered(ModuleCommandClient& client) const {
    for (const ModuleCommandCase& c : Info().commands) EXPECT_EQ(client.Ask(c.request), c.reply) << c.what;
  }

  // The first command of the table still gets its reply.
  void ExpectModuleEndpointServes(ModuleCommandClient& client, const std::string& after) const {
    const ModuleCommandCase& probe = Info().commands.front();
    EXPECT_EQ(client.Ask(probe.request), probe.reply) << probe.what << ", after " << after;
  }

  // "Module <driver name>" and the rest of a command server line.
  std::string ModuleLine(const std::string& text) const { return std::string("Module ") + Info().moduleName + text; }
};

// ---- command line ----

enum OptionOutcome { PrintsUsage, MultipleM, NoM };

TEST_P(ModuleProgram, RefusedCommandLinesPrintTheirLineAndExit1) {
  struct Case {
    std::vector<std::string> args;
    OptionOutcome outcome;
  };
  const std::string m = Info().moduleOptions;
  const Case cases[] = {
      {{"-h"}, PrintsUsage},
      {{"-m", m, "-h"}, PrintsUsage},
      {{"-x"}, PrintsUsage},
      {{"-m", m, "-q"}, PrintsUsage},
      {{"-m"}, PrintsUsage},
      {{"-e"}, PrintsUsage},
      {{"-m", m, "-m", m}, MultipleM},
      {{"-m", "x", "-m", ""}, MultipleM},
      {{}, NoM},
      {{"-e", "ipc:///tmp/nowhere"}, NoM},
      {{"-m", ""}, NoM},
      {{"-m", "", "-m", ""}, NoM},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    std::unique_ptr<ChildProgram> program = Start(c.args);
    ASSERT_EQ(program->WaitExit(10000), 1) << shown;
    std::string line;
    switch (c.outcome) {
      case PrintsUsage: line = UsageLine(); break;
      case MultipleM: line = Name() + ": Multiple -m options specified"; break;
      case NoM: line = Name() + ": No -m option specified"; break;
    }
    EXPECT_EQ(program->Lines(), std::vector<std::string>{line}) << shown;
  }
}

TEST_P(ModuleProgram, StandardOutputGoesToSyslogAndTheMonitorLog) {
  DatagramReader syslog("/dev/log");
  DatagramReader monitor("/tmp/monitor-log");
  std::unique_ptr<ChildProgram> program = Start({"-h"});
  ASSERT_EQ(program->WaitExit(10000), 1);
  EXPECT_EQ(program->Lines(), std::vector<std::string>{UsageLine()});

  std::vector<std::string> records = syslog.Drain();
  ASSERT_EQ(records.size(), 1u);
  // notice (5) of LOG_USER (8), then the time, the identity and the line
  const std::string& record = records[0];
  EXPECT_EQ(record.rfind("<13>", 0), 0u) << record;
  const std::string tail = std::string(" ") + Info().syslogIdentity + ": " + UsageLine();
  ASSERT_GE(record.size(), tail.size()) << record;
  EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << record;

  EXPECT_EQ(monitor.Drain(), std::vector<std::string>{std::string(Info().monitorName) + ": " + UsageLine() + "\n"});
}

// ---- registration ----

TEST_P(ModuleProgram, RegistersAndAnswersTheWatchdog) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  ExpectAnswer(bus, 11, R"(["Watchdog", "Test"])", kTrueHex);
  // The driver is in place beside the bus handler.
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  ExpectModuleEndpointServes(*client, "the registration");
  ExpectAnswer(bus, 12, R"(["Watchdog", "Test"])", kTrueHex);
  EXPECT_TRUE(program->Running());
  // An accepted registration prints nothing.
  for (const std::string& line : program->Lines()) EXPECT_EQ(line.find(":Register:"), std::string::npos) << line;
}

TEST_P(ModuleProgram, RefusedRegistrationPrintsItsVerdictAndTheProgramStaysUp) {
  FakeBus bus({"--register-reply", "false"});
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  EXPECT_TRUE(program->WaitForLine(Name() + ":Register: invalid reply"));
  ExpectAnswer(bus, 21, R"(["Watchdog", "Test"])", kTrueHex);
  EXPECT_TRUE(program->Running());
}

TEST_P(ModuleProgram, UnansweredRegistrationTimesOutAndTheProgramStaysUp) {
  FakeBus bus({"--register-reply", "none"});
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  const auto seen = std::chrono::steady_clock::now();
  // The bus and the module commands are served while the registration
  // waits.
  ExpectAnswer(bus, 31, R"(["Watchdog", "Test"])", kTrueHex);
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  ExpectModuleEndpointServes(*client, "the registration was sent");
  EXPECT_TRUE(program->WaitForLine(Name() + ":Register: timed out", 30000));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seen);
  EXPECT_GE(waited.count(), 10000);
  EXPECT_EQ(program->Count(Name() + ": Unable to register " + Name()), 0u);
  ExpectAnswer(bus, 32, R"(["Watchdog", "Test"])", kTrueHex);
  EXPECT_TRUE(program->Running());
}

TEST_P(ModuleProgram, UnusableEndpointBasePrintsUnableToRegisterAndTheProgramStaysUp) {
  std::unique_ptr<ChildProgram> program = Start({"-e", "not-an-endpoint", "-m", Info().moduleOptions});
  EXPECT_TRUE(program->WaitForLine(Name() + ": Unable to register " + Name(), 10000));
  // The driver's endpoints do not depend on the bus.
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  ExpectModuleCommandsAnswered(*client);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(program->Running());
}

TEST_P(ModuleProgram, LaterEndpointBaseAndNonEmptyModuleOptionsAreUsed) {
  FakeBus bus;
  TempDir elsewhere("kv-nobus");
  std::unique_ptr<ChildProgram> program = Start({"-e", "ipc://" + elsewhere.path() + "/ornEndpoint", "-m", "",
                                                 "-e", bus.Base(), "-m", Info().moduleOptions});
  ExpectRegistration(bus);
  ExpectAnswer(bus, 41, R"(["Watchdog", "Test"])", kTrueHex);
}

// ---- module commands ----

TEST_P(ModuleProgram, AnswersModuleCommandsWhileTheBusRuns) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  ExpectModuleCommandsAnswered(*client);
  ExpectAnswer(bus, 51, R"(["Watchdog", "Test"])", kTrueHex);
  // None of them changed what the next round reads.
  ExpectModuleCommandsAnswered(*client);
  ExpectAnswer(bus, 52, R"(["Watchdog", "Test"])", kTrueHex);
  // The longest request the server takes: the probe, then zeros, which it
  // does not read.
  const ModuleCommandCase& probe = Info().commands.front();
  std::string longest = Hex(probe.request);
  longest.resize(255, '\0');
  EXPECT_EQ(client->AskFrames({longest}), probe.reply) << probe.what << ", in 255 bytes";
  // A second client is served as well as the first.
  std::unique_ptr<ModuleCommandClient> other = CommandClient();
  ExpectModuleEndpointServes(*other, "a first client");
  ExpectModuleEndpointServes(*client, "a second client");
  EXPECT_TRUE(program->Running());
}

TEST_P(ModuleProgram, RefusesMalformedModuleCommandsAndKeepsServing) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  std::unique_ptr<ModuleCommandClient> client = CommandClient();
  const std::string badCommand = ModuleLine(": bad command received");
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::string line;  // the line the command server prints
  };
  const Case cases[] = {
      {"an empty frame", {""}, badCommand + ", empty request"},
      {"a byte msgpack never uses", {Hex("C1")}, badCommand + " -1, parse error"},
      {"garbage", {Hex("C1 FF 00 C1")}, badCommand + " -1, parse error"},
      {"a cut 16-bit integer", {Hex("CD 00")}, badCommand + " -1"},
      {"a string", {Hex("A2 31 36")}, badCommand + " -1"},
      {"nil", {Hex("C0")}, badCommand + " -1"},
      {"a boolean", {Hex("C3")}, badCommand + " -1"},
      {"the number inside an array", {Hex("91 10")}, badCommand + " -1"},
      {"command 39", {Hex("27")}, badCommand + " 39"},
      {"command -1", {Hex("FF")}, badCommand + " -1"},
      {"command 2^31", {Hex("CE 80 00 00 00")}, badCommand + " -1"},
      {"a frame of 256 bytes", {std::string(256, '\x10')}, badCommand + ", request of 256 bytes, longer than 255"},
      {"two frames", {Hex("10"), Hex("10")}, badCommand + ", request of 2 frames"},
      {"two empty frames", {"", ""}, badCommand + ", request of 2 frames"},
  };
  for (const Case& c : cases) {
    const std::size_t before = program->Count(c.line);
    EXPECT_EQ(client->AskFrames(c.frames), "C2") << c.what;
    EXPECT_TRUE(program->WaitForLine(c.line, 5000, before + 1)) << c.what;
    ExpectModuleEndpointServes(*client, c.what);
  }
  ExpectModuleCommandsAnswered(*client);
  ExpectAnswer(bus, 61, R"(["Watchdog", "Test"])", kTrueHex);
  EXPECT_TRUE(program->Running());
}

// ---- the bus responder ----

TEST_P(ModuleProgram, AnswersFalseToUnknownAndBadRequests) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  struct Case {
    const char* elements;
    std::string line;
  };
  const Case cases[] = {
      {R"(["Hello", "World"])", std::string(kUnknownParametersLine) + "Hello, World"},
      {R"(["Test", "Watchdog"])", std::string(kUnknownParametersLine) + "Test, Watchdog"},
      {R"(["watchdog", "test"])", std::string(kUnknownParametersLine) + "watchdog, test"},
      {R"(["Watchdog", "Test", "more"])", ""},
      {R"(["", ""])", std::string(kUnknownParametersLine) + ", "},
      {R"(["Watchdog"])", kBadMessageLine},
      {R"([])", kBadMessageLine},
      {R"([1, 2])", kBadMessageLine},
      {R"(["Watchdog", 5])", kBadMessageLine},
      {R"([true, "Test"])", kBadMessageLine},
  };
  uint32_t correlator = 100;
  for (const Case& c : cases) {
    const std::size_t before = c.line.empty() ? 0 : program->Count(c.line);
    ++correlator;
    if (c.line.empty()) {
      // Elements after the two are not looked at.
      ExpectAnswer(bus, correlator, c.elements, kTrueHex);
      continue;
    }
    ExpectAnswer(bus, correlator, c.elements, kFalseHex);
    EXPECT_TRUE(program->WaitForLine(c.line, 5000, before + 1)) << c.elements;
  }
}

TEST_P(ModuleProgram, OneWayMessagesRepliesAndBroadcastsAreNotAnswered) {
  FakeBus bus;
  std::unique_ptr<ChildProgram> program = StartOn(bus);
  ExpectRegistration(bus);
  struct Case {
    std::string source;
    uint32_t correlator;
    uint32_t replyOf;
    const char* elements;
  };
  const Case cases[] = {
      {kTester, 0, 0, R"(["Watchdog", "Test"])"},
      {kTester, 0, 0, R"(["One", "Way"])"},
      {kTester, 0, 0, R"(["Watchdog"])"},
      // A reply that nothing waits for.
      {kTester, 0, 77, R"(["Watchdog", "Test"])"},
      {kTester, 78, 79, R"(["Some", "Reply"])"},
      // One-way, in the program's own name: an answer would go to the
      // program itself.
      {Name(), 0, 0, R"(["Loop", "Back"])"},
      {Name(), 0, 0, R"([7])"},
  };
  for (const Case& c : cases) Send(bus, c.source, c.correlator, c.replyOf, c.elements);
  bus.Call(R"({"cmd": "broadcast", "source": "Tester", "elements": ["Watchdog", "Test"]})");
  bus.Call(R"({"cmd": "broadcast", "source": "Tester", "elements": ["Hello", "World"]})");
  // The hub delivers in order, so the answer to this request comes after
  // the messages above were handled; the broadcasts travel on their own
  // socket and get more time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectAnswer(bus, 90, R"(["Watchdog", "Test"])", kTrueHex);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<BusRecord> answers = Answers(bus);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].replyOf, 90u);
  for (const BusRecord& r : bus.RecordList()) {
    // The messages injected in the program's own name are to the program.
    if (r.source != Name() || r.destination == Name()) continue;
    EXPECT_TRUE(r.destination == "ServiceManager" || r.destination == kTester) << r.destination;
  }
  // Each one-way message is logged once, and nothing comes back to the
  // program through its own name.
  EXPECT_EQ(program->Count(std::string(kUnknownParametersLine) + "One, Way"), 1u);
  EXPECT_EQ(program->Count(std::string(kUnknownParametersLine) + "Loop, Back"), 1u);
  EXPECT_EQ(program->Count(kBadMessageLine), 2u);
  EXPECT_EQ(program->Count(std::string(kUnknownParametersLine) + "Hello, World"), 0u);
  EXPECT_TRUE(program->Running());
}

}  // namespace kvtest
