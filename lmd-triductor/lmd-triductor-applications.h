#pragma once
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

#include <string>

#include "socket/conversation-if.h"
#include "socket/socket-utils.h"
#include "utils/stand-alone-logger.h"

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
