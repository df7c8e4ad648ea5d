#pragma once
// Types of the network-interface-manager client that the module driver
// contract names: kv::orn::service_states and kv::orn::interface::interfaces.

#include "messaging/interface-types.h"
