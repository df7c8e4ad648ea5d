/*
 * Hands name and device to the settings base; whoever deletes a server deletes its bridge first.
 */
#include "yal/serserver/server.h"

namespace yal {
namespace serserver {

server::server(const char* name, const char* device, int thread_priority)
    : serserver_params(name, device), bridge(nullptr), priority(thread_priority) {}

server::~server() = default;

}  // namespace serserver
}  // namespace yal
