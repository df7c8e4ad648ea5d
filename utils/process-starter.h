#pragma once
// Shell command lines run through the process-starter daemon, which
// listens on the local stream socket "/tmp/proc-skt". Each request and
// answer is one record of 262 bytes. A command whose start the daemon does
// not acknowledge within 3 seconds, or that finds no connection, is
// started directly with an unmanaged yal::os::process.
//
// The singleton process_manager owns the connection, the reader thread
// "proc" and the list of process objects; the first process object makes
// it, and it lives until the program ends. Only a daemon running as root
// or as this program's own user is accepted.

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "yal/os/event.h"
#include "yal/os/mutex.h"
#include "yal/os/process.h"
#include "yal/os/thread.h"

namespace kv {
namespace orn {

class process_manager;

class process {
 public:
  // Makes the manager if there is none yet, then registers with it.
  process();
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Runs cmd and returns once it has ended, was cancelled or ran out of
  // time; always true. seconds limits the run after the daemon's
  // acknowledgement (0: no limit); new_group applies to a direct start.
  bool start(const char* cmd, unsigned long seconds, bool new_group);

  // The child's pid as the daemon acknowledged it.
  int get_pid() const { return pid; }
  // The last start's result: the daemon's status, its non-zero failure
  // code, -1 when the time limit ran out or the connection was lost after
  // the acknowledgement, or the result of a direct start.
  int get_retval() const { return result; }

 private:
  friend class process_manager;

  // Guarded by the manager's mutex.
  bool waiting = false;
  uint32_t request_id = 0;
  int pid = 0;
  int result = 0;

  yal::os::process child{false};
  yal::os::event::condition ended;
  // Held by start() for its whole run: one command at a time.
  yal::os::mutex lock{false};
};

class process_manager {
 public:
  static constexpr unsigned int kRecordSize = 262;

  // Starts the reader thread, which makes the connection.
  process_manager();
  process_manager(const process_manager&) = delete;
  process_manager& operator=(const process_manager&) = delete;

  // Sends a start request for proc; false when it cannot be sent (no
  // connection, or a command line longer than 255 characters). The caller
  // holds the manager's mutex.
  bool run(process& proc, const char* cmd);
  // Sends a cancel request for proc's request when connected. The caller
  // holds the manager's mutex.
  void cancel(process& proc);

  void register_process(process& proc);
  void deregister_process(process& proc);

  // One connection attempt.
  void open_connection();
  // The reader thread's body.
  void loop();

  // Seven lines "<label><value>": Connects, Starts, Stops, Acks, Nacks,
  // Errors, Directs.
  void stats(std::ostream& out);

 private:
  friend class process;

  bool accept_peer(int fd);
  void write_record();
  void deliver_record();
  // Closes the connection; a start that was acknowledged on it can get
  // no result any more and ends with -1.
  void drop_connection();

  yal::os::mutex lock{false};
  std::list<process*> processes;
  int descriptor = -1;
  bool socket_failure_reported = false;
  bool peer_refusal_reported = false;
  unsigned char receive[kRecordSize] = {};
  unsigned char send[kRecordSize] = {};
  uint32_t next_id = 1;
  yal::os::thread<process_manager> reader;

  uint32_t connects = 0;
  uint32_t starts = 0;
  uint32_t stops = 0;
  uint32_t acks = 0;
  uint32_t nacks = 0;
  uint32_t errors = 0;
  uint32_t directs = 0;
};

// The manager's stats; nothing when no process object was ever made.
void process_stats(std::ostream& out);

// A copy of text with a backslash before each of $ | ; & ( ) ' \ " ` # < >,
// blank and horizontal tab.
std::string EscapeShellCharacters(const char* text);

}  // namespace orn
}  // namespace kv
