#pragma once
// The users, groups and password digests of the program, one set per
// process: set-up, logins, password changes and group listings.
//
// A digest is the MD5 of "<user name>:<realm>:<password>" in lower-case
// hexadecimal. Passwords are only ever digested, never kept or shown.

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <string>

#include "yal/acl/auth-hooks.h"
#include "yal/acl/context.h"
#include "yal/acl/password-handler.h"
#include "yal/acl/user.h"
#include "yal/os/mutex.h"

namespace yal {
namespace configs {
class agent;
}

namespace acl {

// The module state, guarded by acl_mutex.
extern std::map<std::uint32_t, user> users;
extern std::map<std::uint32_t, group> groups;
extern std::string realm;
extern configs::agent* config;
extern external_database* ext_dbase;
extern auth_callback* auth_notify;
// Every handler created, kept for the program's lifetime.
extern std::list<password_handler*>& passwords;
extern yal::os::mutex acl_mutex;

// The digest of "<user>:<realm>:<password>" as 32 lower-case hex digits and
// a NUL (out holds at least digest_size bytes).
const int digest_size = 33;
void encode_password(const char* user, const char* password, char* out);

// Set-up.
void initialise_passwords(const char* realm);
void get_realm(std::string& out);
// The agent with which configurable digests register.
void initialise_config_agent(configs::agent* agent);
// Attach, or detach with null.
void attach_external_database(external_database* database);
void attach_notification_callback(auth_callback* callback);

// Users and groups; creating one replaces any with the same id.
void create_user(std::uint32_t uid, const std::string& name);
// With a password handler: the digest is kept in the configuration element
// "uid-<uid>" when configurable, else fixed.
void create_user(std::uint32_t uid, const std::string& name, const std::string& digest, const std::string& shown_name,
                 const std::string& text, bool configurable);
void create_group(std::uint32_t gid, const std::string& name);
void create_group(std::uint32_t gid, const std::string& name, const std::string& shown_name);
bool add_user_to_group(std::uint32_t uid, std::uint32_t gid);
void set_password_permissions(std::uint32_t gid, bool own, const std::list<std::uint32_t>& groups);
bool ctx_is_group_member(const context& identity, std::uint32_t gid);
// The login name, "(unknown)" for an unknown id.
void get_username(std::uint32_t uid, std::string& name);
// The lowest id with that login name, -1 when none.
int find_username(const std::string& name);
// Makes the identity that of the user: its id, the groups it is a member
// of appended to the list, and its shown name. False for an unknown user.
bool initialise_context(std::uint32_t uid, context& identity);

// Logins. The identity is cleared first and is a usable identity only when
// the result is auth_accepted. When no local user has the name, an
// attached external database is asked: once, or with wait up to 30 times a
// second apart while it answers auth_pending. The caller texts are handed
// unchanged to the notification callback.
auth_responses check_password(std::string& text1, std::string& text2, std::string& user, std::string& password,
                              context& identity, bool wait);

// Password changes, refused unless the identity may change that user's
// password (see user::PasswordCanBeChanged).
bool set_password(std::uint32_t uid, const std::string& password, const context& identity);
// With a null identity no permission is asked.
bool invalidate_password(std::uint32_t uid, const context* identity);
// The stored digest; false without handler or for an unknown user.
bool get_password(std::uint32_t uid, std::string& digest);
unsigned long get_last_time_password_changed(std::uint32_t uid);

// The shown names of the user's groups (ascending ids), or of the groups in
// the identity's list (in its order), each followed by a space.
void list_groups(std::ostream& out, std::uint32_t uid);
void list_groups(std::ostream& out, const context& identity);

}  // namespace acl
}  // namespace yal
