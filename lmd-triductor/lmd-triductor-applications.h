#pragma once
// Conversations that write chip parameters with SetVal requests on the
// control channel "TriControl": one parameter, or a list of parameters one
// after another. Their owner queues them on the channel's handler and is
// told, once, when every request has been acknowledged.
//
// Lifetime: a conversation that succeeds calls its owner back from
// ConversationStop and then deletes itself; the owner must not touch it
// afterwards, nor have it queued anywhere else at that moment. One that
// ends without success (refused, wrong reply type, no reply, link closed)
// stays alive and belongs to its owner, which queues it again or deletes
// it.
//
// Replies come from the chip and are untrusted. A packet that is not the
// awaited reply is reported by the reply check and waited past with the
// full timeout; after kMaxUnexpectedReplies of them for one request the
// conversation gives up, so that a stream of stray packets cannot hold the
// channel for ever.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lmd-triductor/lmd-triductor-utils.h"
#include "socket/conversation-if.h"
#include "utils/log-writer.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// The owner of set-parameter conversations.
class SetParameterConversationCb {
 public:
  virtual ~SetParameterConversationCb() = default;
  // Every SetVal of `conversation` was acknowledged; it deletes itself
  // right after this returns.
  virtual void SetParameterSuccessCb(const kv::socket::ConversationIf* conversation) = 0;
};

// A run gives up when this many packets that are not the awaited reply
// have come for one request.
constexpr unsigned kMaxUnexpectedReplies = 16;

// Writes one parameter. Each run takes the next number of the shared
// control sequence for its request.
class SetParameterConversation : public kv::socket::ConversationIf {
 public:
  // Copies the `size` bytes at `value`. The reply checks report on `log`
  // under `name`. timeoutMs is the wait for each reply and must not be 0.
  SetParameterConversation(const std::string& name, ControlSequence& sequence, SetParameterConversationCb& cb,
                           unsigned timeoutMs, unsigned parameter, const void* value, unsigned size,
                           std::ostream& log = kv::orn::log::writer);
  ~SetParameterConversation() override = default;
  SetParameterConversation(const SetParameterConversation&) = delete;
  SetParameterConversation& operator=(const SetParameterConversation&) = delete;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  // No reply in time: not handled, so the engine reports an unexpected
  // timeout and moves on.
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  // On success: the owner's callback, then `delete this`.
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

 private:
  std::string name;
  ControlSequence& sequence;
  SetParameterConversationCb& callback;
  unsigned timeout;
  unsigned parameter;
  std::string value;
  // The value pointer was null with a size: there is nothing to send.
  bool valueMissing = false;
  bool succeeded = false;
  unsigned unexpectedReplies = 0;
  std::ostream& log;
};

// Writes the parameters of a list in order, each after the one before has
// been acknowledged, each with the next number of the control sequence. A
// refusal ends the run: the entries behind it are not sent.
class SetParameterListConversation : public kv::socket::ConversationIf {
 public:
  using List = std::vector<std::pair<unsigned, std::string>>;

  // Copies the list, which should hold at least one entry: an empty one
  // sends nothing and never succeeds.
  SetParameterListConversation(const std::string& name, ControlSequence& sequence, SetParameterConversationCb& cb,
                               unsigned timeoutMs, const List& list, std::ostream& log = kv::orn::log::writer);
  ~SetParameterListConversation() override = default;
  SetParameterListConversation(const SetParameterListConversation&) = delete;
  SetParameterListConversation& operator=(const SetParameterListConversation&) = delete;

  // Appends (parameter, the `size` bytes at `data`) to `list`.
  static void CopyInData(unsigned parameter, const void* data, unsigned size, List& list);

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

 private:
  // The request for the entry at `index` with the next sequence number;
  // false (after a line) when that entry cannot be sent.
  bool BuildRequest(std::string& tx);

  std::string name;
  ControlSequence& sequence;
  SetParameterConversationCb& callback;
  unsigned timeout;
  List list;
  unsigned index = 0;
  bool succeeded = false;
  unsigned unexpectedReplies = 0;
  std::ostream& log;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
