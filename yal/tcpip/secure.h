#pragma once
// The TLS steps of the socket layer, and the plain TCP transfers they fall
// back on when a socket has no TLS handle. Only the socket and its stream
// call them. Each step takes a reference on the handle for its duration,
// so that a close in another thread never frees a handle that is in use.

#include <atomic>

#include "yal/tcpip/secure-context.h"
#include "yal/tcpip/socket.h"

namespace yal {
namespace tcpip {

// Creates the handle for fd and stores it in link with one reference (the
// socket's). Returns null, storing nothing, when context is null. Throws
// error(where, ...) when the handle cannot be made.
SSL* secure_open(secure_context* context, int fd, secure_link& link, const char* where);
// The server handshake. A handshake that the peer breaks with bad TLS
// returns normally; the next read or write reports the broken handle.
// The whole handshake is bounded by usec (0: no limit). Throws
// error(where, ...) when the peer vanishes, the limit passes or the
// socket is closed.
void secure_accept(secure_link& link, const std::atomic<int>& fd, unsigned long usec, const char* where);
// Sends the TLS close notification, each wait bounded by usec. Best
// effort: a peer that is gone or does not read only ends it.
void secure_disconnect(secure_link& link, const std::atomic<int>& fd, unsigned long usec, const char* where);
// Sends the whole buffer: through TLS when link has a handle, else as a
// plain TCP send. The total, or -1 with errno (EPIPE: the peer closed the
// TLS session; EAGAIN: a wait reached its limit).
int secure_send(secure_link& link, const std::atomic<int>& fd, bool nonblocking, unsigned long timeout,
                const char* buf, int len, const char* where);
// One receive: through TLS when link has a handle, else a plain recv. The
// bytes received, 0 when the peer closed, -1 with errno.
int secure_recv(secure_link& link, const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf,
                int len);
// Takes a reference; returns the handle (null when there is none).
SSL* secure_lock_handle(secure_link& link);
// Releases a reference; the last one frees the handle. A count that is
// already 0 frees it too.
void secure_unlock_handle(secure_link& link);
// Throws error(where, the OpenSSL text of the pending error, or of code).
[[noreturn]] void secure_error(int code, const char* where);

// The plain TCP write: the whole buffer (or, nonblocking, what one send
// takes), -1 with errno on failure.
int tcp_send(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, const char* buf, int len);
// The plain TCP read: what one recv delivers.
int tcp_recv(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf, int len);

}  // namespace tcpip
}  // namespace yal
