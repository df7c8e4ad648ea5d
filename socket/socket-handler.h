#pragma once
// One device link of a module driver: it owns the link's I/O engine,
// drives the applications bound to it, hands unsolicited packets to its
// notification targets and tells its monitor when the link comes up or
// goes down.
//
// States: 0 stopped, 1 started, 2 stopping. A stop is taken in steps: the
// first warns the applications and refuses new conversations, later ones
// finish once the engine has run what it holds, or 300 s after the first.
//
// Everything runs on the handler's event thread. Applications and targets
// may bind, unbind, register and unregister from inside the handler's own
// calls to them; each walk is over a copy and skips those that left.

#include <zmq.hpp>

#include <cstdint>
#include <set>
#include <string>

#include "messaging/event-thread.h"
#include "socket/conversation-if.h"
#include "socket/notification-if.h"
#include "socket/packetiser-if.h"
#include "socket/raw-fd-if.h"
#include "socket/socket-application-if.h"
#include "socket/socket-handler-monitor-if.h"
#include "socket/socket-io-manager-if.h"
#include "socket/socket-io.h"

namespace kv {
namespace socket {

class SocketHandler : public SocketIOManagerIf {
 public:
  static constexpr int kStopped = 0;
  static constexpr int kStarted = 1;
  static constexpr int kStopping = 2;
  // How long a stop waits for the engine to run what it holds.
  static constexpr unsigned long kStopLimitSeconds = 300;

  // The engine is made with the same arguments; the ZeroMQ context is not
  // used. The handler borrows everything but its engine.
  SocketHandler(const std::string& name, const bool& debug, kv::utils::eThread::EventThread& thread,
                SocketHandlerMonitorIf& monitor, bool mandatory, bool textMode, bool echoCancel,
                const PacketiserIf& packetiser, const RawFdIf& rawFd, ConversationIf* initial,
                zmq::context_t& context);
  ~SocketHandler() override;
  SocketHandler(const SocketHandler&) = delete;
  SocketHandler& operator=(const SocketHandler&) = delete;

  // Extra diagnostic lines; only a subclass turns them on.
  bool ExtendedDebug() const override { return false; }
  // Offers the packet to every target; one that none consumes is dropped.
  void DistributeNotification(const std::string& packet) override;
  void SetSocketIOStateChange(bool connected, bool changed) override;
  void SetSocketIOUnexpectedTimeout() override;

  // Drivers and applications queue, remove and reconnect conversations
  // through the engine.
  SocketIO* GetSocketIO() { return engine; }
  const SocketIO* GetSocketIO() const { return engine; }
  // The thread the handler and its applications live on; applications make
  // their timers here.
  kv::utils::eThread::EventThread& GetEventThread() const { return thread; }
  const std::string& Name() const { return name; }
  int State() const { return state; }
  // The link state the engine last reported.
  bool Connected() const { return connected; }

  void Start();
  // One stop step; true once stopped.
  bool Stop();
  bool POST();

  void ApplicationBind(SocketApplicationIf* app);
  void ApplicationUnbind(const SocketApplicationIf* app);
  bool ApplicationBound(const SocketApplicationIf* app) const;
  void RegisterNotificationTarget(NotificationIf* target);
  void UnregisterNotificationTarget(const NotificationIf* target);
  bool IsNotificationRegistered(const NotificationIf* target) const;

 protected:
  // Seconds since boot (yal::os::uptime); the stop limit counts in them.
  virtual unsigned long UptimeSeconds() const;

 private:
  SocketApplicationIf* BoundApplication(const SocketApplicationIf* app) const;
  // Calls (app->*operation)() on every bound application in set order.
  void ForEachApplication(void (SocketApplicationIf::*operation)());

  kv::utils::eThread::EventThread& thread;
  SocketHandlerMonitorIf& monitor;
  SocketIO* engine;
  std::set<NotificationIf*> targets;
  std::set<SocketApplicationIf*> applications;
  int state = kStopped;
  unsigned long stopStart = 0;
  bool connected = false;
  std::string name;
  [[maybe_unused]] const bool& debug;
  // Counts the link reports, so that a walk can tell a newer one came.
  uint64_t linkReports = 0;
};

}  // namespace socket
}  // namespace kv
