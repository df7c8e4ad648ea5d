// The configuration agent's shell commands "write" and "version". They
// live with the shell, so that the configuration store itself does not
// depend on it.

#include <iostream>

#include "yal/command/item.h"
#include "yal/command/node.h"
#include "yal/command/shell.h"
#include "yal/configs/agent.h"

namespace yal {
namespace configs {

class agent::shell_commands : public agent::commands {
 public:
  shell_commands(agent& a, command::shell& sh, const std::string& name)
      : shell_(sh), write_("write", &a, &agent::write_config), version_("version", &a, &agent::show_version) {
    // The absolute path, so that the items are found again whatever the
    // shell's working directory is by then.
    command::node* dir;
    if (sh.find(dir, name.c_str())) dir->get_path(path_);
    sh.insert(write_, path_.c_str());
    sh.insert(version_, path_.c_str());
  }
  ~shell_commands() override {
    shell_.erase(write_, path_.c_str());
    shell_.erase(version_, path_.c_str());
  }

  void set_acl(yal::acl::acl* access) override {
    write_.set_acl(access);
    version_.set_acl(access);
  }

 private:
  command::shell& shell_;
  std::string path_;
  command::item_handler<agent> write_;
  command::item_handler<agent> version_;
};

agent::agent(command::shell& sh, const std::string& name, const std::string& file_base, int files, int max_lines,
             bool create_dir, bool batch, bool compressed)
    : agent(file_base, files, max_lines, create_dir, batch, compressed) {
  if (!sh.mknode(name.c_str(), true)) {
    std::cout << "yal-config: warning: cannot create command path: " << name << std::endl;
    return;
  }
  commands_.reset(new shell_commands(*this, sh, name));
}

}  // namespace configs
}  // namespace yal
