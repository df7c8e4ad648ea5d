#pragma once
// Conversations: request/reply exchanges that the I/O engine runs on a
// device link, one at a time, and the reply codes that steer the engine.

#include <string>

namespace kv {
namespace socket {

// What the engine does after a conversation has seen a reply or a timeout.
enum CReply {
  // The packet was not for this conversation (it goes to the notification
  // targets), or the timeout was not expected. tx and timeout stay empty.
  CReplyNotConsumed = 0,
  // Send tx (may be empty) and wait timeoutMs. Nothing to send and 0 ends
  // the conversation; the next one starts.
  CReplySend = 1,
  // Close the link (the conversation is stopped with error) and reopen it
  // when timeoutMs has passed (0 means 1 ms). tx stays empty.
  CReplyReopen = 2,
  // Switch the link into data mode with this conversation, which must be a
  // DataConversationIf. tx and timeout stay empty.
  CReplyDataMode = 3,
};

class ConversationIf {
 public:
  virtual ~ConversationIf() = default;
  // The first request and its timeout (both start empty). Nothing to send
  // and no timeout ends the conversation at once.
  virtual void ConversationStart(std::string& tx, unsigned& timeoutMs) = 0;
  // Each packet received while the conversation runs.
  virtual CReply ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) = 0;
  // The conversation's timeout expired.
  virtual CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) = 0;
  // Called exactly once when the conversation stops being the running one:
  // error is false when it ended or was replaced, true when the link closed
  // under it. The conversation may delete itself here; the engine does not
  // touch it afterwards.
  virtual void ConversationStop(bool error) = 0;
  virtual const std::string& Name() const = 0;
};

// A conversation that can take the link over as a plain byte stream.
class DataConversationIf : public ConversationIf {
 public:
  // Bytes read while the link is in data mode.
  virtual void DataReceived(const char* data, unsigned length) = 0;
  // Data mode is being left; may return a first request and its timeout.
  virtual void DataModeEnd(int fd, std::string& tx, unsigned& timeoutMs) = 0;
};

}  // namespace socket
}  // namespace kv
