// How the firmware mode narrows the physical-layer masks.

#include <gtest/gtest.h>

#include "lmd-triductor/lmd-triductor-mode.h"

namespace {

using kv::lmd::module::triductor::NarrowPhysicalLayerMasks;

TEST(FirmwareModeMasks, EachModeKeepsWhatItAllows) {
  struct Row {
    unsigned mode;
    unsigned maskA, maskB;
    unsigned narrowedA, narrowedB;
  };
  const Row rows[] = {
      {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFF},
      {2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF8},
      {3, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFF},
      {4, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {300, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      // ADSL 2 and 2+ annex A with VDSL 2 annexes A, B and C
      {0, 0x1400, 0x7, 0x1400, 0x7},
      {1, 0x1400, 0x7, 0, 0x7},
      {2, 0x1400, 0x7, 0x1400, 0},
      {3, 0x1400, 0x7, 0, 0x7},
      // ADSL annexes in mask B
      {1, 0, 0x4000104, 0, 0x4},
      {2, 0, 0x4000104, 0, 0x4000100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    unsigned maskA = row.maskA;
    unsigned maskB = row.maskB;
    NarrowPhysicalLayerMasks(row.mode, maskA, maskB);
    EXPECT_EQ(row.narrowedA, maskA);
    EXPECT_EQ(row.narrowedB, maskB);
  }
}

}  // namespace
