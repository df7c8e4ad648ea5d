#pragma once
// The header of a bus message: who sends it to whom, the sender's request
// number (correlator, 0 when no reply is wanted) and the correlator of the
// request it answers (reply-of, 0 when it is not a reply). The display name
// "<source>:<destination>:<correlator>:<reply-of>" is rebuilt by every setter.

#include <cstdint>
#include <string>

namespace kv {
namespace utils {
namespace message {

// The destination of a broadcast.
extern const char* const kBroadcastDestination;  // "-BROADCAST"

class MessageHeader {
 public:
  MessageHeader() = default;

  void SetHeader(const std::string& source, const std::string& destination, uint32_t correlator, uint32_t replyOf);
  void SetSource(const std::string& source, uint32_t correlator);
  void SetDestination(const std::string& destination);
  void CopyIn(const MessageHeader& other);
  // Makes this header the answer to `request`: the two services swapped,
  // correlator = the request's reply-of, reply-of = the request's correlator.
  void SetReplyOf(const MessageHeader& request);
  // Everything empty or 0, the display name too.
  void Clear();

  const std::string& Name() const { return name; }
  const std::string& Source() const { return source; }
  const std::string& Destination() const { return destination; }
  uint32_t Correlator() const { return correlator; }
  uint32_t ReplyOf() const { return replyOf; }

 private:
  void BuildName();

  std::string name;
  std::string source;
  std::string destination;
  uint32_t correlator = 0;
  uint32_t replyOf = 0;
};

// True when `reply` answers `request`: its reply-of is not 0 and is the
// request's correlator, and its services are the request's, swapped.
bool IsReply(const MessageHeader& request, const MessageHeader& reply);
bool IsBroadcast(const MessageHeader& header);
// "<prefix> MessageHeader: <source>:<destination>:<correlator>:<reply-of>::"
void PrintMessageHeader(const std::string& prefix, const MessageHeader& header);

}  // namespace message
}  // namespace utils
}  // namespace kv
