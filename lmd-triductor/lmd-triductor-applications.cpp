#include "lmd-triductor/lmd-triductor-applications.h"

#include "utils/kv-assert.h"
#include "utils/stand-alone-logger.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kv::utils::logging::StandAloneLogger;

namespace {

// What a packet means for the SetVal request that is waiting for its reply.
enum class Outcome {
  Acknowledged,  // the chip took the value
  Ended,         // the exchange is over without success
  Waiting,       // not the reply; keep waiting for it
};

void LogError(const std::string& name, std::ostream& log, const std::string& text) {
  StandAloneLogger(name, log, false).Error(text);
}

Outcome CheckReply(const std::string& name, const std::string& packet, unsigned short sequence, unsigned parameter,
                   unsigned& unexpected, std::ostream& log) {
  bool success = false;
  switch (ParseSetReply(name, packet, sequence, success, log)) {
    case ReplyMatched:
      if (success) return Outcome::Acknowledged;
      // A matched reply holds at least the header and the acknowledgement.
      LogError(name, log,
               "Set of parameter " + std::to_string(parameter) + " refused, acknowledgement " +
                   std::to_string(static_cast<unsigned char>(packet[kControlHeaderSize])));
      return Outcome::Ended;
    case ReplyNotAwaited:
      if (++unexpected < kMaxUnexpectedReplies) return Outcome::Waiting;
      LogError(name, log,
               "No reply to the set of parameter " + std::to_string(parameter) + " among " +
                   std::to_string(unexpected) + " unexpected packets, giving up");
      return Outcome::Ended;
    case ReplyOtherType:
      break;
  }
  return Outcome::Ended;
}

// A value that a control packet cannot carry is not sent.
bool Sendable(const std::string& name, std::ostream& log, unsigned parameter, bool missing, size_t size) {
  if (!missing && size <= kMaxControlValueSize) return true;
  LogError(name, log, "Cannot build the set request for parameter " + std::to_string(parameter));
  return false;
}

}  // namespace

SetParameterConversation::SetParameterConversation(const std::string& n, ControlSequence& s,
                                                   SetParameterConversationCb& cb, unsigned timeoutMs,
                                                   unsigned p, const void* v, unsigned size, std::ostream& l)
    : name(n), sequence(s), callback(cb), timeout(timeoutMs), parameter(p), log(l) {
  KV_ASSERT(timeoutMs != 0);
  if (v != nullptr) {
    value.assign(static_cast<const char*>(v), size);
  } else if (size != 0) {
    KV_ASSERT_FAILED();
    valueMissing = true;
  }
}

void SetParameterConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  succeeded = false;
  unexpectedReplies = 0;
  // Nothing to send and no wait: the engine ends the conversation at once.
  if (!Sendable(name, log, parameter, valueMissing, value.size())) return;
  BuildSetValPacket(sequence.Next(), parameter, value.data(), static_cast<unsigned>(value.size()), tx);
  timeoutMs = timeout;
}

// Every packet is consumed: the control channel carries nothing else for
// the notification targets while a request waits.
CReply SetParameterConversation::ConversationProcessReply(const std::string& packet, std::string&,
                                                          unsigned& timeoutMs) {
  switch (CheckReply(name, packet, sequence.Current(), parameter, unexpectedReplies, log)) {
    case Outcome::Acknowledged:
      succeeded = true;
      break;
    case Outcome::Waiting:
      timeoutMs = timeout;
      break;
    case Outcome::Ended:
      break;
  }
  return CReplySend;
}

CReply SetParameterConversation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

void SetParameterConversation::ConversationStop(bool) {
  if (!succeeded) return;
  callback.SetParameterSuccessCb(this);
  delete this;
}

SetParameterListConversation::SetParameterListConversation(const std::string& n, ControlSequence& s,
                                                           SetParameterConversationCb& cb, unsigned timeoutMs,
                                                           const List& entries, std::ostream& l)
    : name(n), sequence(s), callback(cb), timeout(timeoutMs), list(entries), log(l) {
  KV_ASSERT(timeoutMs != 0);
}

void SetParameterListConversation::CopyInData(unsigned parameter, const void* data, unsigned size, List& list) {
  if (data == nullptr && size != 0) {
    KV_ASSERT_FAILED();
    return;
  }
  list.emplace_back(parameter, size == 0 ? std::string() : std::string(static_cast<const char*>(data), size));
}

bool SetParameterListConversation::BuildRequest(std::string& tx) {
  const std::pair<unsigned, std::string>& entry = list[index];
  if (!Sendable(name, log, entry.first, false, entry.second.size())) return false;
  BuildSetValPacket(sequence.Next(), entry.first, entry.second.data(), static_cast<unsigned>(entry.second.size()),
                    tx);
  return true;
}

void SetParameterListConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  index = 0;
  succeeded = false;
  unexpectedReplies = 0;
  if (list.empty()) {
    KV_ASSERT_FAILED();
    return;
  }
  if (BuildRequest(tx)) timeoutMs = timeout;
}

CReply SetParameterListConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                              unsigned& timeoutMs) {
  // Only a conversation that has been started and not ended gets replies.
  if (index >= list.size()) {
    KV_ASSERT_FAILED();
    return CReplySend;
  }
  switch (CheckReply(name, packet, sequence.Current(), list[index].first, unexpectedReplies, log)) {
    case Outcome::Acknowledged:
      unexpectedReplies = 0;
      if (++index == list.size()) {
        succeeded = true;
      } else if (BuildRequest(tx)) {
        timeoutMs = timeout;
      }
      break;
    case Outcome::Waiting:
      timeoutMs = timeout;
      break;
    case Outcome::Ended:
      break;
  }
  return CReplySend;
}

CReply SetParameterListConversation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

void SetParameterListConversation::ConversationStop(bool) {
  if (!succeeded) return;
  callback.SetParameterSuccessCb(this);
  delete this;
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
