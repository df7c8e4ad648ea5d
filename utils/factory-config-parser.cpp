#include "utils/factory-config-parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kv {
namespace orn {
namespace FactoryConfig {

bool forceVSKTriductor = false;

namespace {

constexpr size_t kNumberMax = 12;
constexpr size_t kTextMax = 32;
constexpr char kBrandWord[] = "halvoren";
constexpr size_t kBrandLength = sizeof(kBrandWord) - 1;
constexpr size_t kMacTextLength = 17;  // "xx:xx:xx:xx:xx:xx"
constexpr unsigned kNoModule = 0xFFFFFFFF;

// The files are the kernel's, but their contents are not trusted: at most
// max bytes are read into buffer, which is zeroed and one byte larger, so it
// always holds a terminated text. O_NONBLOCK keeps a FIFO in place of a file
// from blocking the reader. Returns -1 when the file cannot be opened, else
// the number of bytes read (0 for an empty or unreadable file).
ssize_t ReadFactoryFile(const char* name, char* buffer, size_t max) {
  memset(buffer, 0, max + 1);
  std::string path = std::string(kFactoryConfigDirectory) + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd, buffer + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unsigned 32-bit number as strtoul reads it in base 0, with nothing but
// blanks after it. A sign, a missing number, trailing text or a value beyond
// 32 bits is refused rather than read as some other number.
bool ParseNumber(const char* text, unsigned& value) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 0);
  if (errno != 0 || end == p || v > 0xFFFFFFFFull) return false;
  while (IsBlank(*end)) ++end;
  if (*end != '\0') return false;
  value = static_cast<unsigned>(v);
  return true;
}

// Six two-digit hexadecimal numbers separated by colons, then the end of the
// text or a blank.
bool ParseMac(const char* text, size_t length, unsigned char mac[6]) {
  if (length < kMacTextLength) return false;
  for (unsigned i = 0; i < 6; ++i) {
    const char* p = text + 3 * i;
    if (!IsHexDigit(p[0]) || !IsHexDigit(p[1])) return false;
    if (i < 5 && p[2] != ':') return false;
  }
  if (text[kMacTextLength] != '\0' && !IsBlank(text[kMacTextLength])) return false;
  for (unsigned i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(strtoul(text + 3 * i, nullptr, 16));
  return true;
}

// Reads the MAC address file into buffer (kTextMax + 1 bytes) and checks
// it; length is the number of bytes read.
bool ReadMacFile(char* buffer, size_t& length, unsigned char mac[6]) {
  ssize_t n = ReadFactoryFile("mac_address", buffer, kTextMax);
  if (n < 0) {
    std::cout << FACTORY_CONFIG_PREFIX << ": Failed to open serial" << std::endl;
    return false;
  }
  length = static_cast<size_t>(n);
  if (length == 0 || !ParseMac(buffer, length, mac)) {
    std::cout << "Invalid Mac Address Read" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool ReadUINT32Value(std::string const& key, unsigned& value) {
  char buffer[kNumberMax + 1];
  ssize_t n = ReadFactoryFile(key.c_str(), buffer, kNumberMax);
  if (n < 0) {
    std::cout << "Unable to read " << key << std::endl;
    return false;
  }
  if (n == 0 || !ParseNumber(buffer, value)) {
    std::cout << "Invalid read of " << key << std::endl;
    return false;
  }
  return true;
}

bool ReadBrand(unsigned& brand) {
  char buffer[kTextMax + 1];
  ssize_t n = ReadFactoryFile("brand", buffer, kTextMax);
  if (n < 0) {
    std::cout << FACTORY_CONFIG_PREFIX << ": Failed to open brand" << std::endl;
    return false;
  }
  if (n == 0) {
    std::cout << "Invalid Brand Read" << std::endl;
    return false;
  }
  brand = (static_cast<size_t>(n) >= kBrandLength && memcmp(buffer, kBrandWord, kBrandLength) == 0) ? 1 : 0;
  return true;
}

Parser::Parser()
    : board(2),
      boardRevision(5350),
      boardModification(0),
      boardSerial(0),
      subBoard(0),
      subBoardRevision(0),
      subBoardModification(0),
      subBoardSerial(0),
      hardwareFlags(0x80000),
      moduleType(ModuleTypeAztechADSL),
      brand(0),
      carrier(0),
      serialNumber("98765"),
      bootloaderMajor(3),
      bootloaderMinor(0) {
  ReadConfig();
}

bool Parser::ReadConfig() {
  bool ok = true;
  ok &= ReadUINT32Value("board", board);
  ok &= ReadUINT32Value("board_rev", boardRevision);
  ok &= ReadUINT32Value("board_mod", boardModification);
  ok &= ReadUINT32Value("board_serial", boardSerial);
  ok &= ReadUINT32Value("sub_board", subBoard);
  ok &= ReadUINT32Value("sub_board_rev", subBoardRevision);
  ok &= ReadUINT32Value("sub_board_mod", subBoardModification);
  ok &= ReadUINT32Value("sub_board_serial", subBoardSerial);
  ok &= ReadUINT32Value("hw_flags", hardwareFlags);
  unsigned module = kNoModule;
  ok &= ReadUINT32Value("module", module);
  ok &= ReadUINT32Value("carrier", carrier);

  ok &= ReadSerialNumber();

  if (forceVSKTriductor) module = ModuleTypeVSKTriductor;
  if (!ConvertModuleType(static_cast<int>(module), moduleType)) {
    std::cout << FACTORY_CONFIG_PREFIX << ": Invalid Module ID specified - " << module << std::endl;
    ok = false;
  }

  ok &= ReadBrand(brand);
  return ok;
}

bool Parser::ReadSerialNumber() {
  char buffer[kTextMax + 1];
  ssize_t n = ReadFactoryFile("serial", buffer, kTextMax);
  if (n < 0) {
    std::cout << FACTORY_CONFIG_PREFIX << ": Failed to open serial" << std::endl;
    return false;
  }
  // The serial number is the first word; only printable characters make one.
  size_t length = 0;
  while (length < static_cast<size_t>(n) && buffer[length] != '\0' && !IsBlank(buffer[length])) ++length;
  bool printable = length > 0;
  for (size_t i = 0; i < length && printable; ++i) printable = buffer[i] > ' ' && buffer[i] <= '~';
  if (!printable) {
    std::cout << "Invalid Serial Number Read" << std::endl;
    return false;
  }
  serialNumber.assign(buffer, length);
  return true;
}

bool Parser::ReadMacAddress(unsigned index, unsigned char mac[6]) const {
  if (index != 0) {
    std::cout << FACTORY_CONFIG_PREFIX << ": Mac Index out of range" << std::endl;
    return false;
  }
  char buffer[kTextMax + 1];
  size_t length;
  unsigned char parsed[6];
  if (!ReadMacFile(buffer, length, parsed)) return false;
  memcpy(mac, parsed, sizeof(parsed));
  return true;
}

bool Parser::ReadMacAddressString(std::string& text) const {
  char buffer[kTextMax + 1];
  size_t length;
  unsigned char parsed[6];
  if (!ReadMacFile(buffer, length, parsed)) return false;
  text.assign(buffer, length);
  return true;
}

std::string Parser::BootloaderVersion() const {
  char text[32];
  snprintf(text, sizeof(text), "%u.%02u", bootloaderMajor, bootloaderMinor);
  return text;
}

bool Parser::IsBootloaderNewerThan(unsigned major, unsigned minor) const {
  if (bootloaderMajor == 0 || bootloaderMajor < major) return false;
  if (bootloaderMajor > major) return true;
  return bootloaderMinor > minor;
}

}  // namespace FactoryConfig
}  // namespace orn
}  // namespace kv
