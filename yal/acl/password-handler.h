#pragma once
// Where one user's password digest is kept: fixed at creation, or in the
// configuration element "uid-<uid>" of the agent given to
// initialise_config_agent, so that it can be changed and written to disk.
// Only digests are held, never passwords.

#include <cstdint>

#include "yal/configs/element.h"

namespace yal {
namespace configs {
class agent;
}

namespace acl {

class password_handler {
 public:
  // The room get_password needs: a digest text of at most 39 characters.
  static const int buffer_size = 40;

  // Copies the digest text, cut to 39 characters, and a NUL into buffer.
  virtual bool get_password(char* buffer) = 0;
  virtual bool set_password(const char* digest) = 0;
  // The uptime in seconds of the last change, 0 when never changed.
  virtual unsigned long LastTimePasswordChanged() = 0;
  virtual ~password_handler() = default;
};

class fixed_pw_handler : public password_handler {
 public:
  // Keeps at most 35 characters of digest.
  explicit fixed_pw_handler(const char* digest);

  bool get_password(char* buffer) override;
  // Refused: a fixed digest does not change.
  bool set_password(const char* digest) override;
  unsigned long LastTimePasswordChanged() override { return 0; }

 private:
  static const int digest_size = 36;
  char digest_[digest_size];
};

class config_pw_handler : public password_handler {
 public:
  // The element "uid-<uid>" with the digest as its default, registered with
  // the configuration agent when one is set; without one the digest is
  // kept in memory only.
  config_pw_handler(std::uint32_t uid, const char* digest);

  bool get_password(char* buffer) override;
  // Refused when the change would not reach the agent (see reaches_store).
  bool set_password(const char* digest) override;
  unsigned long LastTimePasswordChanged() override { return changed_; }

  // Whether a change reaches the configuration: always without an agent;
  // with one, while it is still the configured agent and holds this
  // handler's element under its key (an element whose key was taken
  // stays outside the agent's set).
  bool reaches_store() const;
  // Whether this handler keeps the digest of uid in the configured agent.
  bool holds(std::uint32_t uid) const;

 private:
  std::uint32_t uid_;
  configs::agent* agent_;
  configs::element element_;
  unsigned long changed_ = 0;
};

}  // namespace acl
}  // namespace yal
