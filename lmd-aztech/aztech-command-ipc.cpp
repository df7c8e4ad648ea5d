/*
 * Answers one module command from a driver constant and passes the rest on to the shared command
 * server with the same reply object.
 */
#include "lmd-aztech/aztech-command-ipc.h"

#include "lmd-aztech/lmd-aztech.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

AztechCommandIPC::AztechCommandIPC(Aztech& driver) : ModuleCommandIPC(driver) {}

void AztechCommandIPC::ProcessCommand(kv::lmd::ModuleCommand command, ::msgpack::unpacker& arguments,
                                      Reply& reply) {
  if (command == kv::lmd::ModuleCommandDriverExtension22) {
    reply.pack_true();
    reply.pack_unsigned_int(Aztech::kDriverExtension22Value);
    return;
  }
  // The arguments go on unread, so the shared server unpacks them from the start.
  ModuleCommandIPC::ProcessCommand(command, arguments, reply);
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
