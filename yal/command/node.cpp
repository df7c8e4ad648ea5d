/*
 * Keeps both lists of a directory sorted by label so that lookups can use binary search, and links
 * children to their parent so that paths and rights can be worked out upwards. An insert checks
 * for a duplicate before it changes anything and sets the child's parent link together with the
 * list entry; removal undoes both. Nothing here takes a lock, so callers that share a tree between
 * threads must serialize their calls.
 */
#include "yal/command/node.h"

#include <algorithm>
#include <ostream>

#include "yal/acl/acl.h"
#include "yal/command/item.h"

namespace yal {
namespace command {

namespace {

template <class T>
bool by_label(const T* a, const T* b) {
  return a->label() < b->label();
}

template <class T>
T* find_label(const std::vector<T*>& list, const std::string& label) {
  // lower_bound gives the first element not less than the label, which may be a larger one: with
  // "cat" and "ls", asking for "cp" lands on "ls", so equality is checked.
  auto at = std::lower_bound(list.begin(), list.end(), label,
                             [](const T* e, const std::string& l) { return e->label() < l; });
  return at != list.end() && (*at)->label() == label ? *at : nullptr;
}

}  // namespace

bool node::insert(node& child) {
  if (child.parent_ || find_label(children_, child.label_)) return false;
  // A node placed below itself would make the tree a loop.
  for (const node* n = this; n; n = n->parent_)
    if (n == &child) return false;
  child.parent_ = this;
  children_.push_back(&child);
  std::sort(children_.begin(), children_.end(), by_label<node>);
  return true;
}

bool node::insert(item& i) {
  if (find_label(items_, i.label())) return false;
  items_.push_back(&i);
  std::sort(items_.begin(), items_.end(), by_label<item>);
  return true;
}

void node::erase(node& child) {
  auto at = std::find(children_.begin(), children_.end(), &child);
  if (at == children_.end()) return;
  // Clearing comes first so that the whole subtree is taken apart: its nodes lose their parents
  // and can be inserted again elsewhere.
  child.clear();
  child.parent_ = nullptr;
  children_.erase(at);
}

void node::erase(item& i) {
  auto at = std::find(items_.begin(), items_.end(), &i);
  if (at != items_.end()) items_.erase(at);
}

void node::clear() {
  // Depth first without recursion: a deep tree cannot exhaust the stack.
  std::vector<node*> pending{this};
  while (!pending.empty()) {
    node* n = pending.back();
    pending.pop_back();
    n->items_.clear();
    for (node* c : n->children_) {
      c->parent_ = nullptr;
      pending.push_back(c);
    }
    n->children_.clear();
  }
}

bool node::find(const std::string& label, node*& out) {
  if (label == ".") {
    out = this;
    return true;
  }
  if (label == "..") {
    if (!parent_) return false;
    out = parent_;
    return true;
  }
  node* n = find_label(children_, label);
  if (!n) return false;
  out = n;
  return true;
}

bool node::find(const std::string& label, item*& out) const {
  item* i = find_label(items_, label);
  if (!i) return false;
  out = i;
  return true;
}

bool node::access_allowed(const yal::acl::context& identity, yal::acl::permissions wanted) const {
  return !acl_ || acl_->access_allowed(identity, wanted);
}

bool node::reachable(const yal::acl::context& identity) const {
  // The walk starts at the parent, so this node's own list is not consulted; the caller checks it
  // separately.
  for (const node* n = parent_; n; n = n->parent_)
    if (!n->access_allowed(identity, yal::acl::perm_execute)) return false;
  return true;
}

void node::get_path(std::string& path) const {
  std::vector<const node*> chain;
  for (const node* n = this; n; n = n->parent_) chain.push_back(n);
  // The chain runs upwards, so it is read backwards. For /bin the root adds "/" and its empty
  // label, then "bin" finds the slash already there and gives "/bin".
  for (auto n = chain.rbegin(); n != chain.rend(); ++n) {
    if (path.empty() || path.back() != '/') path += '/';
    path += (*n)->label_;
  }
}

void node::list(std::ostream& out, const yal::acl::context& identity) const {
  std::vector<const node*> shown;
  for (const node* c : children_)
    if (c->access_allowed(identity, yal::acl::perm_read)) shown.push_back(c);
  out << "total " << shown.size() + items_.size() << std::endl;
  for (const node* c : shown) out << "d " << c->label_ << std::endl;
  for (const item* i : items_) out << "c " << i->label() << std::endl;
}

}  // namespace command
}  // namespace yal
