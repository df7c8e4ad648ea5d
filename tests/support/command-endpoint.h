#pragma once
// A module command server on its REP socket over ipc://, bound to a running
// event thread, and the REQ client that asks it.

#include <string>
#include <zmq.hpp>

#include "lmd/lmd-command-ipc.h"
#include "messaging/event-loop-helpers.h"
#include "support/hex-bytes.h"

namespace kvtest {

class CommandEndpoint {
 public:
  CommandEndpoint(zmq::context_t& context, const std::string& address, kv::lmd::ModuleCommandIPC& server)
      : rep(context, zmq::socket_type::rep),
        req(context, zmq::socket_type::req),
        callback(&server, &kv::lmd::ModuleCommandIPC::ReceiveCommand) {
    rep.set(zmq::sockopt::linger, 0);
    rep.bind(address);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 5000);
    // A request left unanswered must not lock the client out of the rest.
    req.set(zmq::sockopt::req_relaxed, 1);
    req.set(zmq::sockopt::req_correlate, 1);
    req.connect(address);
  }

  void Bind(kv_test::Loop& loop) { loop->ZMQBind(&rep, &callback); }

  // Sends the request given as hex and returns the reply as hex, or
  // "no reply".
  std::string Ask(const std::string& hexRequest) {
    req.send(zmq::buffer(Hex(hexRequest)), zmq::send_flags::none);
    zmq::message_t reply;
    if (!req.recv(reply)) return "no reply";
    return ToHex(reply.to_string());
  }

 private:
  zmq::socket_t rep;
  zmq::socket_t req;
  kv::utils::eThread::EventZMQCallback<kv::lmd::ModuleCommandIPC> callback;
};

}  // namespace kvtest
