#pragma once
// The Triductor driver's module command server: the shared server
// (kv::lmd::ModuleCommandIPC) with the firmware mode on the two driver
// commands it leaves to the driver:
//   21 [mode: unsigned]  sets the firmware mode; replies [true], or [false]
//                        when the mode could not be taken (its firmware
//                        link could not be written), or [false] after
//                        "Module <name>: bad set force firmware request"
//                        when the mode is missing or not an unsigned
//                        32-bit integer;
//   22                   replies [true, mode].
// The mode is not checked here: the firmware mode keeps any number and acts
// on 0 to 3 only (see lmd-triductor-mode.h). Every other command is served
// by the shared server.

#include <msgpack.hpp>

#include "lmd-triductor/lmd-triductor-mode.h"
#include "lmd/lmd-api-module.h"
#include "lmd/lmd-command-ipc.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

class TriductorCommandIPC : public kv::lmd::ModuleCommandIPC {
 public:
  // Keeps both references; the driver passes itself and its firmware mode.
  TriductorCommandIPC(kv::lmd::module::ModuleIf& driver, TriductorModeIf& mode);

  void ProcessCommand(kv::lmd::ModuleCommand command, ::msgpack::unpacker& arguments, Reply& reply) override;

 private:
  TriductorModeIf& mode;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
