#include "lmd/gsm7.h"

#include <utf8.h>

#include <exception>
#include <iostream>
#include <iterator>

#include "utils/kv-assert.h"

namespace kv {
namespace orn {
namespace GSM7 {

namespace {

// The default alphabet, by septet. Position 0x09 is the small c with
// cedilla; position 0x1B is the escape and shows nothing by itself.
const char16_t kDefaultAlphabet[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // @ £ $ ¥ è é ù ì
    0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // ò ç LF Ø ø CR Å å
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // Δ _ Φ Γ Λ Ω Π Ψ
    0x03A3, 0x0398, 0x039E, 0x0000, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // Σ Θ Ξ ESC Æ æ ß É
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  //   ! " # ¤ % & '
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // ( ) * + , - . /
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0 - 7
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 8 9 : ; < = > ?
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // ¡ A - G
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // H - O
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // P - W
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // X Y Z Ä Ö Ñ Ü §
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // ¿ a - g
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // h - o
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // p - w
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // x y z ä ö ñ ü à
};

struct Extension {
  unsigned char code;
  char16_t character;
};

// The extension table: each character is written as the escape and its code.
const Extension kExtensionTable[] = {
    {0x0A, 0x000C},  // form feed
    {0x14, 0x005E},  // ^
    {0x28, 0x007B},  // {
    {0x29, 0x007D},  // }
    {0x2F, 0x005C},  // backslash
    {0x3C, 0x005B},  // [
    {0x3D, 0x007E},  // ~
    {0x3E, 0x005D},  // ]
    {0x40, 0x007C},  // |
    {0x65, 0x20AC},  // €
};

constexpr unsigned char kNone = 0xFF;
constexpr unsigned char kExtended = 0x80;

// Code points below 0x100 to their septet, kExtended | code for the
// extension table, or kNone.
struct Latin1Table {
  unsigned char septet[256];
  Latin1Table() {
    for (unsigned char& s : septet) s = kNone;
    for (unsigned i = 0; i < 128; ++i) {
      if (i != kEscape && kDefaultAlphabet[i] < 0x100) septet[kDefaultAlphabet[i]] = static_cast<unsigned char>(i);
    }
    for (const Extension& e : kExtensionTable) {
      if (e.character < 0x100) septet[e.character] = kExtended | e.code;
    }
  }
};

const Latin1Table& Latin1() {
  static const Latin1Table table;
  return table;
}

// The Greek capitals of the default alphabet and the euro sign.
unsigned char MapAbove255(unsigned int codePoint) {
  switch (codePoint) {
    case 0x0394: return 0x10;
    case 0x03A6: return 0x12;
    case 0x0393: return 0x13;
    case 0x039B: return 0x14;
    case 0x03A9: return 0x15;
    case 0x03A0: return 0x16;
    case 0x03A8: return 0x17;
    case 0x03A3: return 0x18;
    case 0x0398: return 0x19;
    case 0x039E: return 0x1A;
    case 0x20AC: return kExtended | 0x65;
    default: return kNone;
  }
}

char16_t ExtensionCharacter(unsigned char code) {
  for (const Extension& e : kExtensionTable) {
    if (e.code == code) return e.character;
  }
  return u'?';
}

}  // namespace

bool MapUTF32ToGSM7(unsigned int codePoint, std::vector<unsigned char>& out) {
  const unsigned char septet = codePoint < 0x100 ? Latin1().septet[codePoint] : MapAbove255(codePoint);
  if (septet == kNone) {
    out.push_back(kUnmapped);
    return false;
  }
  if (septet & kExtended) out.push_back(kEscape);
  out.push_back(septet & 0x7F);
  return true;
}

bool MapUTF8ToGSM7(const std::string& name, const char* text, size_t length, std::vector<unsigned char>& out) {
  try {
    out.clear();
    out.reserve(length);
    std::string valid;
    valid.reserve(length);
    utf8::replace_invalid(text, text + length, std::back_inserter(valid), '?');
    bool mapped = true;
    for (auto it = valid.begin(); it != valid.end();) {
      if (!MapUTF32ToGSM7(utf8::next(it, valid.end()), out)) mapped = false;
    }
    return mapped;
  } catch (const std::exception&) {
    std::cout << name << ": unable to build SMS" << std::endl;
    return false;
  }
}

bool MapUTF8ToGSM7(const std::string& name, const std::string& text, std::vector<unsigned char>& out) {
  return MapUTF8ToGSM7(name, text.data(), text.size(), out);
}

void GSM7ToUTF8Builder::MapCharacter(unsigned char septet) {
  KV_ASSERT((septet & 0x80) == 0);
  septet &= 0x7F;
  if (escapePending) {
    escapePending = false;
    utf8::append(ExtensionCharacter(septet), std::back_inserter(text));
  } else if (septet == kEscape) {
    escapePending = true;
  } else {
    utf8::append(kDefaultAlphabet[septet], std::back_inserter(text));
  }
}

void GSM7ToUTF8Builder::GetUTF8(std::string& out) {
  if (escapePending) text.push_back('?');
  out.swap(text);
  text.clear();
  escapePending = false;
}

}  // namespace GSM7
}  // namespace orn
}  // namespace kv
