#include "utils/file-checksum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "utils/file-utils.h"
#include "utils/file-writer.h"
#include "utils/process-starter.h"

namespace kv {
namespace orn {
namespace utils {

namespace {

// The text as one single-quoted shell word: nothing in it is special to
// the shell, and each quote of its own is closed, escaped and reopened.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Runs the command line through the process starter, without time limit,
// and returns its result.
int RunCommand(const std::string& command) {
  kv::orn::process run;
  run.start(command.c_str(), 0, false);
  return run.get_retval();
}

}  // namespace

bool File::Size(unsigned int& size) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > std::numeric_limits<unsigned int>::max())
    return false;
  size = static_cast<unsigned int>(st.st_size);
  return true;
}

bool File::ValidateFile() const {
  const std::string list = short_lived_unique_temp_file();
  if (list.empty()) return false;
  bool written;
  {
    // A check list as sha1sum -c reads it.
    FileWriter writer("File", list, false);
    writer.Open(true);
    writer.WriteFormattedLine("%s  %s", sha1.c_str(), path.c_str());
    writer.Close();
    written = !writer.Error();
  }
  // Without a complete list there is nothing to check against.
  int result = -1;
  if (written) {
    std::ostringstream command;
    command << "sha1sum -c " << ShellQuoted(list) << std::endl;
    result = RunCommand(command.str());
  }
  unlink(list.c_str());
  return result == 0;
}

bool File::ChecksumExistingFile(std::string& digest) const {
  const std::string output = short_lived_unique_temp_file();
  if (output.empty()) return false;
  std::ostringstream command;
  command << "sha1sum " << ShellQuoted(path) << " > " << ShellQuoted(output) << std::endl;
  bool found = false;
  if (RunCommand(command.str()) == 0) {
    std::ifstream in(output);
    std::string word;
    if (in >> word) {
      digest = word;
      found = true;
    }
  }
  unlink(output.c_str());
  return found;
}

}  // namespace utils
}  // namespace orn
}  // namespace kv
