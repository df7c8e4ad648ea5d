/*
 * Takes msgpack requests from a ZeroMQ socket, turns each into a call on one driver and sends back
 * the outcome. ReceiveCommand drains waiting messages through ReceiveOneCommand, which turns away
 * malformed ones and hands the rest to ExecuteCommand. That decodes the command number and lets
 * ProcessCommand choose a group handler, which reads the arguments, calls the driver or one of its
 * mixins and packs the answer. The unpacker and the packer are passed down by reference, so the
 * order of reads and packs is the wire format. The driver reference is the only state that
 * outlives a request.
 */
#include "lmd/lmd-command-ipc.h"

#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <zmq.hpp>

#include "lmd/gps-position.h"
#include "lmd/interface-types.h"
#include "lmd/lmd-3g.h"
#include "lmd/module-mixins.h"
#include "lmd/packet-parameters.h"
#include "lmd/sms-parser.h"
#include "lmd/sms-tx.h"
#include "messaging/msgpack-get-next.h"
#include "messaging/msgpack-wire.h"
#include "utils/kv-assert.h"

namespace kv {
namespace lmd {

namespace {

namespace wire = kv::utils::msgpack;
using Reply = ModuleCommandIPC::Reply;

// A request is at most kMaxRequest bytes; the unpacker grows for a longer
// one handed to ExecuteCommand directly. Most replies are a few bytes.
constexpr std::size_t kUnpackerBuffer = 512;
// A starting size, not a limit: sbuffer reallocates when a reply outgrows it.
constexpr std::size_t kReplyBuffer = 1024;

// The presets of commands 17 and 18: a link that is not up, and the
// interface id a driver reports when it has registered nothing.
constexpr int kDataLinkStatePreset = 2;
constexpr int kDataLinkKeyPreset = 50;

void PackBool(Reply& reply, bool value) {
  if (value) {
    reply.pack_true();
  } else {
    reply.pack_false();
  }
}

// These overloads let ProcessStatistic pack its value without knowing the type: T picks the
// encoding at compile time. A new statistic type needs an overload here as well as a case in
// ProcessCommand.
void PackValue(Reply& reply, const std::string& value) { wire::PackString(reply, value); }
void PackValue(Reply& reply, unsigned int value) { reply.pack_unsigned_int(value); }
void PackValue(Reply& reply, int value) { reply.pack_int(value); }
void PackValue(Reply& reply, unsigned long long value) { reply.pack_uint64(value); }
void PackValue(Reply& reply, float value) { wire::PackFloat(reply, value); }
// Without this overload a bool would promote to int and reach the client as the number 0 or 1
// instead of a msgpack boolean.
void PackValue(Reply& reply, bool value) { PackBool(reply, value); }

// The position report of command 35: an array of 15.
void PackPosition(Reply& reply, const GPSPosition& position) {
  // The satellite map counts as one element whatever its size, and fourteen scalars and strings
  // follow it, hence 15. Adding or removing a field below means changing this number too, or the
  // client misreads what comes next.
  reply.pack_array(15);
  const GPSPosition::SatelliteMap& satellites = position.Satellites();
  // The header announces the number of pairs, so exactly two integers per satellite must follow.
  // With no satellites it announces 0 and the loop packs nothing.
  reply.pack_map(static_cast<uint32_t>(satellites.size()));
  for (const auto& satellite : satellites) {
    reply.pack_int(satellite.first);
    reply.pack_int(satellite.second);
  }
  reply.pack_int(position.FixQuality());
  reply.pack_int(position.Reserved());
  wire::PackString(reply, position.FixText());
  reply.pack_int32(static_cast<int32_t>(position.SetTime().tv_sec));
  reply.pack_int32(static_cast<int32_t>(position.SetTime().tv_usec));
  reply.pack_int32(static_cast<int32_t>(position.SetUptime()));
  PackBool(reply, position.LatitudeFlag());
  wire::PackFloat(reply, position.RawLatitude());
  PackBool(reply, position.LongitudeFlag());
  wire::PackFloat(reply, position.RawLongitude());
  reply.pack_int(position.ReportCount());
  reply.pack_int(position.LowestSNR());
  reply.pack_int(position.HighestSNR());
  reply.pack_int(position.Value());
}

// One message, flags 0. Would-block drops the reply; other errors are
// thrown to the event loop.
void Send(zmq::socket_t* socket, const ::msgpack::sbuffer& buffer) {
  // zmq_send returns the byte count, or -1 on failure. It copies the bytes before it returns, so
  // the caller may destroy its buffer right afterwards.
  if (zmq_send(socket->handle(), buffer.data(), buffer.size(), 0) >= 0) return;
  // With flags 0 this arises when a send timeout set on the socket runs out.
  if (zmq_errno() == EAGAIN) return;
  // error_t picks up zmq_errno() in its constructor, so no other ZeroMQ call may come between the
  // failed send and this line.
  throw zmq::error_t();
}

// Receives and drops what is left of a message after its first frame;
// returns the number of frames dropped. ZeroMQ delivers a message whole,
// so the rest is at hand and the loop ends with it.
unsigned DiscardRestOfMessage(zmq::socket_t* socket) {
  unsigned dropped = 0;
  int more = 0;
  // zmq_getsockopt reads the size as the capacity of the output and writes back the length it
  // used, so it is set again before each further query.
  size_t size = sizeof more;
  // ZMQ_RCVMORE describes the frame read last. For a message of three frames the caller has read
  // the first, this loop runs twice and the result is 2. A failing query also ends the loop.
  while (zmq_getsockopt(socket->handle(), ZMQ_RCVMORE, &more, &size) == 0 && more != 0) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    const int received = zmq_msg_recv(&frame, socket->handle(), ZMQ_DONTWAIT);
    // Closed before the result is tested, so the frame is released on the failure path too.
    zmq_msg_close(&frame);
    if (received < 0) break;
    ++dropped;
    size = sizeof more;
  }
  return dropped;
}

}  // namespace

// Inside the parentheses the name is the parameter, outside it the member. The namespace module
// has the same name again; before "::" the compiler looks up only namespaces and types, so
// module::ModuleSMSMixin still resolves inside the methods.
ModuleCommandIPC::ModuleCommandIPC(module::ModuleIf& module) : module(module) {}

ModuleCommandIPC::~ModuleCommandIPC() = default;

const std::string& ModuleCommandIPC::Name() const { return module.Name(); }

// Adds no separator after the name, so the text has to bring its own: ": bad ..." for a malformed
// request, " does not support ..." for a lacking capability.
void ModuleCommandIPC::Report(const char* text) const {
  std::cout << "Module " << Name() << text << std::endl;
}

// Answers requests that never get as far as ExecuteCommand. The whole message must have been
// received first, because a REP socket does not accept a reply while frames of the request are
// still unread.
void ModuleCommandIPC::Refuse(zmq::socket_t* socket) {
  ::msgpack::sbuffer buffer(kReplyBuffer);
  Reply reply(buffer);
  reply.pack_false();
  Send(socket, buffer);
}

void ModuleCommandIPC::ReceiveCommand(zmq::socket_t* socket) {
  // Requests that queued up while one was served are taken in the same
  // call, one at a time and each answered before the next is read, up to a
  // bound that keeps the event thread's timers and other sockets served.
  for (unsigned served = 0; served < kRequestsPerCall; ++served) {
    // A refused request returns true as well and uses up one of the turns. With 20 requests
    // waiting, 16 are answered now and the other 4 are left for the next call.
    if (!ReceiveOneCommand(socket)) return;
  }
}

bool ModuleCommandIPC::ReceiveOneCommand(zmq::socket_t* socket) {
  // Exactly kMaxRequest bytes, so a longer frame is cut by zmq_recv and cannot overrun the array.
  unsigned char request[kMaxRequest];
  // zmq_recv reports the size of the whole frame, even when it cut it.
  const int received = zmq_recv(socket->handle(), request, sizeof request, ZMQ_DONTWAIT);
  // No request was taken here, so no reply is owed: an empty queue ends the caller's loop and any
  // other error is thrown.
  if (received < 0) {
    if (zmq_errno() == EAGAIN) return false;
    throw zmq::error_t();
  }
  // Has to come before either refusal below, since both send. The frame read above is the 1, so a
  // message with two more frames is counted as 3.
  const unsigned frames = 1 + DiscardRestOfMessage(socket);
  if (frames > 1) {
    std::cout << "Module " << Name() << ": bad command received, request of " << frames << " frames"
              << std::endl;
    Refuse(socket);
    return true;
  }
  // A frame of 300 bytes leaves 255 in the array but sets received to 300, and is refused rather
  // than decoded from its first part. A frame of exactly 255 passes. The cast cannot wrap, because
  // negative results were dealt with above.
  if (static_cast<unsigned int>(received) > kMaxRequest) {
    std::cout << "Module " << Name() << ": bad command received, request of " << received
              << " bytes, longer than " << kMaxRequest << std::endl;
    Refuse(socket);
    return true;
  }
  ExecuteCommand(socket, request, static_cast<unsigned int>(received));
  return true;
}

// Can also be called directly, without the checks of ReceiveOneCommand, so it tests its own
// inputs. Whatever happens while decoding or in the driver, control reaches the one Send at the
// end, unless the socket is null.
void ModuleCommandIPC::ExecuteCommand(zmq::socket_t* socket, const void* data, unsigned int length) {
  // Returns before anything is decoded, so the driver does not carry out a command whose result
  // could not be delivered.
  if (!KV_ASSERT(socket != nullptr)) return;
  // A length without data is turned into an empty request, which still gets its [false].
  if (!KV_ASSERT(data != nullptr || length == 0)) length = 0;
  ::msgpack::sbuffer buffer(kReplyBuffer);
  Reply reply(buffer);
  // Declared outside the try so that the handlers below can print it; -1 means that no number was
  // decoded.
  int number = -1;
  try {
    ::msgpack::unpacker arguments(nullptr, nullptr, kUnpackerBuffer);
    // The order is fixed: reserve makes room for length bytes at buffer(), the copy fills them,
    // and buffer_consumed tells the unpacker how many there are to parse. The copy is skipped for
    // 0 because data may then be null.
    arguments.reserve_buffer(length);
    if (length != 0) std::memcpy(arguments.buffer(), data, length);
    arguments.buffer_consumed(length);
    ModuleCommand command;
    if (length == 0) {
      std::cout << "Module " << Name() << ": bad command received, empty request" << std::endl;
      reply.pack_false();
    } else if (!wire::GetNext(arguments, number) || !ConvertModuleCommand(number, command)) {
      std::cout << "Module " << Name() << ": bad command received " << number << std::endl;
      reply.pack_false();
    } else {
      // A virtual call, so a driver's override sees the command first. It only gets numbers that
      // ConvertModuleCommand has accepted; others were answered just above.
      ProcessCommand(command, arguments, reply);
    }
  } catch (const ::msgpack::unpack_error& e) {
    // This handler stands ahead of the one for std::exception, from which unpack_error derives, so
    // that malformed bytes are logged as a bad request and not as a failed command.
    std::cout << "Module " << Name() << ": bad command received " << number << ", " << e.what() << std::endl;
    buffer.clear();
    reply.pack_false();
  } catch (const std::exception& e) {
    std::cout << "Module " << Name() << ": command " << number << " failed: " << e.what() << std::endl;
    // A handler may have packed part of its reply before the exception. Without the clear the
    // client would get, say, true followed by false. The packer only writes through to the buffer,
    // so it can go on being used.
    buffer.clear();
    reply.pack_false();
  } catch (...) {
    std::cout << "Module " << Name() << ": command " << number << " failed" << std::endl;
    buffer.clear();
    reply.pack_false();
  }
  // Outside the try, so a send error goes to the event loop instead of being taken for a driver
  // failure and answered a second time.
  Send(socket, buffer);
}

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// case. A command must be listed both here and in the handler it is routed to.
void ModuleCommandIPC::ProcessCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) {
  switch (command) {
    case ModuleCommandStart:
    case ModuleCommandStop:
    case ModuleCommandPostStart:
    case ModuleCommandSetDebug:
    case ModuleCommandDumpState:
    case ModuleCommandReconnectFd:
    case ModuleCommandNotifyPacketSessionState:
    case ModuleCommandSetModuleMode:
    case ModuleCommandConfigurePacket:
    case ModuleCommandConfigurePassthrough:
      ProcessDriverCommand(command, arguments, reply);
      return;
    case ModuleCommandGetStatisticString:
      // The template argument decides the type asked of the driver and the encoding; the string
      // only appears in the log line for a bad request.
      ProcessStatistic<std::string>("string", arguments, reply);
      return;
    case ModuleCommandGetStatisticUint32:
      ProcessStatistic<unsigned int>("uint32_t", arguments, reply);
      return;
    case ModuleCommandGetStatisticInt32:
      ProcessStatistic<int>("int32_t", arguments, reply);
      return;
    case ModuleCommandGetStatisticUint64:
      // The text of command 11: log readers already match on it.
      ProcessStatistic<unsigned long long>("uint32_t", arguments, reply);
      return;
    case ModuleCommandGetStatisticFloat:
      ProcessStatistic<float>("float", arguments, reply);
      return;
    case ModuleCommandGetStatisticBool:
      ProcessStatistic<bool>("bool", arguments, reply);
      return;
    case ModuleCommandRequestPhysicalLayerStatus:
    case ModuleCommandRequestDataLinkLayerStatus:
    case ModuleCommandRequestDataLinkLayerKey:
    case ModuleCommandRequestModuleStatus:
    case ModuleCommandConfigurePhysicalLayer:
      ProcessStatusCommand(command, arguments, reply);
      return;
    case ModuleCommandDriverExtension21:
    case ModuleCommandDriverExtension22:
      // The drivers' own servers answer these.
      reply.pack_false();
      return;
    case ModuleCommandSetFastPoll:
    case ModuleCommandSetSerial:
      ProcessFastPollAndSerial(command, arguments, reply);
      return;
    case ModuleCommandSetBearerService:
      ProcessCSDCommand(arguments, reply);
      return;
    case ModuleCommandSendSMS:
    case ModuleCommandDeleteSMS:
    case ModuleCommandSetServiceCentre:
    case ModuleCommandGetServiceCentre:
    case ModuleCommandSMSRequest:
      ProcessSMSCommand(command, arguments, reply);
      return;
    case ModuleCommandGetGPSStatus:
    case ModuleCommandSetGPSDebug:
    case ModuleCommandConfigureGPS:
    case ModuleCommandGPSRequest:
    case ModuleCommandGetGPSPosition:
    case ModuleCommandGetGPSValues:
      ProcessGPSCommand(command, arguments, reply);
      return;
    case ModuleCommandConfigureSIM:
    case ModuleCommandGetSIMState:
      ProcessSIMCommand(command, arguments, reply);
      return;
  }
  // Only a subclass can hand over a number outside the enumeration.
  std::cout << "Module " << Name() << ": bad command received " << static_cast<int>(command) << std::endl;
  reply.pack_false();
}

// Arguments are decoded and checked in full before the driver is called, so a bad request leaves
// the driver untouched. Where the operation's result is not used, true means that the call
// returned without throwing; otherwise the boolean is the driver's own answer.
void ModuleCommandIPC::ProcessDriverCommand(ModuleCommand command, ::msgpack::unpacker& arguments,
                                            Reply& reply) {
  switch (command) {
    case ModuleCommandStart:
      // The driver is called before true is packed, here and in the cases below, so an exception
      // never follows a success already written.
      module.Start();
      reply.pack_true();
      return;
    case ModuleCommandStop:
      module.Stop();
      reply.pack_true();
      return;
    case ModuleCommandPostStart: {
      std::string text;
      const kv::orn::TestResult result = module.PostStart(text);
      // True even when the self-test fails: the outcome is in the result and text that follow.
      reply.pack_true();
      reply.pack_int(result);
      wire::PackString(reply, text);
      return;
    }
    case ModuleCommandSetDebug: {
      bool debug = false;
      if (!wire::GetNext(arguments, debug)) {
        Report(": bad module set debug request");
        reply.pack_false();
        return;
      }
      module.SetDebug(debug);
      reply.pack_true();
      return;
    }
    case ModuleCommandDumpState:
      module.DumpState();
      reply.pack_true();
      return;
    case ModuleCommandReconnectFd:
      module.ReconnectFd();
      reply.pack_true();
      return;
    case ModuleCommandNotifyPacketSessionState: {
      unsigned int index = 0;
      bool up = false;
      // The || operators evaluate from left to right and stop at the first failure, so the reads
      // follow the wire order, index first. Splitting or reordering them would change the
      // protocol.
      if (!wire::GetNext(arguments, index) || !wire::GetNext(arguments, up)) {
        Report(": bad is up notification");
        reply.pack_false();
        return;
      }
      PackBool(reply, module.NotifyPacketSessionState(index, up));
      return;
    }
    case ModuleCommandSetModuleMode: {
      int value = 0;
      ModuleMode mode;
      // mode has no value until ConvertModuleMode accepts the number, so it may be used only after
      // this test.
      if (!wire::GetNext(arguments, value) || !ConvertModuleMode(value, mode)) {
        Report(": bad module mode packet request");
        reply.pack_false();
        return;
      }
      module.SetModuleMode(mode);
      reply.pack_true();
      return;
    }
    case ModuleCommandConfigurePacket: {
      unsigned int index = 0;
      PacketParameters parameters;
      if (!wire::GetNext(arguments, index) || !wire::GetNext(arguments, parameters)) {
        Report(": bad configure packet request");
        reply.pack_false();
        return;
      }
      PackBool(reply, module.ConfigurePacket(index, parameters));
      return;
    }
    case ModuleCommandConfigurePassthrough: {
      std::string first;
      std::string second;
      if (!wire::GetNext(arguments, first) || !wire::GetNext(arguments, second)) {
        Report(": bad configure passthrough parameters");
        reply.pack_false();
        return;
      }
      PackBool(reply, module.ConfigurePassthrough(first, second));
      return;
    }
    default:
      // Reached only when a command is routed here without having a case. A reply is still packed,
      // as the client waits for one.
      KV_ASSERT_FAILED();
      reply.pack_false();
      return;
  }
}

// The reply has the same two parts on every path, a boolean and a value of type T, so a client can
// read both without looking at the boolean first. The definition is in this file, so T can be only
// a type that is used here.
template <typename T>
void ModuleCommandIPC::ProcessStatistic(const char* type, ::msgpack::unpacker& arguments, Reply& reply) {
  int number = -1;
  Statistic id;
  // Value-initialised to zero, false or an empty string. A bad request for an unsigned statistic
  // is therefore answered [false, 0].
  T value{};
  if (!wire::GetNext(arguments, number) || !ConvertStatistic(number, id)) {
    std::cout << "Module " << Name() << ": bad get statistic " << type << " request " << number << std::endl;
    reply.pack_false();
    PackValue(reply, value);
    return;
  }
  // The call has to finish before anything is packed, because it fills in value.
  const bool result = module.GetStatistic(id, value);
  PackBool(reply, result);
  PackValue(reply, value);
}

// The two data link commands send their value even after a bad request, whereas a bad physical
// layer configuration is answered with false alone. Clients depend on these shapes, so keep them
// when editing a branch.
void ModuleCommandIPC::ProcessStatusCommand(ModuleCommand command, ::msgpack::unpacker& arguments,
                                            Reply& reply) {
  switch (command) {
    case ModuleCommandRequestPhysicalLayerStatus: {
      const int status = module.RequestPhysicalLayerStatus();
      reply.pack_true();
      reply.pack_int(status);
      return;
    }
    case ModuleCommandRequestDataLinkLayerStatus: {
      unsigned int index = 0;
      // Preset before decoding because both paths pack it: a request without a readable index is
      // answered [false, 2].
      kv::orn::service_states state = static_cast<kv::orn::service_states>(kDataLinkStatePreset);
      if (!wire::GetNext(arguments, index)) {
        Report(": bad get data link status request");
        reply.pack_false();
        reply.pack_int(state);
        return;
      }
      const bool result = module.RequestDataLinkLayerStatus(index, state);
      PackBool(reply, result);
      reply.pack_int(state);
      return;
    }
    case ModuleCommandRequestDataLinkLayerKey: {
      unsigned int index = 0;
      // Works as the state above does: a request without an index is answered [false, 50].
      kv::orn::interface::interfaces key = static_cast<kv::orn::interface::interfaces>(kDataLinkKeyPreset);
      if (!wire::GetNext(arguments, index)) {
        Report(": bad get data link status request");
        reply.pack_false();
        reply.pack_int(key);
        return;
      }
      const bool result = module.RequestDataLinkLayerKey(index, key);
      PackBool(reply, result);
      reply.pack_int(key);
      return;
    }
    case ModuleCommandRequestModuleStatus: {
      // These starting values, disabled and an empty text, are what the client sees if the driver
      // sets neither. The leading boolean is true in either case.
      ServiceStatus status = ServiceStatusDisabled;
      std::string text;
      module.RequestModuleStatus(status, text);
      reply.pack_true();
      reply.pack_int(status);
      wire::PackString(reply, text);
      return;
    }
    case ModuleCommandConfigurePhysicalLayer: {
      int value = 0;
      PhysicalLayerSelection selection;
      std::set<int> first;
      std::set<int> second;
      std::set<int> third;
      // The selection number is converted before the three sets are read, so an unknown selection
      // is refused without looking at them. The sets reach the driver in wire order.
      if (!wire::GetNext(arguments, value) || !ConvertPhysicalLayerSelection(value, selection) ||
          !wire::GetNext(arguments, first) || !wire::GetNext(arguments, second) ||
          !wire::GetNext(arguments, third)) {
        Report(": bad set band group request");
        reply.pack_false();
        return;
      }
      PackBool(reply, module.ConfigurePhysicalLayer(selection, first, second, third));
      return;
    }
    default:
      KV_ASSERT_FAILED();
      reply.pack_false();
      return;
  }
}

// Anything other than ModuleCommandSetFastPoll is handled as the serial number command, with no
// assertion, so ProcessCommand must route only these two here. Both read their argument before
// testing for the capability: a malformed request is logged as such even if the driver lacks the
// feature.
void ModuleCommandIPC::ProcessFastPollAndSerial(ModuleCommand command, ::msgpack::unpacker& arguments,
                                                Reply& reply) {
  if (command == ModuleCommandSetFastPoll) {
    bool on = false;
    if (!wire::GetNext(arguments, on)) {
      Report(": bad fastpoll request");
      reply.pack_false();
      return;
    }
    // A cast across the driver's base classes: ModuleIf and the mixin are separate bases of one
    // object, and the run-time type decides. Null means that the driver does not have this mixin.
    module::ModuleFastPollMixin* fastPoll = dynamic_cast<module::ModuleFastPollMixin*>(&module);
    if (fastPoll == nullptr) {
      Report(" does not support fastpoll");
      reply.pack_false();
      return;
    }
    fastPoll->SetFastPoll(on);
    reply.pack_true();
    return;
  }
  std::string serial;
  if (!wire::GetNext(arguments, serial)) {
    Report(": bad serial number");
    reply.pack_false();
    return;
  }
  module::ModuleVDSLMixin* vdsl = dynamic_cast<module::ModuleVDSLMixin*>(&module);
  // Answered without a log line, unlike a driver that lacks fast poll.
  if (vdsl == nullptr) {
    reply.pack_false();
    return;
  }
  vdsl->SetSerial(serial);
  reply.pack_true();
}

// Tests for the capability before it reads any argument, so a driver without CSD gets the same
// answer and log line however the request is formed. The SMS, GPS and SIM handlers keep this order
// too.
void ModuleCommandIPC::ProcessCSDCommand(::msgpack::unpacker& arguments, Reply& reply) {
  module::ModuleCSDMixin* csd = dynamic_cast<module::ModuleCSDMixin*>(&module);
  if (csd == nullptr) {
    Report(" does not support CSD");
    reply.pack_false();
    return;
  }
  int value = 0;
  kv::lmd::utils::threeG::BearerServiceSpeeds speed;
  if (!wire::GetNext(arguments, value) || !kv::lmd::utils::threeG::ConvertBearerServiceSpeeds(value, speed)) {
    Report(": bad bearer service parameters");
    reply.pack_false();
    return;
  }
  PackBool(reply, csd->SetBearerService(speed));
}

// The one cast at the top serves all the cases, so each may use sms without a further null test.
void ModuleCommandIPC::ProcessSMSCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) {
  module::ModuleSMSMixin* sms = dynamic_cast<module::ModuleSMSMixin*>(&module);
  if (sms == nullptr) {
    Report(" does not support SMS");
    reply.pack_false();
    return;
  }
  switch (command) {
    case ModuleCommandSendSMS: {
      kv::sms::TxMessage message;
      bool flag = false;
      if (!wire::GetNext(arguments, message) || !wire::GetNext(arguments, flag)) {
        Report(": bad send SMS request");
        reply.pack_false();
        return;
      }
      PackBool(reply, sms->SendSMS(message, flag));
      return;
    }
    case ModuleCommandDeleteSMS: {
      int value = 0;
      kv::sms::SmsMemory memory;
      int index = 0;
      // The order on the wire is memory number, then index. The number is converted in between, so
      // memory is set before DeleteSMS can be reached.
      if (!wire::GetNext(arguments, value) || !kv::sms::ConvertSmsMemory(value, memory) ||
          !wire::GetNext(arguments, index)) {
        Report(": bad delete SMS packet request");
        reply.pack_false();
        return;
      }
      PackBool(reply, sms->DeleteSMS(memory, index));
      return;
    }
    case ModuleCommandSetServiceCentre: {
      std::string number;
      int type = 0;
      if (!wire::GetNext(arguments, number) || !wire::GetNext(arguments, type)) {
        Report(": bad set SMS service centre request");
        reply.pack_false();
        return;
      }
      PackBool(reply, sms->SetServiceCentre(number, type));
      return;
    }
    case ModuleCommandGetServiceCentre: {
      std::string number;
      int type = 0;
      // A failure is sent as false alone and a success as three objects, so the client must look
      // at the boolean before it reads on.
      if (!sms->GetServiceCentre(number, type)) {
        reply.pack_false();
        return;
      }
      reply.pack_true();
      wire::PackString(reply, number);
      reply.pack_int(type);
      return;
    }
    case ModuleCommandSMSRequest:
      PackBool(reply, sms->SMSRequest());
      return;
    default:
      KV_ASSERT_FAILED();
      reply.pack_false();
      return;
  }
}

// Reply shapes differ by command: the position is sent in full even on failure, while the three
// values follow only on success.
void ModuleCommandIPC::ProcessGPSCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) {
  module::ModuleGPSMixin* gps = dynamic_cast<module::ModuleGPSMixin*>(&module);
  if (gps == nullptr) {
    Report(" does not support GPS");
    reply.pack_false();
    return;
  }
  switch (command) {
    case ModuleCommandGetGPSStatus: {
      // Zero and an empty text are reported, after true, if the driver leaves them unset.
      int status = 0;
      std::string text;
      gps->GetGPSStatus(status, text);
      reply.pack_true();
      reply.pack_int(status);
      wire::PackString(reply, text);
      return;
    }
    case ModuleCommandSetGPSDebug: {
      bool debug = false;
      if (!wire::GetNext(arguments, debug)) {
        Report(": bad GSP debug parameters");
        reply.pack_false();
        return;
      }
      gps->SetGPSDebug(debug);
      reply.pack_true();
      return;
    }
    case ModuleCommandConfigureGPS: {
      bool enable = false;
      int value = 0;
      bool flag = false;
      if (!wire::GetNext(arguments, enable) || !wire::GetNext(arguments, value) ||
          !wire::GetNext(arguments, flag)) {
        Report(": bad GSP configure parameters");
        reply.pack_false();
        return;
      }
      // Gives no result to pass on, so the reply is true once it has returned.
      gps->ConfigureGPS(enable, value, flag);
      reply.pack_true();
      return;
    }
    case ModuleCommandGPSRequest:
      PackBool(reply, gps->GPSRequest());
      return;
    case ModuleCommandGetGPSPosition: {
      bool valid = false;
      GPSPosition position;
      // Both the result and valid go out, followed by the position array in every case. When the
      // driver fills in nothing, the client still receives the fifteen elements of a default
      // GPSPosition.
      const bool result = gps->GetGPSPosition(valid, position);
      PackBool(reply, result);
      PackBool(reply, valid);
      PackPosition(reply, position);
      return;
    }
    case ModuleCommandGetGPSValues: {
      unsigned int first = 0;
      unsigned int second = 0;
      unsigned int third = 0;
      // On success the reply is four objects, true and the values in the order of the parameters;
      // on failure it is one.
      if (!gps->GetGPSValues(first, second, third)) {
        reply.pack_false();
        return;
      }
      reply.pack_true();
      reply.pack_unsigned_int(first);
      reply.pack_unsigned_int(second);
      reply.pack_unsigned_int(third);
      return;
    }
    default:
      KV_ASSERT_FAILED();
      reply.pack_false();
      return;
  }
}

// Anything other than ModuleCommandGetSIMState is taken as the configure command, so
// ProcessCommand must send only the two SIM commands here.
void ModuleCommandIPC::ProcessSIMCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) {
  module::ModuleSIMMixin* sim = dynamic_cast<module::ModuleSIMMixin*>(&module);
  if (sim == nullptr) {
    Report(" does not support SIM");
    reply.pack_false();
    return;
  }
  if (command == ModuleCommandGetSIMState) {
    // Read before true is packed; the state itself has no failure value that this code tests for.
    const int state = sim->GetSIMState();
    reply.pack_true();
    reply.pack_int(state);
    return;
  }
  std::string settings;
  if (!wire::GetNext(arguments, settings)) {
    Report(": bad configure SIM packet request");
    reply.pack_false();
    return;
  }
  sim->ConfigureSIM(settings);
  reply.pack_true();
}

}  // namespace lmd
}  // namespace kv
