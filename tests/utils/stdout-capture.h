/*
 * Swaps the buffer of std::cout for a string buffer while a StdoutCapture object lives, and puts
 * the previous one back on destruction.
 */
#pragma once
// Captures what a test's code writes to std::cout.

#include <iostream>
#include <sstream>
#include <string>

class StdoutCapture {
 public:
  StdoutCapture() : saved(std::cout.rdbuf(text.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(saved); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() const { return text.str(); }

 private:
  // Must stay declared before saved, whose initializer already uses it.
  std::ostringstream text;
  std::streambuf* saved;
};
