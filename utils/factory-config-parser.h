#pragma once
// Reads the board's factory data, published by the kernel as small text
// files under "/sys/kernel/kvfc/", into one record. Whatever cannot be read
// keeps its default and is reported with one line on standard output, so a
// board without factory data reads as board 2, revision 5350, module type 9
// and serial "98765".

#include <cstdint>
#include <string>

#include "utils/factory-config.h"

namespace kv {
namespace orn {
namespace FactoryConfig {

constexpr const char FACTORY_CONFIG_PREFIX[] = "FactoryConfig";
constexpr const char kFactoryConfigDirectory[] = "/sys/kernel/kvfc/";

// When set, the module type read is replaced by 17.
extern bool forceVSKTriductor;

// Reads the number in "/sys/kernel/kvfc/<key>" (decimal, "0x" hexadecimal or
// leading-0 octal, at most 12 characters). On failure value is unchanged.
bool ReadUINT32Value(std::string const& key, unsigned& value);
// brand is 1 when "/sys/kernel/kvfc/brand" starts with "halvoren", else 0.
bool ReadBrand(unsigned& brand);

class Parser {
 public:
  // Sets the defaults, then reads every file.
  Parser();

  // True only when every file was read.
  bool ReadConfig();

  // The board's MAC address; index 0 is the only one.
  bool ReadMacAddress(unsigned index, unsigned char mac[6]) const;
  // The text of the MAC address file as read, at most 32 bytes.
  bool ReadMacAddressString(std::string& text) const;

  // "<major>.<minor, two digits>", "3.00" by default.
  std::string BootloaderVersion() const;
  bool IsBootloaderNewerThan(unsigned major, unsigned minor) const;

  uint32_t Board() const { return board; }
  uint32_t BoardRevision() const { return boardRevision; }
  uint32_t BoardModification() const { return boardModification; }
  uint32_t BoardSerial() const { return boardSerial; }
  uint32_t SubBoard() const { return subBoard; }
  uint32_t SubBoardRevision() const { return subBoardRevision; }
  uint32_t SubBoardModification() const { return subBoardModification; }
  uint32_t SubBoardSerial() const { return subBoardSerial; }
  uint32_t HardwareFlags() const { return hardwareFlags; }
  ModuleType Module() const { return moduleType; }
  uint32_t Brand() const { return brand; }
  uint32_t Carrier() const { return carrier; }
  const std::string& SerialNumber() const { return serialNumber; }

 private:
  bool ReadSerialNumber();

  uint32_t board;
  uint32_t boardRevision;
  uint32_t boardModification;
  uint32_t boardSerial;
  uint32_t subBoard;
  uint32_t subBoardRevision;
  uint32_t subBoardModification;
  uint32_t subBoardSerial;
  uint32_t hardwareFlags;
  ModuleType moduleType;
  uint32_t brand;
  uint32_t carrier;
  std::string serialNumber;
  uint32_t bootloaderMajor;
  uint32_t bootloaderMinor;
};

}  // namespace FactoryConfig
}  // namespace orn
}  // namespace kv
