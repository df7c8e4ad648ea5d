// Feeds command lines typed by a user to the shell.
//
// The input is split at newlines into lines, each run in turn on one shell
// whose tree holds a few directories, one of them closed by an access
// list, and a command that checks what it is handed: at most 20 words, each
// shorter than a line, none with a control character other than the
// white-space characters that quotes and escapes can carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "yal/acl/acl.h"
#include "yal/command/item.h"
#include "yal/command/shell.h"

namespace {

class checker : public yal::command::item {
 public:
  checker() : item("check") {}
  void invoke(std::ostream&, yal::command::shell& sh, int argc, char** argv) override {
    if (argc < 1 || argc > yal::command::shell::max_args) std::abort();
    for (int i = 0; i < argc; ++i) {
      std::size_t n = std::strlen(argv[i]);
      if (n >= static_cast<std::size_t>(yal::command::shell::line_size)) std::abort();
      for (std::size_t k = 0; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(argv[i][k]);
        if ((c < 0x20 && (c < '\t' || c > '\r')) || c == 0x7f) std::abort();
      }
    }
    sh.access_allowed(yal::acl::perm_write);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream out;
  yal::command::shell sh(7, "/bin", out);
  checker check;
  sh.mknode("/usr/local/sbin", true);
  sh.mknode("/closed", true);
  sh.insert(check, "/usr/local");
  sh.insert(check, "/bin");
  yal::acl::acl* none = sh.create_acl();
  sh.set_node_acl("/closed", none);
  sh.environ_set("PS1", "\\u@\\h:\\w \\# \\W\\$ ");

  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int lines = 0; start <= input.size() && lines < 64; ++lines) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    start = end + 1;
    try {
      sh.execute(line.c_str(), (lines & 1) != 0);
    } catch (const yal::command::shell_exit&) {
    }
  }
  sh.erase(check, "/usr/local");
  sh.erase(check, "/bin");
  return 0;
}
