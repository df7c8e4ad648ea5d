#pragma once
// The comma-separated, non-strict form of the CSV field parser.

#include <string>

#include "utils/csv-parser.h"

namespace kv {
namespace orn {
namespace CommaParser {

class Parser : public kv::utils::csvParser::Parser {
 public:
  Parser(const char* text, unsigned int length) : kv::utils::csvParser::Parser(text, length, ',', false) {}
  Parser(const std::string& text, unsigned int start, bool copy)
      : kv::utils::csvParser::Parser(text, start, copy, ',', false) {}
};

}  // namespace CommaParser
}  // namespace orn
}  // namespace kv
