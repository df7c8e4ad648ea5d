// The Aztech control packets: request builders, the received-header check,
// the common reply rule, the packetiser and the two conversations of this
// unit. Peers and log readers match on the lines of the two failed
// assertions of ValidateAndParsePacketHeader, so those two checks keep
// their line numbers (73 and 82) in this file.

#include "lmd-aztech/lmd-aztech-api.h"

#include <cstddef>
#include <iostream>

#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

namespace {

// The received opcodes, for resynchronising the stream.
const char kRxOpcodes[] = {AztechRxReplyFinal, AztechRxHello, AztechRxReplyText};

unsigned PayloadLength(const std::string& packet) {
  return static_cast<unsigned>(static_cast<unsigned char>(packet[1])) << 8 | static_cast<unsigned char>(packet[2]);
}

void BuildHeader(unsigned char opcode, std::size_t length, std::string& out) {
  out.assign(1, static_cast<char>(opcode));
  out.push_back(static_cast<char>(length >> 8 & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

void BuildTextPacket(unsigned char opcode, const std::string& text, std::string& out) {
  out.clear();
  if (!KV_ASSERT(text.size() <= kAztechMaxTextLength)) return;
  out.reserve(kAztechHeaderSize + text.size() + 1);
  BuildHeader(opcode, text.size() + 1, out);
  out += text;
  out.push_back('\0');
}

}  // namespace

void BuildGetSoftwareVersionPacket(std::string& out) { BuildHeader(AztechTxGetSoftwareVersion, 0, out); }

void BuildGetConfigurationPacket(std::string& out) { BuildHeader(AztechTxGetConfiguration, 0, out); }

void BuildGetNetworkStatusPacket(std::string& out) { BuildHeader(AztechTxGetNetworkStatus, 0, out); }

void BuildWriteConfigurationPacket(const std::string& text, std::string& out) {
  BuildTextPacket(AztechTxWriteConfiguration, text, out);
}

void BuildExecuteCommandPacket(const std::string& text, std::string& out) {
  BuildTextPacket(AztechTxExecuteCommand, text, out);
}

bool ValidateTxPacketOpcode(int opcode) {
  return opcode == AztechTxGetSoftwareVersion || opcode == AztechTxGetConfiguration ||
         opcode == AztechTxGetNetworkStatus || opcode == AztechTxWriteConfiguration ||
         opcode == AztechTxExecuteCommand;
}

bool ValidateRxPacketOpcode(int opcode) {
  return opcode == AztechRxReplyText || opcode == AztechRxReplyFinal || opcode == AztechRxHello;
}

bool ValidateAndParsePacketHeader(const std::string& packet, unsigned char& opcode) {
  if (packet.size() < kAztechHeaderSize) return false;
  const unsigned char received = static_cast<unsigned char>(packet[0]);
  if (!ValidateRxPacketOpcode(received)) {
    KV_ASSERT_FAILED();
    return false;
  }
  // The length field must describe exactly the payload that came with the
  // header. The packetiser cuts packets by it, so a mismatch is a packet
  // that did not come from the packetiser or was damaged on the way; it is
  // refused rather than read by a length it does not have.
  const std::size_t payload = packet.size() - kAztechHeaderSize;
  if (PayloadLength(packet) != payload) {
    KV_ASSERT_FAILED();
    return false;
  }
  opcode = received;
  return true;
}

bool AztechProcessReply(const std::string& packet, std::string&, unsigned& timeoutMs, std::string& collected,
                        kv::socket::CReply& reply) {
  unsigned char opcode = 0;
  if (!ValidateAndParsePacketHeader(packet, opcode)) {
    reply = kv::socket::CReplyNotConsumed;
    return false;
  }
  switch (opcode) {
    case AztechRxReplyText:
      collected.append(packet, kAztechHeaderSize, std::string::npos);
      timeoutMs = kAztechReplyTimeoutMs;
      reply = kv::socket::CReplySend;
      return false;
    case AztechRxReplyFinal:
      // The request and the timeout stay as the engine gave them (empty and
      // 0), which ends the conversation.
      reply = kv::socket::CReplySend;
      return true;
    default:
      reply = kv::socket::CReplyNotConsumed;
      return false;
  }
}

void AztechPacketiser::BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const {
  if (!rx.empty() && !ValidateRxPacketOpcode(static_cast<unsigned char>(rx[0]))) {
    // npos (no opcode at all) drops the whole buffer.
    rx.erase(0, rx.find_first_of(kRxOpcodes, 0, sizeof kRxOpcodes));
  }
  if (rx.size() >= kAztechHeaderSize) {
    const std::size_t size = kAztechHeaderSize + PayloadLength(rx);
    if (rx.size() >= size) {
      packet.assign(rx, 0, size);
      rx.erase(0, size);
      complete = true;
      more = true;
      return;
    }
  }
  packet.clear();
  complete = false;
  more = false;
}

AztechPortResetConversation::AztechPortResetConversation() : name("AztechPortReset") {}

void AztechPortResetConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = kAztechPortResetTimeoutMs;
}

kv::socket::CReply AztechPortResetConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                         unsigned& timeoutMs) {
  unsigned char opcode = 0;
  if (!ValidateAndParsePacketHeader(packet, opcode)) return kv::socket::CReplyNotConsumed;
  if (opcode == AztechRxHello) {
    tx.clear();
    timeoutMs = 0;
    return kv::socket::CReplySend;
  }
  std::string scratch;
  kv::socket::CReply reply = kv::socket::CReplyNotConsumed;
  AztechProcessReply(packet, tx, timeoutMs, scratch, reply);
  return reply;
}

kv::socket::CReply AztechPortResetConversation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  BuildGetSoftwareVersionPacket(tx);
  timeoutMs = kAztechPortResetTimeoutMs;
  return kv::socket::CReplySend;
}

void AztechPortResetConversation::ConversationStop(bool) {}

ExecuteRemoteCommand::ExecuteRemoteCommand(const std::string& command)
    : name("ExecuteRemoteCommand: " + command), command(command) {}

void ExecuteRemoteCommand::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  // A conversation may run more than once; each run collects its own reply.
  output.clear();
  BuildExecuteCommandPacket(command, tx);
  timeoutMs = kAztechReplyTimeoutMs;
}

kv::socket::CReply ExecuteRemoteCommand::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                  unsigned& timeoutMs) {
  kv::socket::CReply reply = kv::socket::CReplyNotConsumed;
  AztechProcessReply(packet, tx, timeoutMs, output, reply);
  return reply;
}

kv::socket::CReply ExecuteRemoteCommand::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  std::cout << Name() << ": failed to apply module upgrade." << std::endl;
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplySend;
}

void ExecuteRemoteCommand::ConversationStop(bool) {}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
