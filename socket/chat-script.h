#pragma once
// An expect-and-send conversation for devices that speak in text lines,
// such as AT-command modems. Step i waits for expected reply i (step 0
// does not wait when its entry is empty) and then sends request i; an
// empty last request ends the script. A late reply can be chased with a
// poke (for example "AT\r" answered by "OK"), and the AT error results
// ("ERROR", "+CME ERROR: <n>" and the others) either end the script as a
// failure, printed as "<name>: received error <report>", or stand in for
// the awaited reply.
//
// The script compares whole packets, so its link must cut the input into
// lines. Lines that neither match nor are AT errors are not consumed: the
// engine hands them to the notification targets and the wait goes on.

#include <algorithm>
#include <string>
#include <vector>

#include "socket/conversation-if.h"

namespace kv {
namespace socket {
namespace utils {

class ChatScript : public ConversationIf {
 public:
  // expected and requests have one entry per step. With exactMatch a reply
  // must equal the expected text, otherwise start with it. Every wait lasts
  // stepTimeoutMs. On a late reply up to pokeRetries pokes are sent (no
  // poke when it is empty); pokeReply answers one. With abortOnError an AT
  // error line ends the script. With deleteOnStop the script deletes
  // itself when the engine stops it.
  ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch, const std::vector<std::string>& expected,
             const std::vector<std::string>& requests, unsigned stepTimeoutMs, const std::string& poke,
             const std::string& pokeReply, int pokeRetries, bool abortOnError);
  // The same with arrays of C strings, each ended by a null pointer, and C
  // strings for the poke and its reply (null or empty: none).
  ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch, const char* const* expected,
             const char* const* requests, unsigned stepTimeoutMs, const char* poke, const char* pokeReply,
             int pokeRetries, bool abortOnError);
  // One exchange: send request, then wait for expectedReply; no poke.
  ChatScript(bool deleteOnStop, const std::string& name, bool exactMatch, const std::string& request,
             const std::string& expectedReply, unsigned stepTimeoutMs, bool abortOnError);
  ~ChatScript() override = default;
  ChatScript(const ChatScript&) = delete;
  ChatScript& operator=(const ChatScript&) = delete;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  CReply ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) override;
  CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

  // False after the last run gave up on a late reply, was ended by an AT
  // error line (abort on error) or lost its link before its last step.
  bool Success() const { return !failed; }
  // Every step of the last run has been taken.
  bool ConversationFinished() const { return step >= Steps(); }
  // The lists are equally long, a poke has a poke reply, and a script
  // with steps has a step timeout (with none a wait would never end).
  // Each fault is a soft assertion.
  bool ValidateObject() const;

 private:
  // The steps both lists cover (they are equally long in a valid script).
  int Steps() const { return static_cast<int>(std::min(expected.size(), requests.size())); }
  bool Matches(const std::string& packet, const std::string& wanted) const;
  // Sends the request of the current step and moves on to the next.
  void GetNextTxMessage(std::string& tx, unsigned& timeoutMs);
  // packet is neither the awaited reply nor a poke reply: an AT error ends
  // the run or stands in for the reply; anything else is not consumed.
  CReply ProcessOtherLine(const std::string& packet, std::string& tx, unsigned& timeoutMs);

  bool deleteOnStop;
  std::string name;
  bool exactMatch;
  std::vector<std::string> expected;
  std::vector<std::string> requests;
  unsigned stepTimeout;
  std::string poke;
  std::string pokeReply;
  int pokeRetries;
  bool abortOnError;
  int pokesSent = 0;
  int step = 0;
  bool failed = false;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
