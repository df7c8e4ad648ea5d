#pragma once
// Names of the bus endpoints: every endpoint is the endpoint base, a name
// and ".ipc". The hub is "<base>-SERVICEHUB.ipc" and the broadcast
// publisher "<base>-BROADCAST.ipc".

#include <string>

namespace kv {
namespace utils {
namespace message {

// "ipc:///var/run/ornEndpoint", the base the programs use unless told
// otherwise.
extern const char* const DEFAULT_ENDPOINT_BASE;
// "-SERVICEHUB", the name of the hub endpoint.
extern const char* const SERVICE_HUB_NAME;
// "-BROADCAST": the broadcast endpoint's name and every broadcast's
// destination.
extern const char* const BROADCAST_DESTINATION;

class ZMQEndpointMapper {
 public:
  explicit ZMQEndpointMapper(const std::string& base) : base(base) {}

  // base + name + ".ipc"; an empty name gives an empty string.
  std::string GetEndPoint(const std::string& name) const;
  std::string HubEndPoint() const { return GetEndPoint(SERVICE_HUB_NAME); }
  std::string BroadcastEndPoint() const { return GetEndPoint(BROADCAST_DESTINATION); }
  const std::string& Base() const { return base; }

 private:
  std::string base;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
