#pragma once
// The base of a listening TCP service: a listening socket and a listener
// thread that accepts connections and hands each new descriptor, with the
// peer's address, to the subclass. The thread is started by the first
// open() and lives on: close() only closes the listening socket, and the
// thread waits until open() gives it a new one. The destructor ends the
// thread.
//
// The subclass's accept() and accept_again() run on the listener thread.
// A subclass closes the server in its own destructor, so that the
// listener is back waiting, and calls none of its operations, before the
// subclass's members go.

#include <atomic>
#include <string>

#include "yal/base/address.h"
#include "yal/os/event.h"
#include "yal/os/mutex.h"
#include "yal/os/thread.h"
#include "yal/tcpip/socket.h"

namespace yal {
namespace tcpip {

class tcp_server {
 public:
  // name is also the name of the listening socket and of the thread.
  tcp_server(const std::string& name, int backlog);
  virtual ~tcp_server();
  tcp_server(const tcp_server&) = delete;
  tcp_server& operator=(const tcp_server&) = delete;

  // Starts the listener on the first call (priority and stack as for any
  // yal thread), then listens on local. Never throws: failures are
  // written on standard output and leave the server closed.
  virtual void open(int priority, int stack, const address& local, bool reuse, bool keepalive);
  // close_all(), then closes the listening socket and waits (at most
  // 12.5 s) until the listener waits again. Nothing when never opened.
  virtual void close();
  // Takes over a connected descriptor. An exception closes the descriptor
  // and the server goes on.
  virtual void accept(int fd, address& peer) = 0;
  // Called whenever a wait for a connection ended without one, about
  // every 0.5 s while idle.
  virtual void accept_again();
  // Ends the subclass's connections.
  virtual void close_all() = 0;

  // How long each accept waits; open() sets 0.5 s. Throws when closed.
  void set_timeout(unsigned long usec);
  // The body of the listener thread.
  void listener();

 protected:
  // The listening socket, for subclasses that need its descriptor.
  const socket& listening_socket() const { return listen_socket; }

 private:
  void serve();
  // After an accept error that leaves the listening socket unusable: a
  // line with the port and why, then the socket is closed until the next
  // open().
  void give_up(const std::string& why);
  // Under the state lock: lets go of it in 250 ms steps, at most 50, until
  // the listener waits.
  void wait_for_listener();

  std::string name;
  int backlog;
  socket listen_socket;
  yal::os::thread<tcp_server> thread;
  bool started = false;
  yal::os::event::condition wake;
  bool waiting = false;
  yal::os::mutex state{false};
  std::atomic<bool> stopping{false};
};

}  // namespace tcpip
}  // namespace yal
