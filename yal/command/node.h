#pragma once
// A directory of the shell's command tree. It refers to its commands and
// subdirectories, each list sorted by label, and owns none of them.

#include <iosfwd>
#include <string>
#include <vector>

#include "yal/acl/context.h"

namespace yal {
namespace acl {
class acl;
}

namespace command {

class item;

class node {
 public:
  // The root's label is empty. A null access list leaves the directory open.
  explicit node(const std::string& label, yal::acl::acl* access = nullptr) : label_(label), acl_(access) {}
  virtual ~node() = default;
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  // Refused for a child that already has a parent, one whose label is taken,
  // and for this node or one of its ancestors.
  bool insert(node& child);
  // Refused when an item with the same label is present.
  bool insert(item& i);
  // Removes the child after emptying its lists; nothing is deleted.
  void erase(node& child);
  void erase(item& i);
  // Empties the item list, then each child's lists, then the child list.
  void clear();

  // "." is this node, ".." its parent (false at the root), any other label
  // the child with exactly that label.
  bool find(const std::string& label, node*& out);
  bool find(const std::string& label, item*& out) const;

  // True without an access list, else the list's verdict.
  bool access_allowed(const yal::acl::context& identity, yal::acl::permissions wanted) const;
  // True when every directory above this one lets the identity pass
  // (execute permission): a closed directory guards all below it.
  bool reachable(const yal::acl::context& identity) const;
  // Appends the absolute path of this node ("/" for the root).
  void get_path(std::string& path) const;
  // "total <n>", then "d <label>" for each child the identity may read and
  // "c <label>" for each item; n counts the lines that follow.
  void list(std::ostream& out, const yal::acl::context& identity) const;

  const std::string& label() const { return label_; }
  node* parent() const { return parent_; }
  yal::acl::acl* get_acl() const { return acl_; }
  void set_acl(yal::acl::acl* access) { acl_ = access; }

 private:
  std::string label_;
  std::vector<item*> items_;
  std::vector<node*> children_;
  node* parent_ = nullptr;
  yal::acl::acl* acl_;
};

}  // namespace command
}  // namespace yal
