#pragma once
// Text in the GSM 7-bit default alphabet and its extension table, as SMS
// user data carries it. Septets are kept one per byte (values 0 to 127);
// packing them into octets is the business of the PDU code.

#include <cstddef>
#include <string>
#include <vector>

namespace kv {
namespace orn {
namespace GSM7 {

// The escape septet that selects the extension table for the next septet.
constexpr unsigned char kEscape = 0x1B;
// What a character without a GSM 7-bit form becomes.
constexpr unsigned char kUnmapped = 0x3F;

// Appends the septet (or escape and septet) for one character. A character
// the alphabet cannot show appends '?' and returns false.
bool MapUTF32ToGSM7(unsigned int codePoint, std::vector<unsigned char>& out);

// Converts a whole UTF-8 text into septets, replacing `out`. Each invalid
// UTF-8 sequence becomes '?'. Returns false when a character has no GSM
// 7-bit form (it became '?', the septets are still complete), or, after
// printing "<name>: unable to build SMS", when the conversion itself failed.
bool MapUTF8ToGSM7(const std::string& name, const std::string& text, std::vector<unsigned char>& out);
bool MapUTF8ToGSM7(const std::string& name, const char* text, size_t length, std::vector<unsigned char>& out);

// Decodes septets one at a time into UTF-8.
class GSM7ToUTF8Builder {
 public:
  // Adds the character of one septet. A septet with bit 7 set is reported
  // and only its low seven bits are used.
  void MapCharacter(unsigned char septet);
  // Hands out the text built so far ('?' for an escape left pending) and
  // starts over.
  void GetUTF8(std::string& out);

 private:
  std::string text;
  bool escapePending = false;
};

}  // namespace GSM7
}  // namespace orn
}  // namespace kv
