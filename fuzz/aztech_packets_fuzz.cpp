// Feeds module bytes to the Aztech control-packet packetiser, the header
// check, the reply rule and both conversations. Input: one byte choosing
// the size of the reads the stream arrives in, then the stream. Besides the
// sanitizers' checks, every cut is compared with the packet layout: only
// bytes before an opcode are dropped, a packet is cut by its length field,
// and the cutting loop always ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "lmd-aztech/lmd-aztech-api.h"

namespace {

using namespace kv::lmd::module::aztech;
using kv::socket::CReply;

void Check(bool condition) {
  if (!condition) abort();
}

bool RxOpcode(char c) { return c == 'r' || c == 'f' || c == 'h'; }

unsigned Length(const std::string& s) {
  return static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 8 | static_cast<unsigned char>(s[2]);
}

// One call of the packetiser, checked against the layout.
bool CutOnce(const AztechPacketiser& packetiser, std::string& rx, std::string& packet) {
  const std::string before = rx;
  bool complete = false;
  bool more = false;
  packetiser.BuildPacket(rx, complete, packet, more);
  Check(complete == more);
  Check(rx.size() <= before.size() && before.compare(before.size() - rx.size(), rx.size(), rx) == 0);
  const std::size_t taken = before.size() - rx.size();
  const std::size_t dropped = complete ? taken - packet.size() : taken;
  Check(dropped <= taken);
  for (std::size_t i = 0; i < dropped; ++i) Check(!RxOpcode(before[i]));
  if (complete) {
    Check(packet.size() >= kAztechHeaderSize && packet.size() == kAztechHeaderSize + Length(packet));
    Check(before.compare(dropped, packet.size(), packet) == 0);
    unsigned char opcode = 0;
    Check(ValidateAndParsePacketHeader(packet, opcode) && opcode == static_cast<unsigned char>(packet[0]));
  } else {
    Check(rx.empty() || (RxOpcode(rx[0]) && (rx.size() < kAztechHeaderSize ||
                                            rx.size() < kAztechHeaderSize + Length(rx))));
  }
  return complete;
}

void CheckReplyRule(const std::string& packet) {
  std::string tx;
  unsigned timeout = 0;
  std::string collected = "x";
  CReply reply = kv::socket::CReplyReopen;
  const bool complete = AztechProcessReply(packet, tx, timeout, collected, reply);
  Check(tx.empty());
  unsigned char opcode = 0;
  if (!ValidateAndParsePacketHeader(packet, opcode) || opcode == 'h') {
    Check(!complete && reply == kv::socket::CReplyNotConsumed && timeout == 0 && collected == "x");
  } else if (opcode == 'r') {
    Check(!complete && reply == kv::socket::CReplySend && timeout == kAztechReplyTimeoutMs &&
          collected.size() == packet.size() - 2);
  } else {
    Check(opcode == 'f' && complete && reply == kv::socket::CReplySend && timeout == 0 && collected == "x");
  }
}

void CheckConversations(const std::string& packet, AztechPortResetConversation& reset,
                        ExecuteRemoteCommand& command) {
  std::string tx;
  unsigned timeout = 0;
  const CReply r = reset.ConversationProcessReply(packet, tx, timeout);
  Check(tx.empty() && (r == kv::socket::CReplyNotConsumed || r == kv::socket::CReplySend));
  if (r == kv::socket::CReplyNotConsumed) Check(timeout == 0);
  timeout = 0;
  const CReply c = command.ConversationProcessReply(packet, tx, timeout);
  Check(tx.empty() && (c == kv::socket::CReplyNotConsumed || c == kv::socket::CReplySend));
}

}  // namespace

// The checks print an assertion line for every refused packet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t read = data[0] == 0 ? size : data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckReplyRule(stream);

  const AztechPacketiser packetiser;
  AztechPortResetConversation reset;
  ExecuteRemoteCommand command("adsl info --show");
  std::string tx;
  unsigned timeout = 0;
  command.ConversationStart(tx, timeout);

  std::string rx;
  std::size_t calls = 0;
  for (std::size_t at = 0; at < stream.size(); at += read) {
    rx.append(stream, at, read);
    std::string packet;
    // Each call that asks for another removed bytes, so this ends.
    while (CutOnce(packetiser, rx, packet)) {
      Check(++calls <= stream.size());
      CheckReplyRule(packet);
      CheckConversations(packet, reset, command);
    }
  }
  Check(command.Output().size() <= stream.size());
  return 0;
}
