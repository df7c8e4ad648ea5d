/*
 * Carries one device link through start, stepwise stop and restart, and fans its events out to
 * applications and notification targets; a manager does the same for a set of such links. The
 * engine reports opens, closes and unclaimed packets upwards, and the handler passes them to its
 * monitor first and then to the applications. Stop on either level is called repeatedly until it
 * reports completion, and both must be stopped before they are destroyed. Callbacks may change the
 * sets being walked, so walks that make callbacks use a copy and look each member up again.
 */
#include "socket/socket-handler.h"

#include <iostream>
#include <vector>

#include "socket/socket-manager.h"
#include "utils/kv-assert.h"
#include "yal/os/delay.h"
#include "yal/os/memory-dump.h"

namespace kv {
namespace socket {

using kv::utils::eThread::EventThread;

// ---- SocketHandler

SocketHandler::SocketHandler(const std::string& name, const bool& debug, EventThread& thread,
                             SocketHandlerMonitorIf& monitor, bool mandatory, bool textMode, bool echoCancel,
                             const PacketiserIf& packetiser, const RawFdIf& rawFd, ConversationIf* initial,
                             zmq::context_t&)
    : thread(thread),
      monitor(monitor),
      engine(new SocketIO(name, debug, thread, *this, mandatory, textMode, echoCancel, packetiser, rawFd, initial)),
      name(name),
      debug(debug) {}

SocketHandler::~SocketHandler() {
  if (state != kStopped) KV_ASSERT_FAILED();
  delete engine;
}

unsigned long SocketHandler::UptimeSeconds() const { return yal::os::uptime(); }

// The const_cast serves the lookup alone. The result is the non-const pointer stored at binding,
// which lets ApplicationUnbind call an application it was given as const.
SocketApplicationIf* SocketHandler::BoundApplication(const SocketApplicationIf* app) const {
  auto it = applications.find(const_cast<SocketApplicationIf*>(app));
  return it == applications.end() ? nullptr : *it;
}

bool SocketHandler::ApplicationBound(const SocketApplicationIf* app) const { return BoundApplication(app) != nullptr; }

void SocketHandler::ForEachApplication(void (SocketApplicationIf::*operation)()) {
  // An application bound during the walk is not in the copy, so this walk does not call it.
  const std::vector<SocketApplicationIf*> walk(applications.begin(), applications.end());
  for (SocketApplicationIf* app : walk)
    if (applications.count(app) != 0) (app->*operation)();
}

void SocketHandler::Start() {
  if (state == kStopped) {
    // This arms a timer and opens nothing yet, so applications normally get ApplicationStart
    // before the first DeviceConnected.
    engine->Start();
    // Started before the applications hear of it: one bound from inside
    // their calls starts once, through ApplicationBind.
    state = kStarted;
    const std::vector<SocketApplicationIf*> walk(applications.begin(), applications.end());
    for (SocketApplicationIf* app : walk) {
      if (applications.count(app) == 0) continue;
      app->ApplicationStart(this);
      if (connected && applications.count(app) != 0) app->DeviceConnected();
    }
  } else if (state == kStopping) {
    // A restart before the stop finished: the applications start over on
    // a link that accepts conversations again.
    state = kStarted;
    if (connected) {
      // The link itself stays open; the applications are told of a disconnect and a connect so
      // that they begin afresh. The engine must accept again between the two, or conversations
      // queued from DeviceConnected would be turned away.
      ForEachApplication(&SocketApplicationIf::DeviceDisconnected);
      engine->AcceptNewConversations();
      ForEachApplication(&SocketApplicationIf::DeviceConnected);
    } else {
      engine->AcceptNewConversations();
    }
  }
}

bool SocketHandler::Stop() {
  if (state == kStopped) return true;
  if (state == kStarted) {
    stopStart = UptimeSeconds();
    // The warning comes before the engine starts to refuse, which gives applications a last chance
    // to queue a closing conversation.
    if (connected) ForEachApplication(&SocketApplicationIf::DevicePrepareDisconnect);
    engine->RejectNewConversations();
    state = kStopping;
  }
  if (state != kStopping) {
    KV_ASSERT_FAILED();
    return true;
  }
  const unsigned long now = UptimeSeconds();
  // The distance is taken in either direction, so a clock that steps back slightly does not wrap
  // the unsigned difference into a huge wait that ends the stop at once.
  const unsigned long passed = now >= stopStart ? now - stopStart : stopStart - now;
  // With a first step at 1000 s and a busy engine, a call at 1299 s returns false (299 < 300),
  // while one at 1300 s closes the link without asking the engine.
  if (passed < kStopLimitSeconds && !engine->CanStopNow()) return false;
  // Still stopping while the link closes, so that the applications hear
  // of it; stopped before they are stopped.
  engine->Stop();
  state = kStopped;
  ForEachApplication(&SocketApplicationIf::ApplicationStop);
  return true;
}

bool SocketHandler::POST() { return engine->POST(); }

void SocketHandler::ApplicationBind(SocketApplicationIf* app) {
  if (!app || applications.count(app) != 0) {
    KV_ASSERT_FAILED();
    return;
  }
  applications.insert(app);
  // A stopped handler just remembers the application; Start will start it.
  if (state == kStopped) return;
  app->ApplicationStart(this);
  if (connected && applications.count(app) != 0) app->DeviceConnected();
}

void SocketHandler::ApplicationUnbind(const SocketApplicationIf* app) {
  if (state == kStopped) KV_ASSERT_FAILED();
  SocketApplicationIf* bound = BoundApplication(app);
  if (!bound) return;
  // Erased before the callbacks, so an unbind repeated from inside them finds nothing and returns,
  // and ApplicationBound already says false.
  applications.erase(bound);
  if (connected) bound->DeviceDisconnected();
  bound->ApplicationStop();
}

void SocketHandler::RegisterNotificationTarget(NotificationIf* target) {
  // A set holds a target once, so registering twice still delivers a packet once and one
  // unregister is enough.
  if (target) targets.insert(target);
}

void SocketHandler::UnregisterNotificationTarget(const NotificationIf* target) {
  targets.erase(const_cast<NotificationIf*>(target));
}

bool SocketHandler::IsNotificationRegistered(const NotificationIf* target) const {
  return targets.count(const_cast<NotificationIf*>(target)) != 0;
}

void SocketHandler::SetSocketIOStateChange(bool nowConnected, bool changed) {
  // The engine's flag has to agree with the state kept here: false to true needs changed true, and
  // true to true needs changed false.
  if (changed != (nowConnected != connected)) KV_ASSERT_FAILED();
  if (changed && state == kStopping && !connected)
    std::cout << "SocketHandler " << name << ": Starting socket which was not connected" << std::endl;
  connected = nowConnected;
  // The monitor or an application may cause another open or close from inside its call. If this is
  // report 5 and a nested one made it 6, the walk below ends, so that no application hears the
  // older state last.
  const uint64_t report = ++linkReports;
  monitor.SocketHandlerConnectionStateChange(this, nowConnected, changed);
  // The monitor hears of reports in any state, but applications of a stopped handler do not.
  if (state == kStopped || !changed) return;
  const std::vector<SocketApplicationIf*> walk(applications.begin(), applications.end());
  for (SocketApplicationIf* app : walk) {
    // A newer report has reached every application already.
    if (linkReports != report) return;
    if (applications.count(app) == 0) continue;
    if (nowConnected)
      app->DeviceConnected();
    else
      app->DeviceDisconnected();
  }
}

void SocketHandler::SetSocketIOUnexpectedTimeout() { monitor.SocketHandlerUnexpectedTimeout(this); }

void SocketHandler::DistributeNotification(const std::string& packet) {
  const bool extended = ExtendedDebug();
  bool consumed = false;
  const std::vector<NotificationIf*> walk(targets.begin(), targets.end());
  for (NotificationIf* target : walk) {
    if (targets.count(target) == 0) continue;
    // Named beforehand: a target may unregister and go while it is called.
    const std::string targetName = extended ? target->Name() : std::string();
    // The walk goes on after a target consumes the packet, so several targets can act on the same
    // one.
    if (!target->NotificationNotify(packet)) continue;
    consumed = true;
    if (extended)
      std::cout << "Sockethandler " << name << ": " << targetName << " consumed notification: " << packet
                << std::endl;
  }
  if (consumed || !extended) return;
  if (engine->TextMode()) {
    std::cout << "SocketHandler " << name << ": NOT consumed: " << packet << std::endl;
  } else {
    std::cout << "SocketHandler " << name << ": NOT consumed:" << std::endl;
    yal::os::memory_dump(std::cout, 16)
        .dump("", "", reinterpret_cast<const unsigned char*>(packet.data()), static_cast<unsigned>(packet.size()), 1,
              false);
  }
}

// ---- SocketManager

SocketManager::SocketManager(const std::string& name, const bool& debug, EventThread& thread)
    : name(name), debug(debug), thread(thread) {}

// The manager owns the handlers still registered with it. The set is emptied before the deletes,
// so it holds no pointer to a freed handler.
SocketManager::~SocketManager() {
  if (state != 0) KV_ASSERT_FAILED();
  const std::vector<SocketHandler*> owned(handlers.begin(), handlers.end());
  handlers.clear();
  for (SocketHandler* handler : owned) delete handler;
}

void SocketManager::RegisterSocketHandler(SocketHandler* handler) {
  if (!handler) {
    KV_ASSERT_FAILED();
    return;
  }
  // A handler that is already registered is not started again, and one added while the manager is
  // stopping stays unstarted.
  if (handlers.insert(handler).second && state == 1) handler->Start();
}

void SocketManager::UnegisterSocketHandler(SocketHandler* handler) {
  if (!handler) {
    KV_ASSERT_FAILED();
    return;
  }
  // Erasing also gives up ownership: the destructor will not delete this handler. In a running or
  // stopping manager it receives one stop step here.
  if (handlers.erase(handler) != 0 && state != 0) handler->Stop();
}

void SocketManager::Start() {
  if (state == 2) {
    KV_ASSERT_FAILED();
    return;
  }
  if (state != 0) return;
  // Set before the walk, so a handler registered from inside a Start call is started by
  // RegisterSocketHandler, as the copy does not contain it.
  state = 1;
  const std::vector<SocketHandler*> walk(handlers.begin(), handlers.end());
  for (SocketHandler* handler : walk)
    if (handlers.count(handler) != 0) handler->Start();
}

// Takes one stop step on each handler. Returns 0 when all have stopped; kStopStepMs means some are
// still busy and Stop has to be called again.
unsigned SocketManager::Stop() {
  if (state == 0) return 0;
  if (state != 1 && state != 2) {
    KV_ASSERT_FAILED();
    return 0;
  }
  bool stopped = true;
  const std::vector<SocketHandler*> walk(handlers.begin(), handlers.end());
  // One unfinished handler does not hold back the others; they are stepped in the same pass.
  for (SocketHandler* handler : walk)
    if (handlers.count(handler) != 0 && !handler->Stop()) stopped = false;
  state = stopped ? 0 : 2;
  return stopped ? 0 : kStopStepMs;
}

bool SocketManager::POST() {
  if (state != 0) return KV_ASSERT_FAILED();
  bool passed = true;
  // The walk goes on after a failure, so one run reports every link that fails.
  for (SocketHandler* handler : handlers)
    if (!handler->GetSocketIO()->POST()) passed = false;
  return passed;
}

}  // namespace socket
}  // namespace kv
