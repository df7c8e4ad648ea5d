#pragma once
// General building blocks for device links: the two general packetisers,
// and the scheduling bases of the applications that decide when their
// conversations are queued on a handler's engine.

#include <map>
#include <string>

#include "messaging/event-thread.h"
#include "socket/conversation-if.h"
#include "socket/packetiser-if.h"
#include "socket/socket-application-if.h"
#include "socket/socket-io.h"

namespace kv {
namespace socket {

class SocketHandler;

namespace utils {

// Each read is one packet: whatever the read returned, several device
// packets run together included.
class AllDataPacketiser : public PacketiserIf {
 public:
  void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const override;
};

// One text line per call (kv::orn::read_line: the line ends at CR or LF,
// a CR LF or LF CR pair is one end, leading NULs are dropped). A partial
// line stays buffered. An empty line is taken off without making a
// packet, and the cutting goes on.
class NewLinePacketiser : public PacketiserIf {
 public:
  void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const override;
};

// One conversation, queued when the link comes up and again after every
// period until it reports success (ConversationHasSucceeded). An attempt
// still queued or running is never queued a second time. A subclass that
// is also a NotificationIf is a notification target of its handler while
// it is started. The subclass names the application.
class RunUntilSuccessApplication : public SocketApplicationIf, public kv::utils::eThread::EventCallbackTimerIf {
 public:
  RunUntilSuccessApplication(unsigned periodMs, SocketIOPriority priority, ConversationIf& conversation);
  ~RunUntilSuccessApplication() override;

  void ApplicationStart(SocketHandler* handler) override;
  void DeviceConnected() override;
  void DevicePrepareDisconnect() override {}
  void DeviceDisconnected() override;
  void ApplicationStop() override;
  const std::string& Name() const override = 0;
  // Every timer change goes through here; 0 cancels.
  virtual void SetTimer(unsigned ms, bool repeat);
  void EventCallbackTimeout() override;

  // No more retries until the link comes up again or a restart.
  void ConversationHasSucceeded();
  // Queues the conversation again 1 ms from now, then every period until
  // it succeeds.
  void RestartTheConversation();

 protected:
  kv::utils::eThread::EventTimer* timer = nullptr;
  SocketHandler* handler = nullptr;  // null while not started
  SocketIOPriority priority;
  unsigned period;
  ConversationIf& conversation;
};

// One conversation, queued when the link comes up and on every tick of a
// repeating timer while it is up, unless it is queued or running.
class PeriodicApplication : public SocketApplicationIf, public kv::utils::eThread::EventCallbackTimerIf {
 public:
  PeriodicApplication(unsigned periodMs, SocketIOPriority priority, ConversationIf& conversation);
  ~PeriodicApplication() override;

  void ApplicationStart(SocketHandler* handler) override;
  void DeviceConnected() override;
  void DevicePrepareDisconnect() override {}
  void DeviceDisconnected() override;
  void ApplicationStop() override;
  const std::string& Name() const override = 0;
  virtual void SetTimer(unsigned ms, bool repeat);
  void EventCallbackTimeout() override;

  // Queues the conversation now unless it is queued or running; the ticks
  // go on as before.
  void RestartTheConversationNowIfNotQueued();

 protected:
  kv::utils::eThread::EventTimer* timer = nullptr;
  SocketHandler* handler = nullptr;  // null while not started
  SocketIOPriority priority;
  unsigned period;
  ConversationIf& conversation;
};

// Conversations under identifiers (ordered by address), all queued when
// the link comes up and on every tick while it is up and the set is not
// empty; the user removes each one once it has succeeded.
//
// Ownership: the set's user owns the conversations; the set never frees
// one. The set hands a conversation back when its entry is erased and
// nothing runs it: RemoveIdentifier returns it, RemoveConversation returns
// true, and AddConversation reports the one it replaced. From then on the
// caller may free it. A conversation erased while it runs is left to its
// own ConversationStop, the engine's last call to it.
class RunUntilSuccessApplicationSet : public SocketApplicationIf, public kv::utils::eThread::EventCallbackTimerIf {
 public:
  RunUntilSuccessApplicationSet(const std::string& name, unsigned periodMs, SocketIOPriority priority);
  ~RunUntilSuccessApplicationSet() override;

  void ApplicationStart(SocketHandler* handler) override;
  void DeviceConnected() override;
  void DevicePrepareDisconnect() override {}
  void DeviceDisconnected() override;
  void ApplicationStop() override;
  const std::string& Name() const override { return name; }
  // The tick: every conversation not queued or running is queued.
  void EventCallbackTimeout() override;

  // Adds or replaces the entry of id; while connected the conversation is
  // queued at once (even when it is queued already). False for a null
  // conversation. A replaced conversation is taken out of the queues;
  // released receives it when nothing runs it and no other entry holds it.
  bool AddConversation(const void* id, ConversationIf* conversation, ConversationIf*& released);
  bool AddConversation(const void* id, ConversationIf* conversation);
  // Erases the entry of id and takes its conversation out of the queues.
  // Returns the conversation when the caller may free it; null for an
  // unknown identifier or a conversation that runs (or that another entry
  // holds).
  ConversationIf* RemoveIdentifier(const void* id);
  // Erases the first entry (in identifier order) that holds conversation;
  // true when it was found and the caller may free it, as above.
  bool RemoveConversation(const ConversationIf* conversation);

  // The conversation of id, or null.
  ConversationIf* Conversation(const void* id) const;
  size_t Size() const { return conversations.size(); }

 private:
  // Takes conversation out of the engine's queues unless another entry
  // still holds it; true when it may be handed back.
  bool Release(ConversationIf* conversation);
  bool Held(const ConversationIf* conversation) const;
  void CancelTimerWhenEmpty();

  std::string name;
  SocketIOPriority priority;
  unsigned period;
  SocketHandler* handler = nullptr;
  kv::utils::eThread::EventTimer* timer = nullptr;
  bool connected = false;
  std::map<const void*, ConversationIf*> conversations;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
