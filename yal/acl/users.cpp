/*
 * Holds the process-wide user database and runs the login check over it. Users and groups are maps
 * by id, and acl_mutex guards them together with the realm, the agent and the attached hooks.
 * Functions copy what they need under the lock and release it before hashing, calling a hook or
 * waiting. A login tries the local users first and asks the external database only for a name no
 * local user has; its final outcome goes to the notification callback. The agent, database and
 * callback are borrowed pointers, so they must outlive their use here.
 */
#include "yal/acl/users.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <ostream>

#include "yal/base/md5.h"
#include "yal/os/delay.h"

namespace yal {
namespace acl {

std::map<std::uint32_t, user> users;
std::map<std::uint32_t, group> groups;
std::string realm;
configs::agent* config = nullptr;
external_database* ext_dbase = nullptr;
auth_callback* auth_notify = nullptr;
// Never destroyed: handlers stay valid until the very end of the program,
// and their elements never leave an agent that may be gone by then.
std::list<password_handler*>& passwords = *new std::list<password_handler*>;
yal::os::mutex acl_mutex;

namespace {

// Attempts at an external database that keeps answering auth_pending, one
// second apart.
const int external_attempts = 30;
// In microseconds, the unit delay takes.
const unsigned long external_retry_us = 1000000;

void append(md5::sum& sum, const char* text) {
  sum.append(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

// A copy of the user, so that the caller works without the lock while the
// map may change. The handler it points at lives as long as the program.
bool find_user(std::uint32_t uid, user& out) {
  yal::os::mutex_guard guard(acl_mutex);
  auto u = users.find(uid);
  if (u == users.end()) return false;
  out = u->second;
  return true;
}

// Copies the pointer under the lock and calls it after release, so a callback may itself use
// functions that take acl_mutex.
void notify(auth_responses response, std::string& text1, std::string& text2, std::string& name) {
  auth_callback* callback;
  {
    yal::os::mutex_guard guard(acl_mutex);
    callback = auth_notify;
  }
  if (callback) (*callback)(response, text1, text2, name);
}

// Takes no lock: the caller must hold acl_mutex. Group ids are added in ascending order, as the
// map is sorted by id.
void append_groups_of(std::uint32_t uid, context& identity) {
  for (const auto& g : groups)
    if (g.second.is_member(uid)) identity.gids.push_back(g.first);
}

}  // namespace

// Hashes user:realm:password, so user amy, realm lab and password x give the digest of amy:lab:x.
// Since name and realm are part of it, changing either makes digests stored earlier stop matching.
// The function takes acl_mutex through get_realm.
void encode_password(const char* user, const char* password, char* out) {
  std::string r;
  get_realm(r);
  md5::sum sum;
  append(sum, user);
  append(sum, ":");
  append(sum, r.c_str());
  append(sum, ":");
  append(sum, password);
  sum.finish(out, digest_size);
}

void initialise_passwords(const char* text) {
  yal::os::mutex_guard guard(acl_mutex);
  realm = text ? text : "";
}

void get_realm(std::string& out) {
  yal::os::mutex_guard guard(acl_mutex);
  out = realm;
}

void initialise_config_agent(configs::agent* agent) {
  yal::os::mutex_guard guard(acl_mutex);
  // Affects handlers created from now on. One built with a different agent refuses changes from
  // here, as its agent no longer equals config.
  config = agent;
}

void attach_external_database(external_database* database) {
  yal::os::mutex_guard guard(acl_mutex);
  ext_dbase = database;
}

void attach_notification_callback(auth_callback* callback) {
  yal::os::mutex_guard guard(acl_mutex);
  auth_notify = callback;
}

void create_user(std::uint32_t uid, const std::string& name) {
  yal::os::mutex_guard guard(acl_mutex);
  // Replaces any user with this id. The new one has no handler, so its logins are refused and its
  // password cannot be set.
  users[uid] = user(uid, name);
}

void create_user(std::uint32_t uid, const std::string& name, const std::string& digest, const std::string& shown_name,
                 const std::string& text, bool configurable) {
  yal::os::mutex_guard guard(acl_mutex);
  password_handler* handler = nullptr;
  // A handler found by holds is used again and the digest argument is then ignored, so a password
  // changed meanwhile survives. Without an agent none is found and a new handler starts from
  // digest.
  if (configurable) {
    // Created again: the digest stays in the element the first creation
    // registered, the only one the agent writes.
    for (password_handler* p : passwords) {
      config_pw_handler* c = dynamic_cast<config_pw_handler*>(p);
      if (c && c->holds(uid)) {
        handler = c;
        break;
      }
    }
    if (!handler) {
      config_pw_handler* c = new config_pw_handler(uid, digest.c_str());
      // Checked before anything is stored, so on this path the handler is in no list and can be
      // deleted, and a user already present under uid stays as it was.
      if (!c->reaches_store()) {
        delete c;
        std::cout << "yal-acl: uid-" << static_cast<int>(uid) << ": the configuration already holds another element of that key, user '"
                  << name << "' not created" << std::endl;
        return;
      }
      handler = c;
    }
  } else {
    handler = new fixed_pw_handler(digest.c_str());
  }
  // A reused handler is in the list already. A handler that the new user replaces stays there too,
  // because copies of the old user may still point at it.
  if (std::find(passwords.begin(), passwords.end(), handler) == passwords.end()) passwords.push_back(handler);
  users[uid] = user(uid, name, handler, shown_name, text);
}

void create_group(std::uint32_t gid, const std::string& name) { create_group(gid, name, name); }

void create_group(std::uint32_t gid, const std::string& name, const std::string& shown_name) {
  yal::os::mutex_guard guard(acl_mutex);
  // Creating a group again replaces it whole: its members and password permissions are lost.
  groups[gid] = group(gid, name, shown_name);
}

bool add_user_to_group(std::uint32_t uid, std::uint32_t gid) {
  yal::os::mutex_guard guard(acl_mutex);
  auto g = groups.find(gid);
  if (g == groups.end()) return false;
  // Only the group must exist; the uid is not looked up, so membership may be set before the user
  // is created.
  g->second.add_user(uid);
  return true;
}

void set_password_permissions(std::uint32_t gid, bool own, const std::list<std::uint32_t>& list) {
  yal::os::mutex_guard guard(acl_mutex);
  auto g = groups.find(gid);
  if (g != groups.end()) g->second.set_password_permissions(own, list);
}

bool ctx_is_group_member(const context& identity, std::uint32_t gid) {
  return std::find(identity.gids.begin(), identity.gids.end(), gid) != identity.gids.end();
}

void get_username(std::uint32_t uid, std::string& name) {
  yal::os::mutex_guard guard(acl_mutex);
  auto u = users.find(uid);
  name = u == users.end() ? "(unknown)" : u->second.name();
}

int find_username(const std::string& name) {
  yal::os::mutex_guard guard(acl_mutex);
  for (const auto& u : users)
    if (u.second.name() == name) return static_cast<int>(u.first);
  // Ids are returned as int, so no_user as a map key would also read as -1.
  return -1;
}

bool initialise_context(std::uint32_t uid, context& identity) {
  yal::os::mutex_guard guard(acl_mutex);
  auto u = users.find(uid);
  if (u == users.end()) return false;
  identity.uid = uid;
  // Adds to the groups identity already has; pass a fresh context to get this user's groups alone.
  append_groups_of(uid, identity);
  identity.user_name = u->second.shown_name();
  return true;
}

auth_responses check_password(std::string& text1, std::string& text2, std::string& name, std::string& password,
                              context& identity, bool wait) {
  // Cleared first, so a refused login leaves no user id or groups from an earlier session.
  identity = context();
  user found;
  bool local = false;
  external_database* database;
  {
    yal::os::mutex_guard guard(acl_mutex);
    for (const auto& u : users) {
      if (u.second.name() == name) {
        // A copy, since the digest check below runs after the lock is released and the map may
        // change by then.
        found = u.second;
        local = true;
        break;
      }
    }
    database = ext_dbase;
  }

  if (local) {
    // A wrong password for a local name ends here; the external database is not asked.
    if (!found.check_password(password)) {
      notify(auth_refused, text1, text2, name);
      return auth_refused;
    }
    {
      yal::os::mutex_guard guard(acl_mutex);
      identity.uid = found.uid();
      append_groups_of(found.uid(), identity);
      identity.user_name = name;
    }
    notify(auth_accepted, text1, text2, name);
    return auth_accepted;
  }

  if (database && !wait) {
    // Without wait there is a single attempt, and auth_pending goes back to the caller, who may
    // call again.
    auth_responses answer = database->authenticate(name, password, identity);
    // The database may have filled part of the identity before it declined.
    if (answer != auth_accepted) identity = context();
    notify(answer, text1, text2, name);
    return answer;
  }
  if (database) {
    for (int attempt = 0; attempt < external_attempts; ++attempt) {
      auth_responses answer = database->authenticate(name, password, identity);
      if (answer == auth_accepted) {
        notify(auth_accepted, text1, text2, name);
        return auth_accepted;
      }
      identity = context();
      if (answer == auth_refused) break;
      // No delay follows the last attempt: 30 attempts have 29 pauses, about 29 seconds besides
      // the time spent in the database.
      if (attempt + 1 < external_attempts) yal::os::delay(external_retry_us);
    }
  }
  // Reached for an unknown name without a database, after a refusal, or when every attempt was
  // pending; with wait set the caller therefore never sees auth_pending.
  notify(auth_refused, text1, text2, name);
  return auth_refused;
}

bool set_password(std::uint32_t uid, const std::string& password, const context& identity) {
  user u;
  // Works on a copy, yet the change reaches the stored user, because both point at the same
  // handler.
  return find_user(uid, u) && u.set_password(password, identity);
}

bool invalidate_password(std::uint32_t uid, const context* identity) {
  user u;
  return find_user(uid, u) && u.invalidate_password(identity);
}

bool get_password(std::uint32_t uid, std::string& digest) {
  digest.clear();
  user u;
  if (!find_user(uid, u) || !u.handler()) return false;
  char buffer[password_handler::buffer_size];
  // Taken only after find_user has released it; the handler's digest may be changed by another
  // thread.
  yal::os::mutex_guard guard(acl_mutex);
  bool ok = u.handler()->get_password(buffer);
  if (ok) digest = buffer;
  return ok;
}

unsigned long get_last_time_password_changed(std::uint32_t uid) {
  user u;
  if (!find_user(uid, u) || !u.handler()) return 0;
  yal::os::mutex_guard guard(acl_mutex);
  // Gives 0 both for a missing user or handler and for a password never changed.
  return u.handler()->LastTimePasswordChanged();
}

void list_groups(std::ostream& out, std::uint32_t uid) {
  yal::os::mutex_guard guard(acl_mutex);
  for (const auto& g : groups)
    if (g.second.is_member(uid)) out << g.second.shown_name() << ' ';
}

void list_groups(std::ostream& out, const context& identity) {
  yal::os::mutex_guard guard(acl_mutex);
  // Follows the identity's own list and order, not current membership; ids of groups that do not
  // exist are passed over.
  for (std::uint32_t gid : identity.gids) {
    auto g = groups.find(gid);
    if (g != groups.end()) out << g->second.shown_name() << ' ';
  }
}

}  // namespace acl
}  // namespace yal
