/*
 * Searches and prints a list of grants. Entries only ever grant, so their order does not change
 * the answer, and no match means refusal. The mutex is the one shared by the whole user database,
 * which lets print look up names in the users and groups maps under the same lock.
 */
#include "yal/acl/acl.h"

#include <algorithm>
#include <ostream>

#include "yal/acl/users.h"

namespace yal {
namespace acl {

bool acl::create_entry(tags tag, std::uint32_t id, permissions rights) {
  if (tag != tag_user && tag != tag_group) return false;
  yal::os::mutex_guard guard(acl_mutex);
  entries_.push_back(entry{tag, id, rights});
  return true;
}

bool acl::access_allowed(const context& identity, permissions wanted) const {
  yal::os::mutex_guard guard(acl_mutex);
  for (const entry& e : entries_) {
    bool names = e.tag == tag_user ? e.id == identity.uid
                                   : std::find(identity.gids.begin(), identity.gids.end(), e.id) != identity.gids.end();
    // One shared bit is enough: wanted 6 (read and write) passes with rights 4. Wanted 0 never
    // passes.
    if (names && (e.rights & wanted) != 0) return true;
  }
  return false;
}

void acl::print(std::ostream& out) const {
  yal::os::mutex_guard guard(acl_mutex);
  for (const entry& e : entries_) {
    out << '\t';
    if (e.tag == tag_user) {
      auto u = users.find(e.id);
      if (u != users.end()) out << u->second.shown_name();
    } else {
      auto g = groups.find(e.id);
      if (g != groups.end()) out << g->second.shown_name();
    }
    out << '\t' << ((e.rights & perm_read) ? 'r' : '-') << ((e.rights & perm_write) ? 'w' : '-')
        << ((e.rights & perm_execute) ? 'x' : '-');
  }
}

}  // namespace acl
}  // namespace yal
