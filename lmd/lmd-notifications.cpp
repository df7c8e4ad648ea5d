/*
 * Turns module events into single ZeroMQ messages. Each function checks its socket, builds a local
 * Notification, whose constructor packs the kind, appends the event's elements in wire order and
 * sends the buffer once. Nothing is kept between calls, so the order of the pack calls is the
 * whole protocol.
 */
#include "lmd/lmd-notifications.h"

#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <zmq.hpp>

#include "lmd/lmd-api.h"
#include "messaging/msgpack-wire.h"
#include "utils/kv-assert.h"

namespace kv {
namespace lmd {

namespace {

using Packer = ::msgpack::packer< ::msgpack::sbuffer>;
using kv::utils::msgpack::PackString;

// Only where the buffer starts; sbuffer grows if a long text needs more.
constexpr std::size_t kInitialBuffer = 8192;

// One notification under construction: the buffer, its packer and the kind
// already packed.
class Notification {
 public:
  // The kind is packed here so that it comes first in every message, ahead of what a caller adds
  // through Pack.
  explicit Notification(ModuleNotification kind) : buffer(kInitialBuffer), packer(buffer) {
    packer.pack_int(kind);
  }

  Packer& Pack() { return packer; }

  // One message, flags 0. Would-block drops it; other errors are thrown.
  void Send(zmq::socket_t* socket) {
    // The bytes are copied during the call, so the Notification may be destroyed straight after
    // it.
    if (zmq_send(socket->handle(), buffer.data(), buffer.size(), 0) >= 0) return;
    if (zmq_errno() == EAGAIN) return;
    throw zmq::error_t();
  }

 private:
  ::msgpack::sbuffer buffer;
  // Holds a reference to buffer, so it must stay declared after it: members are initialised in
  // declaration order.
  Packer packer;
};

}  // namespace

void EncodeIncomingSMS(zmq::socket_t* socket, bool flag, kv::sms::SmsMemory memory, int index,
                       const std::string& text) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationIncomingSMS);
  n.Pack().pack(flag);
  n.Pack().pack_int(memory);
  n.Pack().pack_int(index);
  PackString(n.Pack(), text);
  n.Send(socket);
}

void EncodeIncomingSMSFullReadCompleted(zmq::socket_t* socket, kv::sms::SmsMemory memory) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationIncomingSMSFullReadCompleted);
  n.Pack().pack_int(memory);
  n.Send(socket);
}

void EncodeSocketStateChange(zmq::socket_t* socket, int socketIndex, const std::string& name, bool connected,
                             bool changed) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationSocketStateChange);
  n.Pack().pack_int(socketIndex);
  PackString(n.Pack(), name);
  n.Pack().pack(connected);
  n.Pack().pack(changed);
  n.Send(socket);
}

void EncodeTimeoutError(zmq::socket_t* socket, int socketIndex) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationTimeoutError);
  n.Pack().pack_int(socketIndex);
  n.Send(socket);
}

void EncodeRequestRestart(const std::string& name, zmq::socket_t* socket, const std::string& reason) {
  // Printed before the socket is tested, so the reason is logged even when nothing can be
  // published. It is not part of the message.
  std::cout << name << ": requesting module restart, " << reason << std::endl;
  if (!KV_ASSERT(socket != nullptr)) return;
  // The temporary lives until the end of this statement, by which time Send has returned.
  Notification(ModuleNotificationRequestRestart).Send(socket);
}

void EncodeRequestReboot(const std::string& name, zmq::socket_t* socket, const std::string& reason) {
  std::cout << name << ": requesting device reboot, " << reason << std::endl;
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification(ModuleNotificationRequestReboot).Send(socket);
}

void EncodePostStatusChange(zmq::socket_t* socket, kv::orn::TestResult result, const std::string& text) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationPostStatusChange);
  n.Pack().pack_int(result);
  PackString(n.Pack(), text);
  n.Send(socket);
}

void EncodeIncomingTime(zmq::socket_t* socket, const long* time, int value) {
  // The second test runs only if the first holds, and both come before time is read below.
  if (!KV_ASSERT(socket != nullptr) || !KV_ASSERT(time != nullptr)) return;
  Notification n(ModuleNotificationIncomingTime);
  n.Pack().pack_int32(static_cast<int32_t>(*time));
  n.Pack().pack_int(value);
  n.Send(socket);
}

void EncodeIncomingSMSStatusReport(zmq::socket_t* socket, int index, const kv::sms::SMSStatusReport& report) {
  if (!KV_ASSERT(socket != nullptr)) return;
  Notification n(ModuleNotificationIncomingSMSStatusReport);
  n.Pack().pack_int(index);
  // The 7 must match the pack calls that follow. The index stays outside the array, so the message
  // has three top-level objects: kind, index and array.
  n.Pack().pack_array(7);
  n.Pack().pack_int(report.FirstOctet());
  n.Pack().pack_int(report.MessageReference());
  n.Pack().pack_int(report.RecipientAddressType());
  PackString(n.Pack(), report.RecipientAddress());
  PackString(n.Pack(), report.ServiceCentreTimeStamp());
  PackString(n.Pack(), report.DischargeTime());
  n.Pack().pack_int(report.Status());
  n.Send(socket);
}

}  // namespace lmd
}  // namespace kv
