#pragma once
// The exception of the OS layer: the name of the operation that failed and
// the reason. Thrown by value.

#include <string>

namespace yal {
namespace os {

struct error {
  std::string operation;
  std::string reason;

  error(std::string op, std::string why) : operation(std::move(op)), reason(std::move(why)) {}
};

}  // namespace os
}  // namespace yal
