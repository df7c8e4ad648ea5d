#pragma once
// The names of the numbered files of a configuration: "<base>.<i>".

#include <string>
#include <vector>

namespace yal {
namespace configs {

class file_name {
 public:
  explicit file_name(const std::string& base);

  // The buffer now holds "<base>.<i>"; returns it.
  const char* make(int i);
  const char* c_str() const { return buffer_.data(); }

 private:
  std::vector<char> buffer_;
  std::size_t length_;
};

// Flushes every file system; the path is not used.
void sync_fs(const std::string& path);

}  // namespace configs
}  // namespace yal
