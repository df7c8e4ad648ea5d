// Linked into every test that runs inside tests/sandbox/run: such a test
// writes the daemons' fixed paths (/etc, /run, /usr/sbin on an overlay, ...),
// so started by hand outside the sandbox it would change the machine's own
// files. Outside the sandbox the program refuses to start.

#include <unistd.h>

#include <cstdio>

#include "support/sandbox.h"

namespace {

struct SandboxGuard {
  SandboxGuard() {
    if (kvtest::InsideSandbox()) return;
    std::fprintf(stderr, "this test changes fixed paths and runs only inside tests/sandbox/run\n");
    _exit(2);
  }
};

const SandboxGuard guard;

}  // namespace
