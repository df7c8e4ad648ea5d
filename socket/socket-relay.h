#pragma once
// Two channels joined byte for byte: what one side reads, the other side
// writes, optionally with bare line feeds turned into CR LF. Each side is
// an endpoint that opens its channel through a channel opener and opens it
// again after a failure (a failed open is retried every 10 s). The relay
// has no conversations or packetisers; it does not use the I/O engine.
//
// Both endpoints run on the one event thread given to Start; openers are
// called only there. Nothing takes a lock.

#include <string>

#include "messaging/event-thread.h"
#include "socket/raw-fd-if.h"

namespace kv {
namespace socket {

class SocketEndPoint : public kv::utils::eThread::EventClassicFDCallbackIf,
                       public kv::utils::eThread::EventCallbackTimerIf {
 public:
  // Bytes asked for per read, and the largest write per system call.
  static constexpr unsigned kReadSize = 127;
  static constexpr unsigned kWriteChunk = 10000;
  // Reads per readable event: a side that never stops sending still lets
  // the event thread serve its other clients between passes.
  static constexpr unsigned kReadsPerEvent = 64;
  // While this many bytes wait to be written on one side, the other side
  // is not read: a slow side holds the fast one back instead of letting
  // the buffer grow without bound.
  static constexpr unsigned kTxHoldLimit = 65536;
  static constexpr unsigned kReopenRetryMs = 10000;

  SocketEndPoint(const std::string& name, bool lfToCrlf);
  // Stops the endpoint.
  ~SocketEndPoint() override;
  SocketEndPoint(const SocketEndPoint&) = delete;
  SocketEndPoint& operator=(const SocketEndPoint&) = delete;

  void ClassicGetFDEvents(int& fd, int& events) const override;
  void ClassicReadable() override;
  void ClassicWritable() override;
  const std::string& Name() const override { return name; }
  // The retry of a failed open.
  void EventCallbackTimeout() override;

  // The side that receives what this side reads.
  void Init(SocketEndPoint& peer);
  // Closes the channel, takes the new opener (null: none; borrowed) and
  // opens it when started.
  void Configure(const RawFdIf* opener);
  // On the event thread: binds to it and opens the channel.
  void Start(kv::utils::eThread::EventThread* thread);
  // On the event thread: closes the channel and unbinds.
  void Stop();
  // 0 no opener configured, 1 started and open, 2 otherwise.
  int RequestDataLinkLayerStatus() const;
  // Bytes from the peer, to be written on this side. Dropped, with a line,
  // while this side is closed.
  void DataFromRemote(const char* data, unsigned length);
  // Bytes waiting to be written on this side.
  size_t TxPending() const { return txBuffer.size(); }

 private:
  void ReopenSocket();
  void CloseFd();
  // The peer holds so much that this side must not read.
  bool PeerFull() const;

  std::string name;
  kv::utils::eThread::EventThread* thread = nullptr;
  kv::utils::eThread::EventTimer* timer = nullptr;
  const RawFdIf* rawFd = nullptr;
  bool lfToCrlf;
  SocketEndPoint* peer = nullptr;
  std::string txBuffer;
  int fd = -1;
  // "dropping data" has been printed since the channel closed.
  bool dropReported = false;
};

class SocketRelay {
 public:
  // The endpoints are named name + "Left" and name + "Right".
  SocketRelay(const std::string& name, bool lfToCrlf);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  // Both openers, or, when either is null, none on both sides (both close).
  void Configure(const RawFdIf* left, const RawFdIf* right);
  void Start(kv::utils::eThread::EventThread* thread);
  void Stop();
  // 0 when a side has no opener, 1 when both are open, 2 otherwise.
  int RequestDataLinkLayerStatus() const;

  SocketEndPoint& Left() { return left; }
  SocketEndPoint& Right() { return right; }
  const SocketEndPoint& Left() const { return left; }
  const SocketEndPoint& Right() const { return right; }

 private:
  SocketEndPoint left;
  SocketEndPoint right;
};

}  // namespace socket
}  // namespace kv
