/*
 * Keeps digest texts in a private array or in a configuration element. The element variant
 * remembers the agent set when it was built and compares it with the current one before each
 * change. Nothing here locks; the callers in the user code hold acl_mutex around these calls.
 */
#include "yal/acl/password-handler.h"

#include <cstdio>
#include <cstring>

#include "yal/acl/users.h"
#include "yal/configs/agent.h"
#include "yal/os/delay.h"

namespace yal {
namespace acl {

namespace {

void copy_digest(char* buffer, const char* text) {
  // Leaves room for the NUL, so buffer must have all buffer_size bytes.
  std::size_t n = strnlen(text, password_handler::buffer_size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

fixed_pw_handler::fixed_pw_handler(const char* digest) {
  std::size_t n = strnlen(digest, digest_size - 1);
  // Clearing the whole array first ends even a cut digest with a NUL.
  std::memset(digest_, 0, sizeof digest_);
  std::memcpy(digest_, digest, n);
}

bool fixed_pw_handler::get_password(char* buffer) {
  copy_digest(buffer, digest_);
  return true;
}

bool fixed_pw_handler::set_password(const char*) { return false; }

config_pw_handler::config_pw_handler(std::uint32_t uid, const char* digest) : uid_(uid), agent_(config) {
  char key[configs::element::key_size];
  std::snprintf(key, sizeof key, "uid-%d", static_cast<int>(uid));
  if (config) {
    element_.insert(*config, key, digest);
  } else {
    element_.set_key(key);
    element_.set(digest);
  }
}

bool config_pw_handler::get_password(char* buffer) {
  copy_digest(buffer, element_.get());
  return true;
}

bool config_pw_handler::reaches_store() const {
  // The comparison with config comes first, so an agent that has been replaced is never
  // dereferenced.
  if (!agent_) return true;
  // Only the configured agent is known to be alive.
  return agent_ == config && config->get(element_.key()) == &element_;
}

// Without an agent this is false, so memory-only handlers are not found for reuse.
bool config_pw_handler::holds(std::uint32_t uid) const { return uid == uid_ && agent_ && reaches_store(); }

bool config_pw_handler::set_password(const char* digest) {
  if (!reaches_store()) return false;
  element_.set(digest);
  changed_ = yal::os::uptime();
  return true;
}

}  // namespace acl
}  // namespace yal
