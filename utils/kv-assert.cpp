/*
 * Prints diagnostics to standard output and hands control back to the caller. The failure and
 * warning functions return false so that they can stand as the last operand of a condition.
 */
#include "utils/kv-assert.h"

#include <iostream>

namespace kv {

bool __kv_assert_failed(const char* file, unsigned int line, const char* function) {
  std::cout << "ASSERT FAILED: \t" << file << ":" << line << " " << function << "(...)" << std::endl;
  return false;
}

void __kv_debug_msg(const char* text, const char* file, unsigned int line, const char* function) {
  std::cout << "Debug: \t" << text << std::endl;
  std::cout << "\t" << file << ":" << line << " " << function << "(...)" << std::endl;
}

// Forwards to the character version, so text after an embedded NUL is not printed.
void __kv_debug_msg(const std::string& text, const char* file, unsigned int line, const char* function) {
  __kv_debug_msg(text.c_str(), file, line, function);
}

bool __kv_warning_failed(const char* text) {
  std::cout << "Warning: " << text << std::endl;
  return false;
}

// The location arguments are accepted but not printed.
bool __kv_warning_failed(const std::string& text, const char*, unsigned int, const char*) {
  return __kv_warning_failed(text.c_str());
}

}  // namespace kv
