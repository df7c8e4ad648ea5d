/*
 * Runs the TLS handshake, transfers and shutdown of a socket over OpenSSL. secure_open puts a
 * handle in the link, and each later step holds its own reference while it works. A step makes its
 * OpenSSL calls through tls_call, sorts the result by SSL_get_error, and on a want-read or
 * want-write result sleeps in socket_wait before trying again. The lock on the link's calls is
 * free during that sleep, so one thread can send while another waits to receive. Without a handle,
 * transfers go to the plain TCP functions, while handshake and shutdown return at once.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <sstream>

#include "yal/os/interrupts.h"
#include "yal/tcpip/secure.h"

namespace yal {
namespace tcpip {

namespace {

// OpenSSL writes to the descriptor itself; a peer that has gone would
// raise SIGPIPE. The signal is blocked in this thread around each call and
// one raised meanwhile is taken off again.
class sigpipe_guard {
 public:
  sigpipe_guard() {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the call was not raised by it, so the destructor must leave that
    // one in place.
    was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  }
  ~sigpipe_guard() {
    // The signal calls below can change errno, so the value from before them is put back at the
    // end.
    int kept = errno;
    if (!was_pending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // The zero timeout makes this a poll that takes the signal off without waiting. It must
        // come before the old mask returns, or the signal would be delivered on unblocking.
        sigtimedwait(&pipe_only, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = kept;
  }
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;

 private:
  sigset_t pipe_only;
  sigset_t saved;
  bool was_pending;
};

struct call_result {
  int result;
  int code;
  int sys_errno;
};

// One OpenSSL call on the handle, alone on it, with a clean error queue so
// that the classification sees only this call's errors.
template <class Call>
call_result tls_call(secure_link& link, SSL* handle, Call call) {
  yal::os::mutex_guard alone(link.calls);
  sigpipe_guard quiet;
  ERR_clear_error();
  errno = 0;
  int result = call();
  // Copied at once, because SSL_get_error and the guards' destructors run before the caller can
  // look at errno.
  int sys_errno = errno;
  int code = SSL_get_error(handle, result);
  return {result, code, sys_errno};
}

// A reference on the handle for the life of one TLS step.
class handle_ref {
 public:
  explicit handle_ref(secure_link& l) : link(l), handle(secure_lock_handle(l)) {}
  ~handle_ref() {
    // A null handle took no reference, so there is none to give back.
    if (handle) secure_unlock_handle(link);
  }
  handle_ref(const handle_ref&) = delete;
  handle_ref& operator=(const handle_ref&) = delete;
  SSL* get() const { return handle; }

 private:
  secure_link& link;
  SSL* handle;
};

// Prefers the oldest queued OpenSSL error and falls back on code when the queue is empty. The rest
// of the queue is dropped so that it cannot colour a later call.
std::string openssl_text(int code) {
  unsigned long queued = ERR_get_error();
  char text[128];
  ERR_error_string_n(queued ? queued : static_cast<unsigned long>(code), text, sizeof text);
  ERR_clear_error();
  return text;
}

void trace_code(const char* label, int fd, int code, const char* result_label, int result) {
  if (!strace) return;
  std::ostringstream line;
  line << label << "[" << fd << "] " << code << result_label << result << '\n';
  std::cout << line.str() << std::flush;
}

// The monotonic clock keeps time limits right when the system's date is changed.
unsigned long long now_usec() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned long long>(t.tv_sec) * 1000000ULL + static_cast<unsigned long long>(t.tv_nsec) / 1000;
}

// What is left of a limit that started at `start`; 0 once it has passed.
unsigned long remaining(unsigned long long start, unsigned long usec) {
  unsigned long long spent = now_usec() - start;
  // With usec 5000 and 2000 spent, 3000 is left; at 5000 or more spent the result is 0, and the
  // subtraction never wraps.
  return spent >= usec ? 0 : static_cast<unsigned long>(usec - spent);
}

socket_waiter wait_for(int code) { return code == SSL_ERROR_WANT_WRITE ? writable : readable; }

}  // namespace

SSL* secure_lock_handle(secure_link& link) {
  yal::os::interrupts_guard guard;
  if (link.handle) ++link.count;
  return link.handle;
}

void secure_unlock_handle(secure_link& link) {
  SSL* doomed = nullptr;
  {
    yal::os::interrupts_guard guard;
    // The socket's own reference makes the count 1 and a running send makes it 2. A close then
    // leaves 1, and the handle is freed when the send ends.
    if (link.handle && (link.count == 0 || --link.count == 0)) {
      doomed = link.handle;
      link.handle = nullptr;
    }
  }
  // Freed after the guard has ended; the link no longer points to the handle, so no new step can
  // pick it up.
  if (doomed) SSL_free(doomed);
}

void secure_error(int code, const char* where) { throw error(where, openssl_text(code)); }

SSL* secure_open(secure_context* context, int fd, secure_link& link, const char* where) {
  if (!context) return nullptr;
  ERR_clear_error();
  SSL* handle = context->get_context() ? SSL_new(context->get_context()) : nullptr;
  if (!handle) {
    ERR_clear_error();
    throw error(where, "cannot create a secure handle");
  }
  int result = SSL_set_fd(handle, fd);
  if (result == 0) {
    std::string text = openssl_text(SSL_get_error(handle, result));
    // The link does not own the handle yet, so it has to be freed here before the throw.
    SSL_free(handle);
    throw error(where, text);
  }
  SSL_set_mode(handle, SSL_MODE_AUTO_RETRY);
  // Handle and count change together under the guard, so secure_lock_handle never sees one without
  // the other.
  yal::os::interrupts_guard guard;
  link.handle = handle;
  link.count = 1;
  return handle;
}

void secure_accept(secure_link& link, const std::atomic<int>& fd, unsigned long usec, const char* where) {
  handle_ref ref(link);
  SSL* handle = ref.get();
  if (!handle) return;
  unsigned long long start = now_usec();
  for (;;) {
    call_result r = tls_call(link, handle, [handle] { return SSL_accept(handle); });
    switch (r.code) {
      case SSL_ERROR_NONE:
      case SSL_ERROR_SSL:
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        // A limit of 0 waits as long as the peer takes, as every wait of
        // the socket layer does.
        unsigned long left = 0;
        if (usec != 0) {
          left = remaining(start, usec);
          // A spent limit has to end here, since socket_wait would take 0 as no limit.
          if (left == 0) throw error(where, EAGAIN);
        }
        if (!socket_wait(fd, wait_for(r.code), left)) throw error(where, errno);
        break;
      }
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        // A system-call failure with errno 0 means the connection ended without an error number,
        // so the exception carries a text and err 0.
        if (r.sys_errno == 0) throw error(where, "connection closed by the peer");
        throw error(where, r.sys_errno);
      default:
        secure_error(r.code, where);
    }
  }
}

void secure_disconnect(secure_link& link, const std::atomic<int>& fd, unsigned long usec, const char* where) {
  handle_ref ref(link);
  SSL* handle = ref.get();
  if (!handle) return;
  unsigned long long start = now_usec();
  for (;;) {
    call_result r = tls_call(link, handle, [handle] { return SSL_shutdown(handle); });
    // 1: both notifications exchanged; 0: ours is sent, which is all a
    // closing side needs.
    if (r.result >= 0) return;
    unsigned long left = remaining(start, usec);
    // The check for left > 0 keeps a spent limit from turning into an endless wait. With usec 0
    // the first need to wait therefore ends the attempt, unlike in secure_accept.
    bool again = (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) && left > 0 &&
                 socket_wait(fd, wait_for(r.code), left);
    if (!again) {
      ERR_clear_error();
      trace_code(where, fd.load(), r.code, " shutdown=", r.result);
      return;
    }
  }
}

int secure_send(secure_link& link, const std::atomic<int>& fd, bool nonblocking, unsigned long timeout,
                const char* buf, int len, const char* where) {
  if (len == 0) return 0;
  if (len < 0 || !buf) {
    errno = EINVAL;
    return -1;
  }
  handle_ref ref(link);
  SSL* handle = ref.get();
  if (!handle) return tcp_send(fd, nonblocking, timeout, buf, len);
  int total = 0;
  while (total < len) {
    // After a wait total is unchanged, so the retry passes the same pointer and length, as OpenSSL
    // requires for a repeated write.
    call_result r = tls_call(link, handle, [&] { return SSL_write(handle, buf + total, len - total); });
    if (r.code != SSL_ERROR_NONE) trace_code("secure_send", fd.load(), r.code, " w=", r.result);
    switch (r.code) {
      case SSL_ERROR_NONE:
        total += r.result;
        break;
      case SSL_ERROR_SSL:
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        errno = EPIPE;
        return -1;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        // This break leaves only the switch, so an interrupted call is repeated by the loop.
        if (r.result < 0 && r.sys_errno == EINTR) break;
        errno = r.sys_errno ? r.sys_errno : EPIPE;
        return -1;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_X509_LOOKUP:
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        // The timeout applies to each wait anew, not to the whole buffer. Only EAGAIN, the passed
        // limit, is returned as -1; other wait failures throw.
        if (!socket_wait(fd, wait_for(r.code), timeout)) {
          if (errno == EAGAIN) return -1;
          throw error(where, errno);
        }
        break;
      default:
        secure_error(r.code, where);
    }
  }
  return total;
}

int secure_recv(secure_link& link, const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf,
                int len) {
  handle_ref ref(link);
  SSL* handle = ref.get();
  if (!handle) return tcp_recv(fd, nonblocking, timeout, buf, len);
  // Tested after the plain path, so only a TLS read of length 0 ends here, where 0 does not mean
  // that the peer closed.
  if (len == 0) return 0;
  for (;;) {
    call_result r = tls_call(link, handle, [&] { return SSL_read(handle, buf, len); });
    if (r.code != SSL_ERROR_NONE) trace_code("secure_recv", fd.load(), r.code, " r=", r.result);
    switch (r.code) {
      case SSL_ERROR_NONE:
        return r.result;
      case SSL_ERROR_SSL:
      // A broken session and an orderly close both read as end of data, so callers handle them
      // alike.
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return 0;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (r.result < 0 && r.sys_errno == EINTR) break;
        if (r.result < 0 && (r.sys_errno == EAGAIN || r.sys_errno == EWOULDBLOCK)) {
          // Here the descriptor itself had no data, so the wait is for reading, and the loop then
          // repeats SSL_read.
          if (!socket_wait(fd, readable, timeout)) {
            if (errno == EAGAIN) return -1;
            throw error("socket::read", errno);
          }
          break;
        }
        // Without a system error the session is over: a broken
        // handshake, or an end without the TLS close notification.
        if (r.result < 0 && r.sys_errno != 0) {
          errno = r.sys_errno;
          return -1;
        }
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_X509_LOOKUP:
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        if (!socket_wait(fd, wait_for(r.code), timeout)) {
          if (errno == EAGAIN) return -1;
          throw error("socket::read", errno);
        }
        break;
      default:
        secure_error(r.code, "socket::read");
    }
  }
}

}  // namespace tcpip
}  // namespace yal
