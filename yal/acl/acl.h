#pragma once
// An access list: entries granting rights to a user or to the members of a
// group, kept in the order created. An empty list grants nothing; a
// directory or command without a list (a null acl*) is open to everyone.

#include <cstdint>
#include <iosfwd>
#include <list>

#include "yal/acl/context.h"

namespace yal {
namespace acl {

class acl {
 public:
  struct entry {
    tags tag;
    std::uint32_t id;  // a user id or a group id, as the tag says
    permissions rights;
  };

  acl() = default;
  virtual ~acl() = default;

  // Appends an entry; false, with nothing added, for an unknown tag.
  bool create_entry(tags tag, std::uint32_t id, permissions rights);
  // True when an entry that names the identity (its user id, or a group in
  // its list) grants at least one of the wanted bits.
  bool access_allowed(const context& identity, permissions wanted) const;
  // For each entry: a tab, the shown name of its user or group (empty when
  // there is none), a tab and the rights as "rwx" with '-' for each missing
  // one. No line ends.
  void print(std::ostream& out) const;

 private:
  std::list<entry> entries_;
};

}  // namespace acl
}  // namespace yal
