// Feeds arbitrary lines to the CSV field parser and its typed readers. The
// first byte chooses the separator, strictness and the readers used.

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/comma-parser.h"
#include "utils/csv-parser.h"
#include "utils/line-reader.h"
#include "utils/text-utils.h"

// Bits 0 to 2 of the control byte pick the separator, bit 3 strictness, bit 4 the number base and
// bits 6 and 7 the starting reader; an empty input has no control byte. The same text then goes to
// the other line splitters in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char separators[] = {',', ';', '\t', ' ', '"', '|', '\0', 'a'};
  const char separator = separators[control & 7];
  const bool strict = (control & 8) != 0;
  const int base = (control & 16) != 0 ? 0 : 16;

  using namespace kv::utils::csvParser;
  Parser parser(text, 0, (control & 32) != 0, separator, strict);
  // Every reader moves on, so a line has at most one field per byte, plus one.
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    std::string field;
    int number = 0;
    unsigned int unsignedNumber = 0;
    unsigned char byte = 0;
    bool flag = false;
    float real = 0;
    // The top two bits give 0 to 3 and i % 4 adds 0 to 3, so sums of 3 to 6 all take the default
    // case. With top bits 0 the four cases rotate; with 3 each step is the default.
    switch ((control >> 6) + i % 4) {
      case 0:
        GetNext(parser, field);
        break;
      case 1:
        GetNextIfAvailable(parser, number, base);
        GetNext(parser, byte, base);
        break;
      case 2:
        GetNext(parser, unsignedNumber, base);
        GetNextIfAvailable(parser, flag);
        break;
      default:
        GetNextIfAvailable(parser, real);
        SkipNext(parser);
        break;
    }
    if (parser.CharactersConsumed() > text.size()) __builtin_trap();
  }
  std::string field;
  // After size + 2 rounds even a text made up of separators must be used up.
  if (parser.Get(field) != Parser::NoField) __builtin_trap();

  kv::orn::CommaParser::Parser comma(text.data(), static_cast<unsigned int>(text.size()));
  while (GetNext(comma, field)) {
  }

  unsigned int start = 0;
  unsigned int next = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    int length = kv::orn::parse_comma_delim_string(text, start, next);
    if (length < 0) break;
    // Widening length to size_t keeps the sum from wrapping at 32 bits where size_t is wider.
    if (start + static_cast<size_t>(length) > text.size()) __builtin_trap();
    start = next;
  }

  std::string buffer = text;
  std::string line;
  // Ends only when read_line returns false, so a call that succeeds without consuming anything
  // would hang here.
  while (kv::orn::read_line(buffer, line)) {
  }
  return 0;
}
