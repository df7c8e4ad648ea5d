#pragma once
// The I/O engine of one device link. It opens the link through a channel
// opener, polls its fd on the event thread, cuts what it reads into
// packets and runs the conversations queued on it, one at a time.
//
// One timer serves every wait: the deferred open after Start, the retry
// of a mandatory link that failed to open (every 10 s), the 1 ms hop that
// starts a newly queued conversation, the running conversation's timeout
// and the delay of a requested reopen.
//
// Everything runs on the engine's event thread. Conversations, the
// packetiser, the opener and the manager are called synchronously and may
// call back into the engine; a conversation may delete itself in its
// ConversationStop and is never touched after it.

#include <cstdint>
#include <deque>
#include <string>

#include "messaging/event-thread.h"
#include "socket/conversation-if.h"
#include "socket/packetiser-if.h"
#include "socket/raw-fd-if.h"
#include "socket/socket-io-manager-if.h"

namespace kv {
namespace socket {

// The queue a conversation waits in; the highest non-empty one is served
// first, each in arrival order.
enum SocketIOPriority {
  SocketIOPriorityLow = 0,
  SocketIOPriorityNormal = 1,
  SocketIOPriorityHigh = 2,
};

class SocketIO : public kv::utils::eThread::EventClassicFDCallbackIf,
                 public kv::utils::eThread::EventCallbackTimerIf {
 public:
  // Bytes asked for per read, and the largest write per system call.
  static constexpr unsigned kReadSize = 1499;
  static constexpr unsigned kWriteChunk = 10000;
  // Reads per readable event: a device that never stops sending still lets
  // the event thread serve its other clients between passes.
  static constexpr unsigned kReadsPerEvent = 64;
  // Received bytes that the packetiser may hold back waiting for the end
  // of a packet; more than this is garbage and is dropped.
  static constexpr unsigned kRxHoldLimit = 65536;
  // Retry period of a mandatory link that failed to open.
  static constexpr unsigned kMandatoryRetryMs = 10000;

  // initial, when not null, runs first after every successful open. The
  // engine borrows everything it is given; conversations must outlive it
  // or be removed from it first.
  SocketIO(const std::string& name, const bool& debug, kv::utils::eThread::EventThread& thread,
           SocketIOManagerIf& manager, bool mandatory, bool textMode, bool echoCancel, const PacketiserIf& packetiser,
           const RawFdIf& rawFd, ConversationIf* initial);
  ~SocketIO() override;
  SocketIO(const SocketIO&) = delete;
  SocketIO& operator=(const SocketIO&) = delete;

  void ClassicGetFDEvents(int& fd, int& events) const override;
  void ClassicReadable() override;
  void ClassicWritable() override;
  const std::string& Name() const override { return name; }
  void EventCallbackTimeout() override;

  // Binds the engine to its event thread; the link opens 1 ms later.
  void Start();
  // Closes the link and unbinds. Queued conversations stay queued and run
  // after the next Start; conversations appended meanwhile are only queued.
  void Stop();
  bool Started() const { return started; }
  void AcceptNewConversations() { rejecting = false; }
  void RejectNewConversations() { rejecting = true; }
  // The link is closed, or only the initial conversation runs, or nothing
  // runs and nothing is queued.
  bool CanStopNow() const;
  bool Connected() const { return started && fd >= 0; }
  bool IsInDataMode() const { return dataConversation != nullptr; }
  bool TextMode() const { return textMode; }
  // Power-on self test, on a stopped engine: a mandatory link is opened and
  // closed again; any other link passes.
  bool POST();
  // Reopens the link at once when started.
  void ReconnectFd();

  // Queues conv at the back of its queue. False for a null conversation, a
  // bad priority, or while new conversations are rejected.
  bool ConversationAppend(ConversationIf* conv, SocketIOPriority prio);
  // ConversationAppend unless conv is queued or running.
  bool ConversationAppendIfNotQueued(ConversationIf* conv, SocketIOPriority prio);
  // conv runs or waits in a queue.
  bool ConversationQueued(const ConversationIf* conv) const;
  bool ConversationRunning(const ConversationIf* conv) const { return conv != nullptr && conv == current; }
  // Takes the first queued occurrence of conv out. False only for the
  // running conversation, which keeps running (queued is then true).
  bool ConversationRemove(const ConversationIf* conv, bool& queued);
  bool ConversationRemove(const ConversationIf* conv);
  // Takes every queued occurrence of conv out, leaving it running if it
  // runs; returns how many were taken out.
  unsigned ConversationRemoveQueued(const ConversationIf* conv);

  // Data mode: the link as a plain byte stream for one conversation.
  void SetDataMode(DataConversationIf* conv);
  // The data-mode write; false when not in data mode.
  bool AppendTxData(const void* data, unsigned length);
  // Leaves data mode: data (bytes that already belong to conversation mode)
  // is cut into packets once the pending bytes are written; timeoutMs
  // guards the change.
  void SetConversationMode(const void* data, unsigned length, unsigned timeoutMs);
  // While paused nothing is written and the timer stands still.
  void PauseTx(bool pause);
  // Modem control lines, on a serial channel with control lines only.
  bool AssertControlLines(unsigned mask);
  bool ClearControlLines(unsigned mask);

 private:
  bool ExtendedDebug() const { return manager.ExtendedDebug(); }
  bool ConversationEvent(CReply code, const std::string& tx, unsigned timeoutMs);
  // Sends the running conversation's request and arms its wait; nothing to
  // send and no wait ends it and starts the next.
  void AppendConversationTx(const std::string& tx, unsigned timeoutMs);
  void StartNewConversation(bool initial);
  ConversationIf* TakeNextConversation(bool initial);
  // Stops the running conversation; false when that call changed the
  // engine's state under the caller (a new conversation or link).
  bool StopRunningConversation(bool error);
  void ReopenSocket(bool requested);
  void CloseSocket(bool requested);
  void ProcessRxMessage(const char* data, unsigned length);
  void ProcessPacket(const std::string& packet);
  void FinishDataMode();
  void DumpBytes(const std::string& bytes, unsigned limit) const;

  kv::utils::eThread::EventThread& thread;
  SocketIOManagerIf& manager;
  ConversationIf* initial;
  std::deque<ConversationIf*> queues[3];
  ConversationIf* current = nullptr;
  bool textMode;
  const PacketiserIf& packetiser;
  const RawFdIf& rawFd;
  int fd = -1;
  kv::utils::eThread::EventTimer* timer;
  bool started = false;
  bool txPaused = false;
  bool rejecting = false;
  DataConversationIf* dataConversation = nullptr;
  bool leavingDataMode = false;
  // A close is stopping the running conversation.
  bool closing = false;
  std::string txData;
  bool echoCancel;
  std::string echo;
  std::string rxData;
  std::string name;
  const bool& debug;
  bool mandatory;
  // Change counters: a callback that stopped or started a conversation, or
  // closed or opened the link, is seen by comparing them afterwards.
  uint64_t runSerial = 0;
  uint64_t linkSerial = 0;
};

}  // namespace socket
}  // namespace kv
