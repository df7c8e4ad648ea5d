// Runs set-parameter conversations (one parameter, and lists of one to
// three) through whatever the chip might send, the way the I/O engine
// drives them. Input: the list length (1 byte, 0 for the single form), then
// events of a flag byte, a length byte and that many packet bytes. Flag
// bit 0 writes the awaited sequence number into the packet (so that
// acknowledgements are reached), bit 1 makes the event a timeout instead of
// a packet. Besides the sanitizers' checks, each step is compared with what
// the conversations promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "lmd-triductor/lmd-triductor-applications.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::socket::ConversationIf;

std::ostream quiet(nullptr);
const unsigned kTimeout = 10000;

void Check(bool condition) {
  if (!condition) abort();
}

class Owner : public SetParameterConversationCb {
 public:
  void SetParameterSuccessCb(const ConversationIf* conversation) override {
    Check(conversation == expected);
    ++successes;
  }
  const ConversationIf* expected = nullptr;
  unsigned successes = 0;
};

class Run {
 public:
  explicit Run(unsigned entries) : entries(entries) { Make(); }
  ~Run() { delete conversation; }

  void Packet(std::string packet, bool patchSequence) {
    if (patchSequence && packet.size() >= kControlHeaderSize) {
      packet[3] = static_cast<char>(sequence.Current() >> 8);
      packet[4] = static_cast<char>(sequence.Current());
    }
    std::string tx;
    unsigned timeoutMs = 0;
    Check(conversation->ConversationProcessReply(packet, tx, timeoutMs) == kv::socket::CReplySend);
    if (!tx.empty()) {
      // The next entry, after an acknowledgement, with the next number.
      Check(entries > 1 && timeoutMs == kTimeout && ++acknowledged < entries);
      Check(tx.size() == 9 + acknowledged && static_cast<unsigned char>(tx[0]) == SetValRequest);
      Check((static_cast<unsigned char>(tx[3]) << 8 | static_cast<unsigned char>(tx[4])) == sequence.Current());
      strays = 0;
      return;
    }
    if (timeoutMs != 0) {
      Check(timeoutMs == kTimeout && ++strays < kMaxUnexpectedReplies);
      return;
    }
    Stop();
  }

  void Timeout() {
    std::string tx;
    unsigned timeoutMs = 0;
    Check(conversation->ConversationTimeout(tx, timeoutMs) == kv::socket::CReplyNotConsumed);
    Check(tx.empty() && timeoutMs == 0);
    Stop();
  }

 private:
  void Make() {
    if (entries == 0) {
      const unsigned char on = 1;
      conversation = new SetParameterConversation("F", sequence, owner, kTimeout, ParameterLineEnable, &on, 1, quiet);
    } else {
      SetParameterListConversation::List list;
      for (unsigned i = 0; i < entries; ++i) list.emplace_back(i, std::string(i, 'v'));
      conversation = new SetParameterListConversation("F", sequence, owner, kTimeout, list, quiet);
    }
    Start();
  }
  void Start() {
    const unsigned short before = sequence.Current();
    std::string tx;
    unsigned timeoutMs = 0;
    conversation->ConversationStart(tx, timeoutMs);
    Check(!tx.empty() && timeoutMs == kTimeout);
    Check(sequence.Current() == static_cast<unsigned short>(before + 1));
    acknowledged = 0;
    strays = 0;
  }
  // The run ended: a success deletes the conversation, anything else
  // leaves it to be run again.
  void Stop() {
    const unsigned before = owner.successes;
    owner.expected = conversation;
    conversation->ConversationStop(false);
    if (owner.successes != before) {
      Check(owner.successes == before + 1);
      // Only after the last entry's acknowledgement.
      Check(entries == 0 || acknowledged + 1 == entries);
      conversation = nullptr;
      Make();
    } else {
      Start();
    }
  }

  unsigned entries;
  ControlSequence sequence;
  Owner owner;
  ConversationIf* conversation = nullptr;
  unsigned acknowledged = 0;
  unsigned strays = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Run run(data[0] % 4);
  size_t at = 1;
  while (at + 2 <= size) {
    const unsigned flags = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    if (flags & 2) {
      run.Timeout();
    } else {
      run.Packet(std::string(reinterpret_cast<const char*>(data) + at, length), flags & 1);
    }
    at += length;
  }
  return 0;
}
