#pragma once
// The embedded command shell "esh". Commands are items in a tree of
// directories; a line is split into words, its command is looked up along
// PATH (or in the one directory its name gives), checked against the
// access lists for the shell's identity, and invoked. A shell keeps its own
// environment (PATH, HOME, CWD, PS1, SHELL, PPID, USER) and prompt.
//
// A copy of a shell is a second session on the same tree: it shares the
// tree, the built-ins, the access lists and the tree mutex with the first
// shell, which owns them and must outlive its copies; environment,
// identity and reader are its own.

#include <atomic>
#include <iosfwd>
#include <list>
#include <map>
#include <string>

#include "yal/acl/context.h"
#include "yal/os/mutex.h"
#include "yal/os/thread.h"

namespace yal {
namespace acl {
class acl;
}

namespace command {

namespace terminal {
class in;
}

class builtins;
class item;
class line_source;
class node;

// Ends a shell's reader; thrown by value.
struct shell_exit {
  int code;
};

class shell {
 public:
  // Longest command line: 255 characters and a NUL.
  static const int line_size = 256;
  static const int max_args = 20;
  // Shells built so far; never decreased.
  static std::atomic<int> shell_instances;

  // PATH "/bin", HOME and CWD home, PS1 "$ ", SHELL "esh", PPID the
  // instance number; the built-ins in "/bin".
  shell(unsigned int uid, const std::string& home, std::ostream& out);
  shell(const shell& other);
  shell& operator=(const shell&) = delete;
  // Ends the reader. The first shell deletes the tree's nodes, the
  // built-ins and the access lists; items belong to whoever made them.
  virtual ~shell();

  // Parses and runs one line; true when a command was invoked. In batch
  // mode nothing but the command's output is printed: no error line, no
  // prompt. Whatever the command throws passes to the caller.
  virtual bool execute(const char* line, bool batch);
  // Starts the reader "ship" on a line editor for input (lines of 255
  // characters, 20 history slots) and places the history command "h" in
  // "/bin". False when the shell already has a reader.
  virtual bool execute(terminal::in& input, int priority, int stack);
  // With a reader: ends input and waits until the reader has ended.
  virtual void terminate(terminal::in& input);
  // Makes sure the directory exists; with create_parents each missing one
  // is created where the identity may write. Without, a missing directory
  // gives false and nothing is created.
  virtual bool mknode(const char* path, bool create_parents);
  // Places a directory or a command in the directory path, where the
  // identity may write.
  virtual bool insert(node& n, const char* path);
  virtual bool insert(item& i, const char* path);
  // Takes a command out of the directory path again, so that its owner may
  // delete it (no permission asked: only the owner knows the item).
  bool erase(item& i, const char* path);

  // Resolves a directory path, relative ones from CWD.
  bool find(node*& out, const char* path);
  bool set_node_acl(const char* path, yal::acl::acl* access);
  // path: the directory, '/', the command's label.
  bool set_item_acl(const char* path, yal::acl::acl* access);
  // An empty access list owned by the shell.
  yal::acl::acl* create_acl();

  // Starts the reader thread "ship" on the line source, which the shell
  // then owns. False, leaving the source to the caller, when the shell
  // already has one; a failed thread start throws yal::os::error.
  bool start_reader(line_source* editor, int priority, int stack);
  // Terminates the line source and waits until the reader has ended.
  void terminate();
  // True once the line source's terminal input is terminated.
  bool terminated();
  void flush();
  // -1 without a line source.
  int check_char();
  int get_char(unsigned long timeout_us);
  void show_history();

  void redirect(std::ostream& out) { out_ = &out; }
  std::ostream& output() { return *out_; }
  // Takes user id, groups and name; USER becomes the name.
  void set_auth_context(const yal::acl::context& identity);
  yal::acl::context auth_context();
  // For the command this thread is invoking on this shell: false when none,
  // true when it has no access list, else the list's verdict.
  bool access_allowed(yal::acl::permissions wanted);

  // An absent variable reads as empty and is then created empty.
  std::string environ_get(const std::string& name);
  void environ_set(const std::string& name, const std::string& value);
  void environ_unset(const std::string& name);
  // Writes the prompt made from format (at most 255 characters).
  void formatted_out(const char* format);
  // The text after the last '/'; the whole path when its only '/' is the
  // first character or it has none; null for null.
  static const char* basename(const char* path);

  int command_count();
  int instance() const { return instance_; }

 private:
  friend class builtins;

  enum walk_result { walk_found, walk_missing, walk_bad };

  // CWD, '/' and path for a relative path; always ends in '/'.
  std::string absolute(const char* path);
  // Walks the components of an absolute path from the root, as far as they
  // exist; at is where the first missing one starts. Tree mutex held.
  walk_result walk(const std::string& path, node*& last, std::size_t& at);
  // The directory part and the label of an item path.
  bool find_item(const char* path, node*& dir, item*& found);
  bool run(int argc, char** argv, bool& invoked, const char*& failure, std::string& name);
  void reader() YAL_OS_PASSES_FORCED_UNWIND;
  bool on_reader_thread() const;

  std::ostream* out_;
  node* root_;
  std::list<node*>* created_nodes_;
  std::map<std::string, std::string> environ_;
  node* bin_;
  builtins* builtins_;
  yal::acl::context identity_;
  std::list<yal::acl::acl*>* acls_;
  yal::os::thread<shell> reader_;
  line_source* editor_ = nullptr;
  int commands_ = 0;
  // Recursive; guards the tree, the access-list list, the command counter,
  // and each shell's environment and identity.
  yal::os::mutex* tree_;
  std::atomic<int>* instances_;
  int instance_;
};

}  // namespace command
}  // namespace yal
