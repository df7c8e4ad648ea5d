// The lmd-triductor program as a whole: its command line, its output, its
// registration and its bus responder, against the simulated bus.

#include "support/module-program-tests.h"

namespace {

using kvtest::ModuleProgram;

const kvtest::ModuleProgramInfo kTriductor = {
    LMD_TRIDUCTOR_PROGRAM, "lmd-triductor", "lmd", "LMD", "Triductor", "vdsl",
};

INSTANTIATE_TEST_SUITE_P(Triductor, ModuleProgram, testing::Values(kTriductor));

}  // namespace
