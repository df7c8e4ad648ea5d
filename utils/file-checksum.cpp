#include "utils/file-checksum.h"

#include <sys/stat.h>

#include <limits>

namespace kv {
namespace orn {
namespace utils {

bool File::Size(unsigned int& size) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > std::numeric_limits<unsigned int>::max())
    return false;
  size = static_cast<unsigned int>(st.st_size);
  return true;
}

}  // namespace utils
}  // namespace orn
}  // namespace kv
