/*
 * Turns a line of text into a command run against a tree of directories. execute splits the line
 * into words, run finds the command in the named directory or along PATH, checks rights and
 * invokes it, and execute then prints any failure and the prompt. With a terminal, reader repeats
 * this on its own thread for each line from the editor. Copies of a shell share the tree and its
 * mutex but have their own environment, identity and instance number, so the first shell must
 * outlive them. Methods nest their locking of that mutex, which therefore has to be recursive.
 */
#include "yal/command/shell.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "yal/acl/acl.h"
#include "yal/command/builtins.h"
#include "yal/command/item.h"
#include "yal/command/line-editor.h"
#include "yal/command/line-source.h"
#include "yal/command/node.h"
#include "yal/command/terminal-in.h"
#include "yal/os/delay.h"

namespace yal {
namespace command {

std::atomic<int> shell::shell_instances(0);

namespace {

// The command each thread is invoking, innermost first, so that a command
// asks about its own rights even while other threads run commands on the
// same shell.
struct invocation {
  const shell* sh;
  item* running;
  invocation* outer;
};
thread_local invocation* current_invocation = nullptr;

class invocation_scope {
 public:
  // The entry lives in the scope object itself, so scopes must end in reverse order, as stack
  // objects do even when a command throws.
  invocation_scope(const shell* sh, item* running) : inv_{sh, running, current_invocation} {
    current_invocation = &inv_;
  }
  ~invocation_scope() { current_invocation = inv_.outer; }
  invocation_scope(const invocation_scope&) = delete;
  invocation_scope& operator=(const invocation_scope&) = delete;

 private:
  invocation inv_;
};

class unlock_scope {
 public:
  // Releases one level of locking, so the caller must hold the mutex exactly once for other
  // threads to get in. The destructor takes it back also when an exception passes.
  explicit unlock_scope(yal::os::mutex& m) : m_(m) { m_.unlock(); }
  ~unlock_scope() { m_.lock(); }
  unlock_scope(const unlock_scope&) = delete;
  unlock_scope& operator=(const unlock_scope&) = delete;

 private:
  yal::os::mutex& m_;
};

std::string ppid_text(int instance) {
  char text[16];
  std::snprintf(text, sizeof text, "%-8d", instance);
  return text;
}

// Bytes that may end a word; the other control characters are refused.
bool white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool control(unsigned char c) { return (c < 0x20 && !white(c)) || c == 0x7f; }

char escaped(char c) {
  if (c == 'n') return '\n';
  if (c == 'r') return '\r';
  return c;
}

enum parse_result { parsed, too_long, too_many, has_control };

// Splits a line into at most max_args words in buffer (line_size bytes,
// zeroed): double quotes keep white space and allow escapes, single quotes
// take everything up to the closing quote, a backslash outside quotes
// escapes the next character, '$' is dropped outside single quotes. A
// line of more than line_size - 1 characters or max_args words ends there:
// the words so far stand, too_long or too_many says why.
parse_result parse(const char* line, char* buffer, char** argv, int& argc) {
  // Each character read writes at most one byte, counting the zero that replaces the white space
  // after a word, so p never passes i and the zeroed buffer keeps a terminator behind the last
  // word. For example, a"b c"d is the one word ab cd, and "" is an empty argument. A quote still
  // open at the end is accepted.
  enum { outside, in_double, in_single } state = outside;
  bool escape = false;
  bool open = false;
  int p = 0;
  argc = 0;
  for (int i = 0; line[i]; ++i) {
    // A line of exactly line_size - 1 characters still passes, since its terminator stands at this
    // index. The cut can fall inside a word.
    if (i == shell::line_size - 1) return too_long;
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (control(c)) return has_control;
    if (state == in_double) {
      if (escape) {
        buffer[p++] = escaped(c);
        escape = false;
      } else if (c == '"') {
        state = outside;
      } else if (c == '\\') {
        escape = true;
      } else if (c != '$') {
        buffer[p++] = c;
      }
    } else if (state == in_single) {
      if (c == '\'')
        state = outside;
      else
        buffer[p++] = c;
    } else if (escape) {
      buffer[p++] = escaped(c);
      escape = false;
    } else if (white(c)) {
      if (open) {
        buffer[p++] = '\0';
        open = false;
      }
    } else {
      if (!open) {
        if (argc == shell::max_args) return too_many;
        argv[argc++] = buffer + p;
        open = true;
      }
      if (c == '"')
        state = in_double;
      else if (c == '\'')
        state = in_single;
      else if (c == '\\')
        escape = true;
      else if (c != '$')
        buffer[p++] = c;
    }
  }
  return parsed;
}

}  // namespace

// Only this constructor sets bin_, and the destructor takes a non-null bin_ as the sign that this
// shell owns the shared tree, lists and mutex.
shell::shell(unsigned int uid, const std::string& home, std::ostream& out)
    : out_(&out),
      root_(nullptr),
      created_nodes_(nullptr),
      bin_(nullptr),
      builtins_(nullptr),
      acls_(nullptr),
      tree_(new yal::os::mutex(false)),
      instances_(&shell_instances) {
  identity_.uid = uid;
  environ_["PATH"] = "/bin";
  environ_["HOME"] = home;
  environ_["CWD"] = home;
  environ_["PS1"] = "$ ";
  environ_["SHELL"] = "esh";
  root_ = new node("");
  created_nodes_ = new std::list<node*>;
  acls_ = new std::list<yal::acl::acl*>;
  bin_ = new node("bin");
  root_->insert(*bin_);
  builtins_ = new builtins;
  for (int i = 0; i < builtins::count; ++i) bin_->insert(*builtins_->get(i));
  instance_ = ++*instances_;
  environ_["PPID"] = ppid_text(instance_);
}

shell::shell(const shell& other)
    : out_(other.out_),
      root_(other.root_),
      created_nodes_(other.created_nodes_),
      bin_(nullptr),
      builtins_(other.builtins_),
      acls_(other.acls_),
      tree_(other.tree_),
      instances_(other.instances_) {
  yal::os::mutex_guard guard(*tree_);
  environ_ = other.environ_;
  identity_ = other.identity_;
  instance_ = ++*instances_;
  environ_["PPID"] = ppid_text(instance_);
}

shell::~shell() {
  if (editor_) {
    // The reader must have left before the editor goes, and the editor before the tree, because a
    // line_editor removes its history command from the tree as it is destroyed.
    terminate();
    delete editor_;
  }
  if (!bin_) return;
  {
    yal::os::mutex_guard guard(*tree_);
    delete root_;
    for (node* n : *created_nodes_) delete n;
    delete created_nodes_;
    delete bin_;
    delete builtins_;
    for (yal::acl::acl* a : *acls_) delete a;
    delete acls_;
  }
  delete tree_;
}

// The result ends in '/', which lets walk and mknode find a slash behind each component. With CWD
// "/home", "x" becomes "/home/x/"; null or empty gives the working directory.
std::string shell::absolute(const char* path) {
  std::string p = path ? path : "";
  if (p.empty() || p[0] != '/') {
    std::string cwd = environ_get("CWD");
    if (!cwd.empty() && cwd.back() != '/') cwd += '/';
    p = cwd + p;
  }
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Goes down from the root without checking rights; the caller must hold tree_. On walk_missing,
// last is the deepest directory reached and at the index of the first missing component. walk_bad,
// for an empty component as in "a//b", leaves both unset.
shell::walk_result shell::walk(const std::string& path, node*& last, std::size_t& at) {
  node* n = root_;
  std::size_t i = !path.empty() && path[0] == '/' ? 1 : 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == i) return walk_bad;
    node* next;
    if (!n->find(path.substr(i, end - i), next)) {
      last = n;
      at = i;
      return walk_missing;
    }
    n = next;
    i = end + 1;
  }
  last = n;
  at = path.size();
  return walk_found;
}

bool shell::find(node*& out, const char* path) {
  std::string p = absolute(path);
  yal::os::mutex_guard guard(*tree_);
  node* n;
  std::size_t at;
  if (walk(p, n, at) != walk_found) return false;
  out = n;
  return true;
}

bool shell::mknode(const char* path, bool create_parents) {
  std::string p = absolute(path);
  yal::os::mutex_guard guard(*tree_);
  node* n;
  std::size_t at;
  walk_result r = walk(p, n, at);
  if (r != walk_missing) return r == walk_found;
  if (!create_parents) return false;
  // For "/a/b/c/" with only /a present, at is 3, and b and c are created in turn. A later label
  // may exist after all, as ".." does below a new directory. Directories made before a failure
  // stay.
  while (at < p.size()) {
    std::size_t end = p.find('/', at);
    if (end == at) return false;
    std::string label = p.substr(at, end - at);
    at = end + 1;
    node* next;
    if (n->find(label, next)) {
      n = next;
      continue;
    }
    // ".." above the root: there is nothing to create.
    if (label == "." || label == "..") return false;
    if (!n->access_allowed(identity_, yal::acl::perm_write)) return false;
    node* created = new node(label);
    if (!n->insert(*created)) {
      delete created;
      return false;
    }
    created_nodes_->push_back(created);
    n = created;
  }
  return true;
}

bool shell::insert(node& n, const char* path) {
  // Held across the lookup and the change, so that the rights just checked still apply when the
  // node goes in.
  yal::os::mutex_guard guard(*tree_);
  node* dir;
  return find(dir, path) && dir->access_allowed(identity_, yal::acl::perm_write) && dir->insert(n);
}

bool shell::insert(item& i, const char* path) {
  yal::os::mutex_guard guard(*tree_);
  node* dir;
  return find(dir, path) && dir->access_allowed(identity_, yal::acl::perm_write) && dir->insert(i);
}

bool shell::erase(item& i, const char* path) {
  yal::os::mutex_guard guard(*tree_);
  node* dir;
  if (!find(dir, path)) return false;
  dir->erase(i);
  return true;
}

bool shell::set_node_acl(const char* path, yal::acl::acl* access) {
  yal::os::mutex_guard guard(*tree_);
  node* dir;
  if (!find(dir, path) || !dir->access_allowed(identity_, yal::acl::perm_write)) return false;
  dir->set_acl(access);
  return true;
}

// The caller holds tree_, since the item lookup happens after find has given up its own lock.
// "/ls" looks for ls in the root, "a/ls" in a below the working directory, and plain "ls" in the
// working directory.
bool shell::find_item(const char* path, node*& dir, item*& found) {
  if (!path) return false;
  const char* slash = std::strrchr(path, '/');
  std::string where = slash ? std::string(path, slash == path ? 1 : slash - path) : std::string();
  std::string label = slash ? slash + 1 : path;
  return find(dir, where.c_str()) && dir->find(label, found);
}

bool shell::set_item_acl(const char* path, yal::acl::acl* access) {
  yal::os::mutex_guard guard(*tree_);
  node* dir;
  item* found;
  if (!find_item(path, dir, found)) return false;
  if (found->get_acl() && !found->get_acl()->access_allowed(identity_, yal::acl::perm_write)) return false;
  found->set_acl(access);
  return true;
}

// The first shell keeps ownership, so the list stays valid until that shell is destroyed; callers
// must not delete it.
yal::acl::acl* shell::create_acl() {
  yal::acl::acl* a = new yal::acl::acl;
  yal::os::mutex_guard guard(*tree_);
  acls_->push_back(a);
  return a;
}

// Null counts as an empty line, which runs nothing but still prints a prompt outside batch mode.
// The result tells whether a command was invoked, not whether it succeeded.
bool shell::execute(const char* line, bool batch) {
  char command[line_size];
  char* argv[max_args + 1];
  std::memset(command, 0, sizeof command);
  std::memset(argv, 0, sizeof argv);
  int argc = 0;
  bool invoked = false;
  const char* failure = nullptr;
  std::string name;

  switch (parse(line ? line : "", command, argv, argc)) {
    case parsed:
      if (argc > 0) run(argc, argv, invoked, failure, name);
      break;
    // What was read up to the limit runs, after the message.
    case too_long:
      *out_ << "esh: truncating the command to " << line_size - 1 << "characters" << std::endl;
      if (argc > 0) run(argc, argv, invoked, failure, name);
      break;
    case too_many:
      *out_ << "esh: truncating the number of arguements to " << max_args << std::endl;
      if (argc > 0) run(argc, argv, invoked, failure, name);
      break;
    case has_control:
      *out_ << "esh: refusing a command with control characters" << std::endl;
      break;
  }

  if (batch || terminated()) {
    out_->flush();
    return invoked;
  }
  if (!invoked && failure && !name.empty())
    *out_ << environ_get("SHELL") << ": " << name << ": " << failure << std::endl;
  bool prompt;
  std::string ps1;
  {
    yal::os::mutex_guard guard(*tree_);
    // environ_get would create a missing PS1 as an empty entry, and an unset prompt could then no
    // longer be told from an empty one.
    auto v = environ_.find("PS1");
    prompt = v != environ_.end();
    if (prompt) ps1 = v->second;
  }
  if (prompt) formatted_out(ps1.c_str());
  out_->flush();
  return invoked;
}

bool shell::run(int argc, char** argv, bool& invoked, const char*& failure, std::string& name) {
  // A name with a '/' after its first character names its one directory.
  std::string search;
  const char* slash = std::strchr(argv[0] + 1, '/') ? std::strrchr(argv[0], '/') : nullptr;
  if (slash) {
    search.assign(argv[0], slash - argv[0]);
    name = slash + 1;
  } else {
    search = environ_get("PATH").substr(0, line_size - 1);
    name = argv[0];
  }

  yal::os::mutex_guard guard(*tree_);
  node* dir = nullptr;
  item* found = nullptr;
  std::string entry;
  std::size_t start = 0;
  // With "/bin:/usr" the entries start at 0 and 5, then start becomes 10, past the size of 9,
  // which ends the loop. Empty PATH entries are skipped, so they do not mean the working
  // directory.
  while (start <= search.size()) {
    std::size_t end = slash ? search.size() : search.find(':', start);
    if (end == std::string::npos) end = search.size();
    entry = search.substr(start, end - start);
    start = end + 1;
    if (entry.empty() && !slash) continue;
    if (find(dir, entry.c_str()) && dir->find(name, found)) break;
    found = nullptr;
  }
  if (!found) {
    failure = "No such command";
    return false;
  }
  // The first match decides: when it is refused, later PATH entries are not tried. reachable
  // covers just the directories above dir, so dir itself and then the item are tested separately.
  if (!dir->reachable(identity_) || !dir->access_allowed(identity_, yal::acl::perm_execute) ||
      (found->get_acl() && !found->get_acl()->access_allowed(identity_, yal::acl::perm_execute))) {
    failure = "Permission denied";
    return false;
  }

  char full[line_size];
  std::snprintf(full, sizeof full, "%s/%s", entry.c_str(), name.c_str());
  argv[0] = full;
  {
    invocation_scope running(this, found);
    // A long command would otherwise keep other threads out of every shell that shares the tree.
    // The item must stay alive until invoke returns, as the lock no longer protects it.
    unlock_scope unlocked(*tree_);
    found->invoke(*out_, *this, argc, argv);
  }
  ++commands_;
  invoked = true;
  return true;
}

// Judges by the innermost command that this thread is running on this very shell, passing over
// those of other shells, copies included. Outside a command the answer is false; a command without
// an access list gets true for any permission.
bool shell::access_allowed(yal::acl::permissions wanted) {
  item* running = nullptr;
  for (invocation* inv = current_invocation; inv; inv = inv->outer) {
    if (inv->sh == this) {
      running = inv->running;
      break;
    }
  }
  if (!running) return false;
  yal::os::mutex_guard guard(*tree_);
  return !running->get_acl() || running->get_acl()->access_allowed(identity_, wanted);
}

int shell::command_count() {
  yal::os::mutex_guard guard(*tree_);
  return commands_;
}

void shell::set_auth_context(const yal::acl::context& identity) {
  yal::os::mutex_guard guard(*tree_);
  identity_ = identity;
  environ_["USER"] = identity.user_name;
}

yal::acl::context shell::auth_context() {
  yal::os::mutex_guard guard(*tree_);
  return identity_;
}

std::string shell::environ_get(const std::string& name) {
  yal::os::mutex_guard guard(*tree_);
  // operator[] adds an unset name with an empty value, so asking for it changes the environment.
  return environ_[name];
}

void shell::environ_set(const std::string& name, const std::string& value) {
  yal::os::mutex_guard guard(*tree_);
  environ_[name] = value;
}

void shell::environ_unset(const std::string& name) {
  yal::os::mutex_guard guard(*tree_);
  environ_.erase(name);
}

// Returns a pointer into path, so path must live on. "/home/u" gives "u", while "/" and "/bin",
// whose only slash comes first, are returned whole.
const char* shell::basename(const char* path) {
  if (!path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  if (!slash || slash == path) return path;
  return slash + 1;
}

void shell::formatted_out(const char* format) {
  std::string prompt;
  const std::size_t limit = line_size - 1;
  // An escape may push the text beyond the limit; the resize after the loop cuts it back.
  for (const char* f = format; f && *f && prompt.size() < limit; ++f) {
    if (*f != '\\') {
      prompt += *f;
      continue;
    }
    if (!*++f) break;
    switch (*f) {
      case '!':
        prompt += '0';
        break;
      case '#':
        prompt += std::to_string(command_count());
        break;
      case 'W': {
        std::string cwd = environ_get("CWD");
        prompt += basename(cwd.c_str());
        break;
      }
      case '\\':
        prompt += '\\';
        break;
      case 'h': {
        char host[HOST_NAME_MAX + 1] = {};
        if (gethostname(host, sizeof host - 1) == 0) prompt += host;
        break;
      }
      case 'n':
        prompt += '\n';
        break;
      case 's':
        prompt += environ_get("SHELL");
        break;
      case 't':
        prompt += "now";
        break;
      case 'u':
        prompt += environ_get("USER");
        break;
      case 'w':
        prompt += environ_get("CWD");
        break;
      default:
        break;
    }
  }
  if (prompt.size() > limit) prompt.resize(limit);
  *out_ << prompt;
}

// On true the shell owns the editor and deletes it in its destructor; on false or an exception it
// stays with the caller.
bool shell::start_reader(line_source* editor, int priority, int stack) {
  if (editor_ || !editor) return false;
  // Set before the thread starts, because reader uses it at once.
  editor_ = editor;
  reader_.bind(this, &shell::reader);
  try {
    reader_.insert("ship", priority, stack);
  } catch (...) {
    editor_ = nullptr;
    throw;
  }
  return true;
}

bool shell::execute(terminal::in& input, int priority, int stack) {
  if (editor_) return false;
  line_editor* editor = new line_editor(input, line_size, 20);
  // The result is ignored: a refusal, for instance because the shared /bin already has an "h",
  // does not stop the shell from running.
  editor->insert_history_cmd(*this, "/bin");
  try {
    if (start_reader(editor, priority, stack)) return true;
  } catch (...) {
    delete editor;
    throw;
  }
  delete editor;
  return false;
}

void shell::terminate(terminal::in& input) {
  if (!editor_) return;
  input.terminate();
  terminate();
}

bool shell::on_reader_thread() const {
  return reader_.get_id() != yal::os::no_thread && reader_.get_id() == yal::os::thread_self();
}

// Ends the input, then polls every 100 ms until the reader is gone, which can take as long as its
// running command. Called from a command on the reader itself it returns at once, and the loop in
// reader ends after that command.
void shell::terminate() {
  if (!editor_) return;
  editor_->terminate();
  // The reader cannot wait for itself.
  if (on_reader_thread()) return;
  while (!yal::os::thread_erased(reader_, 0, 0)) yal::os::delay(100000);
}

bool shell::terminated() { return editor_ && editor_->terminated(); }

void shell::flush() {
  if (editor_) editor_->flush();
}

int shell::check_char() { return editor_ ? editor_->check_char() : -1; }

int shell::get_char(unsigned long timeout_us) { return editor_ ? editor_->get_char(timeout_us) : -1; }

void shell::show_history() {
  if (editor_) editor_->show_history(*out_);
}

void shell::reader() {
  try {
    // The empty line prints the first prompt.
    execute("", false);
    for (;;) {
      char* line = nullptr;
      if (!editor_->read(*out_, line)) break;
      execute(line, false);
      if (terminated()) break;
    }
  } catch (abi::__forced_unwind&) {
    // Thread cancellation in glibc unwinds with this exception and aborts the process if it is
    // swallowed, so it must be rethrown ahead of the catch-all.
    throw;
  } catch (const shell_exit& e) {
    if (e.code != 0) *out_ << "esh: terminating: code: " << e.code << std::endl;
  } catch (const char* text) {
    *out_ << "esh: terminating: " << (text ? text : "") << std::endl;
  } catch (const std::string& text) {
    *out_ << "esh: terminating: " << text << std::endl;
  } catch (...) {
    *out_ << "esh: terminating, error code is 'UHE'." << std::endl;
  }
  // After a normal end or a caught exception, terminated() must be true for the threads that ask.
  editor_->terminate();
}

}  // namespace command
}  // namespace yal
