/*
 * Builds numbered names in one buffer that is reused, so a later make() overwrites the text an
 * earlier one returned.
 */
#include "yal/configs/file-name.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace yal {
namespace configs {

file_name::file_name(const std::string& base) : buffer_(base.size() + 17, '\0'), length_(base.size()) {
  std::memcpy(buffer_.data(), base.data(), length_);
}

const char* file_name::make(int i) {
  // The longest suffix, ".-2147483648", needs 13 bytes with its NUL, so 16 suffice.
  std::snprintf(buffer_.data() + length_, 16, ".%d", i);
  return buffer_.data();
}

void sync_fs(const std::string&) { ::sync(); }

}  // namespace configs
}  // namespace yal
