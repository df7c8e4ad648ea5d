/*
 * Runs one device link: opens it from a timer, cuts received bytes into packets and lets one
 * conversation at a time use it. Bytes pass from ClassicReadable through ProcessRxMessage to
 * ProcessPacket, which offers packets to the running conversation and hands unclaimed ones to the
 * manager. Requests wait in txData until ClassicWritable has sent them. Callbacks may stop, reopen
 * or replace things from inside, so callers copy runSerial or linkSerial first and give up if it
 * has moved. In data mode raw bytes bypass the packet path. Start comes before traffic, and Stop
 * before destruction.
 */
#include "socket/socket-io.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "socket/serial-socket-fd.h"
#include "utils/kv-assert.h"
#include "utils/serial-utils.h"
#include "yal/os/memory-dump.h"

namespace kv {
namespace socket {

using kv::utils::eThread::EventThread;

namespace {

// Hex dumps of packets and requests show at most this many bytes.
constexpr unsigned kDumpLimit = 96;

// strerror_r comes in two forms; either way the text is cut to what a
// buffer of `size` bytes holds.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  // The overload is picked by what strerror_r returns: an int means the text is in the buffer if
  // the call succeeded.
  return result == 0 ? buffer : "Unknown error";
}
// This form returns the text itself, which may be a static string with the buffer left unfilled,
// so the buffer is ignored.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) { return text; }

std::string ErrorText(int err, size_t size) {
  char buffer[64] = {};
  std::string text = ErrorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
  // The cut leaves room for a terminator: size 60 keeps at most 59 characters. size must be at
  // least 1.
  if (text.size() >= size) text.resize(size - 1);
  return text;
}

void PrintQuoted(const std::string& head, const std::string& text) {
  std::cout << head << '"' << text << '"' << std::endl;
}

}  // namespace

SocketIO::SocketIO(const std::string& name, const bool& debug, EventThread& thread, SocketIOManagerIf& manager,
                   bool mandatory, bool textMode, bool echoCancel, const PacketiserIf& packetiser,
                   const RawFdIf& rawFd, ConversationIf* initial)
    : thread(thread),
      manager(manager),
      initial(initial),
      textMode(textMode),
      packetiser(packetiser),
      rawFd(rawFd),
      timer(thread.TimerNew(*this)),
      echoCancel(echoCancel),
      name(name),
      debug(debug),
      mandatory(mandatory) {}

SocketIO::~SocketIO() {
  if (started) {
    KV_ASSERT_FAILED();
    // The event thread must not call into a freed engine, and the fd must
    // not outlive it; nobody is told, as the owner is going away.
    thread.ClassicFdUnbind(this);
    if (fd >= 0) rawFd.CloseFd(fd);
    fd = -1;
  }
  thread.TimerDelete(timer);
}

// ---- life

void SocketIO::Start() {
  if (started) return;
  if (txPaused) KV_ASSERT_FAILED();
  thread.ClassicFdBind(this);
  // The link opens from the timer callback, not inside Start, so the caller can finish its own
  // set-up before the first report arrives.
  timer->SetTimeout(1, false);
  rejecting = false;
  started = true;
}

void SocketIO::Stop() {
  if (!started) return;
  // Not started any more while the link closes: whatever the close reports
  // queue now waits for the next Start.
  started = false;
  CloseSocket(true);
  // Cancelled after the close, so that a timeout left by the conversation just stopped does not
  // linger.
  timer->SetTimeout(0, false);
  thread.ClassicFdUnbind(this);
  rejecting = false;
}

// A closed link has nothing to finish. The initial conversation does not hold up a stop, even with
// others queued behind it; any other running conversation does, and so does a non-empty queue on
// an idle link.
bool SocketIO::CanStopNow() const {
  if (fd < 0) return true;
  if (current) return current == initial;
  return queues[0].empty() && queues[1].empty() && queues[2].empty();
}

bool SocketIO::POST() {
  if (started) return KV_ASSERT_FAILED();
  // An optional link passes without being probed, as its device may be absent.
  if (!mandatory) return true;
  int err = 0;
  int probe = rawFd.OpenFd(err);
  if (probe < 0) {
    std::cout << "SocketIO " << name << ": POST failed, " << ErrorText(err, 60) << std::endl;
    return false;
  }
  rawFd.CloseFd(probe);
  return true;
}

void SocketIO::ReconnectFd() {
  if (started) ReopenSocket(true);
}

// ---- conversation queue

bool SocketIO::ConversationAppend(ConversationIf* conv, SocketIOPriority prio) {
  if (!conv) return KV_ASSERT_FAILED();
  // Refused quietly, since this is normal during a stop; callers must check the result. The
  // conversation then stays out of the queues.
  if (rejecting) return false;
  if (prio != SocketIOPriorityLow && prio != SocketIOPriorityNormal && prio != SocketIOPriorityHigh)
    return KV_ASSERT_FAILED();
  queues[prio].push_back(conv);
  // A stopped engine only queues: its link opens after the next Start.
  if (!current && started) {
    if (fd >= 0) {
      // An idle open link is started through the timer: the callback finds no running conversation
      // and calls AppendConversationTx with nothing to send, which takes the next one from the
      // queues. The caller therefore returns before ConversationStart runs.
      timer->SetTimeout(1, false);
    } else if (timer->Period() == 0) {
      // A closed link with no open attempt pending.
      KV_ASSERT_FAILED();
      timer->SetTimeout(1, false);
    }
  }
  return true;
}

bool SocketIO::ConversationAppendIfNotQueued(ConversationIf* conv, SocketIOPriority prio) {
  if (ConversationQueued(conv)) return false;
  return ConversationAppend(conv, prio);
}

bool SocketIO::ConversationQueued(const ConversationIf* conv) const {
  if (!conv) return false;
  // The running conversation counts as queued although it has left its queue, so
  // ConversationAppendIfNotQueued will not line it up for a second run.
  if (conv == current) return true;
  for (const auto& queue : queues)
    if (std::find(queue.begin(), queue.end(), conv) != queue.end()) return true;
  return false;
}

bool SocketIO::ConversationRemove(const ConversationIf* conv, bool& queued) {
  queued = false;
  if (!conv) return true;
  // A running conversation cannot be taken out: the result is false with queued true. One found
  // waiting gives true and true, one not found true and false.
  if (conv == current) {
    queued = true;
    return false;
  }
  for (auto& queue : queues) {
    auto it = std::find(queue.begin(), queue.end(), conv);
    if (it != queue.end()) {
      // Removes a single entry; a conversation queued twice still has one left.
      queue.erase(it);
      queued = true;
      return true;
    }
  }
  return true;
}

bool SocketIO::ConversationRemove(const ConversationIf* conv) {
  bool queued;
  return ConversationRemove(conv, queued);
}

// Removes every waiting entry: with A, B, A in one queue, removing A returns 2 and leaves B. A
// running A goes on.
unsigned SocketIO::ConversationRemoveQueued(const ConversationIf* conv) {
  if (!conv) return 0;
  unsigned removed = 0;
  for (auto& queue : queues) {
    auto end = std::remove(queue.begin(), queue.end(), conv);
    removed += static_cast<unsigned>(queue.end() - end);
    queue.erase(end, queue.end());
  }
  return removed;
}

// ---- data mode and tx control

void SocketIO::SetDataMode(DataConversationIf* conv) {
  if (!conv || dataConversation) {
    KV_ASSERT_FAILED();
    return;
  }
  // Data mode has no reply to wait for, so the request's timeout must not fire in it.
  timer->SetTimeout(0, false);
  dataConversation = conv;
  if (!txData.empty()) {
    KV_ASSERT_FAILED();
    txData.clear();
  }
  if (!rxData.empty()) {
    // Bytes that came in behind the packet that switched modes already belong to the data
    // conversation. They are moved out first, so rxData is empty while the callback runs.
    std::string pending;
    pending.swap(rxData);
    conv->DataReceived(pending.data(), static_cast<unsigned>(pending.size()));
  }
}

bool SocketIO::AppendTxData(const void* data, unsigned length) {
  if (!dataConversation) return false;
  if (!data && length != 0) return KV_ASSERT_FAILED();
  timer->SetTimeout(0, false);
  if (length != 0) txData.append(static_cast<const char*>(data), length);
  // Raw data has no echoed line to match; an old echo could swallow a real packet later.
  echo.clear();
  return true;
}

void SocketIO::SetConversationMode(const void* data, unsigned length, unsigned timeoutMs) {
  if (!dataConversation) {
    KV_ASSERT_FAILED();
    return;
  }
  // Data mode does not end here. The flag makes the engine ask for writability even with txData
  // empty, and ClassicWritable ends the mode once the remaining bytes are out. If that takes
  // longer than timeoutMs, the timer reopens the link.
  leavingDataMode = true;
  // Bytes the data conversation received but did not want go back to the packet buffer, which
  // FinishDataMode has parsed.
  if (data && length != 0) rxData.append(static_cast<const char*>(data), length);
  timer->SetTimeout(timeoutMs, false);
}

// The timer pauses together with the output, so a conversation is not timed out for a request that
// is being held back. Repeating the same state does nothing.
void SocketIO::PauseTx(bool pause) {
  if (pause == txPaused) return;
  txPaused = pause;
  if (pause)
    timer->PauseTimeout();
  else
    timer->ResumeTimeout();
}

bool SocketIO::AssertControlLines(unsigned mask) {
  // Only this kind of channel has control lines; on others the request returns false. A closed
  // link also gives false, as its fd is negative.
  const auto* serial = dynamic_cast<const utils::SerialSocketWithControlFd*>(&rawFd);
  return serial ? serial->AssertControlLines(fd, mask) : false;
}

bool SocketIO::ClearControlLines(unsigned mask) {
  const auto* serial = dynamic_cast<const utils::SerialSocketWithControlFd*>(&rawFd);
  return serial ? serial->ClearControlLines(fd, mask) : false;
}

// ---- timer

void SocketIO::EventCallbackTimeout() {
  if (txPaused) KV_ASSERT_FAILED();
  // Stop cancels the timer; an expiry that still comes must not open the
  // link of a stopped engine.
  if (!started) return;
  // On a closed link the timer stands for a pending open attempt.
  if (fd < 0) {
    ReopenSocket(false);
    return;
  }
  if (dataConversation) {
    if (!leavingDataMode) KV_ASSERT_FAILED();
    // Leaving data mode ran out of time with output still unsent, so the link is started over.
    ReopenSocket(true);
    return;
  }
  std::string tx;
  unsigned timeoutMs = 0;
  if (current) {
    ConversationIf* conv = current;
    // If the conversation stops itself and another one starts during the call, current may look
    // plausible again; the changed serial shows that the reply code is out of date.
    const uint64_t run = runSerial;
    if (ExtendedDebug())
      std::cout << "SocketIO " << name << ": Timeout occured, calling " << conv->Name() << " ConversationTimeout()"
                << std::endl;
    CReply code = conv->ConversationTimeout(tx, timeoutMs);
    // A conversation stopped from inside its own callback has no say left.
    if (runSerial != run) return;
    if (ConversationEvent(code, tx, timeoutMs)) return;
    std::cout << "SocketIO " << name << ": unexpected timeout running " << conv->Name() << std::endl;
    // The link is not closed for this. After the report, the empty call below ends the
    // conversation and starts the next.
    manager.SetSocketIOUnexpectedTimeout();
    if (runSerial != run) return;
  }
  if (!tx.empty() || timeoutMs != 0) {
    KV_ASSERT_FAILED();
    tx.clear();
    timeoutMs = 0;
  }
  AppendConversationTx(tx, timeoutMs);
}

// ---- running conversations

bool SocketIO::ConversationEvent(CReply code, const std::string& tx, unsigned timeoutMs) {
  // True means the code was dealt with here. False leaves it to the caller: a timeout is reported
  // as unexpected, a packet goes to the notification targets.
  switch (code) {
    case CReplySend:
      AppendConversationTx(tx, timeoutMs);
      return true;
    case CReplyReopen:
      if (!tx.empty()) KV_ASSERT_FAILED();
      CloseSocket(true);
      // Listeners may have reopened or stopped the engine during the close, so both are checked. A
      // zero delay becomes 1 ms, since 0 would cancel the timer and leave the link closed.
      if (started && fd < 0) timer->SetTimeout(timeoutMs != 0 ? timeoutMs : 1, false);
      return true;
    case CReplyDataMode: {
      if (!tx.empty() || timeoutMs != 0) KV_ASSERT_FAILED();
      auto* data = dynamic_cast<DataConversationIf*>(current);
      if (data)
        SetDataMode(data);
      else
        KV_ASSERT_FAILED();
      return true;
    }
    default:
      return false;
  }
}

void SocketIO::AppendConversationTx(const std::string& tx, unsigned timeoutMs) {
  // The two values decide what follows. Text with 500 sends it and waits 500 ms; no text with 500
  // just waits; neither means the conversation is over. Text with 0 is sent with no time limit on
  // the reply.
  if (tx.empty()) {
    if (timeoutMs != 0) {
      timer->SetTimeout(timeoutMs, false);
      return;
    }
    if (!txData.empty()) {
      KV_ASSERT_FAILED();
      PrintQuoted("SocketIO " + name + ": Cannot start a new conversation with non-empty txData, ", txData);
      txData.clear();
    }
    StartNewConversation(false);
    return;
  }
  if (!txData.empty()) {
    KV_ASSERT_FAILED();
    PrintQuoted("SocketIO " + name + ": Cannot append to non-empty txData, ", txData);
    PrintQuoted("SocketIO " + name + ": Attempted to append, ", tx);
    txData.clear();
  }
  if (ExtendedDebug()) {
    if (textMode) {
      std::cout << "SocketIO " << name << ": Appending " << tx << std::endl;
      if (tx.back() != '\r') std::cout << "SocketIO " << name << ": Warning last character is NOT '\\r'" << std::endl;
    } else {
      std::cout << "SocketIO " << name << ": Appending: " << tx.size() << std::endl;
      DumpBytes(tx, kDumpLimit);
    }
  }
  txData += tx;
  if (echoCancel) {
    // The line ending is cut off for comparison with a received packet: AT\r is remembered as AT.
    // A request of line ends alone leaves echo empty, which switches matching off.
    std::string::size_type end = tx.find_last_not_of("\r\n");
    echo = end == std::string::npos ? std::string() : tx.substr(0, end + 1);
  }
  timer->SetTimeout(timeoutMs, false);
}

bool SocketIO::StopRunningConversation(bool error) {
  if (!current) return true;
  ConversationIf* conv = current;
  if (ExtendedDebug()) std::cout << "SocketIO " << name << ": stopping conversation " << conv->Name() << std::endl;
  // Cleared before the callback, so the conversation no longer counts as running and can queue
  // itself again from ConversationStop.
  current = nullptr;
  const uint64_t run = ++runSerial;
  const uint64_t link = linkSerial;
  conv->ConversationStop(error);
  // False means the callback itself started another conversation or changed the link, and the
  // caller must leave the new state alone.
  return runSerial == run && linkSerial == link;
}

ConversationIf* SocketIO::TakeNextConversation(bool initialFirst) {
  // The initial conversation is handed out without touching the queues, so it runs again after
  // each open and the waiting ones keep their places.
  if (initialFirst && initial) return initial;
  for (int prio = SocketIOPriorityHigh; prio >= SocketIOPriorityLow; --prio) {
    if (!queues[prio].empty()) {
      ConversationIf* next = queues[prio].front();
      queues[prio].pop_front();
      return next;
    }
  }
  return nullptr;
}

// A loop rather than recursion: a long queue of conversations that end at
// once is worked through without growing the stack.
void SocketIO::StartNewConversation(bool initialFirst) {
  for (;;) {
    if (!StopRunningConversation(false)) return;
    if (!Connected()) return;
    ConversationIf* next = TakeNextConversation(initialFirst);
    // A later round of the loop takes from the queues; otherwise an initial conversation that ends
    // at once would be started forever.
    initialFirst = false;
    if (!next) {
      timer->SetTimeout(0, false);
      return;
    }
    current = next;
    const uint64_t run = ++runSerial;
    if (ExtendedDebug()) std::cout << "SocketIO " << name << ": starting conversation " << next->Name() << std::endl;
    std::string tx;
    unsigned timeoutMs = 0;
    next->ConversationStart(tx, timeoutMs);
    if (runSerial != run) return;
    // A conversation that asks for neither output nor time has finished already; the next round
    // stops it and takes another.
    if (!tx.empty() || timeoutMs != 0) {
      AppendConversationTx(tx, timeoutMs);
      return;
    }
    if (!txData.empty()) {
      KV_ASSERT_FAILED();
      PrintQuoted("SocketIO " + name + ": Cannot start a new conversation with non-empty txData, ", txData);
      txData.clear();
    }
  }
}

// ---- the link

void SocketIO::ReopenSocket(bool requested) {
  if (closing) {
    // Asked for by the conversation that the current close stops: the
    // close is reported first, and the link opens from the timer.
    timer->SetTimeout(1, false);
    return;
  }
  // requested changes just the wording of the debug line; the link is closed either way.
  CloseSocket(requested);
  // Whoever heard of the close may have stopped the engine or opened the
  // link already.
  if (fd >= 0 || !started) return;
  if (current || dataConversation) {
    KV_ASSERT_FAILED();
    current = nullptr;
    dataConversation = nullptr;
    ++runSerial;
  }
  // Leftovers of the old link must not be sent to, or parsed as coming from, the new one.
  txData.clear();
  echo.clear();
  rxData.clear();
  int err = 0;
  int opened = rawFd.OpenFd(err);
  if (opened < 0) {
    // A mandatory link keeps trying by timer. An optional one stays closed after a failure until
    // something asks again.
    if (mandatory) {
      std::cout << "Socket IO " << name << ": failed to open " << rawFd.Name() << ": " << ErrorText(err, 60)
                << std::endl;
      timer->SetTimeout(kMandatoryRetryMs, true);
    }
    return;
  }
  fd = opened;
  const uint64_t link = ++linkSerial;
  // The read loop relies on this: with no input left, a read has to return EAGAIN instead of
  // blocking the event thread.
  kv::orn::descriptor_nonblocking(fd, true);
  // The owner hears of the open before the initial conversation starts. It may stop or reopen the
  // link in that call, in which case this older open goes no further.
  manager.SetSocketIOStateChange(true, true);
  if (linkSerial != link || !started) return;
  StartNewConversation(true);
}

void SocketIO::CloseSocket(bool requested) {
  if (fd < 0) return;
  rawFd.CloseFd(fd);
  // The fd and the serial change before any callback, so code called from here sees a closed link,
  // and loops further up the stack notice that theirs is gone.
  fd = -1;
  ++linkSerial;
  if (current) {
    if (debug) {
      if (requested)
        std::cout << "SocketIO " << name << ": communication to module stopping during conversation "
                  << current->Name() << std::endl;
      else
        std::cout << "SocketIO " << name << ": communication error to module during conversation " << current->Name()
                  << std::endl;
    }
    ConversationIf* conv = current;
    current = nullptr;
    ++runSerial;
    // While the flag is set, a reconnect asked for by this conversation is put on the timer, so
    // the close below is reported before the next open.
    closing = true;
    conv->ConversationStop(true);
    closing = false;
  }
  dataConversation = nullptr;
  leavingDataMode = false;
  manager.SetSocketIOStateChange(false, true);
}

// ---- fd events

void SocketIO::ClassicGetFDEvents(int& fdOut, int& events) const {
  // With no link both outputs keep the caller's values.
  if (fd < 0) return;
  fdOut = fd;
  events = ZMQ_POLLIN;
  // Writability is asked for just when there is something to do with it. An idle link is nearly
  // always writable, and polling for that would spin the event thread.
  if (!txPaused && (!txData.empty() || leavingDataMode)) events |= ZMQ_POLLOUT;
}

void SocketIO::ClassicReadable() {
  if (fd < 0) return;
  char buffer[kReadSize + 1];
  const uint64_t link = linkSerial;
  // The count keeps a busy device from holding the event thread. The serial is compared as well as
  // the fd, because a reopened link can get the same fd number.
  for (unsigned reads = 0; reads < kReadsPerEvent && fd >= 0 && linkSerial == link; ++reads) {
    int n = rawFd.Read(fd, buffer, kReadSize);
    if (n == 0) {
      ReopenSocket(false);
      return;
    }
    if (n < 0) {
      // EAGAIN means the input is used up for now; other errors start the link over.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ReopenSocket(false);
      return;
    }
    if (static_cast<unsigned>(n) > kReadSize) {
      KV_ASSERT_FAILED();
      n = static_cast<int>(kReadSize);
    }
    if (dataConversation)
      dataConversation->DataReceived(buffer, static_cast<unsigned>(n));
    else
      ProcessRxMessage(buffer, static_cast<unsigned>(n));
  }
}

void SocketIO::ProcessRxMessage(const char* data, unsigned length) {
  // FinishDataMode calls with no data to have the bytes already held parsed.
  if (data && length != 0) rxData.append(data, length);
  const uint64_t link = linkSerial;
  bool more = false;
  do {
    bool complete = false;
    std::string packet;
    more = false;
    const std::string::size_type before = rxData.size();
    packetiser.BuildPacket(rxData, complete, packet, more);
    // A packetiser asking for another round must have taken something: going from 10 bytes to 6
    // may continue, staying at 10 ends the loop.
    if (more && rxData.size() >= before) {
      // Asking again without taking anything would never end.
      KV_ASSERT_FAILED();
      more = false;
    }
    // In a do-while this jumps to the test of more, so a round that dropped bytes without
    // completing a packet can still be followed by another.
    if (!complete) continue;
    ProcessPacket(packet);
    // The packet closed or reopened the link (its buffer went with it), or
    // switched it into data mode (the rest belongs to the data conversation).
    if (linkSerial != link || fd < 0 || dataConversation) return;
  } while (more);
  // What is left is an unfinished packet; the limit stops input that never completes one from
  // growing the buffer without end.
  if (rxData.size() > kRxHoldLimit) {
    std::cout << "SocketIO " << name << ": discarding " << rxData.size() << " bytes that form no packet" << std::endl;
    rxData.clear();
  }
}

void SocketIO::ProcessPacket(const std::string& packet) {
  // One exact match uses up the echo, so a second identical packet is treated as a reply. A
  // different packet leaves the echo in wait, as it may arrive before it.
  if (!echo.empty() && packet == echo) {
    echo.clear();
    if (ExtendedDebug()) std::cout << "SocketIO " << name << ": echo match: " << packet << std::endl;
    return;
  }
  if (ExtendedDebug()) {
    if (textMode) {
      std::cout << "SocketIO " << name << ": read: " << packet << std::endl;
    } else {
      std::cout << "SocketIO " << name << ": read: " << packet.size() << std::endl;
      DumpBytes(packet, kDumpLimit);
    }
  }
  std::string tx;
  unsigned timeoutMs = 0;
  if (current) {
    ConversationIf* conv = current;
    const uint64_t run = runSerial;
    CReply code = conv->ConversationProcessReply(packet, tx, timeoutMs);
    if (runSerial != run) {
      // The conversation was stopped from inside its own callback; a packet
      // it did not want still goes to the notification targets.
      if (code != CReplyNotConsumed) return;
      tx.clear();
      timeoutMs = 0;
    } else if (ConversationEvent(code, tx, timeoutMs)) {
      return;
    }
  }
  if (!tx.empty() || timeoutMs != 0) KV_ASSERT_FAILED();
  // Reached with no conversation running, or with one that did not want the packet.
  manager.DistributeNotification(packet);
}

void SocketIO::ClassicWritable() {
  if (txPaused) return;
  const uint64_t link = linkSerial;
  while (fd >= 0 && linkSerial == link) {
    if (txData.empty()) {
      // Leaving data mode waits for this point, where the last byte has been handed to the
      // channel.
      if (leavingDataMode) FinishDataMode();
      return;
    }
    const unsigned chunk = static_cast<unsigned>(std::min<std::string::size_type>(txData.size(), kWriteChunk));
    int written = rawFd.Write(fd, txData.data(), chunk);
    if (written < 0) {
      const int err = errno;
      // Nothing was taken, so txData is intact and the next writable event tries again.
      if (err == EINTR) return;
      std::cout << "SocketIO " << name << ": write error: " << ErrorText(err, 40) << std::endl;
      ReopenSocket(false);
      return;
    }
    if (written == 0) {
      std::cout << "SocketIO " << name << ": write error, EOF " << std::endl;
      ReopenSocket(false);
      return;
    }
    if (static_cast<unsigned>(written) > chunk) {
      KV_ASSERT_FAILED();
      written = static_cast<int>(chunk);
    }
    if (ExtendedDebug()) {
      if (dataConversation)
        std::cout << "SocketIO " << name << ": binary mode wrote: " << written << " bytes" << std::endl;
      else if (textMode)
        std::cout << "SocketIO " << name << ": wrote: " << txData.substr(0, static_cast<unsigned>(written))
                  << std::endl;
      else
        std::cout << "SocketIO " << name << ": wrote " << written << " bytes" << std::endl;
    }
    // A short write keeps the rest in order: with 10 bytes held and 4 written, the last 6 are
    // tried next.
    txData.erase(0, static_cast<unsigned>(written));
  }
}

// The bytes written in data mode are out; the running conversation takes
// the link back as a conversation.
void SocketIO::FinishDataMode() {
  leavingDataMode = false;
  DataConversationIf* data = dataConversation;
  if (!data) {
    KV_ASSERT_FAILED();
    return;
  }
  std::string tx;
  unsigned timeoutMs = 0;
  const uint64_t link = linkSerial;
  const uint64_t run = runSerial;
  // dataConversation is still set during this call. What comes back in tx and timeoutMs is handled
  // like the answer of an ordinary conversation step.
  data->DataModeEnd(fd, tx, timeoutMs);
  if (linkSerial != link || runSerial != run) return;
  // Cleared before the append, which may start the next conversation, and before the parsing
  // below, which would stop after its first packet if data mode still seemed active.
  dataConversation = nullptr;
  AppendConversationTx(tx, timeoutMs);
  if (linkSerial != link || fd < 0) return;
  // Handles the bytes kept by SetConversationMode now, as the device may send nothing more to
  // trigger a read.
  ProcessRxMessage(nullptr, 0);
}

void SocketIO::DumpBytes(const std::string& bytes, unsigned limit) const {
  // A packet of 200 bytes with limit 96 shows its first 96; one of 20 is shown whole.
  const unsigned length = static_cast<unsigned>(std::min<std::string::size_type>(bytes.size(), limit));
  yal::os::memory_dump(std::cout, 16)
      .dump("", "", reinterpret_cast<const unsigned char*>(bytes.data()), length, 1, false);
}

}  // namespace socket
}  // namespace kv
