// The factory module-type table, and the file descriptions.

#include "utils/factory-config.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/file-checksum.h"

namespace {

using kv::orn::FactoryConfig::ConvertModuleType;
using kv::orn::FactoryConfig::ModuleType;
using kv::orn::FactoryConfig::ValidateModuleType;

// Runs two steps past each end of the range 0 to 19, in which 15 and 16 are gaps. The type is set
// to ModuleTypeLast, 19, anew in each round, because an accepted value overwrites it.
TEST(ModuleType, TableOfValidTypes) {
  for (int value = -2; value <= 21; ++value) {
    bool valid = value >= 0 && value <= 19 && value != 15 && value != 16;
    EXPECT_EQ(ValidateModuleType(value), valid) << value;
    ModuleType type = kv::orn::FactoryConfig::ModuleTypeLast;
    EXPECT_EQ(ConvertModuleType(value, type), valid) << value;
    EXPECT_EQ(static_cast<int>(type), valid ? value : 19) << "a refused value leaves the type alone: " << value;
  }
  EXPECT_EQ(kv::orn::FactoryConfig::ModuleTypeAztechADSL, 9);
  EXPECT_EQ(kv::orn::FactoryConfig::ModuleTypeVSKTriductor, 17);
}

TEST(ModuleType, ExtremeValuesAreRefused) {
  ModuleType type = kv::orn::FactoryConfig::ModuleTypeAztechADSL;
  EXPECT_FALSE(ConvertModuleType(2147483647, type));
  // The smallest int is written as a difference because 2147483648 does not fit an int and so
  // cannot simply be negated.
  EXPECT_FALSE(ConvertModuleType(-2147483647 - 1, type));
  EXPECT_EQ(type, kv::orn::FactoryConfig::ModuleTypeAztechADSL);
}

TEST(File, SizeOfExistingAndMissingFiles) {
  char dir[] = "/tmp/file-utils.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/image";
  {
    // The enclosing block closes the stream, so all 1234 bytes are written before the size is
    // asked for.
    std::ofstream out(path, std::ios::binary);
    out << std::string(1234, 'i');
  }
  // The checksum is expected back as given; nothing here compares it with the contents.
  kv::orn::utils::File image(path, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(image.Path(), path);
  EXPECT_EQ(image.SHA1Checksum(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  unsigned int size = 7;
  EXPECT_TRUE(image.Size(size));
  EXPECT_EQ(size, 1234u);

  ASSERT_EQ(unlink(path.c_str()), 0);
  // Set back to 7 so that the 1234 of the first look-up cannot hide a write by the failed one.
  size = 7;
  EXPECT_FALSE(image.Size(size));
  EXPECT_EQ(size, 7u) << "a failed look-up leaves the size alone";
  ASSERT_EQ(rmdir(dir), 0);
}

}  // namespace
