#pragma once
// The module command server: the REP socket at "<module base>.ipc" on the
// driver's event thread. A request is one frame holding a sequence of
// msgpack objects (not an array): the command number, then its arguments.
// The reply is one frame holding a sequence too: a boolean, then the
// command's values. The server checks every argument, calls the driver's
// ModuleIf operation or capability mixin, and answers.
//
// Every request gets exactly one reply, whatever it holds: an empty frame,
// bytes that are not msgpack, a frame longer than kMaxRequest, a message of
// several frames or an exception thrown by the driver is answered [false]
// after a line on standard output. A REP socket left without its reply
// would refuse every later command.
//
// A driver adds commands of its own by overriding ProcessCommand: it
// handles its numbers, packing the reply into the packer it is given, and
// passes every other number on to ModuleCommandIPC::ProcessCommand.

#include <msgpack.hpp>

#include <string>

#include "lmd/lmd-api-module.h"
#include "lmd/lmd-api.h"

namespace zmq {
class socket_t;
}

namespace kv {
namespace lmd {

class ModuleCommandIPC {
 public:
  typedef ::msgpack::packer< ::msgpack::sbuffer> Reply;

  // The longest request, in bytes.
  static constexpr unsigned int kMaxRequest = 255;

  // The server keeps the reference for its life; it does not own the driver.
  explicit ModuleCommandIPC(module::ModuleIf& module);
  virtual ~ModuleCommandIPC();
  ModuleCommandIPC(const ModuleCommandIPC&) = delete;
  ModuleCommandIPC& operator=(const ModuleCommandIPC&) = delete;

  // Decodes the request in data[0, length), dispatches it and sends the
  // reply on socket with flags 0. A reply that would block is dropped;
  // another send error is thrown as zmq::error_t.
  virtual void ExecuteCommand(zmq::socket_t* socket, const void* data, unsigned int length);

  // Reads the arguments of command, calls the driver and packs the whole
  // reply, the leading boolean included.
  virtual void ProcessCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);

  // The driver's name, used in every line the server prints.
  virtual const std::string& Name() const;

  // Reads the requests waiting on a readable command socket, at most
  // kRequestsPerCall, and answers each before it reads the next. Bind the
  // socket to the event thread with an EventZMQCallback on this member:
  // unlike EventZMQCallbackSimple, it also answers an empty frame, a frame
  // longer than kMaxRequest and a message of several frames.
  void ReceiveCommand(zmq::socket_t* socket);
  static constexpr unsigned kRequestsPerCall = 16;

 private:
  // One request read and answered; false when none was waiting.
  bool ReceiveOneCommand(zmq::socket_t* socket);
  void ProcessDriverCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  void ProcessStatusCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  void ProcessFastPollAndSerial(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  void ProcessCSDCommand(::msgpack::unpacker& arguments, Reply& reply);
  void ProcessSMSCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  void ProcessGPSCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  void ProcessSIMCommand(ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply);
  template <typename T>
  void ProcessStatistic(const char* type, ::msgpack::unpacker& arguments, Reply& reply);

  // "Module <name><text>" on standard output.
  void Report(const char* text) const;
  // A reply of false alone, for a request the server cannot take.
  void Refuse(zmq::socket_t* socket);

  module::ModuleIf& module;
};

}  // namespace lmd
}  // namespace kv
