#pragma once
// Non-fatal reports. A failed assertion prints a line on standard output
// and returns false; the program never stops on it.

#include <string>

#ifndef KV_SOURCE_UNIT
#define KV_SOURCE_UNIT __FILE__
#endif

namespace kv {

// "ASSERT FAILED: \t<file>:<line> <function>(...)"; always returns false.
bool __kv_assert_failed(const char* file, unsigned int line, const char* function);
// "Debug: \t<text>" then "\t<file>:<line> <function>(...)".
void __kv_debug_msg(const char* text, const char* file, unsigned int line, const char* function);
void __kv_debug_msg(const std::string& text, const char* file, unsigned int line, const char* function);
// "Warning: <text>"; always returns false.
bool __kv_warning_failed(const char* text);
bool __kv_warning_failed(const std::string& text, const char* file, unsigned int line, const char* function);

}  // namespace kv

// KV_ASSERT(cond) evaluates to cond, reporting when it is false.
#define KV_ASSERT(cond) (static_cast<bool>(cond) || ::kv::__kv_assert_failed(KV_SOURCE_UNIT, __LINE__, __func__))
// KV_ASSERT_FAILED() reports unconditionally and evaluates to false.
#define KV_ASSERT_FAILED() ::kv::__kv_assert_failed(KV_SOURCE_UNIT, __LINE__, __func__)
#define KV_DEBUG_MSG(text) ::kv::__kv_debug_msg((text), KV_SOURCE_UNIT, __LINE__, __func__)
#define KV_WARNING(text) ::kv::__kv_warning_failed((text))
