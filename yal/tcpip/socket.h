#pragma once
// The socket layer: one object per TCP or UDP endpoint. The descriptor is
// always non-blocking; a blocking read, write, accept or connect is made
// of poll waits of at most 250 ms, each of which re-reads the descriptor,
// so that another thread can end any wait by closing the socket. A TCP
// socket built with a secure_context runs its traffic through a
// server-side TLS handle. Text written to a socket with << is buffered and
// sent with LF turned into CR LF.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <atomic>
#include <ostream>
#include <streambuf>
#include <string>

#include "yal/base/address.h"
#include "yal/os/mutex.h"
#include "yal/tcpip/error.h"
#include "yal/tcpip/secure-context.h"

namespace yal {
namespace tcpip {

// The address family; other values of the system may be used as well.
enum connections : int { af_unix = AF_UNIX, af_inet = AF_INET };
// The socket type, passed to socket() as it is.
enum types : int { tcp = SOCK_STREAM, udp = SOCK_DGRAM };
// A socket-level (SOL_SOCKET) option number.
enum options : int { reuse_address = SO_REUSEADDR, keep_alive = SO_KEEPALIVE };
// A TCP-level (IPPROTO_TCP) option number.
enum tcp_options : int { no_delay = TCP_NODELAY };
// What socket_wait waits for; any other value waits for either.
enum socket_waiter : int { readable = 0, writable = 1, readable_or_writable = 2 };

// Process-wide counters of the socket layer, changed only by increment().
extern long socket_instaces;
extern long socket_opens;
extern long socket_attaches;
extern long socket_detaches;
extern long socket_closes;
// When true, sockets write trace lines on standard output.
extern std::atomic<bool> strace;

// Adds 1 inside the signal critical section; returns the new value.
long increment(long& counter);
void socket_stats(int& opens, int& attaches);
void socket_trace(bool on);
// Adds O_NONBLOCK to the descriptor's flags; false when fcntl fails.
bool socket_nonblocking(int fd);

// Waits until the descriptor is readable or writable, in poll slices of at
// most 250 ms, re-reading fd before each slice. usec 0 waits without limit
// until the event comes or fd becomes negative; any other value waits at
// most usec, rounded down to milliseconds but at least one slice. False
// with errno EBADF (closed), EAGAIN (limit reached), EIO (error),
// ENOTCONN (hang-up, also with pending input) or poll's own errno.
bool socket_wait(const std::atomic<int>& fd, socket_waiter what, unsigned long usec);

// One datagram into buf, waiting as socket_wait does unless nonblocking.
// The sender's address goes to from when it is not null.
int udp_recv(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf, int len, sockaddr* from,
             socklen_t* fromlen);

// The bound of the waits that a peer could otherwise hold for ever when
// the socket has no wait timeout: the TLS handshake of a descriptor taken
// over, the TLS shutdown, and the last flush of the stream at close and
// detach.
constexpr unsigned long default_wait_limit = 5000000;

// The TLS handle of a socket and its reference count, which change only
// inside the signal critical section, and the lock that keeps two threads
// out of OpenSSL on the same handle at once (held only around each
// OpenSSL call, never during a wait).
struct secure_link {
  SSL* handle = nullptr;
  int count = 0;
  yal::os::mutex calls{false};
};

class socket {
 public:
  // The stream buffer of a socket: collects text and sends it, with LF
  // turned into CR LF, in chunks of at most 2046 bytes.
  class outputter : public std::basic_streambuf<char> {
   public:
    outputter();
    ~outputter() override;
    outputter(const outputter&) = delete;
    outputter& operator=(const outputter&) = delete;

    // Points the stream at a descriptor, the socket's TLS handle and its
    // wait timeout; drops any text still pending from an earlier peer.
    void attach(int fd, secure_link* link, const std::atomic<unsigned long>* timeout);
    // Detaches the stream from the descriptor and drops pending text. A
    // flush that waits in another thread notices within one wait slice.
    void detach();
    // The flush before a close: each wait limited to usec. Skipped, with
    // false, while another thread is flushing.
    bool flush_before_close(unsigned long usec);

   protected:
    int overflow(int c) override;
    int sync() override;

   private:
    int drain(unsigned long usec);
    bool send_chunk(int count, unsigned long usec);

    std::atomic<int> fd{-1};
    secure_link* link = nullptr;
    const std::atomic<unsigned long>* timeout = nullptr;
    bool translate = true;
    char* send_buffer;
    char* put_buffer;
    yal::os::mutex lock{false};
  };

  // A closed TCP socket named "empty".
  socket();
  explicit socket(const std::string& name);
  // A closed TCP socket that runs TLS once it is opened or takes over a
  // descriptor. The context must outlive the socket.
  socket(const std::string& name, secure_context& context);
  // Takes over fd (when fd >= 0) as a socket of the given type.
  socket(const std::string& name, int fd, types type);
  // Takes over fd (when fd >= 0) as a TCP socket and runs the server TLS
  // handshake, bounded by default_wait_limit. When this throws, fd still
  // belongs to the caller.
  socket(const std::string& name, int fd, secure_context& context);
  virtual ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  virtual void open(connections family = af_inet, types type = tcp);
  // Flushes the stream, ends TLS, waits until every read, write, accept
  // and connect of other threads has left (within one wait slice), then
  // closes the descriptor. Nothing happens on a closed socket.
  virtual void close();
  // Takes over fd; for TCP with a secure context runs the handshake, whose
  // whole run is bounded by timeout (or the wait timeout, or
  // default_wait_limit). When this throws the socket stays closed and fd
  // still belongs to the caller.
  virtual void attach(int fd, types type, bool set_timeout = false, unsigned long timeout = 0);
  // Hands the descriptor back (-1 when closed), after the stream is
  // flushed and TLS ended.
  virtual int detach();

  // The bytes one receive delivers, 0 when the peer closed, -1 on failure
  // (errno), -2 for a socket type that is neither TCP nor UDP.
  virtual int read(char* buf, int len);
  virtual int read(unsigned char* buf, int len);
  // UDP: one datagram, its sender stored in from.
  virtual int read(char* buf, int len, address_base& from);
  virtual int read(unsigned char* buf, int len, address_base& from);
  // TCP: the whole buffer or -1; UDP: one datagram to the connected peer.
  virtual int write(const char* buf, int len);
  virtual int write(const unsigned char* buf, int len);
  virtual int write(const char* text);
  // UDP: one datagram to `to`.
  virtual int write(const char* buf, int len, const address_base& to);
  virtual int write(const unsigned char* buf, int len, const address_base& to);
  // A connected descriptor (not made non-blocking) or -1; the peer goes to
  // from.
  virtual int accept(address_base& from);
  // UDP: only stores the peer of later writes.
  virtual void connect(const address_base& to);
  virtual void bind(const address_base& local);
  virtual void listen(int backlog);
  virtual int set_option(options opt, bool on);
  // The descriptor stays non-blocking either way; the flag only decides
  // whether reads, writes, accept and connect wait.
  virtual void set_nonblocking(bool on);
  virtual int set_tcp_option(tcp_options opt, unsigned long value);
  virtual int set_linger(bool on, int seconds);
  // The limit of every wait of the socket, 0 for none.
  virtual void set_recv_timeout(unsigned long usec);
  virtual int set_send_timeout(unsigned long usec);

  int get_fd() const { return fd.load(); }
  std::ostream& output_stream() { return stream; }

  template <class T>
  socket& operator<<(const T& value) {
    stream << value;
    return *this;
  }
  socket& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream << manipulator;
    return *this;
  }

 private:
  void trace(const char* prefix, int descriptor, const std::string& suffix = std::string()) const;
  void take_over(int descriptor, unsigned long handshake_usec, const char* where);
  unsigned long closing_limit() const;

  outputter out;
  std::ostream stream;
  std::string name;
  std::atomic<int> fd{-1};
  std::atomic<connections> family{af_inet};
  std::atomic<types> type{tcp};
  std::atomic<bool> nonblocking{false};
  address_base peer;
  secure_context* context = nullptr;
  secure_link tls;
  std::atomic<unsigned long> timeout{0};
  long instance;
  yal::os::mutex open_lock{false};
  yal::os::mutex write_lock{false};
  yal::os::mutex read_lock{false};
};

}  // namespace tcpip
}  // namespace yal
