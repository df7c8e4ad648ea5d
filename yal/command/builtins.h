#pragma once
// The shell's built-in commands, placed in its directory "bin": cd, pwd,
// ls, export, unset, whoami, groups and exit.

#include <iosfwd>

#include "yal/command/item.h"

namespace yal {
namespace command {

class builtins {
 public:
  static const int count = 8;

  builtins();
  virtual ~builtins() = default;
  builtins(const builtins&) = delete;
  builtins& operator=(const builtins&) = delete;

  // The eight items, in the order cd, pwd, ls, export, unset, whoami,
  // groups, exit.
  item* get(int i) { return items_[i]; }

  void cd(std::ostream& out, shell& sh, int argc, char** argv);
  void pwd(std::ostream& out, shell& sh, int argc, char** argv);
  void ls(std::ostream& out, shell& sh, int argc, char** argv);
  void export_vars(std::ostream& out, shell& sh, int argc, char** argv);
  void unset(std::ostream& out, shell& sh, int argc, char** argv);
  void whoami(std::ostream& out, shell& sh, int argc, char** argv);
  void groups(std::ostream& out, shell& sh, int argc, char** argv);
  // Throws shell_exit with code 0.
  void exit(std::ostream& out, shell& sh, int argc, char** argv);

 private:
  item_handler<builtins> cd_;
  item_handler<builtins> pwd_;
  item_handler<builtins> ls_;
  item_handler<builtins> export_;
  item_handler<builtins> unset_;
  item_handler<builtins> whoami_;
  item_handler<builtins> groups_;
  item_handler<builtins> exit_;
  item* items_[count];
};

}  // namespace command
}  // namespace yal
