#pragma once
// Descriptions of installed files: a path with the SHA-1 digest its contents
// should have, which can be checked with the system command sha1sum, and a
// name with a size and a digest.

#include <string>

namespace kv {
namespace orn {
namespace utils {

class File {
 public:
  // sha1 is 40 lowercase hexadecimal characters, as sha1sum prints it.
  File(const std::string& path, const std::string& sha1) : path(path), sha1(sha1) {}

  const std::string& Path() const { return path; }
  const std::string& SHA1Checksum() const { return sha1; }

  // The file's size in bytes; false when it cannot be found or does not fit.
  bool Size(unsigned int& size) const;
  // True when the file's contents have the expected digest (sha1sum -c
  // through the process starter).
  bool ValidateFile() const;
  // The file's digest as sha1sum prints it; false when sha1sum fails.
  bool ChecksumExistingFile(std::string& sha1) const;

 private:
  std::string path;
  std::string sha1;
};

class ChecksumInformation {
 public:
  ChecksumInformation(const std::string& name, unsigned int size, const std::string& sha1)
      : name(name), size(size), sha1(sha1) {}

  const std::string& Name() const { return name; }
  unsigned int Size() const { return size; }
  const std::string& Sha1Hash() const { return sha1; }

 private:
  std::string name;
  unsigned int size;
  std::string sha1;
};

}  // namespace utils
}  // namespace orn
}  // namespace kv
