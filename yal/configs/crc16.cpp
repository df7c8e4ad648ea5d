#include "yal/configs/crc16.h"

namespace yal {
namespace configs {

constexpr crc::bits16 crc16(0xFFFF, 0x8408);

}  // namespace configs
}  // namespace yal
