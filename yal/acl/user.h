#pragma once
// A local user of the shell and a group of users.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "yal/acl/context.h"

namespace yal {
namespace acl {

class password_handler;

class user {
 public:
  user() = default;
  user(std::uint32_t uid, const std::string& name, password_handler* handler = nullptr,
       const std::string& shown_name = std::string(), const std::string& text = std::string());

  std::uint32_t uid() const { return uid_; }
  const std::string& name() const { return name_; }
  // The name an identity built with initialise_context takes, and the name
  // access-list listings show.
  const std::string& shown_name() const { return shown_name_; }
  const std::string& text() const { return text_; }
  password_handler* handler() const { return handler_; }

  // True when the digest of (login name, password) is the stored one; a
  // user without handler, or an empty password, is always refused.
  bool check_password(const std::string& password) const;
  bool PasswordCanBeChanged(const context& identity) const;
  // Stores the digest of the new password when the identity may change it.
  bool set_password(const std::string& password, const context& identity);
  // Stores an empty digest, which matches no password. Without an identity
  // no permission is asked.
  bool invalidate_password(const context* identity);

 private:
  std::uint32_t uid_ = no_user;
  std::string name_;
  password_handler* handler_ = nullptr;
  std::string shown_name_;
  std::string text_;
};

class group {
 public:
  group() = default;
  group(std::uint32_t gid, const std::string& name, const std::string& shown_name);

  std::uint32_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& shown_name() const { return shown_name_; }
  const std::vector<std::uint32_t>& members() const { return members_; }
  // Members may change their own passwords.
  bool own_passwords() const { return own_passwords_; }
  // Groups whose members may change the passwords of this group's members.
  const std::list<std::uint32_t>& password_groups() const { return password_groups_; }

  // Adds the user unless already a member.
  void add_user(std::uint32_t uid);
  bool is_member(std::uint32_t uid) const;
  void set_password_permissions(bool own, const std::list<std::uint32_t>& groups);

 private:
  std::uint32_t gid_ = 0;
  std::string name_;
  std::string shown_name_;
  std::vector<std::uint32_t> members_;
  bool own_passwords_ = false;
  std::list<std::uint32_t> password_groups_;
};

}  // namespace acl
}  // namespace yal
