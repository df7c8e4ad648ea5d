/*
 * Decides on logins and password changes for one user, and keeps group membership. A user only
 * points at its handler, so copies of a user share one stored digest. Methods that reach the
 * handler or the groups map take acl_mutex for just that step and compute digests outside it.
 */
#include "yal/acl/user.h"

#include <algorithm>
#include <cstring>

#include "yal/acl/password-handler.h"
#include "yal/acl/users.h"

namespace yal {
namespace acl {

namespace {

// Compares a computed digest with a stored one in a time that does not
// depend on where they differ.
bool same_digest(const char* computed, const char* stored) {
  std::size_t n = std::strlen(computed);
  std::size_t m = strnlen(stored, password_handler::buffer_size - 1);
  // A length difference is recorded at once, so an empty stored digest cannot match a computed
  // one, while the loop still runs over the full computed length.
  unsigned diff = n == m ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(computed[i] ^ (i < m ? stored[i] : 0));
  return diff == 0;
}

// Overwrites a digest once it is no longer needed.
void wipe(char* buffer, std::size_t n) {
  // Writes through volatile must be carried out; plain ones to a buffer about to go out of scope
  // could be dropped by the optimiser.
  volatile char* p = buffer;
  while (n--) *p++ = 0;
}

}  // namespace

user::user(std::uint32_t uid, const std::string& name, password_handler* handler, const std::string& shown_name,
           const std::string& text)
    : uid_(uid), name_(name), handler_(handler), shown_name_(shown_name), text_(text) {}

bool user::check_password(const std::string& password) const {
  if (!handler_ || password.empty()) return false;
  char stored[password_handler::buffer_size];
  char computed[digest_size];
  bool ok;
  {
    yal::os::mutex_guard guard(acl_mutex);
    ok = handler_->get_password(stored);
  }
  // Called with the lock released, as encode_password takes acl_mutex itself to read the realm.
  encode_password(name_.c_str(), password.c_str(), computed);
  // The test of ok comes first because stored may be unfilled when the handler failed.
  ok = ok && same_digest(computed, stored);
  wipe(stored, sizeof stored);
  wipe(computed, sizeof computed);
  return ok;
}

bool user::PasswordCanBeChanged(const context& identity) const {
  yal::os::mutex_guard guard(acl_mutex);
  // For one's own password only the own_passwords flag of the identity's groups counts;
  // password_groups are not consulted.
  if (identity.uid == uid_) {
    for (std::uint32_t gid : identity.gids) {
      auto g = groups.find(gid);
      if (g != groups.end() && g->second.own_passwords()) return true;
    }
    return false;
  }
  // For another's password, a group holding the target must list a group of the identity. If user
  // 7 is in group 3 and group 3 lists group 1, an identity with gid 1 may change it.
  for (const auto& g : groups) {
    if (!g.second.is_member(uid_)) continue;
    for (std::uint32_t allowed : g.second.password_groups())
      if (ctx_is_group_member(identity, allowed)) return true;
  }
  return false;
}

bool user::set_password(const std::string& password, const context& identity) {
  // The permission check takes and releases acl_mutex, so it must come before the locked block
  // below.
  if (!PasswordCanBeChanged(identity) || !handler_) return false;
  char digest[digest_size];
  encode_password(name_.c_str(), password.c_str(), digest);
  bool ok;
  {
    yal::os::mutex_guard guard(acl_mutex);
    ok = handler_->set_password(digest);
  }
  wipe(digest, sizeof digest);
  return ok;
}

bool user::invalidate_password(const context* identity) {
  // A null identity skips the permission check, so the caller must have decided already that the
  // change is allowed.
  if (identity && !PasswordCanBeChanged(*identity)) return false;
  if (!handler_) return false;
  yal::os::mutex_guard guard(acl_mutex);
  return handler_->set_password("");
}

group::group(std::uint32_t gid, const std::string& name, const std::string& shown_name)
    : gid_(gid), name_(name), shown_name_(shown_name) {}

void group::add_user(std::uint32_t uid) {
  if (!is_member(uid)) members_.push_back(uid);
}

bool group::is_member(std::uint32_t uid) const {
  return std::find(members_.begin(), members_.end(), uid) != members_.end();
}

// Replaces both earlier settings. The parameter hides the global groups map within this method.
void group::set_password_permissions(bool own, const std::list<std::uint32_t>& groups) {
  own_passwords_ = own;
  password_groups_ = groups;
}

}  // namespace acl
}  // namespace yal
