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
//
// Applications of the Triductor driver: each keeps one conversation with
// the DSL chip and has it run on one of the driver's channels until it
// succeeds.
//
// InitialImageUpload sends the chip its firmware over "TriControl" each
// time that channel connects (the end of each power-up). It first probes,
// with an ordinary SetVal request, whether firmware runs already; when
// nothing answers, only the boot loader runs, and the image goes to it in
// boot-loader messages (frame payloads, big-endian, no control header):
//
//   upload request   to the chip    0x01, 0x00, image size (u32)
//   data frame       to the chip    0x02, offset (u32), n (u32), n image
//                                   bytes, 1 <= n <= 1488
//   acknowledgement  from the chip  0x03, code (u32), at least one more
//                                   byte that is not examined
//
// Acknowledgement codes: 0xFFFFFFFF accepts the upload request, a value
// not above the image size is the offset the boot loader expects next,
// 0xFFFFFFF9 reports the upload complete; anything else is an error.
//
// The image file and the chip's replies are untrusted: a file that cannot
// be read as a regular file of a size the boot loader can take is refused
// with a line before anything is sent, and no frame carries more than the
// size announced in the upload request.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lmd-triductor/lmd-triductor-utils.h"
#include "socket/conversation-if.h"
#include "socket/notification-if.h"
#include "socket/socket-utils.h"
#include "utils/log-writer.h"
#include "utils/stand-alone-logger.h"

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
  // On success: the owner's callback, then `delete this`. Once abandoned:
  // `delete this`, whatever the outcome, without the callback.
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

  // The owner let go of it while it runs: it frees itself when the engine
  // stops it.
  void Abandon() { abandoned = true; }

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
  bool abandoned = false;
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

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

class Triductor;

enum BootLoaderMessage : unsigned char {
  BootLoaderUploadRequest = 0x01,
  BootLoaderDataFrame = 0x02,
  BootLoaderAcknowledgement = 0x03,
};

constexpr unsigned kUploadRequestSize = 6;
constexpr unsigned kImageFrameHeaderSize = 9;
constexpr unsigned kImageFrameDataSize = 1488;
// Type, code and the byte behind them.
constexpr unsigned kAcknowledgementSize = 6;

constexpr unsigned kAckUploadAccepted = 0xFFFFFFFF;
constexpr unsigned kAckUploadComplete = 0xFFFFFFF9;
// The largest image whose offsets cannot be taken for the complete code.
constexpr unsigned long long kMaxImageSize = kAckUploadComplete - 1;

// BuildImageFrame's result when there is nothing to send.
constexpr unsigned kImageFrameFailed = 0xFFFFFFFF;

// Reads the image bytes at `offset`, at most 1488 and none at or beyond
// `size` (the size announced to the boot loader), into the data frame tx;
// timeoutMs = 10000. Returns offset plus the bytes sent. A read error, or
// a file that ends before `size`, is logged and gives kImageFrameFailed
// with tx empty.
unsigned BuildImageFrame(kv::utils::logging::StandAloneLogger& logger, int fd, unsigned offset, unsigned size,
                         std::string& tx, unsigned& timeoutMs);

// Bound to "TriControl" when the driver is built; runs when that channel
// connects, every 20 s until the firmware runs, at the highest priority.
// Then tells the driver (Triductor::SetImageAsBeenUploaded).
class InitialImageUpload : public kv::socket::ConversationIf, public kv::socket::utils::RunUntilSuccessApplication {
 public:
  static constexpr unsigned kPeriodMs = 20000;
  static constexpr unsigned kReplyTimeoutMs = 10000;
  // The wait after the last acknowledgement before the image counts as
  // taken.
  static constexpr unsigned kSettleMs = 1000;

  // State of the conversation.
  static constexpr unsigned kIdle = 0;
  static constexpr unsigned kProbeSent = 1;
  static constexpr unsigned kUploadRequestSent = 2;
  static constexpr unsigned kSendingData = 3;
  static constexpr unsigned kFinished = 4;

  // The driver passes "/etc/g2_cpe.bin", the link the firmware selection
  // maintains.
  InitialImageUpload(Triductor& driver, const std::string& path, bool debug);
  ~InitialImageUpload() override;
  InitialImageUpload(const InitialImageUpload&) = delete;
  InitialImageUpload& operator=(const InitialImageUpload&) = delete;

  // The logger's debug output.
  void SetConvoDebug(bool on) { logger.SetDebug(on); }

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

  unsigned State() const { return state; }
  unsigned SentOffset() const { return sentOffset; }
  unsigned AckedOffset() const { return ackedOffset; }

 private:
  // Opens the image and takes its size; false, after a line, when it
  // cannot be uploaded.
  bool OpenImage();
  void CloseImage();
  kv::socket::CReply UploadRequestReply(const std::string& packet, std::string& tx, unsigned& timeoutMs);
  kv::socket::CReply DataReply(const std::string& packet, std::string& tx, unsigned& timeoutMs);
  // The run has succeeded: the firmware runs.
  void Uploaded();
  // Ends the conversation without success.
  kv::socket::CReply Fail(std::string& tx, unsigned& timeoutMs);

  Triductor& driver;
  std::string name;
  std::string imagePath;
  unsigned state;
  int fd;
  // The file offset just after the last data frame sent.
  unsigned sentOffset;
  // The offset the boot loader last acknowledged.
  unsigned ackedOffset;
  unsigned imageSize;
  kv::utils::logging::StandAloneLogger logger;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv

// The line applications: each keeps one conversation with the chip's
// firmware and runs it on one of the driver's channels until it succeeds.
// Control requests (GetVal, SetVal) go on "TriControl" with the driver's
// control sequence, diagnostic packets on "TriDiag"; every request waits
// 10000 ms for its reply. A reply that does not fit is reported with an
// error line and a hex dump of the packet on the monitor log, and the
// conversation waits on.

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// The waits of the line applications, in ms. Tests shorten them.
struct LineApplicationTiming {
  unsigned replyMs = 10000;        // each reply; also the debug stream's listening
  unsigned settleMs = 10000;       // after the resync
  unsigned shortPeriodMs = 20000;  // retry: version, serial, debug level, debug stream
  unsigned longPeriodMs = 30000;   // retry: line configuration
};

// The error line, then the packet, 16 bytes a line, on the monitor log.
void ReportUnexpectedPacket(kv::utils::logging::StandAloneLogger& logger, const std::string& text,
                            const std::string& packet);

// Reads the chip software version (GetVal 32) into the driver: the text
// up to its first NUL, at most 19 characters. "TriControl", period 20 s.
class EssentialInformation : public kv::socket::ConversationIf, public kv::socket::utils::RunUntilSuccessApplication {
 public:
  static constexpr unsigned kMaxVersionLength = 19;

  explicit EssentialInformation(Triductor& driver);

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }
  // The wait before a run that has not succeeded is tried again.
  void SetRetryPeriod(unsigned ms) { period = ms; }

 private:
  Triductor& driver;
  std::string name;
  unsigned state;
};

// Writes one parameter with SetVal and counts any well-formed SetVal reply
// as success, whatever its acknowledgement: the serial number (62) and
// the chip's debug level (63 = 4). "TriControl", period 20 s.
class SetVal1Application : public kv::socket::ConversationIf, public kv::socket::utils::RunUntilSuccessApplication {
 public:
  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool) override {}
  const std::string& Name() const override { return name; }
  // The wait before a run that has not succeeded is tried again.
  void SetRetryPeriod(unsigned ms) { period = ms; }

  void SetConvoDebug(bool on) { logger.SetDebug(on); }

 protected:
  SetVal1Application(Triductor& driver, const std::string& name, const std::string& loggerName,
                     const std::string& errorText, unsigned parameter, bool debug);
  std::string value;

 private:
  Triductor& driver;
  std::string name;
  std::string errorText;
  unsigned parameter;
  unsigned state;
  kv::utils::logging::StandAloneLogger logger;
};

class SetSerialNumber : public SetVal1Application {
 public:
  SetSerialNumber(Triductor& driver, const std::string& serial, bool debug);
  // The driver restarts the conversation after it.
  void SetSerial(const std::string& serial) { value = serial; }
  const std::string& Serial() const { return value; }
};

class SetDebugLevel : public SetVal1Application {
 public:
  static constexpr unsigned char kLevel = 4;
  SetDebugLevel(Triductor& driver, bool debug);
};

// Switches the chip's debug messages on (DebugMessage 1) on "TriDiag",
// then listens: the chip's texts come as DebugMessage packets, and with
// debug output on, a handshake text ("<HS>" with "send" or "recv") is
// printed as "DSL: Handshaking: <text>". Period 20 s.
class EnableDebug : public kv::socket::ConversationIf,
                    public kv::socket::NotificationIf,
                    public kv::socket::utils::RunUntilSuccessApplication {
 public:
  EnableDebug(Triductor& driver, bool debug);

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool) override {}
  const std::string& Name() const override { return name; }
  // The wait before a run that has not succeeded is tried again.
  void SetRetryPeriod(unsigned ms) { period = ms; }
  bool NotificationNotify(const std::string& packet) override;

  void SetConvoDebug(bool on);

 private:
  Triductor& driver;
  std::string name;
  bool packetDebug;
  unsigned state;
  kv::utils::logging::StandAloneLogger logger;
};

// Sends the line settings on "TriDiag": Modulation (masks A and B),
// Profile, ExtPhyConf (seamless rate adaption, bitswap), Resync, each
// after the reply to the one before; then a 10 s settle. Any timeout
// before the settle sends the whole sequence again after 30 s.
class LineConfigurationApp : public kv::socket::ConversationIf,
                             public kv::socket::utils::RunUntilSuccessApplication {
 public:
  enum State : unsigned { Idle = 0, ModulationSent, ProfileSent, PhyConfigSent, ResyncSent, Settling };

  LineConfigurationApp(Triductor& driver, bool debug);

  // Stores the settings; true (and the sequence starts over) when any
  // differs from those held.
  bool ConfigureSettings(unsigned maskA, unsigned maskB, unsigned char profile, bool bitswap, bool sra);

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool) override {}
  const std::string& Name() const override { return name; }
  // The wait before a run that has not succeeded is tried again.
  void SetRetryPeriod(unsigned ms) { period = ms; }

  void SetConvoDebug(bool on);
  unsigned State() const { return state; }

 private:
  Triductor& driver;
  std::string name;
  bool debug;
  unsigned state;
  unsigned maskA;
  unsigned maskB;
  unsigned char profile;
  bool bitswap;
  bool sra;
  kv::utils::logging::StandAloneLogger logger;
};

// The line on or off (SetVal 29) on "TriControl", through one
// set-parameter conversation "EnableLine" or "DisableLine" held under this
// application's key, run every 30 s until acknowledged. A newer request
// replaces an older one that has not succeeded: one that is not running
// is freed at once, a running one frees itself when it stops.
class LineEnableApp : public kv::socket::utils::RunUntilSuccessApplicationSet, public SetParameterConversationCb {
 public:
  explicit LineEnableApp(Triductor& driver);
  ~LineEnableApp() override;
  LineEnableApp(const LineEnableApp&) = delete;
  LineEnableApp& operator=(const LineEnableApp&) = delete;

  // Without force, nothing happens when `on` is what was asked for last.
  void RequestLineStatus(bool on, bool force);
  void SetParameterSuccessCb(const kv::socket::ConversationIf* conversation) override;

  bool RequestedLineState() const { return requested; }

 private:
  void Drop();

  Triductor& driver;
  unsigned char key;
  bool requested;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
