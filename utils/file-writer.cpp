/*
 * Writes go through one descriptor and one sticky error flag. Open sets both up, each writing
 * method ends in WriteBinary, and a failure goes through Fail, which prints the reason and raises
 * the flag so that the calls after it fall through silently. Formatted text and file copies are
 * first gathered in a single lazily allocated buffer. Close releases descriptor and buffer but
 * leaves the flag alone, so the outcome can still be asked for afterwards.
 */
#include "utils/file-writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "utils/kv-assert.h"

namespace kv {
namespace orn {

namespace {

// Scripts are run by root-owned daemons (pppd runs "/etc/ppp/ip-up"), so an
// executable stays writable by its owner only.
constexpr mode_t kExecutableMode = 0755;
// Applies only when open creates the file, and the umask is taken off it; a file that already
// exists keeps its mode.
constexpr mode_t kCreateMode = 0700;

}  // namespace

FileWriter::FileWriter(const std::string& o, const std::string& p, bool x)
    : owner(o), path(p), makeExecutable(x), descriptor(-1), error(false) {}

FileWriter::~FileWriter() { Close(); }

void FileWriter::Fail(const char* what, const std::string& name, const char* reason) {
  error = true;
  std::cout << owner << ": " << what << " " << name << " : " << reason << std::endl;
}

char* FileWriter::Buffer() {
  if (!buffer) buffer.reset(new char[kBufferSize]);
  return buffer.get();
}

bool FileWriter::Open(bool truncate) {
  if (descriptor >= 0) {
    // The assertion only reports and execution goes on, so the old descriptor has to be closed
    // here or it would leak when overwritten below.
    KV_ASSERT_FAILED();
    Close();
  }
  error = false;

  // Root writes these files in shared directories: a link planted at the
  // name is refused rather than followed.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // Without truncation old bytes beyond the new text remain: 60 bytes written over a file of 100
  // leave its last 40 in place.
  if (truncate) flags |= O_TRUNC;
  descriptor = open(path.c_str(), flags, kCreateMode);
  if (descriptor < 0) {
    Fail("error opening file", path, strerror(errno));
    return false;
  }
  // fchmod acts on the file just opened, even if the path is replaced meanwhile.
  if (makeExecutable && fchmod(descriptor, kExecutableMode) != 0) {
    // The descriptor stays open here, but the error flag blocks writing; Close or the destructor
    // releases it.
    Fail("error chmod +x file", path, strerror(errno));
    return false;
  }
  return true;
}

bool FileWriter::SetMode(unsigned int mode) {
  if (!CheckWritable()) return false;
  if (fchmod(descriptor, static_cast<mode_t>(mode)) != 0) {
    Fail("error setting the mode of file", path, strerror(errno));
    return false;
  }
  return true;
}

void FileWriter::Close() {
  if (descriptor >= 0) {
    close(descriptor);
    descriptor = -1;
  }
  buffer.reset();
}

// An earlier error returns without a message, so one failure prints one line however many writes
// follow it.
bool FileWriter::CheckWritable() {
  if (error) return false;
  if (descriptor < 0) {
    Fail("error writing file", path, "file not opened");
    return false;
  }
  return true;
}

void FileWriter::WriteBinary(const char* data, unsigned int length) {
  if (!CheckWritable()) return;
  // write may take only part of the data: if 150 of 400 bytes go out, the next round starts 150
  // further on with 250 left.
  while (length > 0) {
    ssize_t n = write(descriptor, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("error writing file", path, n == 0 ? "EOF" : strerror(errno));
      return;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
}

void FileWriter::Write(const char* text) { WriteBinary(text, static_cast<unsigned int>(strlen(text))); }

void FileWriter::WriteLine(const char* text) {
  Write(text);
  WriteBinary("\n", 1);
}

void FileWriter::WriteFormattedList(const char* format, va_list args) {
  if (!CheckWritable()) return;
  char* text = Buffer();
  int n = vsnprintf(text, kBufferSize, format, args);
  if (n < 0) {
    Fail("error writing file", path, strerror(errno));
    return;
  }
  // vsnprintf returns the length the whole text needs, without its NUL. 399 therefore fits, while
  // 400 would have lost its last character.
  if (static_cast<unsigned int>(n) >= kBufferSize) {
    Fail("error writing file", path, "formatted text longer than 399 characters");
    return;
  }
  WriteBinary(text, static_cast<unsigned int>(n));
}

void FileWriter::WriteFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormattedList(format, args);
  va_end(args);
}

void FileWriter::WriteFormattedLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormattedList(format, args);
  va_end(args);
  // After a failed body the error flag suppresses this newline too.
  WriteBinary("\n", 1);
}

void FileWriter::CopyFromFile(const char* source) {
  if (!CheckWritable()) return;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    Fail("error opening file", source, strerror(errno));
    return;
  }
  char* block = Buffer();
  // WriteBinary has no return value, so the flag is what ends the copy when the target fails.
  // Leaving the loop by any path still reaches the close of the source.
  while (!error) {
    ssize_t n = read(in, block, kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("error reading file", source, strerror(errno));
      break;
    }
    if (n == 0) break;
    WriteBinary(block, static_cast<unsigned int>(n));
  }
  close(in);
}

}  // namespace orn
}  // namespace kv
