#pragma once
// The chip's side of the line-status poll: GetVal requests read back,
// replies and record values built by hand, and a Triductor driver made on
// its own event thread as main makes it (sandbox tests only: the driver
// binds its endpoints under /var/run).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <zmq.hpp>

#include "lmd-triductor/lmd-triductor.h"
#include "messaging/event-loop-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"

namespace kvtest {

inline void PutBE(std::string& bytes, size_t offset, uint32_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * (n - 1 - i)));
}

inline uint32_t GetBE(const std::string& bytes, size_t offset, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// A control request as the chip reads it.
struct ChipRequest {
  bool ok = false;  // a whole GetVal request
  bool set = false; // a SetVal request: ok stays false
  unsigned sequence = 0;
  unsigned parameter = 0;
};

inline ChipRequest ReadRequest(const std::string& bytes) {
  ChipRequest request;
  // Frames may come padded.
  if (bytes.size() >= 9 && bytes[0] == 7) {
    request.set = true;
    request.sequence = GetBE(bytes, 3, 2);
    request.parameter = GetBE(bytes, 5, 4);
  }
  if (bytes.size() < 9 || bytes[0] != 5 || GetBE(bytes, 1, 2) != 4) return request;
  request.ok = true;
  request.sequence = GetBE(bytes, 3, 2);
  request.parameter = GetBE(bytes, 5, 4);
  return request;
}

// A SetVal acknowledgement (0: taken).
inline std::string SetValReply(unsigned sequence, unsigned char ack = 0) {
  std::string reply(6, '\0');
  reply[0] = 8;
  PutBE(reply, 1, 1, 2);
  PutBE(reply, 3, sequence, 2);
  reply[5] = static_cast<char>(ack);
  return reply;
}

// A GetVal reply, or with `type` another packet of the same layout.
inline std::string GetValReply(unsigned sequence, unsigned parameter, const std::string& value,
                               unsigned char type = 6) {
  std::string reply(9, '\0');
  reply[0] = static_cast<char>(type);
  PutBE(reply, 1, static_cast<uint32_t>(value.size() + 4), 2);
  PutBE(reply, 3, sequence, 2);
  PutBE(reply, 5, parameter, 4);
  return reply + value;
}

// The seven values of one poll.
struct ChipLine {
  unsigned char annex = 0x02;       // annex B
  unsigned char modulation = 6;     // VDSL 2
  unsigned char lineState = 6;      // Disabled
  unsigned char framing = 2;        // PTM
  unsigned char profile = 6;        // 17A
  uint32_t syncDown = 100000;
  uint32_t syncUp = 40000;
  uint32_t mark = 0;                // PTM statistics word 0: tells the polls apart
  // Whole values that replace the ones built below.
  std::map<unsigned, std::string> values;

  std::string Value(unsigned parameter) const {
    const auto given = values.find(parameter);
    if (given != values.end()) return given->second;
    switch (parameter) {
      case 16: {
        std::string v(239, '\0');
        v[0] = static_cast<char>(annex);
        v[1] = static_cast<char>(modulation);
        v[2] = static_cast<char>(lineState);
        v[3] = 0x11;
        v[4] = 1;
        PutBE(v, 13, syncDown, 4);
        PutBE(v, 17, syncUp, 4);
        return v;
      }
      case 10:
        return std::string(1, static_cast<char>(framing));
      case 12:
        return std::string(1, static_cast<char>(profile)) + std::string(3, '\x7F');
      case 17: {
        std::string v(100, '\0');
        for (unsigned i = 0; i < 25; ++i) PutBE(v, 4 * i, 1000 + i + mark, 4);
        return v;
      }
      case 43: {
        std::string v(36, '\0');
        for (unsigned i = 0; i < 9; ++i) PutBE(v, 4 * i, 2000 + i + mark, 4);
        return v;
      }
      case 19: {
        std::string v(16, '\0');
        for (unsigned i = 0; i < 4; ++i) PutBE(v, 4 * i, 3000 + i + mark, 4);
        return v;
      }
      case 32:
        return std::string("TRI-TEST").append(32, '\0');
      case 41: {
        std::string v(38, '\0');
        PutBE(v, 0, mark, 4);
        v[16] = 0x16;
        v[17] = 0x17;
        PutBE(v, 18, 0x12345678, 4);
        return v;
      }
      default:
        return std::string();
    }
  }
};

// The parameters of one poll, in the order they are read.
const unsigned kPollParameters[] = {16, 10, 12, 17, 43, 19, 41};

// The process's bus handler, as main has one: replies go to their callbacks.
class BusHandler : public kv::utils::message::MessageHandlerWithRelay {
 public:
  BusHandler(kv::utils::eThread::EventThread& thread, zmq::context_t& context, const std::string& base)
      : MessageHandlerWithRelay(false, thread, context, base) {}

  void ProcessMessage(kv::utils::message::ReplyCallbackIf* callback,
                      const kv::utils::message::Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

// The driver on event thread 2 with the bus handler on event thread 1.
class DriverOnThread {
 public:
  DriverOnThread() {
    busLoop.Run([&] { handler = new BusHandler(*busLoop, context, "ipc://" + busDir.path() + "/ornEndpoint"); });
    driverLoop.Run([&] { driver = new kv::lmd::module::triductor::Triductor("DSL", "DSL", "ppp0", *driverLoop,
                                                                            *handler); });
  }
  ~DriverOnThread() {
    driverLoop.Run([&] {
      for (int step = 0; step < 3 && driver->GetSocketManager().Stop() != 0; ++step) {
      }
      delete driver;
    });
    busLoop.Run([&] { delete handler; });
  }

  template <class T>
  T OnDriver(std::function<T()> question) {
    T answer{};
    driverLoop.Run([&] { answer = question(); });
    return answer;
  }

  zmq::context_t context{1};
  TempDir busDir{"kv-linestatus"};
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  BusHandler* handler = nullptr;
  kv::lmd::module::triductor::Triductor* driver = nullptr;
};

}  // namespace kvtest
