#pragma once
// Runs a system command line for a user of the shell: "/bin/sh -c command"
// on a pseudo-terminal, in a session of its own whose controlling terminal
// the pseudo-terminal is, with its output relayed to the shell's output as
// it comes and the user's typing relayed to it. The call blocks the calling
// thread (normally the shell's reader, inside a command) until the command
// has ended.

#include <iosfwd>

namespace yal {
namespace command {
class shell;
}

namespace os {

// True when the command was started, whatever its exit status; false when
// no pseudo-terminal or no child process could be had, or command is null.
// With interrupt_key a typed control-C sends SIGINT to the command's
// process group instead of being passed on, and "Terminated by user" is
// printed when the command then ends. Once the shell's terminal input is
// ended, the command gets SIGTERM every second, and SIGKILL after five.
//
// The handlers of SIGQUIT, SIGINT and SIGCHLD are changed for the whole
// call: no other thread may rely on them meanwhile, and two calls must not
// overlap.
bool process_in_shell(std::ostream& out, yal::command::shell& sh, const char* command, bool interrupt_key);

}  // namespace os
}  // namespace yal
