#pragma once
// The configuration agent: a set of elements and their persistent copy, a
// ring of numbered files "<base>.0" to "<base>.<n-1>". Each file holds the
// control record "config-control" = "ver=<n>" and one record per element,
// back to back, either plain or zlib-compressed:
//
//   0-3  magic DC BA 22 88
//   4-7  Adler-32 of the records, most significant byte first
//        (FF FF FF FF until the stream is complete)
//   8-   zlib stream of the records
//
// Reading picks the valid file with the highest version; writing goes to
// the next file of the ring with the version plus one, so an interrupted
// write leaves the last good file the newest valid one.

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "yal/configs/element.h"
#include "yal/configs/file-name.h"
#include "yal/configs/zlib-stream.h"
#include "yal/os/mutex.h"

namespace yal {
namespace acl {
class acl;
}
namespace command {
class shell;
}

namespace configs {

class agent {
 public:
  // Records per write call with batch writes.
  static const int batch_records = 100;

  // files: the size of the ring; max_lines: the most records a file may
  // hold; create_dir: create the directories of file_base; batch: write
  // 100 records per call; compressed: write the agent's files compressed.
  agent(const std::string& file_base, int files, int max_lines, bool create_dir, bool batch, bool compressed);
  // The same, and the commands "write" and "version" in the shell's
  // directory name, made when missing (the agent then works without
  // commands when that fails). Built with the shell, in yal_command; the
  // shell must outlive the agent.
  agent(yal::command::shell& sh, const std::string& name, const std::string& file_base, int files, int max_lines,
        bool create_dir, bool batch, bool compressed);
  // Elements registered with the agent must be destroyed before it.
  virtual ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // I/O hooks for the agent's own files; the base calls the system. A
  // subclass may put other storage behind them.
  virtual int do_open(const char* path, int flags, unsigned int mode);
  virtual int do_close(int fd);
  virtual int do_read(int fd, char* buffer, int length);
  virtual int do_write(int fd, char* buffer, int length);
  virtual int do_fsync(int fd);
  virtual long do_lseek(int fd, long offset, int whence);
  // Bytes read from the last file opened through the hooks.
  virtual int size_on_disk();

  // Element registration: one element per key.
  void insert(element& e);
  void erase(element& e);

  // The control element or the first element, in key order, that matches.
  element* get(const char* key);
  int get_lines();
  // The number after "ver=" in the value (base as strtoul with base 0);
  // 0 when there is none or it is above INT_MAX.
  int version(const element& e) const;
  int version() const;
  bool required_multiple_read_attempts() const { return multiple_read_attempts_; }
  // Sets the access list of each command the agent registered in a shell.
  void set_command_acls(yal::acl::acl* access);
  int max_records() const { return max_lines_; }
  const std::string& file_base() const { return file_base_; }

  // Loads the newest valid file of the ring.
  bool read(std::ostream& out, bool echo);
  // Commits every element and writes the next file of the ring when any
  // was modified. A write that fails leaves the elements, the version and
  // the ring as they were, the changes pending, and empties the slot it
  // tried; one that would not fit max_lines records is refused before any
  // file is opened. A dry run shows what would be written and leaves
  // everything pending as well.
  bool write(std::ostream& out, bool echo, bool dry);
  // Sets the values (not the saved copies) from the file at path.
  bool import_config(const char* path, std::ostream& out, bool echo);
  // Writes the saved copies to path; leaves the elements as they were. A
  // configuration of more than max_lines records is refused.
  bool export_config(const char* path, bool compressed, std::ostream& out, bool echo, bool dry);
  bool modified(bool show, std::ostream& out);
  void show(const char* key, bool full, std::ostream& out);
  void show(bool full, std::ostream& out);

  // Handlers of the shell commands "write", "version", "show" and the key
  // list, with the signature of a shell command item.
  void write_config(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void show_version(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void show_config(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void list_keys(std::ostream& out, yal::command::shell& sh, int argc, char** argv);

 private:
  // The command items an agent built with a shell owns.
  class commands {
   public:
    virtual ~commands() = default;
    virtual void set_acl(yal::acl::acl* access) = 0;
  };
  class shell_commands;

  struct key_order {
    bool operator()(const element* a, const element* b) const;
  };

  // An element's texts, mark and state, kept while a write may fail.
  struct kept {
    element* e;
    char value[element::value_size];
    char saved[element::value_size];
    bool modified;
    element_state state;
  };

  bool make_file_base_dir();
  // The control element and every element as they stand, and back.
  std::vector<kept> keep();
  void restore(const std::vector<kept>& all);
  // Whether the configuration fits a file of max_lines records; says why
  // not.
  bool fits(const std::string& path, std::ostream& out);
  // Empties what a failed write left in the agent's file at path.
  void discard(const char* path);

  bool read_file(const char* path, bool direct, element& control, std::ostream& out, bool echo, bool dry);
  bool read_compressed(int fd, bool direct, unsigned long expected, element& control, std::ostream& out, bool echo,
                       bool dry);
  bool offer(const char* record, element& control, bool direct, bool dry, bool to_elements, const std::string& label,
             int count, bool echo);
  // own: the agent's own file, whose elements are committed as written;
  // otherwise an export, which leaves the elements' marks as they were.
  bool write_file(const char* path, bool direct, bool own, std::ostream& out, bool echo, bool dry);
  bool write_compressed_file(const char* path, bool direct, bool own, std::ostream& out, bool echo, bool dry);
  void unload(element& e, char* record, bool own);
  // Syncs and closes a file being written, syncs the file systems and
  // prints "yal-config: <where> failed: <reason>".
  bool write_failed(bool direct, int fd, const std::string& where, const std::string& reason, std::ostream& out);

  // The hooks or, when direct, the system calls.
  int io_open(bool direct, const char* path, int flags, unsigned int mode);
  int io_close(bool direct, int fd);
  int io_read(bool direct, int fd, char* buffer, int length);
  int io_read_fully(bool direct, int fd, char* buffer, int length);
  int io_write_fully(bool direct, int fd, const char* buffer, int length);
  int io_fsync(bool direct, int fd);
  long io_lseek(bool direct, int fd, long offset, int whence);

  std::unique_ptr<commands> commands_;
  element* control_;
  std::string file_base_;
  int current_;
  int size_;
  int files_;
  int max_lines_;
  bool batch_;
  bool compressed_;
  bool multiple_read_attempts_;
  zlib::stream compressor_;
  zlib::stream decompressor_;
  std::set<element*, key_order> elements_;
  yal::os::mutex mutex_;
};

}  // namespace configs
}  // namespace yal
