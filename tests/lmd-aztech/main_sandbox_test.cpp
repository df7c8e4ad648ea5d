// The lmd-aztech program as a whole: its command line with the module type
// in -m, its output, its registration, its bus responder and its module
// command endpoint, against the simulated bus.

#include "support/module-program-tests.h"

namespace {

using kvtest::ChildProgram;
using kvtest::FakeBus;
using kvtest::ModuleProgram;

const kvtest::ModuleProgramInfo kAztech = {
    LMD_AZTECH_PROGRAM,
    "lmd-aztech",
    "lmd-aztech",
    "LMD-AZTECH",
    "Aztech",
    "9",
    "ipc:///var/run/aztech.ipc",
    "DSL",
    {
        {"physical-layer status of a module not started", "10", "C3 00"},
        {"module status of a module not started", "13", "C3 01 AD 55 6E 6B 6E 6F 77 6E 20 73 74 61 74 65"},
        {"command 22 of the driver", "16", "C3 02"},
        {"command 22 reads no argument", "16 05", "C3 02"},
        {"command 21, which only the shared server sees", "15", "C2"},
        {"command 21 with an argument", "15 02", "C2"},
        {"the command number as an 8-bit integer", "D0 10", "C3 00"},
    },
};

INSTANTIATE_TEST_SUITE_P(Aztech, ModuleProgram, testing::Values(kAztech));

class AztechModuleType : public ModuleProgram {};

INSTANTIATE_TEST_SUITE_P(Aztech, AztechModuleType, testing::Values(kAztech));

// Only the Aztech ADSL module (factory type 9) runs; the first field of -m
// is the type, and what follows it is not read.
TEST_P(AztechModuleType, OnlyType9Runs) {
  for (const char* options : {"9", "9,anything", " 9 ,x,y", "09"}) {
    FakeBus bus;
    std::unique_ptr<ChildProgram> program = Start({"-e", bus.Base(), "-m", options});
    ExpectRegistration(bus);
    ExpectAnswer(bus, 5, R"(["Watchdog", "Test"])", kvtest::kTrueHex);
    EXPECT_TRUE(program->Running()) << options;
    for (const std::string& line : program->Lines()) EXPECT_EQ(line.find("module type"), std::string::npos) << line;
  }
}

TEST_P(AztechModuleType, OtherTypesPrintTheirLinesAndExit1) {
  const std::string unknown = "Unknown module type specified";
  const std::string unhandled = "Unhandled module type";
  const std::string bad = Name() + ": Bad -m option specified";
  struct Case {
    const char* options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {Name() + ": No -m option specified"}},
      {"abc", {unknown, bad}},
      {"15", {unknown, bad}},
      {"16", {unknown, bad}},
      {"20", {unknown, bad}},
      {"-1", {unknown, bad}},
      {"4294967305", {unknown, bad}},
      {",9", {unknown, bad}},
      {" ", {unknown, bad}},
      {"8", {unhandled, bad}},
      {"0", {unhandled, bad}},
      {"17", {unhandled, bad}},
      {"19", {unhandled, bad}},
      {"0x9", {unhandled, bad}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ChildProgram> program = Start({"-m", c.options});
    ASSERT_EQ(program->WaitExit(10000), 1) << "[" << c.options << "]";
    EXPECT_EQ(program->Lines(), c.lines) << "[" << c.options << "]";
  }
}

}  // namespace
