#pragma once
// Writes one generated file (configuration file, script, check list) for a
// named owner. The first failure is printed as "<owner>: ..." on standard
// output and sets a sticky error flag; every later write does nothing until
// the file is opened again, so the owner writes the whole file and checks
// Error() once at the end.

#include <cstdarg>
#include <memory>
#include <string>

namespace kv {
namespace orn {

class FileWriter {
 public:
  // Size of the formatting and copy buffer; formatted output may use all
  // but the terminating NUL.
  static constexpr unsigned int kBufferSize = 400;

  FileWriter(const std::string& owner, const std::string& path, bool makeExecutable);
  ~FileWriter();

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Opens (creating with mode 0700 before the umask) for writing from the
  // start; truncate drops the old contents. A writer that makes executables
  // then sets mode 0755. Clears the error flag first.
  bool Open(bool truncate);
  void Close();
  // Sets the mode of the open file, whatever it was before (an error like
  // any other when it fails).
  bool SetMode(unsigned int mode);

  void WriteBinary(const char* data, unsigned int length);
  void Write(const char* text);
  void WriteLine(const char* text);
  // Output that does not fit the buffer is an error: nothing of it is
  // written, rather than a cut line.
  void WriteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteFormattedLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends the contents of another file.
  void CopyFromFile(const char* source);

  bool Error() const { return error; }

 private:
  void Fail(const char* what, const std::string& name, const char* reason);
  bool CheckWritable();
  void WriteFormattedList(const char* format, va_list args);
  char* Buffer();

  std::string owner;
  std::string path;
  bool makeExecutable;
  std::unique_ptr<char[]> buffer;
  int descriptor;
  bool error;
};

}  // namespace orn
}  // namespace kv
