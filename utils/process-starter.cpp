/*
 * Runs command lines through a daemon on a local stream socket, or through the process object's
 * own child when the daemon cannot take them. process::start sends a fixed-size record with a
 * fresh id and sleeps; the manager's reader thread collects replies, matches them by id against
 * the registered process objects and fills in pid and result. One manager, made with the first
 * process object, holds the socket, the list and the counters. Its mutex guards these and the
 * request fields of each process; start takes the process's own lock first.
 */
#include "utils/process-starter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>

#include "utils/text-utils.h"
#include "yal/os/delay.h"

namespace kv {
namespace orn {

namespace {

const char kSocketPath[] = "/tmp/proc-skt";

// Layout of a record: kind, a reserved byte, the request id, then the
// command line (start) or the pid (acknowledge) or the failure code and
// status (result).
constexpr unsigned int kIdOffset = 2;
// The four-byte id fills bytes 2 to 5, so what follows starts at 6; in a result the failure code
// fills 6 to 9 and the status starts at 10.
constexpr unsigned int kCommandOffset = 6;
constexpr unsigned int kPidOffset = 6;
constexpr unsigned int kFailureOffset = 6;
constexpr unsigned int kStatusOffset = 10;
constexpr unsigned int kCommandSpace = process_manager::kRecordSize - kCommandOffset;

constexpr unsigned long kAcknowledgeWait = 3000000UL;
constexpr unsigned long kTickWait = 1000000UL;
constexpr unsigned long kReconnectDelay = 2000000UL;

// Made by the first process object; never deleted.
std::mutex manager_creation;
process_manager* manager = nullptr;

// Copied rather than cast, since a field at offset 2 or 6 need not be aligned for its type. Values
// are in the machine's own byte order.
uint32_t GetU32(const unsigned char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

int GetInt(const unsigned char* at) {
  int value;
  memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

process::process() {
  process_manager* m;
  {
    std::lock_guard<std::mutex> hold(manager_creation);
    if (manager == nullptr) manager = new process_manager;
    m = manager;
  }
  m->register_process(*this);
}

process::~process() { manager->deregister_process(*this); }

bool process::start(const char* cmd, unsigned long seconds, bool new_group) {
  if (cmd == nullptr) cmd = "";
  process_manager& m = *manager;
  // The process's own lock keeps two starts of one object apart. The manager's lock is needed by
  // run and cancel, which fill the shared send record.
  yal::os::mutex_guard own(lock);
  yal::os::mutex_guard shared(m.lock);

  bool direct = !m.run(*this, cmd);
  unsigned long ticks = seconds;
  while (!direct && waiting) {
    const unsigned long limit = pid == 0 ? kAcknowledgeWait : (seconds != 0 ? kTickWait : 0);
    // The reader thread changes the flag only under the manager's mutex,
    // which the wait releases, so a result cannot slip past the test.
    if (ended.wait(limit, &m.lock) || !waiting) continue;
    // An acknowledgement stores the pid without signalling, so it is noticed here, after the wait
    // has timed out.
    if (pid == 0) {
      // No acknowledgement: the daemon is not doing it, so do it here.
      m.cancel(*this);
      waiting = false;
      // With seconds at 2, the second timed-out wait that finds a pid cancels the run. With
      // seconds at 0 nothing is counted, and an acknowledged command is waited for until its
      // result or the loss of the connection.
      direct = true;
    } else if (seconds != 0 && --ticks == 0) {
      m.cancel(*this);
      waiting = false;
      result = -1;
    }
  }

  if (direct) result = child.start(cmd, new_group) ? child.get_retval() : -1;
  waiting = false;
  // Back to the idle id, so a late record for this request matches no process.
  request_id = 0;
  // True even when the command could not be started; that shows as a result of -1.
  return true;
}

process_manager::process_manager() {
  reader.bind(this, &process_manager::loop);
  reader.insert("proc", 90, 8192, 0);
}

// Called with the manager's lock held. False means that nothing was sent and the caller must run
// the command itself.
bool process_manager::run(process& proc, const char* cmd) {
  ++starts;
  if (descriptor < 0) {
    ++directs;
    return false;
  }
  const size_t length = strnlen(cmd, kCommandSpace);
  // A command that fills the whole space would leave no room for its terminating NUL.
  if (length >= kCommandSpace) return false;

  proc.request_id = next_id;
  // A pid of 0 marks the request as unacknowledged, which selects the acknowledgement wait in
  // start.
  proc.pid = 0;
  proc.waiting = true;

  // Clearing the record also terminates the command and removes the remains of a longer earlier
  // one.
  memset(send, 0, sizeof send);
  send[0] = 's';
  memcpy(send + kIdOffset, &next_id, sizeof next_id);
  memcpy(send + kCommandOffset, cmd, length);
  write_record();

  // Wraps from the largest value to 1, skipping the idle id 0.
  next_id = next_id == std::numeric_limits<uint32_t>::max() ? 1 : next_id + 1;
  return true;
}

void process_manager::cancel(process& proc) {
  if (descriptor < 0) return;
  ++nacks;
  memset(send, 0, sizeof send);
  send[0] = 'd';
  memcpy(send + kIdOffset, &proc.request_id, sizeof proc.request_id);
  write_record();
}

void process_manager::write_record() {
  // A daemon that has gone must not raise SIGPIPE in the caller; a lost
  // request shows as a missing acknowledgement.
  unsigned int done = 0;
  while (done < kRecordSize) {
    ssize_t n = ::send(descriptor, send + done, kRecordSize - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<unsigned int>(n);
  }
}

void process_manager::register_process(process& proc) {
  yal::os::mutex_guard guard(lock);
  processes.push_back(&proc);
}

void process_manager::deregister_process(process& proc) {
  yal::os::mutex_guard guard(lock);
  // Once removed under the lock, the object can no longer be reached by the reader thread and may
  // be destroyed.
  processes.remove(&proc);
}

void process_manager::open_connection() {
  {
    yal::os::mutex_guard guard(lock);
    ++connects;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (!socket_failure_reported) {
      socket_failure_reported = true;
      std::cout << "process_manager: unable to open socket to proc_starter" << std::endl;
    }
    return;
  }
  if (socket_failure_reported) {
    socket_failure_reported = false;
    std::cout << "process_manager: restored socket to proc_starter" << std::endl;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSocketPath, sizeof kSocketPath);
  // The length leaves out the terminating NUL: the 13 characters of the path after the offset of
  // sun_path.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(kSocketPath));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || !accept_peer(fd)) {
    close(fd);
    return;
  }

  // Connecting and checking the peer happen without the lock, so starts are not held up meanwhile;
  // until the descriptor is stored here they run directly.
  yal::os::mutex_guard guard(lock);
  descriptor = fd;
}

bool process_manager::accept_peer(int fd) {
  // Whoever holds the socket path decides the results of our commands:
  // only root or our own user may.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    if (!peer_refusal_reported) {
      peer_refusal_reported = true;
      std::cout << "process_manager: unable to identify proc_starter: " << strerror(errno) << std::endl;
    }
    return false;
  }
  if (peer.uid != 0 && peer.uid != geteuid()) {
    if (!peer_refusal_reported) {
      peer_refusal_reported = true;
      std::cout << "process_manager: refusing proc_starter of uid " << peer.uid << " (pid " << peer.pid << ")"
                << std::endl;
    }
    return false;
  }
  peer_refusal_reported = false;
  return true;
}

void process_manager::deliver_record() {
  const uint32_t id = GetU32(receive + kIdOffset);
  // Idle processes carry id 0, which no request is given.
  if (id == 0) return;
  yal::os::mutex_guard guard(lock);
  if (receive[0] == 'a') {
    const int child = GetInt(receive + kPidOffset);
    for (process* proc : processes) {
      if (proc->request_id != id) continue;
      proc->pid = child;
      ++acks;
    }
  } else if (receive[0] == 'r') {
    const int failure = GetInt(receive + kFailureOffset);
    const int status = GetInt(receive + kStatusOffset);
    for (process* proc : processes) {
      if (proc->request_id != id) continue;
      // Cleared before the signal and under the same lock, so the woken start finds its result
      // complete.
      proc->waiting = false;
      if (failure != 0) {
        proc->result = failure;
        ++errors;
      } else {
        proc->result = status;
        ++stops;
      }
      proc->ended.signal();
    }
  }
}

void process_manager::drop_connection() {
  yal::os::mutex_guard guard(lock);
  // Closed under the lock, so no sender can use a descriptor number that has been given to another
  // file.
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
  for (process* proc : processes) {
    // An unacknowledged request is left to time out, after which start runs the command itself. An
    // acknowledged one may already have run, so it ends with -1 instead of being repeated.
    if (!proc->waiting || proc->pid == 0) continue;
    proc->waiting = false;
    proc->result = -1;
    proc->ended.signal();
  }
}

YAL_OS_PASSES_FORCED_UNWIND void process_manager::loop() {
  try {
    int fd = -1;
    unsigned int have = 0;
    for (;;) {
      if (fd < 0) {
        open_connection();
        {
          yal::os::mutex_guard guard(lock);
          fd = descriptor;
        }
        if (fd < 0) {
          yal::os::delay(kReconnectDelay);
          continue;
        }
        // Part of a record from the lost connection must not be joined to bytes from the new one.
        have = 0;
      }
      const ssize_t n = read(fd, receive + have, kRecordSize - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop_connection();
        fd = -1;
        continue;
      }
      have += static_cast<unsigned int>(n);
      // A stream socket may deliver a record in pieces; nothing is interpreted until it is
      // complete.
      if (have < kRecordSize) continue;
      deliver_record();
      have = 0;
    }
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds as this exception under glibc, which aborts the program if it is
    // swallowed.
    throw;
  } catch (...) {
    // The reader ends here and nothing reconnects, so later starts find no descriptor and run
    // directly.
    drop_connection();
    std::cout << "PROCESS: UHE!" << std::endl;
    std::cout << "PROCESS: done" << std::endl;
  }
}

void process_manager::stats(std::ostream& out) {
  yal::os::mutex_guard guard(lock);
  out << "Connects : " << connects << std::endl;
  out << "Starts   : " << starts << std::endl;
  out << "Stops    : " << stops << std::endl;
  out << "Acks     : " << acks << std::endl;
  out << "Nacks    : " << nacks << std::endl;
  out << "Errors   : " << errors << std::endl;
  out << "Directs  : " << directs << std::endl;
}

void process_stats(std::ostream& out) {
  process_manager* m;
  {
    std::lock_guard<std::mutex> hold(manager_creation);
    m = manager;
  }
  // Prints nothing before the first process object has been made.
  if (m != nullptr) m->stats(out);
}

std::string EscapeShellCharacters(const char* text) {
  static const std::set<char> special{'$', '|', ';', '&', '(', ')', '\'', '\\', '"', '`', '#', '<', '>', ' ', '\t'};
  return EscapeStringCustomList(text != nullptr ? text : "", special, '\\');
}

}  // namespace orn
}  // namespace kv
