/*
 * Runs the exchanges with the DSL chip as conversations: setting parameters, uploading the
 * firmware image through the boot loader, reading the version and configuring the line. The start
 * step puts a request in tx and a wait in timeoutMs, later replies and timeouts move a small state
 * machine on, and an empty tx with no wait ends the run. Parameter requests share the driver's
 * control sequence, against which their replies are checked, so a request must be settled before
 * the next number is drawn. Runs that end without success leave their object ready to start again
 * from the first step.
 */
#include "lmd-triductor/lmd-triductor-applications.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "lmd-triductor/lmd-triductor-utils.h"
#include "lmd-triductor/lmd-triductor.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"
#include "utils/stand-alone-logger.h"
#include "yal/os/memory-dump.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kv::utils::logging::StandAloneLogger;

namespace {

// What a packet means for the SetVal request that is waiting for its reply.
enum class Outcome {
  Acknowledged,  // the chip took the value
  Ended,         // the exchange is over without success
  Waiting,       // not the reply; keep waiting for it
};

// The parameter conversations keep a name and a stream but no logger, so one is made for the
// single line.
void LogError(const std::string& name, std::ostream& log, const std::string& text) {
  StandAloneLogger(name, log, false).Error(text);
}

// Both parameter conversations judge their packets here. The count of unexpected packets belongs
// to the caller, which must set it to zero for each new request.
Outcome CheckReply(const std::string& name, const std::string& packet, unsigned short sequence, unsigned parameter,
                   unsigned& unexpected, std::ostream& log) {
  bool success = false;
  switch (ParseSetReply(name, packet, sequence, success, log)) {
    case ReplyMatched:
      if (success) return Outcome::Acknowledged;
      // A matched reply holds at least the header and the acknowledgement.
      LogError(name, log,
               "Set of parameter " + std::to_string(parameter) + " refused, acknowledgement " +
                   std::to_string(static_cast<unsigned char>(packet[kControlHeaderSize])));
      // A refusal ends this run only. The caller sets no new wait and reports no success, so the
      // conversation object survives for another attempt.
      return Outcome::Ended;
    case ReplyNotAwaited:
      // The count is raised before the comparison, so the packet that reaches
      // kMaxUnexpectedReplies already ends the exchange. Without the limit, a stream of stray
      // packets could renew the wait for ever.
      if (++unexpected < kMaxUnexpectedReplies) return Outcome::Waiting;
      LogError(name, log,
               "No reply to the set of parameter " + std::to_string(parameter) + " among " +
                   std::to_string(unexpected) + " unexpected packets, giving up");
      return Outcome::Ended;
    // A packet of another type is not counted as a stray one; it ends the exchange at once.
    case ReplyOtherType:
      break;
  }
  return Outcome::Ended;
}

// A value that a control packet cannot carry is not sent.
bool Sendable(const std::string& name, std::ostream& log, unsigned parameter, bool missing, size_t size) {
  // An empty value that is not missing passes, as does one of exactly kMaxControlValueSize bytes.
  if (!missing && size <= kMaxControlValueSize) return true;
  LogError(name, log, "Cannot build the set request for parameter " + std::to_string(parameter));
  return false;
}

}  // namespace

// The value's bytes are copied, so the caller's buffer may be a local variable that is gone before
// the request is sent.
SetParameterConversation::SetParameterConversation(const std::string& n, ControlSequence& s,
                                                   SetParameterConversationCb& cb, unsigned timeoutMs,
                                                   unsigned p, const void* v, unsigned size, std::ostream& l)
    : name(n), sequence(s), callback(cb), timeout(timeoutMs), parameter(p), log(l) {
  // Zero means "no wait" to the engine, so the exchange would be over before its reply could
  // arrive.
  KV_ASSERT(timeoutMs != 0);
  if (v != nullptr) {
    value.assign(static_cast<const char*>(v), size);
  } else if (size != 0) {
    // A null pointer is accepted only together with size 0, as an empty value. Otherwise the flag
    // makes every start refuse to send, should execution continue past the assertion.
    KV_ASSERT_FAILED();
    valueMissing = true;
  }
}

// Results of an earlier run are cleared first, because the same object is started again after a
// failure.
void SetParameterConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  succeeded = false;
  unexpectedReplies = 0;
  // Nothing to send and no wait: the engine ends the conversation at once.
  if (!Sendable(name, log, parameter, valueMissing, value.size())) return;
  // Next() draws the number that Current() must still return when the reply is checked. Drawing
  // another number in between would make the right reply look like one that is not awaited.
  BuildSetValPacket(sequence.Next(), parameter, value.data(), static_cast<unsigned>(value.size()), tx);
  timeoutMs = timeout;
}

// Every packet is consumed: the control channel carries nothing else for
// the notification targets while a request waits.
CReply SetParameterConversation::ConversationProcessReply(const std::string& packet, std::string&,
                                                          unsigned& timeoutMs) {
  switch (CheckReply(name, packet, sequence.Current(), parameter, unexpectedReplies, log)) {
    case Outcome::Acknowledged:
      // No wait is set, so the conversation ends here; the callback and the deletion are left to
      // ConversationStop.
      succeeded = true;
      break;
    case Outcome::Waiting:
      // Each stray packet starts the full wait again, so the whole exchange can last longer than
      // one timeout.
      timeoutMs = timeout;
      break;
    case Outcome::Ended:
      break;
  }
  return CReplySend;
}

// The timeout is left to the engine, and succeeded stays false, so the following stop keeps the
// object.
CReply SetParameterConversation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

// The stop decides who owns the object. An abandoned conversation deletes itself without a
// callback, a successful one reports and then deletes itself, and a failed one stays alive for its
// holder to run again. After either deletion no member may be touched.
void SetParameterConversation::ConversationStop(bool) {
  if (abandoned) {
    delete this;
    return;
  }
  if (!succeeded) return;
  // The callback comes before the deletion because the receiver still needs the pointer, for
  // instance to take the conversation out of its set.
  callback.SetParameterSuccessCb(this);
  delete this;
}

SetParameterListConversation::SetParameterListConversation(const std::string& n, ControlSequence& s,
                                                           SetParameterConversationCb& cb, unsigned timeoutMs,
                                                           const List& entries, std::ostream& l)
    : name(n), sequence(s), callback(cb), timeout(timeoutMs), list(entries), log(l) {
  KV_ASSERT(timeoutMs != 0);
}

// A null pointer with a nonzero size adds no entry at all. With size 0 the pointer is not used,
// since building a string from a null pointer is not allowed.
void SetParameterListConversation::CopyInData(unsigned parameter, const void* data, unsigned size, List& list) {
  if (data == nullptr && size != 0) {
    KV_ASSERT_FAILED();
    return;
  }
  list.emplace_back(parameter, size == 0 ? std::string() : std::string(static_cast<const char*>(data), size));
}

// Each entry draws a sequence number of its own, so a late reply to the previous entry is not
// taken for the reply to this one. On false, tx is untouched and the caller must not set a wait.
bool SetParameterListConversation::BuildRequest(std::string& tx) {
  const std::pair<unsigned, std::string>& entry = list[index];
  if (!Sendable(name, log, entry.first, false, entry.second.size())) return false;
  BuildSetValPacket(sequence.Next(), entry.first, entry.second.data(), static_cast<unsigned>(entry.second.size()),
                    tx);
  return true;
}

void SetParameterListConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  index = 0;
  succeeded = false;
  unexpectedReplies = 0;
  // An empty list would make list[0] invalid. The run ends without success, so neither the
  // callback nor the deletion follows.
  if (list.empty()) {
    KV_ASSERT_FAILED();
    return;
  }
  if (BuildRequest(tx)) timeoutMs = timeout;
}

CReply SetParameterListConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                              unsigned& timeoutMs) {
  // Only a conversation that has been started and not ended gets replies.
  if (index >= list.size()) {
    KV_ASSERT_FAILED();
    return CReplySend;
  }
  switch (CheckReply(name, packet, sequence.Current(), list[index].first, unexpectedReplies, log)) {
    case Outcome::Acknowledged:
      // The limit on stray packets applies to each entry and not to the whole list.
      unexpectedReplies = 0;
      // With three entries, the acknowledgements move index from 0 to 1, 2 and 3, and the third
      // one marks success. If a later entry cannot be built, the run ends without success, and the
      // next start sends the list again from entry 0, including the values already taken.
      if (++index == list.size()) {
        succeeded = true;
      } else if (BuildRequest(tx)) {
        timeoutMs = timeout;
      }
      break;
    case Outcome::Waiting:
      timeoutMs = timeout;
      break;
    case Outcome::Ended:
      break;
  }
  return CReplySend;
}

CReply SetParameterListConversation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

// Success is set only after the last entry was acknowledged, so a partly sent list is neither
// reported nor deleted.
void SetParameterListConversation::ConversationStop(bool) {
  if (!succeeded) return;
  callback.SetParameterSuccessCb(this);
  delete this;
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kv::utils::logging::StandAloneLogger;

namespace {

constexpr char kImageUploadName[] = "TriInitialImageUpload";
constexpr char kImageUploadLoggerName[] = "TriImageUpload";
// The probe writes the chip's debug level; only running firmware answers.
constexpr unsigned char kProbeDebugLevel = 1;
// A read interrupted by a signal is tried again, this many times in all.
constexpr unsigned kReadAttempts = 3;

// The most significant byte goes first whatever the byte order of the host: 0x00012C00 becomes 00
// 01 2C 00.
void PutU32(char* p, unsigned value) {
  p[0] = static_cast<char>(value >> 24);
  p[1] = static_cast<char>(value >> 16);
  p[2] = static_cast<char>(value >> 8);
  p[3] = static_cast<char>(value);
}

// Callers check that the bytes are there.
unsigned Byte(const std::string& s, size_t offset) { return static_cast<unsigned char>(s[offset]); }
// The inverse of PutU32: the bytes 00 00 05 DC give 1500. Byte() returns unsigned values, so a
// byte of 0x80 or more does not spread its sign into the higher bits.
unsigned GetU32(const std::string& s, size_t offset) {
  return Byte(s, offset) << 24 | Byte(s, offset + 1) << 16 | Byte(s, offset + 2) << 8 | Byte(s, offset + 3);
}

// Lowercase hexadecimal without a prefix.
std::string Hex(unsigned value) {
  // Eight digits for a 32-bit value, plus the terminating zero.
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The type is in byte 0, byte 1 stays zero and the size takes bytes 2 to 5. A data frame differs:
// its first number starts at byte 1.
void BuildUploadRequest(unsigned size, std::string& tx) {
  tx.assign(kUploadRequestSize, '\0');
  tx[0] = static_cast<char>(BootLoaderUploadRequest);
  PutU32(&tx[2], size);
}

}  // namespace

// Reads one piece of the image and returns the offset just after it, or kImageFrameFailed with tx
// empty and the wait untouched. The read names its own offset and does not depend on a file
// position, so the caller can go back and send an earlier part again.
unsigned BuildImageFrame(StandAloneLogger& logger, int fd, unsigned offset, unsigned size, std::string& tx,
                         unsigned& timeoutMs) {
  tx.clear();
  if (offset >= size) {
    KV_ASSERT_FAILED();
    return kImageFrameFailed;
  }
  // The last frame is shorter: with size 5000 and offset 4900, at most 100 bytes are asked for.
  // The check above keeps the subtraction from wrapping round.
  const unsigned wanted = std::min(kImageFrameDataSize, size - offset);
  // The file data is read straight in behind the header, whose fields are filled in later, once
  // the real count is known.
  std::string frame(kImageFrameHeaderSize + wanted, '\0');
  ssize_t got = -1;
  for (unsigned attempt = 0; attempt < kReadAttempts; ++attempt) {
    got = pread(fd, &frame[kImageFrameHeaderSize], wanted, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) {
    logger.Error(std::string("BuildImageFrame: Problem reading file - ") + std::strerror(errno));
    return kImageFrameFailed;
  }
  if (got == 0) {
    // The file was cut short after its size was taken.
    KV_ASSERT_FAILED();
    logger.Error("BuildImageFrame: File ends at offset " + std::to_string(offset) + ", expecting " +
                 std::to_string(size) + " bytes");
    return kImageFrameFailed;
  }
  // A short read is not an error. The frame shrinks to what came, and the result points there: 600
  // bytes read at offset 2000 return 2600, where the next frame goes on.
  const unsigned count = static_cast<unsigned>(got);
  frame.resize(kImageFrameHeaderSize + count);
  frame[0] = static_cast<char>(BootLoaderDataFrame);
  PutU32(&frame[1], offset);
  PutU32(&frame[5], count);
  // tx is filled only now, so no failure above can leave half a frame to be sent.
  tx.swap(frame);
  timeoutMs = InitialImageUpload::kReplyTimeoutMs;
  return offset + count;
}

// ---- InitialImageUpload

InitialImageUpload::InitialImageUpload(Triductor& driver, const std::string& path, bool debug)
    : RunUntilSuccessApplication(kPeriodMs, kv::socket::SocketIOPriorityHigh, *this),
      driver(driver),
      name(kImageUploadName),
      imagePath(path),
      state(kIdle),
      fd(-1),
      sentOffset(0),
      ackedOffset(0),
      imageSize(0),
      logger(kImageUploadLoggerName, kv::orn::log::writer, debug) {}

// Covers an upload that is destroyed in the middle of a run, before its stop has closed the image.
InitialImageUpload::~InitialImageUpload() { CloseImage(); }

// Resetting fd to -1 makes repeated calls harmless; a second close could hit a descriptor that has
// since been given to something else.
void InitialImageUpload::CloseImage() {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Image sizes up to the largest the boot loader's codes leave room for come
// from fstat and frames are read at offsets up to there: off_t must be 64
// bits wide on the 32-bit target too (the build asks for 64-bit file
// offsets), or such images fail to open and offsets past 2 GiB turn negative.
static_assert(sizeof(off_t) >= sizeof(uint64_t), "64-bit file offsets are needed for images over 2 GiB");

// On success the image stays open for the frames of this run; every refusal closes it again.
bool InitialImageUpload::OpenImage() {
  // Without blocking, so that a FIFO in the image's place cannot hold the
  // event thread; never a controlling terminal; not inherited by the
  // commands the driver runs.
  fd = open(imagePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The checks use the open descriptor and not the path, so they describe the same file the frames
  // are read from, even if the path is replaced meanwhile.
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    logger.Error("Unable to open file " + imagePath);
    CloseImage();
    return false;
  }
  std::string refusal;
  if (!S_ISREG(status.st_mode))
    refusal = "is not a regular file";
  else if (status.st_size == 0)
    refusal = "is empty";
  else if (static_cast<unsigned long long>(status.st_size) > kMaxImageSize)
    refusal = "is too large, " + std::to_string(status.st_size) + " bytes";
  if (!refusal.empty()) {
    logger.Error("Upload file (" + imagePath + ") " + refusal);
    CloseImage();
    return false;
  }
  // The size is fixed for the whole run. Bytes added to the file later are not sent, and a file
  // that shrinks is caught when a frame reads nothing.
  imageSize = static_cast<unsigned>(status.st_size);
  return true;
}

// The image is opened before the probe, so an unusable one ends the run before anything is sent.
// It also means the size is known when the probe times out and the upload request needs it.
void InitialImageUpload::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  CloseImage();
  state = kIdle;
  sentOffset = 0;
  ackedOffset = 0;
  imageSize = 0;
  if (!OpenImage()) return;
  BuildSetValPacket(driver.NextControlSequence(), ParameterChipDebugLevel, &kProbeDebugLevel, kChipDebugLevelSize,
                    tx);
  state = kProbeSent;
  timeoutMs = kReplyTimeoutMs;
}

// A probe that is answered finishes the job at once. Otherwise its timeout leads to the upload
// request, then to data frames driven by acknowledgements, and finally to a settling wait.
CReply InitialImageUpload::ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  switch (state) {
    case kProbeSent: {
      bool acknowledged = false;
      switch (ParseSetReply(Name(), packet, driver.CurrentControlSequence(), acknowledged)) {
        case ReplyMatched:
          // Only running firmware answers, whatever it makes of the value.
          logger.Debug("Firmware is running");
          Uploaded();
          return CReplySend;
        // A packet that is not the awaited reply proves nothing about the firmware, so the probe
        // keeps waiting.
        case ReplyNotAwaited:
          timeoutMs = kReplyTimeoutMs;
          return CReplySend;
        default:
          return Fail(tx, timeoutMs);
      }
    }
    case kUploadRequestSent:
      return UploadRequestReply(packet, tx, timeoutMs);
    case kSendingData:
      return DataReply(packet, tx, timeoutMs);
    // Neither the idle state nor the settling wait after the last frame expects a packet.
    default:
      return CReplyNotConsumed;
  }
}

CReply InitialImageUpload::UploadRequestReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  // The type and the code take bytes 0 to 4, so the length must be checked before they are read.
  if (packet.size() < kAcknowledgementSize) {
    logger.Error("Sent Upload Request: Reply packet too small");
    return Fail(tx, timeoutMs);
  }
  const unsigned type = Byte(packet, 0);
  const unsigned code = GetU32(packet, 1);
  if (type != BootLoaderAcknowledgement || code != kAckUploadAccepted) {
    logger.Error(std::string("Request not accecpted") + " reply type " + std::to_string(type) + ", code 0x" +
                 Hex(code));
    logger.Error("Expecting " + std::to_string(BootLoaderAcknowledgement) + " / 0x" + Hex(kAckUploadAccepted));
    return Fail(tx, timeoutMs);
  }
  // OpenImage refuses empty files, so a first frame at offset 0 always has data to carry.
  const unsigned next = BuildImageFrame(logger, fd, 0, imageSize, tx, timeoutMs);
  if (next == kImageFrameFailed) return Fail(tx, timeoutMs);
  sentOffset = next;
  state = kSendingData;
  return CReplySend;
}

// The boot loader sets the pace. With an image of 5000 bytes sent up to 3000, code 3000 brings the
// next frame, code 2000 is logged and sends again from 2000, and code 5000 completes the data.
CReply InitialImageUpload::DataReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  if (packet.size() < kAcknowledgementSize) {
    logger.Error("Sent Data: Reply packet too small");
    return Fail(tx, timeoutMs);
  }
  const unsigned type = Byte(packet, 0);
  const unsigned code = GetU32(packet, 1);
  if (type != BootLoaderAcknowledgement) {
    logger.Error(std::string("Unexpected packet ") + " type " + std::to_string(type) + ", code " + Hex(code));
    // A stray packet here only renews the wait, whereas the same packet in answer to the upload
    // request fails the run.
    timeoutMs = kReplyTimeoutMs;
    return CReplySend;
  }
  // One number serves both as an offset and as a status: up to the image size it is an offset,
  // above it a status code. The limit on the image size keeps the two ranges apart.
  if (code > imageSize) {
    if (code == kAckUploadComplete) {
      state = kFinished;
      // Success is not declared yet; that happens when this wait runs out in ConversationTimeout.
      timeoutMs = kSettleMs;
      return CReplySend;
    }
    logger.Error("Unexpected ACK code, code " + Hex(code));
    return Fail(tx, timeoutMs);
  }
  ackedOffset = code;
  if (code != sentOffset)
    logger.Info("Acked to " + std::to_string(code) + ", expecting " + std::to_string(sentOffset));
  // An acknowledgement of the whole image counts as complete even without the separate completion
  // code. It must be caught before the next frame is built, which needs an offset below the size.
  if (code == imageSize) {
    state = kFinished;
    timeoutMs = kSettleMs;
    return CReplySend;
  }
  // From the acknowledged offset: what the boot loader missed goes again.
  const unsigned next = BuildImageFrame(logger, fd, code, imageSize, tx, timeoutMs);
  if (next == kImageFrameFailed) return Fail(tx, timeoutMs);
  sentOffset = next;
  return CReplySend;
}

// Silence is part of the normal course in two states: after the probe it shows that an upload is
// needed, and after the last frame it ends the settling wait.
CReply InitialImageUpload::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  switch (state) {
    case kProbeSent:
      // Nothing answers the probe: only the boot loader runs.
      logger.Debug("No firmware running, requesting the upload of " + std::to_string(imageSize) + " bytes");
      BuildUploadRequest(imageSize, tx);
      state = kUploadRequestSent;
      timeoutMs = kReplyTimeoutMs;
      return CReplySend;
    case kFinished:
      logger.Debug("Upload of " + imagePath + " complete");
      Uploaded();
      return CReplySend;
    default:
      // The boot loader fell silent: the engine reports the timeout and the
      // next run starts over with the probe.
      return CReplyNotConsumed;
  }
}

// Runs after success and failure alike, so no descriptor stays open between attempts.
void InitialImageUpload::ConversationStop(bool) {
  CloseImage();
  state = kIdle;
}

// Reached both after a real upload and when the probe finds firmware running; either way the
// driver may treat the image as loaded.
void InitialImageUpload::Uploaded() {
  ConversationHasSucceeded();
  driver.SetImageAsBeenUploaded();
  state = kIdle;
}

// Nothing to send and no wait end the run. ConversationHasSucceeded is not called, so a later run
// begins again with the probe.
CReply InitialImageUpload::Fail(std::string& tx, unsigned& timeoutMs) {
  state = kIdle;
  tx.clear();
  timeoutMs = 0;
  return CReplySend;
}

// ---- the line applications

namespace {

// Retry periods: 20 seconds for the version, serial number and debug applications, 30 seconds for
// the line configuration and line enable.
constexpr unsigned kShortPeriodMs = 20000;
constexpr unsigned kLongPeriodMs = 30000;

constexpr char kEssentialInformationName[] = "EssentialInformation";
constexpr char kSerialName[] = "TriSetSerialNumber";
constexpr char kSerialLogger[] = "SetSerialNumber";
constexpr char kDebugLevelName[] = "TriSetDebugLevel";
constexpr char kDebugLevelLogger[] = "SetDebugLevel";
constexpr char kEnableDebugName[] = "TriEnableDebug";
constexpr char kEnableDebugLogger[] = "TriDebug";
constexpr char kLineConfigurationName[] = "LineConfiguration";
constexpr char kLineConfigurationLogger[] = "LineConfigurationApp";
constexpr char kLineEnableName[] = "LineEnable";
constexpr char kEnableLineName[] = "EnableLine";
constexpr char kDisableLineName[] = "DisableLine";
constexpr char kHandshakePrefix[] = "<HS>";

// These states are shared by the simple request applications; only EnableDebug goes on to the
// listening state.
constexpr unsigned kIdleState = 0;
constexpr unsigned kWaitingState = 1;
constexpr unsigned kListeningState = 2;

// Continue: wait `ms` for more, or with 0 end the conversation.
CReply Continue(std::string& tx, unsigned& timeoutMs, unsigned ms) {
  tx.clear();
  timeoutMs = ms;
  return CReplySend;
}

}  // namespace

// Only reports; the callers here then go on waiting for the right reply.
void ReportUnexpectedPacket(StandAloneLogger& logger, const std::string& text, const std::string& packet) {
  logger.Error(text);
  yal::os::memory_dump(kv::orn::log::writer, 16)
      .dump("  ", " ", reinterpret_cast<const unsigned char*>(packet.data()), static_cast<unsigned>(packet.size()),
            1, false);
}

// ---- EssentialInformation

EssentialInformation::EssentialInformation(Triductor& driver)
    : RunUntilSuccessApplication(kShortPeriodMs, kv::socket::SocketIOPriorityNormal, *this),
      driver(driver),
      name(kEssentialInformationName),
      state(kIdleState) {}

void EssentialInformation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  if (state != kIdleState) KV_ASSERT_FAILED();
  BuildGetValPacket(driver.NextControlSequence(), ParameterSoftwareVersion, tx);
  state = kWaitingState;
  timeoutMs = driver.GetLineTiming().replyMs;
}

CReply EssentialInformation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                      unsigned& timeoutMs) {
  if (state != kWaitingState) {
    KV_ASSERT_FAILED();
    return CReplyNotConsumed;
  }
  char version[kSoftwareVersionSize];
  switch (ParseGetReply(Name(), packet, driver.CurrentControlSequence(), ParameterSoftwareVersion, version,
                        sizeof version)) {
    case ReplyMatched: {
      const char* const text = version;
      // The search is bounded because the text may fill its field without a terminating zero.
      // "V1.2" followed by zeros gives four characters.
      const char* end = std::find(text, text + kMaxVersionLength, '\0');
      driver.SetModuleSoftwareVersion(std::string(text, end));
      ConversationHasSucceeded();
      state = kIdleState;
      return Continue(tx, timeoutMs, 0);
    }
    case ReplyNotAwaited:
      // An answer to some other request leaves this one open, so the full wait starts again.
      return Continue(tx, timeoutMs, driver.GetLineTiming().replyMs);
    case ReplyOtherType:
      break;
  }
  return Continue(tx, timeoutMs, 0);
}

CReply EssentialInformation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

// A timeout or a packet of another type leaves the waiting state behind; without this reset the
// next start would trip its assertion.
void EssentialInformation::ConversationStop(bool) { state = kIdleState; }

// ---- SetSerialNumber and SetDebugLevel

SetVal1Application::SetVal1Application(Triductor& driver, const std::string& name, const std::string& loggerName,
                                       const std::string& errorText, unsigned parameter, bool debug)
    : RunUntilSuccessApplication(kShortPeriodMs, kv::socket::SocketIOPriorityHigh, *this),
      driver(driver),
      name(name),
      errorText(errorText),
      parameter(parameter),
      state(kIdleState),
      logger(loggerName, kv::orn::log::writer, debug) {}

// The value is read at each start. The derived constructors fill it after the base class has been
// built.
void SetVal1Application::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  BuildSetValPacket(driver.NextControlSequence(), parameter, value.data(), static_cast<unsigned>(value.size()), tx);
  state = kWaitingState;
  // A value too long for a control packet leaves nothing to send.
  if (!tx.empty()) timeoutMs = driver.GetLineTiming().replyMs;
}

CReply SetVal1Application::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                    unsigned& timeoutMs) {
  if (state != kWaitingState) return CReplyNotConsumed;
  bool acknowledged = false;
  switch (ParseSetReply(Name(), packet, driver.CurrentControlSequence(), acknowledged)) {
    // The matching reply ends the retries whatever acknowledgement it carries.
    case ReplyMatched:
      ConversationHasSucceeded();
      state = kIdleState;
      return Continue(tx, timeoutMs, 0);
    case ReplyNotAwaited:
      ReportUnexpectedPacket(logger, errorText, packet);
      return Continue(tx, timeoutMs, driver.GetLineTiming().replyMs);
    case ReplyOtherType:
      break;
  }
  return Continue(tx, timeoutMs, 0);
}

CReply SetVal1Application::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

SetSerialNumber::SetSerialNumber(Triductor& driver, const std::string& serial, bool debug)
    : SetVal1Application(driver, kSerialName, kSerialLogger, "Set Serial: Unexpected response packet",
                         ParameterSerialNumber, debug) {
  value = serial;
}

SetDebugLevel::SetDebugLevel(Triductor& driver, bool debug)
    : SetVal1Application(driver, kDebugLevelName, kDebugLevelLogger, "Set Debug Level: Unexpected response packet",
                         ParameterChipDebugLevel, debug) {
  // The level travels as a single byte.
  value.assign(1, static_cast<char>(kLevel));
}

// ---- EnableDebug

EnableDebug::EnableDebug(Triductor& driver, bool debug)
    : RunUntilSuccessApplication(kShortPeriodMs, kv::socket::SocketIOPriorityHigh, *this),
      driver(driver),
      name(kEnableDebugName),
      packetDebug(debug),
      state(kIdleState),
      logger(kEnableDebugLogger, kv::orn::log::writer, debug) {}

void EnableDebug::SetConvoDebug(bool on) {
  logger.SetDebug(on);
  packetDebug = on;
}

// Success takes two steps: a reply that parses as a debug message, then a full wait that runs out
// while listening.
void EnableDebug::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  api::DebugMessagePacket request(packetDebug);
  request.BuildPacket(true);
  request.ExportPacket(tx);
  state = kWaitingState;
  timeoutMs = driver.GetLineTiming().replyMs;
}

CReply EnableDebug::ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) {
  // Once listening, later packets are left unconsumed here.
  if (state != kWaitingState) return CReplyNotConsumed;
  api::DebugMessagePacket reply(packetDebug);
  if (reply.ParseInputStream(packet)) {
    state = kListeningState;
  } else {
    ReportUnexpectedPacket(logger, "Enable Debug: Unexpected response packet", packet);
  }
  return Continue(tx, timeoutMs, driver.GetLineTiming().replyMs);
}

// Silence before the first valid reply is a failure, but silence after it completes the request.
CReply EnableDebug::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  if (state != kListeningState) return CReplyNotConsumed;
  ConversationHasSucceeded();
  return Continue(tx, timeoutMs, 0);
}

// True claims every packet that parses as a debug message, shown or not. With debug on, "<HS>recv
// x" is printed while "<HS>idle" is dropped silently.
bool EnableDebug::NotificationNotify(const std::string& packet) {
  api::DebugMessagePacket message(packetDebug);
  if (!message.ParseInputStream(packet)) return false;
  std::string text;
  message.ExportData(text);
  // The array holds five bytes with its terminating zero, so one is taken off to compare just the
  // four characters of the prefix.
  if (logger.ShowDebug() && text.compare(0, sizeof kHandshakePrefix - 1, kHandshakePrefix) == 0 &&
      (text.find("send") != std::string::npos || text.find("recv") != std::string::npos))
    std::cout << "DSL: Handshaking: " << text << std::endl;
  return true;
}

// ---- LineConfigurationApp

LineConfigurationApp::LineConfigurationApp(Triductor& driver, bool debug)
    : RunUntilSuccessApplication(kLongPeriodMs, kv::socket::SocketIOPriorityNormal, *this),
      driver(driver),
      name(kLineConfigurationName),
      debug(debug),
      state(Idle),
      maskA(2),
      maskB(2),
      profile(0xD0),
      bitswap(true),
      sra(true),
      logger(kLineConfigurationLogger, kv::orn::log::writer, debug) {}

void LineConfigurationApp::SetConvoDebug(bool on) {
  logger.SetDebug(on);
  debug = on;
}

// Returns true only when a setting differs. Going back to Idle keeps a run already under way with
// the old settings from ending as a success: its next reply or timeout is not consumed.
bool LineConfigurationApp::ConfigureSettings(unsigned a, unsigned b, unsigned char p, bool swap, bool adaption) {
  if (a == maskA && b == maskB && p == profile && swap == bitswap && adaption == sra) return false;
  maskA = a;
  maskB = b;
  profile = p;
  bitswap = swap;
  sra = adaption;
  state = Idle;
  return true;
}

// Each run begins with the modulation, so a retry sends the whole series again with the current
// settings.
void LineConfigurationApp::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  api::ModulationPacket request(debug);
  request.BuildPacket(maskA, maskB);
  request.ExportPacket(tx);
  state = ModulationSent;
  timeoutMs = driver.GetLineTiming().replyMs;
}

// Each accepted reply builds the next request: modulation, profile, PHY configuration, resync. The
// resync comes last, once the replies to all the settings have been accepted.
CReply LineConfigurationApp::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                      unsigned& timeoutMs) {
  bool parsed = false;
  const char* error = "";
  switch (state) {
    case ModulationSent: {
      api::ModulationPacket reply(debug);
      error = "Modulation: Unexpected response packet";
      if ((parsed = reply.ParseInputStream(packet))) {
        api::ProfilePacket next(debug);
        next.BuildPacket(profile);
        next.ExportPacket(tx);
      }
      break;
    }
    case ProfileSent: {
      api::ProfilePacket reply(debug);
      error = "VDSL Profile: Unexpected response packet";
      if ((parsed = reply.ParseInputStream(packet))) {
        api::ExtPhyConfPacket next(debug);
        next.BuildPacket(sra, bitswap);
        next.ExportPacket(tx);
      }
      break;
    }
    case PhyConfigSent: {
      api::ExtPhyConfPacket reply(debug);
      error = "Phy Config: Unexpected response packet";
      if ((parsed = reply.ParseInputStream(packet))) {
        api::ResyncPacket next(debug);
        next.BuildPacket();
        next.ExportPacket(tx);
      }
      break;
    }
    case ResyncSent: {
      api::ResyncPacket reply(debug);
      error = "Resync request: Unexpected response packet";
      // There is no request after this one, so tx gets nothing and only the settling wait follows.
      parsed = reply.ParseInputStream(packet);
      break;
    }
    default:
      return CReplyNotConsumed;
  }
  // The state does not move and the request is not repeated; the same reply is awaited for another
  // full period.
  if (!parsed) {
    ReportUnexpectedPacket(logger, error, packet);
    return Continue(tx, timeoutMs, driver.GetLineTiming().replyMs);
  }
  // Relies on the states being numbered in the order of the exchange, with Settling right after
  // ResyncSent. A new step must be inserted at its proper place in that order.
  ++state;
  timeoutMs = state == Settling ? driver.GetLineTiming().settleMs : driver.GetLineTiming().replyMs;
  return CReplySend;
}

// Only the end of the settling wait is a success; a missing reply in an earlier state leaves the
// series to be run again.
CReply LineConfigurationApp::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  if (state != Settling) return CReplyNotConsumed;
  ConversationHasSucceeded();
  return Continue(tx, timeoutMs, 0);
}

// ---- LineEnableApp

LineEnableApp::LineEnableApp(Triductor& driver)
    : RunUntilSuccessApplicationSet(kLineEnableName, kLongPeriodMs, kv::socket::SocketIOPriorityNormal),
      driver(driver),
      key(0),
      requested(false) {}

// A conversation that outlived this object would call back into freed memory.
LineEnableApp::~LineEnableApp() { Drop(); }

// The address of key is the identifier; its value plays no part. If the set hands the conversation
// back it is deleted here. If not, it is told to delete itself at its own stop, without the
// callback. The cast holds because RequestLineStatus adds nothing but SetParameterConversation
// under this key.
void LineEnableApp::Drop() {
  kv::socket::ConversationIf* held = Conversation(&key);
  if (!held) return;
  kv::socket::ConversationIf* released = RemoveIdentifier(&key);
  if (released)
    delete released;
  else
    static_cast<SetParameterConversation*>(held)->Abandon();
}

// Repeating the last request does nothing unless forced. As requested starts as false, an unforced
// first call to switch the line off sends nothing.
void LineEnableApp::RequestLineStatus(bool on, bool force) {
  if (!force && on == requested) return;
  requested = on;
  // The old request must go first, since the new one uses the same identifier and the two could
  // ask for opposite states.
  Drop();
  const unsigned char value = on ? 1 : 0;
  AddConversation(&key, new SetParameterConversation(on ? kEnableLineName : kDisableLineName,
                                                     driver.GetControlSequence(), *this, driver.GetLineTiming().replyMs,
                                                     ParameterLineEnable, &value, kLineEnableSize));
}

// Called from the conversation's own stop, which frees it right after.
void LineEnableApp::SetParameterSuccessCb(const kv::socket::ConversationIf* conversation) {
  // With the conversation out of the set, a later Drop() cannot find the freed object.
  RemoveConversation(conversation);
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
