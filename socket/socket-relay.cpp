#include "socket/socket-relay.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "utils/kv-assert.h"
#include "utils/serial-utils.h"

namespace kv {
namespace socket {

using kv::utils::eThread::EventThread;

namespace {

// strerror_r comes in two forms; either way the text is cut to what a
// buffer of `size` bytes holds.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) { return text; }

std::string ErrorText(int err, size_t size) {
  char buffer[64] = {};
  std::string text = ErrorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
  if (text.size() >= size) text.resize(size - 1);
  return text;
}

// Appends data to out with every line feed that is not directly preceded
// by a carriage return written as CR LF. A carriage return right after
// such a line feed is dropped, so that LF CR also comes out as CR LF. The
// memory of the previous byte starts afresh with each chunk.
void AppendExpandingLineFeeds(std::string& out, const char* data, unsigned length) {
  enum { kOther, kCarriageReturn, kExpandedLineFeed } previous = kOther;
  for (unsigned i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (previous == kCarriageReturn) {
        out += '\n';
        previous = kOther;
      } else {
        out += "\r\n";
        previous = kExpandedLineFeed;
      }
    } else if (c == '\r') {
      if (previous == kExpandedLineFeed) {
        previous = kOther;
      } else {
        out += '\r';
        previous = kCarriageReturn;
      }
    } else {
      out += c;
      previous = kOther;
    }
  }
}

}  // namespace

// ---- SocketEndPoint

SocketEndPoint::SocketEndPoint(const std::string& name, bool lfToCrlf) : name(name), lfToCrlf(lfToCrlf) {}

SocketEndPoint::~SocketEndPoint() { Stop(); }

void SocketEndPoint::Init(SocketEndPoint& other) { peer = &other; }

void SocketEndPoint::Configure(const RawFdIf* opener) {
  CloseFd();
  rawFd = opener;
  ReopenSocket();
}

void SocketEndPoint::Start(EventThread* eventThread) {
  if (!eventThread) {
    KV_ASSERT_FAILED();
    return;
  }
  if (thread) {
    // Already started; a second binding would leave the first behind.
    KV_ASSERT_FAILED();
    return;
  }
  if (!peer) KV_ASSERT_FAILED();
  txBuffer.clear();
  thread = eventThread;
  timer = thread->TimerNew(*this);
  thread->ClassicFdBind(this);
  ReopenSocket();
}

void SocketEndPoint::Stop() {
  CloseFd();
  if (!thread) return;
  thread->ClassicFdUnbind(this);
  thread->TimerDelete(timer);
  thread = nullptr;
}

int SocketEndPoint::RequestDataLinkLayerStatus() const {
  if (!rawFd) return 0;
  return thread && fd >= 0 ? 1 : 2;
}

void SocketEndPoint::CloseFd() {
  if (fd < 0) return;
  if (rawFd)
    rawFd->CloseFd(fd);
  else
    KV_ASSERT_FAILED();
  fd = -1;
  dropReported = false;
}

void SocketEndPoint::ReopenSocket() {
  CloseFd();
  if (!thread) return;
  if (!rawFd) {
    // Nothing to open until an opener is configured.
    timer->SetTimeout(0, false);
    return;
  }
  int err = 0;
  const int opened = rawFd->OpenFd(err);
  if (opened < 0) {
    std::cout << name << ": failed to open " << rawFd->Name() << ": " << ErrorText(err, 60) << std::endl;
    timer->SetTimeout(kReopenRetryMs, false);
    return;
  }
  fd = opened;
  kv::orn::descriptor_nonblocking(fd, true);
  timer->SetTimeout(0, false);
}

void SocketEndPoint::EventCallbackTimeout() { ReopenSocket(); }

bool SocketEndPoint::PeerFull() const { return peer && peer->txBuffer.size() >= kTxHoldLimit; }

void SocketEndPoint::ClassicGetFDEvents(int& fdOut, int& events) const {
  fdOut = -1;
  events = 0;
  if (fd < 0 || !rawFd) return;
  if (!PeerFull()) events |= ZMQ_POLLIN;
  if (!txBuffer.empty()) events |= ZMQ_POLLOUT;
  // Polled with no events, a hung-up fd would still wake the loop on
  // every pass.
  if (events != 0) fdOut = fd;
}

void SocketEndPoint::ClassicReadable() {
  if (fd < 0 || !rawFd) return;
  char buffer[kReadSize + 1];
  for (unsigned reads = 0; reads < kReadsPerEvent && !PeerFull(); ++reads) {
    int n = rawFd->Read(fd, buffer, kReadSize);
    if (n == 0) {
      ReopenSocket();
      return;
    }
    if (n < 0) {
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) ReopenSocket();
      return;
    }
    if (static_cast<unsigned>(n) > kReadSize) {
      KV_ASSERT_FAILED();
      n = static_cast<int>(kReadSize);
    }
    if (peer) peer->DataFromRemote(buffer, static_cast<unsigned>(n));
  }
}

void SocketEndPoint::DataFromRemote(const char* data, unsigned length) {
  if (!data || length == 0) return;
  if (fd < 0) {
    // Once per closed spell: a side that streams on while this one is
    // down must not flood the log.
    if (!dropReported) std::cout << name << ": dropping data, no fd" << std::endl;
    dropReported = true;
    return;
  }
  if (lfToCrlf)
    AppendExpandingLineFeeds(txBuffer, data, length);
  else
    txBuffer.append(data, length);
}

void SocketEndPoint::ClassicWritable() {
  if (fd < 0) return;
  if (!rawFd) {
    std::cout << "SocketEndPoint " << name << ": no rawFd available" << std::endl;
    return;
  }
  while (fd >= 0 && !txBuffer.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::string::size_type>(txBuffer.size(), kWriteChunk));
    int written = rawFd->Write(fd, txBuffer.data(), chunk);
    if (written < 0) {
      const int err = errno;
      // A full channel is no error: the rest waits for the next writable event.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return;
      std::cout << "SocketEndPoint " << name << ": write error: " << ErrorText(err, 40) << std::endl;
      ReopenSocket();
      return;
    }
    if (written == 0) {
      std::cout << "SocketIOEndPoint " << name << ": write error, EOF " << std::endl;
      ReopenSocket();
      return;
    }
    if (static_cast<unsigned>(written) > chunk) {
      KV_ASSERT_FAILED();
      written = static_cast<int>(chunk);
    }
    txBuffer.erase(0, static_cast<unsigned>(written));
  }
}

// ---- SocketRelay

SocketRelay::SocketRelay(const std::string& name, bool lfToCrlf)
    : left(name + "Left", lfToCrlf), right(name + "Right", lfToCrlf) {
  left.Init(right);
  right.Init(left);
}

SocketRelay::~SocketRelay() { Stop(); }

void SocketRelay::Configure(const RawFdIf* leftOpener, const RawFdIf* rightOpener) {
  if (leftOpener && rightOpener) {
    left.Configure(leftOpener);
    right.Configure(rightOpener);
  } else {
    left.Configure(nullptr);
    right.Configure(nullptr);
  }
}

void SocketRelay::Start(EventThread* thread) {
  left.Start(thread);
  right.Start(thread);
}

void SocketRelay::Stop() {
  left.Stop();
  right.Stop();
}

int SocketRelay::RequestDataLinkLayerStatus() const {
  const int l = left.RequestDataLinkLayerStatus();
  const int r = right.RequestDataLinkLayerStatus();
  if (l == 0 || r == 0) return 0;
  return l == 1 && r == 1 ? 1 : 2;
}

}  // namespace socket
}  // namespace kv
