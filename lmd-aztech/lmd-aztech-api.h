#pragma once
// The control packets spoken with the Aztech module's control program on
// its TCP port: the request builders, the check of a received header, the
// reply rule every Aztech conversation follows, the packetiser that cuts the
// received byte stream into packets, the link's initial conversation and
// the conversation that runs one shell command on the module.
//
// A packet is an opcode letter, a 16-bit big-endian payload length and the
// payload.

#include <string>

#include "socket/conversation-if.h"
#include "socket/packetiser-if.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

// Opcodes the driver sends.
enum AztechTxOpcode : unsigned char {
  AztechTxGetSoftwareVersion = 'v',
  AztechTxGetConfiguration = 'r',
  AztechTxGetNetworkStatus = 'n',
  AztechTxWriteConfiguration = 'w',
  AztechTxExecuteCommand = 'c',
};

// Opcodes the module sends.
enum AztechRxOpcode : unsigned char {
  // A part of a reply's text; more may follow.
  AztechRxReplyText = 'r',
  // The final packet of a reply.
  AztechRxReplyFinal = 'f',
  // The module's hello after its control port was (re)opened.
  AztechRxHello = 'h',
};

constexpr unsigned kAztechHeaderSize = 3;
// The longest text a write-configuration or execute-command packet carries:
// the text and its NUL must fit the 16-bit length field.
constexpr unsigned kAztechMaxTextLength = 65534;
// The wait for (the next part of) a reply.
constexpr unsigned kAztechReplyTimeoutMs = 20000;
// The wait of the initial conversation for the module's hello.
constexpr unsigned kAztechPortResetTimeoutMs = 10000;

// out = the three header bytes of a request without payload.
void BuildGetSoftwareVersionPacket(std::string& out);
void BuildGetConfigurationPacket(std::string& out);
void BuildGetNetworkStatusPacket(std::string& out);
// out = header, text, NUL. A text longer than kAztechMaxTextLength cannot
// be framed: a failed assertion, and out is left empty.
void BuildWriteConfigurationPacket(const std::string& text, std::string& out);
void BuildExecuteCommandPacket(const std::string& text, std::string& out);

bool ValidateTxPacketOpcode(int opcode);
bool ValidateRxPacketOpcode(int opcode);

// True when packet is one whole received packet: a received opcode and a
// length field that matches the payload. Packets shorter than a header are
// refused silently, the others with a failed assertion. opcode is written
// only on success.
bool ValidateAndParsePacketHeader(const std::string& packet, unsigned char& opcode);

// The reply rule of every Aztech conversation. An invalid packet or the
// hello is not consumed. A reply-text packet appends its payload to
// collected and waits kAztechReplyTimeoutMs for more. The final packet is
// consumed with tx and timeoutMs left as given (its payload is not
// collected). Returns true only for the final packet.
bool AztechProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs, std::string& collected,
                        kv::socket::CReply& reply);

// Cuts one packet per call off the front of the receive buffer. Bytes
// before a received opcode are dropped; an unfinished packet stays
// buffered until the rest arrives.
class AztechPacketiser : public kv::socket::PacketiserIf {
 public:
  ~AztechPacketiser() override = default;
  void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const override;
};

// The link's initial conversation after each connect: waits for the
// module's hello, and asks for the software version every
// kAztechPortResetTimeoutMs while none comes. Ends on the hello or on the
// final packet of the version reply.
class AztechPortResetConversation : public kv::socket::ConversationIf {
 public:
  AztechPortResetConversation();
  ~AztechPortResetConversation() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "AztechPortReset".
  const std::string& Name() const override { return name; }

 private:
  std::string name;
};

// Runs one shell command on the module and collects the text of its reply.
// Without an answer (or without a further part of it) for
// kAztechReplyTimeoutMs the conversation prints its failure line and ends.
// Subclasses act on the collected output in ConversationStop.
class ExecuteRemoteCommand : public kv::socket::ConversationIf {
 public:
  explicit ExecuteRemoteCommand(const std::string& command);
  ~ExecuteRemoteCommand() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "ExecuteRemoteCommand: <command>".
  const std::string& Name() const override { return name; }

  // The reply text collected so far.
  const std::string& Output() const { return output; }
  const std::string& Command() const { return command; }

 private:
  std::string output;
  std::string name;
  std::string command;
};

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
