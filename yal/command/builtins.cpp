/*
 * Implements the shell commands that move through and list the command tree, handle the
 * environment, show the identity and end the session. Each is a member function bound to an item,
 * so invoking the item calls it. The commands keep no state here: directory, variables and
 * identity come from the shell passed in. Code that uses tree nodes holds the shell's tree mutex
 * and checks the identity's permissions before it enters or lists a directory.
 */
#include "yal/command/builtins.h"

#include <cstring>
#include <ostream>

#include "yal/acl/users.h"
#include "yal/command/node.h"
#include "yal/command/shell.h"

namespace yal {
namespace command {

// The items point back to this object and items_ points to its members, so the object must outlive
// every use of the items.
builtins::builtins()
    : cd_("cd", this, &builtins::cd),
      pwd_("pwd", this, &builtins::pwd),
      ls_("ls", this, &builtins::ls),
      export_("export", this, &builtins::export_vars),
      unset_("unset", this, &builtins::unset),
      whoami_("whoami", this, &builtins::whoami),
      groups_("groups", this, &builtins::groups),
      exit_("exit", this, &builtins::exit),
      items_{&cd_, &pwd_, &ls_, &export_, &unset_, &whoami_, &groups_, &exit_} {}

void builtins::cd(std::ostream& out, shell& sh, int argc, char** argv) {
  std::string target = argc > 1 ? argv[1] : sh.environ_get("HOME");
  yal::os::mutex_guard guard(*sh.tree_);
  node* dir;
  if (!sh.find(dir, target.c_str())) {
    out << argv[0] << ": " << target << ": No such directory" << std::endl;
    return;
  }
  if (!dir->reachable(sh.identity_) || !dir->access_allowed(sh.identity_, yal::acl::perm_execute)) {
    out << argv[0] << ": " << target << ": Permission denied" << std::endl;
    return;
  }
  std::string path;
  // The node's own path is stored, not the text typed.
  dir->get_path(path);
  sh.environ_set("CWD", path);
}

void builtins::pwd(std::ostream& out, shell& sh, int, char**) { out << sh.environ_get("CWD") << std::endl; }

void builtins::ls(std::ostream& out, shell& sh, int argc, char** argv) {
  std::string cwd = sh.environ_get("CWD");
  // Without arguments the loop runs once with index 0, which stands for the working directory.
  int first = argc > 1 ? 1 : 0;
  for (int a = first; a < argc; ++a) {
    const char* path = a == 0 ? cwd.c_str() : argv[a];
    yal::os::mutex_guard guard(*sh.tree_);
    node* dir;
    if (sh.find(dir, path)) {
      if (dir->reachable(sh.identity_) && dir->access_allowed(sh.identity_, yal::acl::perm_read))
        dir->list(out, sh.identity_);
      else
        out << argv[0] << ": " << path << ": Permission denied" << std::endl;
      continue;
    }
    // Not a directory: a command, named by its directory and label.
    const char* slash = std::strrchr(path, '/');
    // "/bin/ls" splits into "/bin" and "ls"; for "/ls" one character is kept so that the directory
    // is "/" and not empty. A bare name is looked up in the working directory.
    std::string where = slash ? std::string(path, slash == path ? 1 : slash - path) : cwd;
    std::string label = slash ? slash + 1 : path;
    item* found;
    if (!sh.find(dir, where.c_str())) {
      out << argv[0] << ": " << path << ": No such command or directory" << std::endl;
    } else if (!dir->reachable(sh.identity_) || !dir->access_allowed(sh.identity_, yal::acl::perm_execute)) {
      out << argv[0] << ": " << path << ": Permission denied" << std::endl;
    } else if (!dir->find(label, found)) {
      out << argv[0] << ": " << path << ": No such command or directory" << std::endl;
    } else {
      out << "c " << label << std::endl;
    }
  }
}

void builtins::export_vars(std::ostream& out, shell& sh, int argc, char** argv) {
  if (argc < 2) {
    std::map<std::string, std::string> vars;
    {
      // The variables are copied so that this lock is not held while writing to the output.
      yal::os::mutex_guard guard(*sh.tree_);
      vars = sh.environ_;
    }
    for (const auto& v : vars) out << v.first << '=' << v.second << std::endl;
    return;
  }
  for (int a = 1; a < argc; ++a) {
    // Only the first '=' separates, so A=b=c sets A to b=c; an argument without one is skipped.
    const char* eq = std::strchr(argv[a], '=');
    if (eq) sh.environ_set(std::string(argv[a], eq - argv[a]), eq + 1);
  }
}

void builtins::unset(std::ostream&, shell& sh, int argc, char** argv) {
  for (int a = 1; a < argc; ++a) sh.environ_unset(argv[a]);
}

void builtins::whoami(std::ostream& out, shell& sh, int, char**) { out << sh.auth_context().user_name << std::endl; }

void builtins::groups(std::ostream& out, shell& sh, int, char**) {
  yal::acl::list_groups(out, sh.auth_context());
  out << std::endl;
}

void builtins::exit(std::ostream&, shell&, int, char**) { throw shell_exit{0}; }

}  // namespace command
}  // namespace yal
