#pragma once
// The Aztech driver against the simulated module, inside the sandbox: the
// module's network namespace "azmod" holds eth1's veth peer (with the
// module link MAC) and the far ends "mod191"/"mod255" of the VLAN stand-ins
// that tests/fakes/bin/ip makes; tests/fakes/aztech_module.py runs there,
// serving "BSP" on the simulated bus (tests/fakes/bus.py) and the control
// port 10.255.255.253:2023 while powered. The driver's commands run for
// real with tests/fakes/bin first on PATH (ip wrapper, wake-ifaces
// stand-in logging to a file).

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "lmd-aztech/lmd-aztech.h"
#include "messaging/event-loop-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "support/fake-bus.h"
#include "support/json.h"
#include "support/monitor-log.h"

namespace aztech_test {

using kv::lmd::module::aztech::Aztech;
using Packer = msgpack::packer<msgpack::sbuffer>;

inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The output of a shell command.
inline std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A msgpack object as text: booleans, numbers, quoted strings, arrays;
// a sequence of them separated by blanks.
inline std::string Render(const msgpack::object& o) {
  std::ostringstream out;
  switch (o.type) {
    case msgpack::type::BOOLEAN:
      out << (o.via.boolean ? "true" : "false");
      break;
    case msgpack::type::POSITIVE_INTEGER:
      out << o.via.u64;
      break;
    case msgpack::type::NEGATIVE_INTEGER:
      out << o.via.i64;
      break;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      out << o.via.f64;
      break;
    case msgpack::type::STR:
      out << '"' << std::string(o.via.str.ptr, o.via.str.size) << '"';
      break;
    case msgpack::type::ARRAY:
      out << '[';
      for (uint32_t i = 0; i < o.via.array.size; ++i) out << (i ? " " : "") << Render(o.via.array.ptr[i]);
      out << ']';
      break;
    default:
      out << '?';
  }
  return out.str();
}

inline std::string RenderSequence(const std::string& bytes) {
  msgpack::unpacker unpacker;
  unpacker.reserve_buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), unpacker.buffer());
  unpacker.buffer_consumed(bytes.size());
  std::string text;
  msgpack::object_handle handle;
  while (unpacker.next(handle)) text += (text.empty() ? "" : " ") + Render(handle.get());
  return text;
}

// Elements as the bus recorded them, as text: [a b c] with strings quoted.
inline std::string ElementsText(const kvtest::Json& v) {
  switch (v.type) {
    case kvtest::Json::Bool:
      return v.boolean ? "true" : "false";
    case kvtest::Json::Number: {
      std::ostringstream out;
      out << v.number;
      return out.str();
    }
    case kvtest::Json::String:
      return '"' + v.text + '"';
    case kvtest::Json::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + ElementsText(v.items[i]);
      return out + "]";
    }
    default:
      return "?";
  }
}

// The process's bus handler as main makes it.
class BusHandler : public kv::utils::message::MessageHandlerWithRelay {
 public:
  BusHandler(kv::utils::eThread::EventThread& thread, zmq::context_t& context, const std::string& base)
      : MessageHandlerWithRelay(false, thread, context, base) {}
  void ProcessMessage(kv::utils::message::ReplyCallbackIf* callback,
                      const kv::utils::message::Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

// The namespace the simulated module runs in.
constexpr const char* kModuleNamespace = "azmod";

// Starts tests/fakes/aztech_module.py with options in the module's
// namespace; the child's pid.
inline pid_t StartSimulatedModule(const std::vector<std::string>& options) {
  const std::string script = std::string(KV_TEST_SOURCE_DIR) + "/fakes/aztech_module.py";
  std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", kModuleNamespace, KV_PYTHON, script};
  args.insert(args.end(), options.begin(), options.end());
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline void StopSimulatedModule(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Stops a started channel step by step, as the power-down does, then
// deletes the driver on its loop.
inline void DeleteDriver(kv_test::Loop& loop, Aztech*& driver) {
  if (!driver) return;
  for (int i = 0; i < 50; ++i) {
    unsigned next = 0;
    loop.Run([&] { next = driver->GetSocketManager().Stop(); });
    if (next == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  loop.Run([&] { delete driver; });
  driver = nullptr;
}

// A REQ client on the driver's command endpoint and a SUB listener on its
// notification endpoint.
class DriverClients {
 public:
  explicit DriverClients(zmq::context_t& context)
      : client(context, zmq::socket_type::req), listener(context, zmq::socket_type::sub) {}

  // Connects both; the listener is in once a timeout notification of a
  // foreign handler reaches it (what came is drained).
  void Connect(kv_test::Loop& loop, Aztech* driver) {
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 10000);
    client.set(zmq::sockopt::req_relaxed, 1);
    client.set(zmq::sockopt::req_correlate, 1);
    client.connect(driver->GetEndpoints().CommandEndpoint());
    listener.set(zmq::sockopt::linger, 0);
    listener.set(zmq::sockopt::subscribe, "");
    listener.connect(driver->GetEndpoints().NotificationEndpoint());
    listener.set(zmq::sockopt::rcvtimeo, 100);
    zmq::message_t message;
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
      loop.Run([&] { driver->SocketHandlerUnexpectedTimeout(nullptr); });
      joined = static_cast<bool>(listener.recv(message));
    }
    ASSERT_TRUE(joined) << "the notification endpoint published nothing";
    while (listener.recv(message)) {
    }
  }

  // Sends one request packed by fill and returns the reply as text.
  std::string Ask(const std::function<void(Packer&)>& fill) {
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    fill(packer);
    return AskRaw(std::string(buffer.data(), buffer.size()));
  }

  std::string AskRaw(const std::string& bytes) {
    client.send(zmq::buffer(bytes), zmq::send_flags::none);
    zmq::message_t reply;
    if (!client.recv(reply)) return "no reply";
    return RenderSequence(reply.to_string());
  }

  // The next notification as text, or "none" after limitMs.
  std::string Notification(int limitMs = 10000) {
    listener.set(zmq::sockopt::rcvtimeo, limitMs);
    zmq::message_t message;
    if (!listener.recv(message)) return "none";
    return RenderSequence(message.to_string());
  }

  zmq::socket_t client;
  zmq::socket_t listener;
};

class AztechLinkTest : public ::testing::Test {
 protected:
  static constexpr const char* kNamespace = kModuleNamespace;

  static void SetUpTestSuite() {
    // Only inside the sandbox: never touch the machine's own interfaces.
    if (if_nametoindex("eth1-peer") == 0) return;
    const std::string ns = kNamespace;
    networkReady = Shell("ip netns add " + ns) && Shell("ip link set eth1-peer netns " + ns) &&
                   Shell("ip -n " + ns + " link set lo up") &&
                   Shell("ip -n " + ns + " link set eth1-peer address " + kv::lmd::module::aztech::kModuleLinkMacAddress) &&
                   Shell("ip -n " + ns + " link set eth1-peer up");
    const std::string bin = std::string(KV_TEST_SOURCE_DIR) + "/fakes/bin";
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("KV_FAKE_VLAN_PEER_NETNS", kNamespace, 1);
  }

  static void TearDownTestSuite() {
    Shell(std::string("ip -n ") + kNamespace + " link set eth1-peer netns 1 2>/dev/null");
    Shell(std::string("ip netns del ") + kNamespace + " 2>/dev/null");
    networkReady = false;
  }

  void SetUp() override {
    ASSERT_TRUE(networkReady) << "the module namespace needs the sandbox: run inside tests/sandbox/run";
    wakeLog = bus.Dir() + "/wake.log";
    setenv("KV_FAKE_WAKE_LOG", wakeLog.c_str(), 1);
    bus.Call(R"({"cmd": "remove", "service": "BSP"})");
    StartModule();
    // Bound as "lmd-aztech" on the simulated hub.
    busLoop.Run([&] {
      handler = new BusHandler(*busLoop, context, bus.Base());
      handler->Bind("lmd-aztech");
    });
    driverLoop.Run([&] {
      driver = new Aztech("DSL", "DSL", *driverLoop, *handler, nullptr);
      driver->SetPowerTiming(timing);
      driver->SetCommandObserver([this](const std::string& command) {
        std::lock_guard<std::mutex> guard(commandsLock);
        commands.push_back(command);
      });
    });
    clients.Connect(driverLoop, driver);
  }

  void TearDown() override {
    DeleteDriver(driverLoop, driver);
    busLoop.Run([&] { delete handler; });
    StopModule();
    // The VLAN stand-ins and whatever the driver set on eth1 go.
    Shell("ip link del eth1.191 2>/dev/null; ip link del eth1.255 2>/dev/null; ip addr flush dev eth1");
    Shell("ip neigh flush dev eth1 2>/dev/null");
  }

  // The simulated module in its namespace, serving "BSP" on the bus.
  void StartModule() {
    moduleControl = "ipc://" + bus.Dir() + "/module.ipc";
    module = StartSimulatedModule(
        {"--bus", bus.Base(), "--control", moduleControl, "--link", "--lifetime", "900"});
    ASSERT_GT(module, 0);
    moduleSocket.set(zmq::sockopt::linger, 0);
    moduleSocket.set(zmq::sockopt::rcvtimeo, 5000);
    moduleSocket.connect(moduleControl);
    ASSERT_TRUE(kv_test::WaitUntil([&] { return FileExists(bus.Dir() + "/module.ipc"); },
                                   std::chrono::milliseconds(10000)));
  }

  void StopModule() { StopSimulatedModule(module); }

  // One JSON request to the simulated module's control socket.
  kvtest::Json Module(const std::string& json) {
    moduleSocket.send(zmq::buffer(json), zmq::send_flags::none);
    zmq::message_t reply;
    if (!moduleSocket.recv(reply)) return kvtest::Json::Parse("{}");
    return kvtest::Json::Parse(reply.to_string());
  }

  // The simulated module's event lines.
  std::vector<std::string> ModuleRecords() {
    std::vector<std::string> lines;
    const kvtest::Json answer = Module(R"({"cmd": "records"})");
    for (const kvtest::Json& line : answer["records"].items) lines.push_back(line.text);
    return lines;
  }

  size_t ModuleCount(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : ModuleRecords()) n += l == line;
    return n;
  }

  bool WaitForModule(const std::string& line, size_t n = 1, int limitMs = 10000) {
    return kv_test::WaitUntil([&] { return ModuleCount(line) >= n; }, std::chrono::milliseconds(limitMs));
  }

  std::string Ask(const std::function<void(Packer&)>& fill) { return clients.Ask(fill); }
  std::string Command(int number) {
    return Ask([number](Packer& p) { p.pack_int(number); });
  }
  std::string Status() { return Command(19); }

  std::string Notification(int limitMs = 10000) { return clients.Notification(limitMs); }

  unsigned State() {
    unsigned state = 99;
    driverLoop.Run([&] { state = driver->ModuleState(); });
    return state;
  }

  bool WaitForState(unsigned state, int limitMs = 20000) {
    return kv_test::WaitUntil([&] { return State() == state; }, std::chrono::milliseconds(limitMs));
  }

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(commandsLock);
    return commands;
  }
  void ClearCommands() {
    std::lock_guard<std::mutex> guard(commandsLock);
    commands.clear();
  }

  // The elements of the requests the bus routed to service, as JSON texts.
  std::vector<std::string> Requests(const std::string& service) {
    std::vector<std::string> out;
    kvtest::Json all = kvtest::Json::Parse(bus.Records())["records"];
    for (const kvtest::Json& r : all.items)
      if (r["destination"].text == service) out.push_back(ElementsText(r["elements"]));
    return out;
  }

  static inline bool networkReady = false;
  // Short waits and counts; the connect limit of the opener stays real.
  kv::lmd::module::aztech::PowerTiming timing{50, 100, 5, 100, 100, 5};
  kvtest::MonitorLog monitor;
  kvtest::FakeBus bus;
  std::string wakeLog;
  std::string moduleControl;
  pid_t module = -1;
  zmq::context_t context;
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  BusHandler* handler = nullptr;
  Aztech* driver = nullptr;
  std::mutex commandsLock;
  std::vector<std::string> commands;
  DriverClients clients{context};
  zmq::socket_t moduleSocket{context, zmq::socket_type::req};
};

}  // namespace aztech_test
