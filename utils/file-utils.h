#pragma once
// Files, directories, temporary names and sysfs writes.

#include <string>

namespace kv {
namespace orn {

// A non-empty path that can be opened for reading. The check never blocks
// (on a FIFO, say) and never takes a controlling terminal.
bool FileExists(const char* path);
bool DirectoryExists(const std::string& path);
// True when the directory exists or could be made (mode 0775).
bool CreateDirectory(const std::string& path);
// Writes value to path in one write; false, with a line, when the path
// cannot be opened or the write falls short.
bool WriteStringToSysFSHandle(const std::string& path, const std::string& value);
// A fresh name "/tmp/ramdisk/kvorn.unique.<n>", created as an empty file
// (mode 0600) for the caller alone, never through a link; the caller writes
// it and removes it. A name already taken, by anything, is skipped with a
// warning line; empty when every name tried is taken. When the file cannot
// be made for another reason the name is returned uncreated, and the
// caller's own open reports why.
std::string short_lived_unique_temp_file();
// Splits at the last '/', which belongs to neither part; without one the
// directory is empty and the file is the whole path.
void SplitIntoDirectoryAndFileName(const std::string& path, std::string& directory, std::string& file);
// A relative path that never climbs above the directory it starts in.
bool IsPathBelowCurrentDirectory(const std::string& path);

}  // namespace orn
}  // namespace kv
