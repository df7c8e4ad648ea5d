#pragma once
// Parity and flow-control settings of a serial line, numbered as the
// serial-server configuration stores them.

namespace yal {
namespace serial {
namespace async {

enum parity_type {
  parity_none = 0,
  parity_odd = 1,
  parity_even = 2,
};

enum flow_type {
  flow_none = 0,
  flow_rtscts = 1,
  flow_xonxoff = 2,
  flow_both = 3,
};

}  // namespace async
}  // namespace serial
}  // namespace yal
