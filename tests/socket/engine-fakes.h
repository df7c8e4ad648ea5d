#pragma once
// Test stand-ins around the I/O engine: a channel opener over a local
// socketpair whose far end plays the device, an engine manager that
// records what it is told, scriptable conversations, and one ordered log
// that all of them write to.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messaging/event-loop-helpers.h"
#include "socket/conversation-if.h"
#include "socket/notification-if.h"
#include "socket/raw-fd-if.h"
#include "socket/socket-application-if.h"
#include "socket/socket-handler-monitor-if.h"
#include "socket/socket-handler.h"
#include "socket/socket-io-manager-if.h"

namespace kv_test {

using kv::socket::ConversationIf;
using kv::socket::CReply;

// What happened, in order, from any thread.
class EventLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(m);
    entries.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(m);
    return entries;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m);
    entries.clear();
  }
  size_t Count(const std::string& entry) {
    size_t n = 0;
    for (const std::string& e : Entries()) n += e == entry;
    return n;
  }
  bool Has(const std::string& entry) { return Count(entry) != 0; }
  bool WaitFor(const std::string& entry, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return WaitUntil([&] { return Count(entry) >= times; }, limit);
  }
  // The entries that are in `wanted`, in the order they happened.
  std::vector<std::string> Only(const std::vector<std::string>& wanted) {
    std::vector<std::string> picked;
    for (const std::string& e : Entries())
      for (const std::string& w : wanted)
        if (e == w) picked.push_back(e);
    return picked;
  }

 private:
  std::mutex m;
  std::vector<std::string> entries;
};

// Opens one end of a new socketpair per OpenFd and keeps the other end as
// the device. Opens can be made to fail, and writes to fail once each.
class FakeOpener : public kv::socket::RawFdIf {
 public:
  explicit FakeOpener(int type = SOCK_SEQPACKET, const std::string& name = "fake") : type(type), name(name) {}
  ~FakeOpener() override {
    for (int fd : peers) close(fd);
  }

  int OpenFd(int& err) const override {
    std::lock_guard<std::mutex> guard(m);
    ++opens;
    if (failOpens != 0) {
      if (failOpens != kAlways) --failOpens;
      err = ECONNREFUSED;
      return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
      err = errno;
      return -1;
    }
    peers.push_back(fds[1]);
    peer = fds[1];
    return fds[0];
  }
  void CloseFd(int fd) const override {
    ++closes;
    if (fd >= 0) close(fd);
  }
  int Write(int fd, const void* data, unsigned length) const override {
    {
      std::lock_guard<std::mutex> guard(m);
      if (!writeResults.empty()) {
        std::pair<int, int> result = writeResults.front();
        writeResults.pop_front();
        errno = result.second;
        return result.first;
      }
    }
    return static_cast<int>(send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
  }
  int Read(int fd, void* buffer, unsigned length) const override {
    return static_cast<int>(read(fd, buffer, length));
  }
  const std::string& Name() const override { return name; }

  static constexpr int kAlways = -1;
  void FailOpens(int n) {
    std::lock_guard<std::mutex> guard(m);
    failOpens = n;
  }
  // The next write returns result with errno set to err.
  void FailWrite(int result, int err) {
    std::lock_guard<std::mutex> guard(m);
    writeResults.emplace_back(result, err);
  }
  int Opens() const { return opens.load(); }
  int Closes() const { return closes.load(); }

  // ---- the device end of the newest link
  int Peer() const {
    std::lock_guard<std::mutex> guard(m);
    return peer;
  }
  bool Send(const std::string& bytes) const {
    return send(Peer(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One record (or, on a stream, what is there); empty after the limit.
  // Waits for a link while there is none.
  std::string Receive(int limitMs = 3000) const {
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Peer() < 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    struct pollfd p = {Peer(), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return std::string();
    char buffer[4096];
    ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Everything written until nothing more comes for quietMs.
  std::string ReceiveAll(int quietMs = 100) const {
    std::string all;
    for (std::string part = Receive(quietMs); !part.empty(); part = Receive(quietMs)) all += part;
    return all;
  }
  // The device hangs up: the engine reads end of file.
  void HangUp() {
    std::lock_guard<std::mutex> guard(m);
    if (peer < 0) return;
    peers.erase(std::find(peers.begin(), peers.end(), peer));
    close(peer);
    peer = -1;
  }

 private:
  int type;
  std::string name;
  mutable std::mutex m;
  mutable int failOpens = 0;
  mutable std::deque<std::pair<int, int>> writeResults;
  mutable std::vector<int> peers;
  mutable int peer = -1;
  mutable std::atomic<int> opens{0};
  mutable std::atomic<int> closes{0};
};

// Records the engine's reports as "up", "down" (with "!" when changed is
// false), "notify <packet>" and "unexpected timeout".
class FakeManager : public kv::socket::SocketIOManagerIf {
 public:
  explicit FakeManager(EventLog& log) : log(log) {}

  bool ExtendedDebug() const override { return extended.load(); }
  void DistributeNotification(const std::string& packet) override { log.Add("notify " + packet); }
  void SetSocketIOStateChange(bool connected, bool changed) override {
    log.Add(std::string(connected ? "up" : "down") + (changed ? "" : "!"));
    if (onStateChange) onStateChange(connected);
  }
  void SetSocketIOUnexpectedTimeout() override { log.Add("unexpected timeout"); }

  std::atomic<bool> extended{false};
  std::function<void(bool)> onStateChange;

 private:
  EventLog& log;
};

// A conversation whose every step is a function the test sets. It logs
// "<name> start", "<name> reply <packet>", "<name> timeout" and
// "<name> stop <0|1>". Unset steps: start sends nothing and ends at once,
// replies and timeouts are not consumed.
class ScriptConversation : public ConversationIf {
 public:
  ScriptConversation(const std::string& name, EventLog& log) : name(name), log(log) {}

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override {
    log.Add(name + " start");
    ++starts;
    if (onStart) onStart(tx, timeoutMs);
  }
  CReply ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) override {
    log.Add(name + " reply " + packet);
    return onReply ? onReply(packet, tx, timeoutMs) : kv::socket::CReplyNotConsumed;
  }
  CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override {
    log.Add(name + " timeout");
    return onTimeout ? onTimeout(tx, timeoutMs) : kv::socket::CReplyNotConsumed;
  }
  void ConversationStop(bool error) override {
    log.Add(name + " stop " + (error ? "1" : "0"));
    ++stops;
    if (onStop) onStop(error);
  }
  const std::string& Name() const override { return name; }

  // Sends request with timeoutMs and ends on the first reply.
  ScriptConversation& Ask(const std::string& request, unsigned timeoutMs) {
    onStart = [request, timeoutMs](std::string& tx, unsigned& timeout) {
      tx = request;
      timeout = timeoutMs;
    };
    onReply = [](const std::string&, std::string&, unsigned&) { return kv::socket::CReplySend; };
    return *this;
  }

  std::function<void(std::string&, unsigned&)> onStart;
  std::function<CReply(const std::string&, std::string&, unsigned&)> onReply;
  std::function<CReply(std::string&, unsigned&)> onTimeout;
  std::function<void(bool)> onStop;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::string name;
  EventLog& log;
};

// Consumes the packets that start with its prefix; logs "<name> got <packet>".
class FakeTarget : public kv::socket::NotificationIf {
 public:
  FakeTarget(const std::string& name, const std::string& prefix, EventLog& log)
      : name(name), prefix(prefix), log(log) {}
  virtual ~FakeTarget() = default;

  bool NotificationNotify(const std::string& packet) override {
    log.Add(name + " got " + packet);
    if (onNotify) onNotify();
    return packet.compare(0, prefix.size(), prefix) == 0;
  }
  const std::string& Name() const override { return name; }

  std::function<void()> onNotify;

 private:
  std::string name;
  std::string prefix;
  EventLog& log;
};

// The driver's side of a handler: logs "monitor up <handler>", "monitor
// down <handler>" (with "!" when changed is false) and "monitor timeout
// <handler>".
class FakeMonitor : public kv::socket::SocketHandlerMonitorIf {
 public:
  explicit FakeMonitor(EventLog& log) : log(log) {}

  void SocketHandlerConnectionStateChange(const kv::socket::SocketHandler* handler, bool connected,
                                          bool changed) override {
    log.Add(std::string("monitor ") + (connected ? "up" : "down") + (changed ? " " : "! ") + handler->Name());
  }
  void SocketHandlerUnexpectedTimeout(const kv::socket::SocketHandler* handler) override {
    log.Add("monitor timeout " + handler->Name());
  }
  const std::string& Name() const override { return name; }

 private:
  std::string name = "monitor";
  EventLog& log;
};

// Logs "<name> start", "<name> connected", "<name> prepare", "<name>
// disconnected" and "<name> stop"; each may run a hook afterwards.
class FakeApplication : public kv::socket::SocketApplicationIf {
 public:
  FakeApplication(const std::string& name, EventLog& log) : name(name), log(log) {}

  void ApplicationStart(kv::socket::SocketHandler* h) override {
    handler = h;
    Note("start", onStart);
  }
  void DeviceConnected() override { Note("connected", onConnected); }
  void DevicePrepareDisconnect() override { Note("prepare", onPrepare); }
  void DeviceDisconnected() override { Note("disconnected", onDisconnected); }
  void ApplicationStop() override {
    handler = nullptr;
    Note("stop", onStop);
  }
  const std::string& Name() const override { return name; }

  kv::socket::SocketHandler* handler = nullptr;
  std::function<void()> onStart, onConnected, onPrepare, onDisconnected, onStop;

 private:
  void Note(const char* what, const std::function<void()>& hook) {
    log.Add(name + " " + what);
    if (hook) hook();
  }

  std::string name;
  EventLog& log;
};

}  // namespace kv_test
