/*
 * Cuts received bytes into packets and decides when conversations are queued on a link's engine.
 * For the applications, ApplicationStart stores the handler and makes a timer on its event thread,
 * DeviceConnected queues the conversations and arms the timer, and each timeout queues them again
 * unless they are still pending. DeviceDisconnected cancels the timer, and ApplicationStop deletes
 * it and clears the handler. A null handler thus marks an application that is not started, and the
 * methods that reach the engine check for it first. ApplicationStop has to come before
 * destruction.
 */
#include "socket/socket-utils.h"

#include <iostream>

#include "socket/notification-if.h"
#include "socket/socket-handler.h"
#include "utils/kv-assert.h"
#include "utils/line-reader.h"

namespace kv {
namespace socket {
namespace utils {

void AllDataPacketiser::BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const {
  more = false;
  // Nothing buffered is no packet.
  complete = !rx.empty();
  packet.clear();
  // The swap hands the bytes over without copying and leaves rx empty, because packet was cleared
  // first. complete has to be worked out before this, while rx still holds the data.
  packet.swap(rx);
}

void NewLinePacketiser::BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const {
  complete = false;
  more = false;
  if (rx.empty()) return;
  std::string line;
  if (!kv::orn::read_line(rx, line)) return;
  // An empty line is no packet, but its line end has been taken off: the
  // lines behind it are cut in the same pass. Modems send CR LF before
  // each result, and a result held back until the device next sends
  // anything would be lost to a waiting conversation.
  complete = !line.empty();
  // Set even when complete is false, so the caller must look at both flags. With "\r\nOK\r\n"
  // buffered, the first call removes the empty line (complete false, more true), the second yields
  // "OK", and the third finds rx empty and ends the pass with more false.
  more = true;
  packet.swap(line);
}

namespace {

// Starting again without a stop: the old timer goes, on the thread of the
// handler it was made on.
void DropStaleTimer(kv::utils::eThread::EventTimer*& timer, SocketHandler* handler) {
  if (!timer) return;
  KV_ASSERT_FAILED();
  if (handler) handler->GetEventThread().TimerDelete(timer);
}

// Still bound when destroyed: the handler is left with a stale entry (that
// is the owner's error), but the timer must not fire into a freed object.
void DropTimerOnDestruction(kv::utils::eThread::EventTimer*& timer, SocketHandler* handler) {
  if (!handler) return;
  KV_ASSERT_FAILED();
  handler->GetEventThread().TimerDelete(timer);
}

// Binds an application to its handler: its timer on the handler's event
// thread, and its notification target when it is one.
template <typename App>
void StartApplication(App& app, SocketHandler* h, kv::utils::eThread::EventTimer*& timer, SocketHandler*& handler) {
  // Has to run before handler is overwritten, since the old timer can only be deleted through the
  // handler that made it.
  DropStaleTimer(timer, handler);
  handler = h;
  timer = handler->GetEventThread().TimerNew(app);
  if (auto* target = dynamic_cast<NotificationIf*>(&app)) handler->RegisterNotificationTarget(target);
}

// Undoes StartApplication.
template <typename App>
void StopApplication(App& app, kv::utils::eThread::EventTimer*& timer, SocketHandler*& handler) {
  // A second stop, or a stop without a start, ends here because handler is null. The steps below
  // need the handler, so it is cleared last.
  if (!handler) return;
  if (auto* target = dynamic_cast<NotificationIf*>(&app)) handler->UnregisterNotificationTarget(target);
  handler->GetEventThread().TimerDelete(timer);
  handler = nullptr;
}

}  // namespace

// ---- RunUntilSuccessApplication

RunUntilSuccessApplication::RunUntilSuccessApplication(unsigned periodMs, SocketIOPriority priority,
                                                       ConversationIf& conversation)
    : priority(priority), period(periodMs), conversation(conversation) {}

// By now the subclass part is gone, so a cast to NotificationIf could no longer find the target to
// unregister. Only ApplicationStop, called while the object is whole, can do that; after it
// handler is null and nothing happens here.
RunUntilSuccessApplication::~RunUntilSuccessApplication() { DropTimerOnDestruction(timer, handler); }

void RunUntilSuccessApplication::ApplicationStart(SocketHandler* h) {
  if (!h) {
    KV_ASSERT_FAILED();
    return;
  }
  StartApplication(*this, h, timer, handler);
}

void RunUntilSuccessApplication::ApplicationStop() { StopApplication(*this, timer, handler); }

void RunUntilSuccessApplication::DeviceConnected() {
  if (!handler) return;
  handler->GetSocketIO()->ConversationAppendIfNotQueued(&conversation, priority);
  // A single shot, armed again by each timeout. With a period of 5000 the conversation is offered
  // at 0, 5000 and 10000 ms, until success or a disconnect sets the timer to 0.
  SetTimer(period, false);
}

void RunUntilSuccessApplication::DeviceDisconnected() { SetTimer(0, false); }

void RunUntilSuccessApplication::SetTimer(unsigned ms, bool repeat) {
  if (timer) timer->SetTimeout(ms, repeat);
}

void RunUntilSuccessApplication::EventCallbackTimeout() {
  if (handler) handler->GetSocketIO()->ConversationAppendIfNotQueued(&conversation, priority);
  SetTimer(period, false);
}

// Cancels only the timer; an attempt that is already queued stays queued.
void RunUntilSuccessApplication::ConversationHasSucceeded() {
  if (!handler) return;
  if (handler->ExtendedDebug()) std::cout << Name() << ": Conversation has succeeded" << std::endl;
  SetTimer(0, false);
}

void RunUntilSuccessApplication::RestartTheConversation() {
  if (!handler) return;
  if (handler->ExtendedDebug()) std::cout << Name() << ": Restart the conversation" << std::endl;
  // Going through the timer lets EventCallbackTimeout do the queueing and then arm the normal
  // period. The 1 ms must not repeat, hence the single shot.
  SetTimer(1, false);
}

// ---- PeriodicApplication

PeriodicApplication::PeriodicApplication(unsigned periodMs, SocketIOPriority priority, ConversationIf& conversation)
    : priority(priority), period(periodMs), conversation(conversation) {}

PeriodicApplication::~PeriodicApplication() { DropTimerOnDestruction(timer, handler); }

void PeriodicApplication::ApplicationStart(SocketHandler* h) {
  if (!h) {
    KV_ASSERT_FAILED();
    return;
  }
  StartApplication(*this, h, timer, handler);
}

void PeriodicApplication::ApplicationStop() { StopApplication(*this, timer, handler); }

void PeriodicApplication::DeviceConnected() {
  if (!handler) return;
  handler->GetSocketIO()->ConversationAppendIfNotQueued(&conversation, priority);
  SetTimer(period, true);
}

void PeriodicApplication::DeviceDisconnected() { SetTimer(0, false); }

void PeriodicApplication::SetTimer(unsigned ms, bool repeat) {
  if (timer) timer->SetTimeout(ms, repeat);
}

void PeriodicApplication::EventCallbackTimeout() {
  if (!handler) {
    // The timer repeats by itself, so without a handler it has to be cancelled or it would go on
    // ticking for nothing.
    SetTimer(0, false);
    return;
  }
  handler->GetSocketIO()->ConversationAppendIfNotQueued(&conversation, priority);
  // Armed anew at each tick, so a period changed by a subclass takes effect from the next tick on.
  SetTimer(period, true);
}

void PeriodicApplication::RestartTheConversationNowIfNotQueued() {
  if (handler) handler->GetSocketIO()->ConversationAppendIfNotQueued(&conversation, priority);
}

// ---- RunUntilSuccessApplicationSet

RunUntilSuccessApplicationSet::RunUntilSuccessApplicationSet(const std::string& name, unsigned periodMs,
                                                             SocketIOPriority priority)
    : name(name), priority(priority), period(periodMs) {}

RunUntilSuccessApplicationSet::~RunUntilSuccessApplicationSet() { DropTimerOnDestruction(timer, handler); }

void RunUntilSuccessApplicationSet::ApplicationStart(SocketHandler* h) {
  if (!h) {
    KV_ASSERT_FAILED();
    return;
  }
  DropStaleTimer(timer, handler);
  handler = h;
  // Conversations may be added before the link is up; until DeviceConnected they are only stored.
  connected = false;
  timer = handler->GetEventThread().TimerNew(*this);
}

void RunUntilSuccessApplicationSet::ApplicationStop() {
  if (!handler) return;
  handler->GetEventThread().TimerDelete(timer);
  handler = nullptr;
  connected = false;
}

void RunUntilSuccessApplicationSet::DeviceConnected() {
  // Must be set before EventCallbackTimeout is called, which does nothing while it is false. It is
  // also set for an empty set, so that a later AddConversation queues at once and starts the
  // timer.
  connected = true;
  if (conversations.empty()) return;
  EventCallbackTimeout();
  if (timer) timer->SetTimeout(period, true);
}

void RunUntilSuccessApplicationSet::DeviceDisconnected() {
  connected = false;
  if (timer) timer->SetTimeout(0, false);
  if (!handler) return;
  // The entries stay; they are queued again at the next connection.
  for (const auto& entry : conversations) handler->GetSocketIO()->ConversationRemoveQueued(entry.second);
}

void RunUntilSuccessApplicationSet::EventCallbackTimeout() {
  if (!handler || !connected) return;
  SocketIO* io = handler->GetSocketIO();
  for (const auto& entry : conversations) io->ConversationAppendIfNotQueued(entry.second, priority);
}

bool RunUntilSuccessApplicationSet::Held(const ConversationIf* conversation) const {
  for (const auto& entry : conversations)
    if (entry.second == conversation) return true;
  return false;
}

// Call this only after the entry has been erased or overwritten, because Held searches the map and
// would otherwise find that same entry. If identifiers A and B both hold one conversation,
// removing A gives false and leaves it queued; removing B takes it out of the queues and gives
// true unless it is running.
bool RunUntilSuccessApplicationSet::Release(ConversationIf* conversation) {
  if (Held(conversation)) return false;
  // Without a handler there is no engine to ask, so the conversation can be handed back at once.
  if (!handler) return true;
  SocketIO* io = handler->GetSocketIO();
  io->ConversationRemoveQueued(conversation);
  return !io->ConversationRunning(conversation);
}

void RunUntilSuccessApplicationSet::CancelTimerWhenEmpty() {
  if (conversations.empty() && timer) timer->SetTimeout(0, false);
}

bool RunUntilSuccessApplicationSet::AddConversation(const void* id, ConversationIf* conversation,
                                                    ConversationIf*& released) {
  released = nullptr;
  if (!conversation) return false;
  auto it = conversations.find(id);
  if (it == conversations.end()) {
    conversations.emplace(id, conversation);
  } else {
    ConversationIf* old = it->second;
    // Overwritten before Release(old), so that only other identifiers still count as holders of
    // old.
    it->second = conversation;
    if (old == conversation) {
      // The append below does not check the queues, so the earlier queueing is taken out first.
      // The conversation stays in the set and is therefore not reported as released.
      if (handler) handler->GetSocketIO()->ConversationRemoveQueued(old);
    } else if (Release(old)) {
      released = old;
    }
  }
  if (connected && handler) {
    handler->GetSocketIO()->ConversationAppend(conversation, priority);
    // A timer that already runs is left alone, so adding does not put off the next tick: with a
    // period of 1000, an addition 900 ms after a tick still sees the next one 100 ms later.
    if (timer && timer->Period() == 0) timer->SetTimeout(period, true);
  }
  return true;
}

// Drops the released pointer, so the caller does not learn whether a replaced conversation may be
// freed. Use the other overload where that matters.
bool RunUntilSuccessApplicationSet::AddConversation(const void* id, ConversationIf* conversation) {
  ConversationIf* released = nullptr;
  return AddConversation(id, conversation, released);
}

ConversationIf* RunUntilSuccessApplicationSet::RemoveIdentifier(const void* id) {
  auto it = conversations.find(id);
  if (it == conversations.end()) return nullptr;
  ConversationIf* conversation = it->second;
  conversations.erase(it);
  const bool mayFree = Release(conversation);
  CancelTimerWhenEmpty();
  return mayFree ? conversation : nullptr;
}

// False does not prove that nothing was erased: the entry also goes when the conversation is
// running or is held under a second identifier. In the latter case a further call erases the next
// entry.
bool RunUntilSuccessApplicationSet::RemoveConversation(const ConversationIf* conversation) {
  for (auto it = conversations.begin(); it != conversations.end(); ++it) {
    if (it->second != conversation) continue;
    ConversationIf* held = it->second;
    // Invalidates it, which is harmless because the function returns before the loop could advance
    // it.
    conversations.erase(it);
    const bool mayFree = Release(held);
    CancelTimerWhenEmpty();
    return mayFree;
  }
  return false;
}

ConversationIf* RunUntilSuccessApplicationSet::Conversation(const void* id) const {
  auto it = conversations.find(id);
  // AddConversation refuses null, so a null result always means an unknown identifier.
  return it == conversations.end() ? nullptr : it->second;
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
