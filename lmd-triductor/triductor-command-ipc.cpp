/*
 * Serves two driver commands, setting and reading the firmware mode through the mode object, and
 * hands the rest to the base class's handler.
 */
#include "lmd-triductor/triductor-command-ipc.h"

#include <iostream>

#include "messaging/msgpack-get-next.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

TriductorCommandIPC::TriductorCommandIPC(kv::lmd::module::ModuleIf& driver, TriductorModeIf& mode)
    : ModuleCommandIPC(driver), mode(mode) {}

void TriductorCommandIPC::ProcessCommand(kv::lmd::ModuleCommand command, ::msgpack::unpacker& arguments,
                                         Reply& reply) {
  switch (command) {
    case kv::lmd::ModuleCommandDriverExtension21: {
      unsigned int value = 0;
      if (!kv::utils::msgpack::GetNext(arguments, value)) {
        std::cout << "Module " << Name() << ": bad set force firmware request" << std::endl;
        reply.pack_false();
        return;
      }
      // The setter's result becomes the reply, so a true reply means the mode object accepted the
      // value.
      if (mode.Mode(value)) {
        reply.pack_true();
      } else {
        reply.pack_false();
      }
      return;
    }
    case kv::lmd::ModuleCommandDriverExtension22:
      reply.pack_true();
      reply.pack_unsigned_int(mode.Mode());
      return;
    default:
      // No argument has been taken from the unpacker on this path, so the base handler reads them
      // from the start.
      ModuleCommandIPC::ProcessCommand(command, arguments, reply);
      return;
  }
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
