#pragma once
// The vocabulary of access control: rights, access-list entry kinds, login
// outcomes, and the identity a shell session acts as.

#include <cstdint>
#include <list>
#include <string>

namespace yal {
namespace acl {

// Bit mask of rights.
enum permissions : unsigned {
  perm_none = 0,
  perm_execute = 1,
  perm_write = 2,
  perm_read = 4,
};

inline permissions operator|(permissions a, permissions b) {
  return static_cast<permissions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// The kind of an access-list entry.
enum tags : int {
  tag_user = 1,
  tag_group = 2,
};

// The outcome of a login check.
enum auth_responses : int {
  auth_refused = 0,
  auth_pending = 1,  // only from an external database: ask again later
  auth_accepted = 2,
};

// The user id of an identity that names no user.
constexpr std::uint32_t no_user = 0xFFFFFFFFu;

// The identity of a shell session.
struct context {
  std::uint32_t uid = no_user;
  std::list<std::uint32_t> gids;  // in the order added
  std::string user_name;
};

}  // namespace acl
}  // namespace yal
