#pragma once
// A REQ client of a module command endpoint, as another service of the
// router asks it: one request message, one reply message. Requests and
// replies are written as hex ("10", "C3 00"). Every wait is bounded: a
// request whose reply does not come within the limit gives "no reply", and
// the client can ask again at once.

#include <string>
#include <vector>
#include <zmq.hpp>

#include "support/hex-bytes.h"

namespace kvtest {

class ModuleCommandClient {
 public:
  explicit ModuleCommandClient(const std::string& endpoint, int limit_ms = 5000)
      : context(1), req(context, zmq::socket_type::req) {
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, limit_ms);
    req.set(zmq::sockopt::sndtimeo, limit_ms);
    // A request left unanswered must not lock the client out of the rest.
    req.set(zmq::sockopt::req_relaxed, 1);
    req.set(zmq::sockopt::req_correlate, 1);
    req.connect(endpoint);
  }

  // Sends the request given as hex, one frame; the reply as hex.
  std::string Ask(const std::string& hexRequest) { return AskFrames({Hex(hexRequest)}); }

  // Sends one message of the given frames (raw bytes); the reply as hex, or
  // "no reply".
  std::string AskFrames(const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const zmq::send_flags flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
      if (!req.send(zmq::buffer(frames[i]), flags)) return "no reply";
    }
    zmq::message_t reply;
    if (!req.recv(reply)) return "no reply";
    std::string hex = ToHex(reply.to_string());
    // The reply is one message of one frame.
    while (reply.more()) {
      if (!req.recv(reply)) break;
      hex += " | " + ToHex(reply.to_string());
    }
    return hex;
  }

 private:
  zmq::context_t context;
  zmq::socket_t req;
};

}  // namespace kvtest
