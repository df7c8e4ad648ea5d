#pragma once
// The Aztech driver's module command server: the shared server
// (kv::lmd::ModuleCommandIPC) with the one driver command it answers
// itself:
//   22  replies [true, 2].
// Every other command, 21 included, is served by the shared server.

#include <msgpack.hpp>

#include "lmd/lmd-api.h"
#include "lmd/lmd-command-ipc.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

class Aztech;

class AztechCommandIPC : public kv::lmd::ModuleCommandIPC {
 public:
  // The server keeps the driver for its life; it does not own it.
  explicit AztechCommandIPC(Aztech& driver);

  void ProcessCommand(kv::lmd::ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) override;
};

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
