#include "yal/serserver/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "yal/os/delay.h"
#include "yal/os/error.h"

namespace yal {
namespace serserver {

namespace {

constexpr unsigned long pass_usec = 250000;
constexpr int start_passes = 100;
constexpr int stop_passes = 100;
constexpr int accept_passes = 50;
constexpr int connect_passes = 100;
// The longest single condition wait: it must fit a 32-bit unsigned long.
constexpr unsigned long long longest_wait_usec = 1000000000ULL;
// How long the destructor lets each thread leave on its own.
constexpr unsigned thread_end_passes = 40;
// The longest wait for the serial line to take more output, or to bring
// input, before the pump looks whether its session still runs.
constexpr unsigned long write_wait_ms = 250;
constexpr long read_slice_ms = 250;

// Lets go of a mutex held once for the life of the object.
class unlocked {
 public:
  explicit unlocked(yal::os::mutex& m) : m_(m) { m_.unlock(); }
  ~unlocked() { m_.lock(); }
  unlocked(const unlocked&) = delete;
  unlocked& operator=(const unlocked&) = delete;

 private:
  yal::os::mutex& m_;
};

tcflag_t data_bits(int bits) {
  switch (bits) {
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return CS5;
  }
}

int clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }

// The serial descriptor is an int that the do_read hook sees change; these
// reach it atomically.
int load_fd(const int& fd) { return __atomic_load_n(&fd, __ATOMIC_ACQUIRE); }
void store_fd(int& fd, int value) { __atomic_store_n(&fd, value, __ATOMIC_RELEASE); }
int exchange_fd(int& fd, int value) { return __atomic_exchange_n(&fd, value, __ATOMIC_ACQ_REL); }

// A line setting the bridge cannot run with: what it is and its value.
struct line_fault {
  const char* what;
  int value;
};

// False, with the first setting that cannot be used, when the line cannot
// be set up as the settings say. Speed code 0 would hang the line up.
bool usable_line(const serserver_params& p, line_fault& fault) {
  struct check {
    const char* what;
    int value;
    bool usable;
  };
  const check checks[] = {
      {"baud rate", p.baud, p.speed != 0},
      {"data bits", p.bits, p.bits >= 5 && p.bits <= 8},
      {"stop bits", p.stop, p.stop == 1 || p.stop == 2},
      {"parity", p.parity, p.parity >= parity_none && p.parity <= parity_even},
      {"flow control", p.flow, p.flow >= flow_none && p.flow <= flow_both},
  };
  for (const check& c : checks) {
    if (c.usable) continue;
    fault = line_fault{c.what, c.value};
    return false;
  }
  return true;
}

}  // namespace

void set_no_closing_delay(int fd) {
  serial_struct s{};
  if (ioctl(fd, TIOCGSERIAL, &s) != 0) {
    std::cout << "serserver: cannot TIOCGSERIAL on fd " << fd << std::endl;
    return;
  }
  s.closing_wait = 20;
  if (ioctl(fd, TIOCSSERIAL, &s) != 0) std::cout << "serserver: cannot TIOCSSERIAL on fd " << fd << std::endl;
}

service::service(serserver_params& settings, int priority)
    : tcp_server("SSList", 5), settings_(settings), priority_(priority), connection_("SSCli") {
  const std::string initial = settings_.name.empty() ? std::string() : settings_.name.substr(0, 1);
  net_thread_.bind(this, &service::tcp_rx_thread);
  term_thread_.bind(this, &service::term_rx_thread);
  try {
    net_thread_.insert("ssN" + initial, priority_, thread_stack, 0);
    term_thread_.insert("ssT" + initial, priority_, thread_stack, 0);
  } catch (...) {
    {
      yal::os::mutex_guard hold(mutex_);
      stopping_ = true;
      net_wake_.signal();
    }
    yal::os::thread_erased(net_thread_, pass_usec, thread_end_passes);
    throw;
  }
}

service::~service() {
  stop();
  {
    yal::os::mutex_guard hold(mutex_);
    stopping_ = true;
  }
  try {
    tcp_server::close();
  } catch (...) {
    // The listener is ended by the base all the same.
  }
  end_session();
  {
    yal::os::mutex_guard hold(mutex_);
    net_wake_.signal();
    term_wake_.signal();
  }
  // A thread that does not leave in time (a device hook that blocks) is
  // cancelled by its thread object.
  yal::os::thread_erased(net_thread_, pass_usec, thread_end_passes);
  yal::os::thread_erased(term_thread_, pass_usec, thread_end_passes);
  yal::os::mutex_guard hold(mutex_);
  for (int fd : retired_) do_close(fd);
  retired_.clear();
}

void service::report(const char* text) { std::cout << "serserver " << settings_.name << ": " << text << std::endl; }

void service::take_settings() {
  setup_.device = settings_.device;
  setup_.speed = settings_.speed;
  setup_.bits = settings_.bits;
  setup_.stop = settings_.stop;
  setup_.parity = settings_.parity;
  setup_.flow = settings_.flow;
  // The kernel reads one byte at a time; these limits are applied by
  // do_read, and the settings show what is applied.
  settings_.vmin = clamp(settings_.vmin, 1, 255);
  settings_.vtime = clamp(settings_.vtime, 0, 255);
  setup_.vmin = settings_.vmin;
  setup_.vtime = settings_.vtime;
  setup_.tba = settings_.tba;
  setup_.accept_new = settings_.accept_new;
  setup_.accepted = settings_.network_address;
}

template <class F>
bool service::wait_passes(int passes, F done, bool close_connection_first) {
  for (int pass = 0;; ++pass) {
    if (close_connection_first) close_connection();
    if (done()) return true;
    if (pass == passes) return false;
    unlocked let_go(mutex_);
    try {
      yal::os::delay(pass_usec);
    } catch (const yal::os::error&) {
      // An interrupted pause only makes this pass shorter.
    }
  }
}

bool service::wait_for(yal::os::event::condition& c, unsigned long long usec) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::microseconds(usec);
  for (;;) {
    const clock::time_point now = clock::now();
    if (now >= deadline) return false;
    unsigned long long left =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
    if (left == 0) left = 1;
    if (c.wait(static_cast<unsigned long>(std::min(left, longest_wait_usec)), &mutex_)) return true;
  }
}

void service::close_connection() {
  if (connection_.get_fd() < 0) return;
  try {
    connection_.close();
  } catch (...) {
    // Closing only fails when the signal critical section cannot be
    // entered; the next close tries again.
  }
}

bool service::is_started() {
  yal::os::mutex_guard hold(mutex_);
  return settings_.started != 0;
}

bool service::start() {
  yal::os::mutex_guard hold(mutex_);
  if (settings_.started) return true;
  const yal::tcpip::address& a = settings_.network_address;
  if (!a.is_valid() || address_port(a) == 0) return false;
  if (!settings_.listen && a.get_sockaddr_in().sin_addr.s_addr == htonl(INADDR_ANY)) return false;
  if (stopping_) return false;
  line_fault fault{};
  if (!usable_line(settings_, fault)) {
    std::cout << "serserver " << settings_.name << ": " << fault.what << " " << fault.value
              << " cannot be used, the server is not started." << std::endl;
    return false;
  }

  take_settings();
  settings_.net_bytes_rx = 0;
  settings_.ser_bytes_rx = 0;
  client_mode_ = !settings_.listen;

  if (!client_mode_) {
    set_dotted_address(listen_address_, "0.0.0.0");
    set_address_port(listen_address_, address_port(a));
    try {
      if (listening_socket().get_fd() >= 0) {
        unlocked let_go(mutex_);
        tcp_server::close();
      }
      settings_.state = state_listening;
      tcp_server::open(priority_, thread_stack, listen_address_, true, true);
    } catch (...) {
      settings_.started = 0;
      return false;
    }
    // open() writes its own failure; a port nobody listens on is not
    // running.
    if (listening_socket().get_fd() < 0) {
      settings_.state = state_not_connected;
      settings_.started = 0;
      return false;
    }
    settings_.started = 1;
    return true;
  }

  settings_.state = state_client_starting;
  settings_.attempts = 0;
  had_connection_ = false;
  remote_ = a;
  if (wait_passes(
          start_passes, [this] { return net_idle_; }, true)) {
    settings_.started = 1;
    net_wake_.signal();
    return true;
  }
  report("timeout waiting for tcp to close.");
  settings_.started = 0;
  return false;
}

void service::stop() {
  yal::os::mutex_guard hold(mutex_);
  if (!settings_.started) return;
  settings_.net_bytes_rx = 0;
  settings_.ser_bytes_rx = 0;
  settings_.started = 0;
  settings_.state = state_not_connected;
  settings_.connected_since = 0;
  if (!client_mode_) {
    // Without the bridge's lock: the listener may be waiting for it in
    // accept(), which now refuses the connection.
    unlocked let_go(mutex_);
    try {
      tcp_server::close();
    } catch (...) {
      // The listening socket is closed or was never opened.
    }
  }
  end_session();
  if (!wait_passes(
          stop_passes, [this] { return net_idle_ && term_idle_; }, true))
    report("timeout waiting for server to close.");
}

void service::end_session() {
  yal::os::mutex_guard hold(mutex_);
  settings_.state = state_not_connected;
  int fd = exchange_fd(serial_fd_, -1);
  // Only unread input goes: what the network sent drains to the line.
  do_tcflush(fd, TCIFLUSH);
  if (fd >= 0) retire_serial(fd);
  close_connection();
  settings_.state = state_not_connected;
  settings_.net_bytes_rx = 0;
  settings_.ser_bytes_rx = 0;
}

void service::retire_serial(int fd) {
  if (serial_users_ == 0)
    do_close(fd);
  else
    retired_.push_back(fd);
}

int service::acquire_serial() {
  yal::os::mutex_guard hold(mutex_);
  int fd = load_fd(serial_fd_);
  if (fd >= 0) ++serial_users_;
  return fd;
}

void service::release_serial() {
  yal::os::mutex_guard hold(mutex_);
  if (--serial_users_ > 0) return;
  for (int fd : retired_) do_close(fd);
  retired_.clear();
}

void service::accept_again() {}

void service::close_all() {
  yal::os::mutex_guard hold(mutex_);
  settings_.state = state_not_connected;
}

void service::accept(int fd, yal::tcpip::address& peer) {
  yal::os::mutex_guard hold(mutex_);
  if (!settings_.started || client_mode_ || stopping_) {
    ::close(fd);
    return;
  }
  const in_addr_t allowed = setup_.accepted.get_sockaddr_in().sin_addr.s_addr;
  if (allowed != htonl(INADDR_ANY) && allowed != peer.get_sockaddr_in().sin_addr.s_addr) {
    ::close(fd);
    if (refusals_.can_event())
      std::cout << "serserver " << settings_.name << ": connection from " << peer.get_address_str() << " refused: only "
                << setup_.accepted.get_address_str() << " is accepted." << std::endl;
    return;
  }
  if (connection_.get_fd() >= 0) {
    if (!setup_.accept_new) {
      ::close(fd);
      return;
    }
    end_session();
  }
  if (!wait_passes(
          accept_passes, [this] { return (net_idle_ && term_idle_) || stopping_; }, false)) {
    report("timeout waiting for tcp and term to close.");
    ::close(fd);
    return;
  }
  // The bridge may have been stopped while the lock was let go.
  if (!settings_.started || stopping_ || connection_.get_fd() >= 0) {
    ::close(fd);
    return;
  }
  try {
    connection_.attach(fd, yal::tcpip::tcp, false, 0);
    connection_.set_option(yal::tcpip::keep_alive, true);
  } catch (const yal::tcpip::error&) {
    std::cout << "serserver " << settings_.name << ": connect from " << peer.get_address_str();
    if (address_port(peer) != 0) std::cout << ":" << address_port(peer);
    std::cout << " failed." << std::endl;
    if (connection_.get_fd() == fd)
      close_connection();
    else
      ::close(fd);
    return;
  }
  settings_.from = peer;
  if (open_serial()) {
    settings_.state = state_connected;
    settings_.connected_since = yal::os::uptime();
    net_wake_.signal();
    term_wake_.signal();
  } else {
    report("failed to open serial port.");
    close_connection();
  }
}

void service::client_connect() {
  yal::tcpip::address remote;
  {
    yal::os::mutex_guard hold(mutex_);
    if (!wait_passes(
            connect_passes, [this] { return term_idle_ || stopping_; }, false))
      report("connect failed waiting for term close.");
    if (!settings_.started || stopping_) return;
    // A connection kept from an attempt whose serial line would not open
    // counts as failed and is replaced.
    if (connection_.get_fd() >= 0) {
      close_connection();
      ++settings_.attempts;
      return;
    }
    remote = remote_;
  }
  try {
    connection_.open(yal::tcpip::af_inet, yal::tcpip::tcp);
    connection_.connect(remote);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    yal::os::mutex_guard hold(mutex_);
    close_connection();
    ++settings_.attempts;
    return;
  }
  yal::os::mutex_guard hold(mutex_);
  if (!settings_.started || stopping_ || !client_mode_) {
    close_connection();
    return;
  }
  if (!open_serial()) {
    report("failed to open serial port.");
    return;
  }
  connection_.set_option(yal::tcpip::keep_alive, true);
  if (had_connection_) ++settings_.restarts;
  had_connection_ = true;
  term_wake_.signal();
  settings_.state = state_connected;
  settings_.connected_since = yal::os::uptime();
}

bool service::open_serial() {
  yal::os::mutex_guard hold(mutex_);
  int old = exchange_fd(serial_fd_, -1);
  if (old >= 0) retire_serial(old);
  // Not blocking while it opens: a line without carrier must not hold the
  // bridge in open().
  int fd = do_open(setup_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  termios t{};
  if (do_tcgetattr(fd, &t) != 0) {
    do_close(fd);
    return false;
  }
  t.c_iflag = IGNBRK;
  if (setup_.flow == flow_xonxoff || setup_.flow == flow_both) t.c_iflag |= IXON | IXOFF;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_oflag |= ONOCR;
  tcflag_t c = CREAD | data_bits(setup_.bits);
  if (setup_.stop == 2) c |= CSTOPB;
  if (setup_.parity == parity_odd)
    c |= PARENB | PARODD;
  else if (setup_.parity != parity_none)
    c |= PARENB;
  if (setup_.flow == flow_rtscts || setup_.flow == flow_both)
    c |= CRTSCTS;
  else
    c |= CLOCAL;
  t.c_cflag = c;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Speed code 0 would hang the line up: a rate outside the table cannot
  // be opened.
  const speed_t speed = static_cast<speed_t>(setup_.speed);
  if (speed == 0 || cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || do_tcsetattr(fd, TCSANOW, &t) != 0) {
    do_close(fd);
    return false;
  }
  // The descriptor stays non-blocking: reads wait in poll(), and a write
  // the line does not take (flow control held, output full) waits in
  // bounded polls, so that ending the session always ends the pump.
  set_no_closing_delay(fd);
  store_fd(serial_fd_, fd);
  return true;
}

bool service::write_serial(int fd, unsigned char* buf, int len) {
  int done = 0;
  while (done < len) {
    if (load_fd(serial_fd_) != fd) return false;
    int n = do_write(fd, buf + done, len - done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(write_wait_ms)) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n < 1) return false;
    done += n;
  }
  return true;
}

void service::pump_network() {
  for (;;) {
    if (connection_.get_fd() < 0 || load_fd(serial_fd_) < 0) return;
    int n;
    try {
      n = connection_.read(net_to_serial_, buffer_size);
    } catch (const yal::tcpip::error&) {
      return;
    }
    if (n < 1) return;
    {
      yal::os::mutex_guard hold(mutex_);
      settings_.net_bytes_rx += static_cast<unsigned long>(n);
    }
    int fd = acquire_serial();
    if (fd < 0) return;
    bool written = false;
    try {
      written = write_serial(fd, net_to_serial_, n);
    } catch (...) {
      release_serial();
      throw;
    }
    release_serial();
    if (!written) return;
  }
}

void service::pump_serial() {
  for (;;) {
    if (acquire_serial() < 0) return;
    int n;
    try {
      n = do_read(serial_fd_, serial_to_net_, buffer_size);
    } catch (...) {
      release_serial();
      throw;
    }
    release_serial();
    if (n < 1) return;
    {
      yal::os::mutex_guard hold(mutex_);
      settings_.ser_bytes_rx += static_cast<unsigned long>(n);
    }
    int written;
    try {
      written = connection_.write(serial_to_net_, n);
    } catch (const yal::tcpip::error&) {
      return;
    }
    if (written < 1) return;
  }
}

YAL_OS_PASSES_FORCED_UNWIND void service::tcp_rx_thread() {
  try {
    for (;;) {
      {
        yal::os::mutex_guard hold(mutex_);
        for (;;) {
          if (stopping_) return;
          net_idle_ = true;
          if (client_mode_ && settings_.started) {
            settings_.state = state_client_waiting;
            // A tba below one second would make the wait endless.
            const unsigned long long seconds = static_cast<unsigned long long>(std::max(setup_.tba, 1));
            wait_for(net_wake_, seconds * 1000000ULL);
          } else {
            // A listener keeps its state: listening, or not connected once
            // a session has ended.
            if (!settings_.started) settings_.state = state_not_connected;
            net_wake_.wait(0, &mutex_);
          }
          net_idle_ = false;
          if (stopping_) return;
          if (client_mode_ && settings_.started) {
            unlocked let_go(mutex_);
            client_connect();
          }
          if (connection_.get_fd() >= 0 && load_fd(serial_fd_) >= 0) break;
        }
      }
      pump_network();
      end_session();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "tcp rx thread error: error code is 'UHE'" << std::endl;
    std::cout << "tcp rx thread error: unexpected termination." << std::endl;
  }
}

YAL_OS_PASSES_FORCED_UNWIND void service::term_rx_thread() {
  try {
    for (;;) {
      {
        yal::os::mutex_guard hold(mutex_);
        while (!(connection_.get_fd() >= 0 && load_fd(serial_fd_) >= 0)) {
          if (stopping_) return;
          term_idle_ = true;
          term_wake_.wait(0, &mutex_);
          term_idle_ = false;
        }
        if (stopping_) return;
        read_vmin_ = setup_.vmin;
        read_vtime_ = setup_.vtime;
      }
      pump_serial();
      end_session();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "term rx thread error: error code is 'UHE'" << std::endl;
    std::cout << "term rx thread error: unexpected termination." << std::endl;
  }
}

int service::do_open(const char* path, int flags) { return ::open(path, flags); }

int service::do_close(int fd) { return ::close(fd); }

int service::do_tcgetattr(int fd, termios* t) { return ::tcgetattr(fd, t); }

int service::do_tcsetattr(int fd, int actions, termios* t) { return ::tcsetattr(fd, actions, t); }

int service::do_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }

int service::do_write(int fd, unsigned char* buf, int len) {
  return static_cast<int>(::write(fd, buf, static_cast<size_t>(len)));
}

int service::do_read(int& fd, unsigned char* buf, int len) {
  const int vmin = read_vmin_;
  // vtime 0 waits one second for the next byte.
  const long restart = read_vtime_ > 0 ? 100L * read_vtime_ : 1000L;
  int n = 0;
  long t = restart;
  for (;;) {
    const int descriptor = load_fd(fd);
    if (n >= vmin || descriptor < 0) return n;
    const int slice = static_cast<int>(std::min(t, read_slice_ms));
    pollfd p{descriptor, POLLIN, 0};
    const int r = ::poll(&p, 1, slice);
    if (load_fd(fd) < 0) return -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return n > 0 ? n : -1;
    }
    if (r == 0) {
      t -= slice;
      if (t >= 1) continue;
      if (vmin >= 1 && n == 0) {
        t = restart;
        continue;
      }
      return n;
    }
    if (p.revents & POLLIN) {
      const ssize_t got = ::read(descriptor, buf + n, static_cast<size_t>(len - n));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return n > 0 ? n : -1;
      n += static_cast<int>(got);
      t = restart;
      continue;
    }
    // A hang-up or error without input would wake every poll at once.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return n > 0 ? n : -1;
  }
}

}  // namespace serserver
}  // namespace yal
