#pragma once
// The bridge of one serial-server port: it connects the port's serial line
// to one TCP connection and copies bytes both ways. As a listener it is a
// TCP server that takes one client at a time (and only from the address
// the settings name, unless that is 0.0.0.0); as a client it connects to a
// remote listener and retries every tba seconds while that fails.
//
// Two threads pump the data from construction to destruction: "ssN<c>"
// copies the network to the serial line and makes a client's connection
// attempts, "ssT<c>" copies the serial line to the network (<c> is the
// first character of the port's name). They wait while the bridge is
// stopped.
//
// The bridge keeps its run-time state and counters (started, state,
// connected since, attempts, restarts, byte counts, from) in the port's
// settings, under its own mutex: read them holding get_mutex(). The other
// settings are taken at start, so that editing them never races with the
// threads; changes take effect at the next start. Lock order: the
// config's mutex, then the bridge's mutex, then socket mutexes.
//
// The serial device is reached only through the do_ hooks, so that a
// subclass can put another device behind a port.

#include <termios.h>

#include <string>
#include <vector>

#include "yal/os/rate-limit.h"
#include "yal/base/address.h"
#include "yal/os/event.h"
#include "yal/os/mutex.h"
#include "yal/os/thread.h"
#include "yal/serserver/serserver-params.h"
#include "yal/tcpip/socket.h"
#include "yal/tcpip/tcp-server.h"

namespace yal {
namespace serserver {

// Sets the serial driver's closing wait to 0.2 s, so that closing the line
// never waits long for unsent output. A failure is written on standard
// output and is otherwise harmless.
void set_no_closing_delay(int fd);

class service : public yal::tcpip::tcp_server {
 public:
  static const int buffer_size = 2048;
  static const int thread_stack = 2048;

  // Starts both pump threads at once with the given priority; they wait
  // until start(). Throws yal::os::error when a thread cannot be started.
  service(serserver_params& settings, int priority);
  // Stops the bridge, ends the listener and both threads.
  ~service() override;

  // Takes the settings and runs the bridge; true when it runs. Refused for
  // an address that is not valid, a client address 0.0.0.0, port 0, a
  // listening port that cannot be opened, or, with a line, a line setting
  // that cannot be used (a baud rate outside the table, data bits outside
  // 5 to 8, stop bits other than 1 or 2, an unknown parity or flow
  // control).
  bool start();
  // Ends the connection and the listener, and waits (at most 25 s) until
  // both threads wait again; writes to a line that takes nothing end
  // within 250 ms, so that this takes well under a second.
  void stop();
  // Closes the serial line and the connection. Both threads call it when
  // their copying ends.
  void end_session();
  // One connection attempt of a client, on the network thread.
  void client_connect();
  // Opens and sets up the serial line from the settings taken at start.
  bool open_serial();
  void tcp_rx_thread();
  void term_rx_thread();

  bool is_started();
  // Guards the run-time fields of the settings.
  yal::os::mutex& get_mutex() { return mutex_; }

  // On the listener thread: takes over an accepted connection.
  void accept(int fd, yal::tcpip::address& peer) override;
  void accept_again() override;
  // Sets the settings' state to not connected.
  void close_all() override;

 protected:
  virtual int do_open(const char* path, int flags);
  virtual int do_close(int fd);
  virtual int do_tcgetattr(int fd, termios* t);
  virtual int do_tcsetattr(int fd, int actions, termios* t);
  virtual int do_tcflush(int fd, int queue);
  // One serial read with the vmin and vtime of the settings: returns as
  // soon as vmin bytes are there, or once vtime tenths of a second (1 s for
  // 0) pass without a new byte after the first. Before the first byte it
  // waits without limit, in polls of at most 250 ms that re-read fd, so
  // that it ends soon once fd becomes negative (then -1): fd is the
  // bridge's serial descriptor, which ending the session sets to -1. A
  // hang-up or error of the line ends the read too.
  virtual int do_read(int& fd, unsigned char* buf, int len);
  virtual int do_write(int fd, unsigned char* buf, int len);

 private:
  // The settings the bridge uses, taken at start under the caller's lock.
  struct setup {
    std::string device;
    int speed = 0;
    int bits = 8;
    int stop = 1;
    int parity = parity_none;
    int flow = flow_none;
    int vmin = 1;
    int vtime = 0;
    int tba = serserver_params::default_tba;
    bool accept_new = false;
    // A listener accepts only this IP address, unless it is 0.0.0.0.
    yal::tcpip::address accepted;
  };

  void take_settings();
  // With mutex_ held once: lets go of it for 250 ms at a time, at most
  // passes times, until done() holds; closes the connection before each
  // look when close_connection is set.
  template <class F>
  bool wait_passes(int passes, F done, bool close_connection);
  // With mutex_ held once: waits on c for usec microseconds, counted in 64
  // bits; true when woken.
  bool wait_for(yal::os::event::condition& c, unsigned long long usec);
  void close_connection();
  // Closes a serial descriptor at once, or as soon as no pump uses it, so
  // that its number is never handed out again while a pump still reads or
  // writes it.
  void retire_serial(int fd);
  int acquire_serial();
  void release_serial();
  bool write_serial(int fd, unsigned char* buf, int len);
  void pump_network();
  void pump_serial();
  void report(const char* text);

  serserver_params& settings_;
  int priority_;
  yal::tcpip::address remote_;
  bool client_mode_ = false;
  yal::tcpip::socket connection_;
  yal::tcpip::address listen_address_;
  // Read and written atomically: the pumps look at it without the lock.
  int serial_fd_ = -1;
  int serial_users_ = 0;
  std::vector<int> retired_;
  bool net_idle_ = false;
  bool term_idle_ = false;
  bool stopping_ = false;
  // A client counts a restart for each connection after its first one.
  bool had_connection_ = false;
  setup setup_;
  // The read limits of the session the serial thread pumps, its own copy.
  int read_vmin_ = 1;
  int read_vtime_ = 0;
  unsigned char net_to_serial_[buffer_size];
  unsigned char serial_to_net_[buffer_size];
  yal::os::rate_limit refusals_{60, 10};
  yal::os::mutex mutex_{false};
  yal::os::event::condition net_wake_;
  yal::os::event::condition term_wake_;
  yal::os::thread<service> net_thread_;
  yal::os::thread<service> term_thread_;
};

}  // namespace serserver
}  // namespace yal
