#pragma once
// A sequential reader over one message's elements. The first read that
// fails makes the interpreter invalid, and every later read fails too, so a
// caller runs its reads and tests IsValid() once.

#include <string>

#include "messaging/message.h"

namespace kv {
namespace utils {
namespace message {

class MessageInterpreter {
 public:
  explicit MessageInterpreter(const Message& message);

  template <typename T>
  bool Read(T& value) {
    if (!valid) return false;
    if (!message->GetElement(nextIndex, value)) {
      valid = false;
      return false;
    }
    ++nextIndex;
    return true;
  }

  bool IsValid() const { return valid; }
  // True when invalid, or when every element has been read.
  bool IsEndOfData() const;
  // "MessageInterpreter:<display name>", built when first asked for.
  const std::string& Name() const;
  // The message's print, then "MessageInterpreter:valid:<next>:<count>:"
  // (":INVALID:" once a read failed).
  void Print(const std::string& prefix, bool withElements) const;

 private:
  const Message* message;
  mutable std::string name;
  unsigned nextIndex = 0;
  bool valid = true;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
