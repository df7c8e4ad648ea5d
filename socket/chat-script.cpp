/*
 * Runs a scripted exchange of text lines as a state machine that the I/O engine drives through its
 * callbacks. The start callback resets the run and either sends the first request or waits; each
 * later packet or timeout then decides the next text and wait. The step index is shared by all
 * callbacks and moves on as a request is taken, so during a wait it already points at the awaited
 * reply. An empty text with a zero timeout, returned as a send, ends the run.
 */
#include "socket/chat-script.h"

#include "socket/at-error-codes.h"
#include "utils/kv-assert.h"

namespace kv {
namespace socket {
namespace utils {

namespace {

// Copies the strings up to the null pointer that ends the array; a null array gives an empty list.
std::vector<std::string> ListOf(const char* const* texts) {
  std::vector<std::string> list;
  if (texts)
    for (; *texts; ++texts) list.emplace_back(*texts);
  return list;
}

std::string TextOf(const char* text) { return text ? text : std::string(); }

}  // namespace

ChatScript::ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch,
                       const std::vector<std::string>& expected, const std::vector<std::string>& requests,
                       unsigned stepTimeoutMs, const std::string& poke, const std::string& pokeReply, int pokeRetries,
                       bool abortOnError)
    : deleteOnStop(deleteOnStop),
      name(name),
      exactMatch(exactMatch),
      expected(expected),
      requests(requests),
      stepTimeout(stepTimeoutMs),
      poke(poke),
      pokeReply(pokeReply),
      pokeRetries(pokeRetries),
      abortOnError(abortOnError) {
  ValidateObject();
}

ChatScript::ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch, const char* const* expected,
                       const char* const* requests, unsigned stepTimeoutMs, const char* poke, const char* pokeReply,
                       int pokeRetries, bool abortOnError)
    : ChatScript(deleteOnStop, name, exactMatch, ListOf(expected), ListOf(requests), stepTimeoutMs, TextOf(poke),
                 TextOf(pokeReply), pokeRetries, abortOnError) {}

// Becomes two steps: the empty first expectation sends the request at once, then the reply matches
// entry 1, whose empty request ends the run.
ChatScript::ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch, const std::string& request,
                       const std::string& expectedReply, unsigned stepTimeoutMs, bool abortOnError)
    : ChatScript(deleteOnStop, name, exactMatch, std::vector<std::string>{std::string(), expectedReply},
                 std::vector<std::string>{request, std::string()}, stepTimeoutMs, std::string(), std::string(), 0,
                 abortOnError) {}

bool ChatScript::ValidateObject() const {
  if (expected.size() != requests.size()) return KV_ASSERT_FAILED();
  if (!poke.empty() && pokeReply.empty()) return KV_ASSERT_FAILED();
  if (stepTimeout == 0 && !requests.empty()) return KV_ASSERT_FAILED();
  return true;
}

bool ChatScript::Matches(const std::string& packet, const std::string& wanted) const {
  if (exactMatch) return packet == wanted;
  // A prefix test: "+CSQ: 17,99" matches "+CSQ:", and an empty wanted text matches any packet. The
  // size check keeps a packet shorter than the wanted text from matching.
  return packet.size() >= wanted.size() && packet.compare(0, wanted.size(), wanted) == 0;
}

void ChatScript::GetNextTxMessage(std::string& tx, unsigned& timeoutMs) {
  pokesSent = 0;
  if (step >= Steps()) {
    tx.clear();
    timeoutMs = 0;
    return;
  }
  tx = requests[step];
  // Must precede the timeout choice: with two steps, taking the empty request 1 makes step 2,
  // which gives timeout 0 and ends the run.
  ++step;
  // An empty request in the middle only waits for the next expected reply.
  timeoutMs = tx.empty() && step >= Steps() ? 0 : stepTimeout;
}

void ChatScript::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  if (!ValidateObject()) return;
  step = 0;
  pokesSent = 0;
  failed = false;
  if (Steps() == 0) return;
  if (expected[0].empty())
    GetNextTxMessage(tx, timeoutMs);
  else
    timeoutMs = stepTimeout;
}

CReply ChatScript::ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  // While a poke is outstanding, packets are compared with the poke reply and not with the
  // expected text.
  if (pokesSent > 0) {
    if (!Matches(packet, pokeReply)) return ProcessOtherLine(packet, tx, timeoutMs);
    // The device is there: the poke reply stands in for the awaited one.
    if (step < Steps()) GetNextTxMessage(tx, timeoutMs);
    pokesSent = 0;
    return CReplySend;
  }
  if (step >= Steps()) {
    // A reply after the last request, which was not to be answered.
    KV_ASSERT_FAILED();
    return CReplySend;
  }
  // Tested before the AT error check, so a script can expect "ERROR" as a normal reply.
  if (Matches(packet, expected[step])) {
    GetNextTxMessage(tx, timeoutMs);
    return CReplySend;
  }
  return ProcessOtherLine(packet, tx, timeoutMs);
}

CReply ChatScript::ProcessOtherLine(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  // An error that ends the run is its outcome, and goes to the log.
  if (!kv::atDriver::ParseStandardErrorStrings(name, abortOnError, packet)) return CReplyNotConsumed;
  // Aborting leaves step where it was, so the run counts as failed and unfinished; otherwise the
  // error line advances the script just as a match does.
  if (abortOnError) {
    failed = true;
    tx.clear();
    timeoutMs = 0;
  } else {
    GetNextTxMessage(tx, timeoutMs);
  }
  pokesSent = 0;
  return CReplySend;
}

CReply ChatScript::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  if (poke.empty()) {
    failed = true;
    return CReplyNotConsumed;
  }
  if (step >= Steps()) return CReplyNotConsumed;
  // With pokeRetries 2, the first two timeouts in a row each send the poke and the third fails the
  // run.
  if (pokesSent >= pokeRetries) {
    failed = true;
    return CReplyNotConsumed;
  }
  tx = poke;
  timeoutMs = stepTimeout;
  ++pokesSent;
  return CReplySend;
}

void ChatScript::ConversationStop(bool error) {
  // The link closed under an unfinished run.
  if (error && !ConversationFinished()) failed = true;
  // Has to stay the last statement, since no member may be touched after it; such a script must
  // have been created with new.
  if (deleteOnStop) delete this;
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
