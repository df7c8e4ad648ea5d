#pragma once
// What a program may attach to the login check: an external user database,
// asked when no local user has the name, and a callback told of every
// login outcome.

#include <string>

#include "yal/acl/context.h"

namespace yal {
namespace callbacks {

// A callable object taking four arguments.
template <class A1, class A2, class A3, class A4>
class functor_4 {
 public:
  virtual ~functor_4() = default;
  virtual void operator()(A1 a1, A2 a2, A3 a3, A4 a4) = 0;
};

}  // namespace callbacks

namespace acl {

// Told (response, first caller text, second caller text, user name).
using auth_callback = callbacks::functor_4<auth_responses, std::string&, std::string&, std::string&>;

class external_database {
 public:
  // Checks a login. On auth_accepted it fills the identity itself;
  // auth_pending asks the caller to try again later.
  virtual auth_responses authenticate(const std::string& user, const std::string& password, context& identity) = 0;
  virtual ~external_database() = default;
};

}  // namespace acl
}  // namespace yal
