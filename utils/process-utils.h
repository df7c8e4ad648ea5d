#pragma once
// Finding and stopping processes by their command line or a pid file.
//
// A command line is compared with its arguments joined by blanks. A
// process whose command line is empty (a kernel thread, or a zombie that
// has not been reaped) never matches, and a waiting kill counts a process
// that has become a zombie as gone.

namespace kv {
namespace orn {

// The pid of the first process whose command line begins with command
// (trailing white space of command ignored), or 0.
int check_process(const char* command);

// Sends SIGTERM to the process check_process finds. With wait, checks once
// a second for up to 11 seconds whether it has gone, and then sends
// SIGKILL. With verbose, prints "<name>: sending SIGTERM to <command>" (and
// the same for SIGKILL); a null name prints "Util".
void kill_process(const char* command, bool wait, const char* name, bool verbose);

// The pid read from the file (at most 7 bytes, decimal) when that process
// exists, else 0. Only a positive pid counts.
unsigned int check_process_by_pid_file(const char* path);

// Sends SIGTERM to the process of the pid file and, with wait, waits as
// kill_process does and ends with SIGKILL. False when the file names no
// existing process.
bool kill_process_by_pid_file(const char* path, bool wait);

}  // namespace orn
}  // namespace kv
