#pragma once
// The notifications a module service publishes on its PUB socket at
// "<module base>.notify.ipc". Each is one ZeroMQ message holding a sequence
// of msgpack objects (not an array): the kind (ModuleNotification) first,
// then the kind's elements. Integers go in their smallest form, strings as
// raw strings.
//
// Every encoder sends with flags 0: a message that would block is dropped
// without a word (a PUB socket drops what no subscriber takes anyway), any
// other ZeroMQ error is thrown to the caller as zmq::error_t. A null socket
// is a failed assertion and publishes nothing. Encoders keep no state; call
// them on the event thread that owns the socket.

#include <string>

#include "lmd/sms-parser.h"
#include "utils/test-result.h"

namespace zmq {
class socket_t;
}

namespace kv {
namespace lmd {

// 0: a received SMS at a storage place: flag, memory, index, text.
void EncodeIncomingSMS(zmq::socket_t* socket, bool flag, kv::sms::SmsMemory memory, int index,
                       const std::string& text);

// 1: every SMS of a memory has been read: memory.
void EncodeIncomingSMSFullReadCompleted(zmq::socket_t* socket, kv::sms::SmsMemory memory);

// 2: a device channel opened or closed: socket index, socket-handler name,
// connected, changed.
void EncodeSocketStateChange(zmq::socket_t* socket, int socketIndex, const std::string& name, bool connected,
                             bool changed);

// 3: a conversation on a channel timed out unexpectedly: socket index.
void EncodeTimeoutError(zmq::socket_t* socket, int socketIndex);

// 4: the driver asks for the module to be restarted. Prints
// "<name>: requesting module restart, <reason>"; the message holds the kind
// alone.
void EncodeRequestRestart(const std::string& name, zmq::socket_t* socket, const std::string& reason);

// 5: the driver asks for the device to be rebooted. Prints
// "<name>: requesting device reboot, <reason>"; the message holds the kind
// alone.
void EncodeRequestReboot(const std::string& name, zmq::socket_t* socket, const std::string& reason);

// 6: the power-on self-test result changed: result, text.
void EncodePostStatusChange(zmq::socket_t* socket, kv::orn::TestResult result, const std::string& text);

// 7: a network time was received: the time as a signed 32-bit integer, a
// value. A null time is a failed assertion and publishes nothing.
void EncodeIncomingTime(zmq::socket_t* socket, const long* time, int value);

// 8: an SMS status report: index, then the report's seven fields as an
// array (first octet, message reference, recipient address type,
// recipient address, service-centre time stamp, discharge time, status).
void EncodeIncomingSMSStatusReport(zmq::socket_t* socket, int index, const kv::sms::SMSStatusReport& report);

}  // namespace lmd
}  // namespace kv
