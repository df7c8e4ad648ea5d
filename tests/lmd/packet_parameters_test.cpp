/*
 * Checks the PacketParameters record: its defaults, its equality, SetToDisabled and its conversion
 * from a MessagePack array. FullMembers and Full describe the same 23 values, once as wire
 * elements and once as a record, and most tests alter one side and compare it with the other.
 * Array and One pack such elements and unpack them again, so the conversion sees objects as a
 * receiver would. The failure cases check that a refused conversion leaves its target alone.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lmd/packet-parameters.h"

namespace {

using kv::lmd::PacketParameters;

typedef msgpack::packer<msgpack::sbuffer> Packer;
// Writes one value to the packer. Wrapping the write in a function lets values of different types
// share a vector and lets a test swap a single one.
typedef std::function<void(Packer&)> Member;

// msgpack packs an integer by value in its shortest form, so the reader cannot see that it was a
// long long here. Whether it fits is decided by the receiving field alone.
Member Int(long long v) {
  return [v](Packer& pk) { pk.pack(v); };
}
Member Str(const std::string& v) {
  return [v](Packer& pk) { pk.pack(v); };
}
Member Bool(bool v) {
  return [v](Packer& pk) { pk.pack(v); };
}
// The same bytes as Str but marked as binary. pack_bin writes just the header, so the body has to
// follow with exactly that many bytes.
Member Bin(const std::string& v) {
  return [v](Packer& pk) {
    pk.pack_bin(static_cast<uint32_t>(v.size()));
    pk.pack_bin_body(v.data(), static_cast<uint32_t>(v.size()));
  };
}
Member Float(float v) {
  return [v](Packer& pk) { pk.pack_float(v); };
}

// A value for every field, none of them the default, in wire order.
std::vector<Member> FullMembers() {
  // The position decides the field: the element at index i is field i + 1, so Int(1492), the 19th,
  // is pppMtu. Moving an entry shifts the field numbers used by the tests below.
  return {Int(2),        Str("text"),    Int(8),          Int(35),        Int(100),
          Int(3),        Int(4),         Int(1),          Int(1000),      Int(2000),
          Int(3000),     Int(4000),      Int(1),          Str("10.0.0.2"), Str("255.0.0.0"),
          Str("10.0.0.1"), Str("dhcp"),  Bool(true),      Int(1492),      Int(3),
          Str("user"),   Str("secret"),  Str("service")};
}

// The record FullMembers describes.
PacketParameters Full() {
  // Has to stay in step with FullMembers. A value changed in just one of them fails the conversion
  // tests without any fault in the conversion.
  PacketParameters p;
  p.connectionType = 2;
  p.description = "text";
  p.vpi = 8;
  p.vci = 35;
  p.vlanId = 100;
  p.atmServiceCategory = 3;
  p.protocol = 4;
  p.encapsulation = 1;
  p.peakCellRate = 1000;
  p.sustainableCellRate = 2000;
  p.maxBurstSize = 3000;
  p.atmTrafficValue4 = 4000;
  p.ipAddressMode = 1;
  p.staticAddress = "10.0.0.2";
  p.staticNetmask = "255.0.0.0";
  p.staticThirdAddress = "10.0.0.1";
  p.dhcpOption = "dhcp";
  p.pppFixedLocalAddress = true;
  p.pppMtu = 1492;
  p.pppAuthentication = 3;
  p.pppUserName = "user";
  p.pppPassword = "secret";
  p.pppoeServiceName = "service";
  return p;
}

msgpack::object_handle Array(const std::vector<Member>& members) {
  msgpack::sbuffer buffer;
  Packer pk(&buffer);
  // The header states the element count, so the loop has to write exactly one value per member.
  pk.pack_array(static_cast<uint32_t>(members.size()));
  for (const Member& m : members) m(pk);
  // Called like this, unpack copies texts into the handle, so the handle stays good after the
  // local buffer is gone.
  return msgpack::unpack(buffer.data(), buffer.size());
}

// Packs a value with no array around it, for the tests of a wrong outermost type.
msgpack::object_handle One(const Member& member) {
  msgpack::sbuffer buffer;
  Packer pk(&buffer);
  member(pk);
  return msgpack::unpack(buffer.data(), buffer.size());
}

std::vector<Member> FirstMembers(std::size_t n) {
  std::vector<Member> all = FullMembers();
  // n must not exceed 23: a longer vector would be filled with empty functions, and calling one in
  // Array throws.
  all.resize(n);
  return all;
}

TEST(PacketParameters, DefaultsAndEquality) {
  PacketParameters p;
  // The type and the protocol start at 1, unlike the other numbers checked here, which start at 0.
  EXPECT_EQ(1, p.connectionType);
  EXPECT_EQ("", p.description);
  EXPECT_EQ(0, p.vpi);
  EXPECT_EQ(0, p.vlanId);
  EXPECT_EQ(1, p.protocol);
  EXPECT_EQ(0u, p.peakCellRate);
  EXPECT_EQ(0, p.ipAddressMode);
  EXPECT_FALSE(p.pppFixedLocalAddress);
  EXPECT_EQ(0u, p.pppMtu);
  EXPECT_EQ(0, p.pppAuthentication);
  EXPECT_EQ("", p.pppoeServiceName);
  EXPECT_TRUE(PacketParameters() == PacketParameters());
  EXPECT_FALSE(PacketParameters() != PacketParameters());
}

// Each of the 23 fields on its own makes two records differ.
TEST(PacketParameters, EveryFieldTakesPartInEquality) {
  const PacketParameters full = Full();
  // Each entry copies one field from full, in wire order. This depends on every value in Full
  // differing from its default; otherwise the copy would change nothing and the check for
  // inequality would fail.
  const std::vector<std::function<void(PacketParameters&)>> copyField = {
      [&](PacketParameters& p) { p.connectionType = full.connectionType; },
      [&](PacketParameters& p) { p.description = full.description; },
      [&](PacketParameters& p) { p.vpi = full.vpi; },
      [&](PacketParameters& p) { p.vci = full.vci; },
      [&](PacketParameters& p) { p.vlanId = full.vlanId; },
      [&](PacketParameters& p) { p.atmServiceCategory = full.atmServiceCategory; },
      [&](PacketParameters& p) { p.protocol = full.protocol; },
      [&](PacketParameters& p) { p.encapsulation = full.encapsulation; },
      [&](PacketParameters& p) { p.peakCellRate = full.peakCellRate; },
      [&](PacketParameters& p) { p.sustainableCellRate = full.sustainableCellRate; },
      [&](PacketParameters& p) { p.maxBurstSize = full.maxBurstSize; },
      [&](PacketParameters& p) { p.atmTrafficValue4 = full.atmTrafficValue4; },
      [&](PacketParameters& p) { p.ipAddressMode = full.ipAddressMode; },
      [&](PacketParameters& p) { p.staticAddress = full.staticAddress; },
      [&](PacketParameters& p) { p.staticNetmask = full.staticNetmask; },
      [&](PacketParameters& p) { p.staticThirdAddress = full.staticThirdAddress; },
      [&](PacketParameters& p) { p.dhcpOption = full.dhcpOption; },
      [&](PacketParameters& p) { p.pppFixedLocalAddress = full.pppFixedLocalAddress; },
      [&](PacketParameters& p) { p.pppMtu = full.pppMtu; },
      [&](PacketParameters& p) { p.pppAuthentication = full.pppAuthentication; },
      [&](PacketParameters& p) { p.pppUserName = full.pppUserName; },
      [&](PacketParameters& p) { p.pppPassword = full.pppPassword; },
      [&](PacketParameters& p) { p.pppoeServiceName = full.pppoeServiceName; },
  };
  // Stops the test if an entry is added or dropped, so the count in the name of the wire format
  // and this list stay together.
  ASSERT_EQ(23u, copyField.size());
  PacketParameters all;
  for (std::size_t i = 0; i < copyField.size(); ++i) {
    // A new record for every entry, so that a difference can come from this one field alone.
    PacketParameters p;
    copyField[i](p);
    EXPECT_TRUE(p != PacketParameters()) << "field " << i + 1;
    EXPECT_FALSE(p == PacketParameters()) << "field " << i + 1;
    copyField[i](all);
  }
  // Holds only if the entries together copied every field. Had one been listed twice in place of
  // another, all would still lack a value.
  EXPECT_TRUE(all == full);
}

TEST(PacketParameters, SetToDisabledKeepsTheAddressing) {
  PacketParameters p = Full();
  p.SetToDisabled();

  // Starts from the defaults, so every field not set below must have been reset, among them the
  // description, the cell rates, the user name and the password. The addressing and the MTU
  // survive.
  PacketParameters expected;
  expected.connectionType = 0;
  expected.ipAddressMode = 1;
  expected.staticAddress = "10.0.0.2";
  expected.staticNetmask = "255.0.0.0";
  expected.staticThirdAddress = "10.0.0.1";
  expected.pppMtu = 1492;
  EXPECT_TRUE(p == expected);
  // Disabled is type 0, not the default type 1, so a plain reset to defaults would not do.
  EXPECT_EQ(0, p.connectionType);
  // The protocol was 4 in Full and is back at its default.
  EXPECT_EQ(1, p.protocol);
}

TEST(PacketParametersFromMsgpack, ArraysOfEveryLength) {
  struct Case {
    std::size_t members;
    PacketParameters expected;
  };
  PacketParameters two;
  two.connectionType = 2;
  two.description = "text";
  // An empty array is valid and changes nothing, two elements set the first two fields, and 23 set
  // them all.
  const Case cases[] = {{0, PacketParameters()}, {2, two}, {23, Full()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    msgpack::object_handle oh = Array(FirstMembers(c.members));
    PacketParameters p;
    oh.get().convert(p);
    EXPECT_TRUE(p == c.expected);
  }
}

// Members after the 23rd are not looked at, whatever their type.
TEST(PacketParametersFromMsgpack, MembersAfterTheLastFieldAreIgnored) {
  std::vector<Member> members = FullMembers();
  // Element 24 is a string and 25 an empty map, types that would be refused if they were converted
  // to a numeric field.
  members.push_back(Str("not a number"));
  members.push_back([](Packer& pk) { pk.pack_map(0); });
  ASSERT_EQ(25u, members.size());
  msgpack::object_handle oh = Array(members);
  PacketParameters p;
  oh.get().convert(p);
  EXPECT_TRUE(p == Full());
}

// Fields past the end of a short array keep what the target held.
TEST(PacketParametersFromMsgpack, ShortArrayKeepsTheRestOfTheTarget) {
  msgpack::object_handle oh = Array({Int(0), Str("other")});
  // Starts full so that kept fields can be told from reset ones: vpi must still be 8, where a
  // reset would give 0.
  PacketParameters p = Full();
  oh.get().convert(p);
  PacketParameters expected = Full();
  expected.connectionType = 0;
  expected.description = "other";
  EXPECT_TRUE(p == expected);
}

TEST(PacketParametersFromMsgpack, AnythingButAnArrayIsATypeError) {
  const Member notArrays[] = {
      [](Packer& pk) {
        // A map header for one pair has to be followed by two values, the key and then its value.
        pk.pack_map(1);
        pk.pack(0);
        pk.pack(1);
      },
      Int(1),
      Str("array"),
      [](Packer& pk) { pk.pack_nil(); },
  };
  for (const Member& m : notArrays) {
    msgpack::object_handle oh = One(m);
    // Starts full, so a conversion that cleared the record before it threw would be noticed.
    PacketParameters p = Full();
    EXPECT_THROW(oh.get().convert(p), msgpack::type_error);
    EXPECT_TRUE(p == Full());
  }
}

// A member that does not fit its field is a type error and leaves the
// target as it was, even when the members before it did fit.
TEST(PacketParametersFromMsgpack, MemberThatDoesNotFitIsATypeError) {
  struct Case {
    const char* what;
    std::size_t field;  // 1-based
    Member member;
    // Selects the expected outcome: conversion succeeds, or throws and leaves the target
    // unchanged.
    bool fits;
  };
  // Rows come in pairs around a limit: 65,535 fits the VPI and 65,536 does not, and the PCR takes
  // 2^32 - 1 but not 2^32. Negative numbers are refused for unsigned fields and not wrapped.
  // Nothing is converted between kinds either: 1 is no flag, 1.5 no protocol, and bin no text,
  // although msgpack's own std::string conversion accepts bin.
  const Case cases[] = {
      {"VPI 65,535", 3, Int(65535), true},
      {"VPI 65,536", 3, Int(65536), false},
      {"VCI 65,536", 4, Int(65536), false},
      {"VLAN id 65,536", 5, Int(65536), false},
      {"VLAN id -1", 5, Int(-1), false},
      {"connection type -2^31", 1, Int(-2147483648LL), true},
      {"connection type 2^31", 1, Int(2147483648LL), false},
      {"connection type -2^31 - 1", 1, Int(-2147483649LL), false},
      {"PCR 2^32 - 1", 9, Int(4294967295LL), true},
      {"PCR 2^32", 9, Int(4294967296LL), false},
      {"MTU -1", 19, Int(-1), false},
      {"protocol as a string", 7, Str("1"), false},
      {"protocol as a float", 7, Float(1.5f), false},
      {"text as an integer", 2, Int(5), false},
      {"text as bin", 2, Bin("text"), false},
      {"flag as an integer", 18, Int(1), false},
      {"flag as a string", 18, Str("true"), false},
      {"service name as an integer", 23, Int(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Member> members = FullMembers();
    // The field numbers start at 1 and the vector at 0, so field 3 replaces index 2, the VPI. The
    // other 22 elements stay valid, which leaves this one as the only cause of a failure.
    members[c.field - 1] = c.member;
    msgpack::object_handle oh = Array(members);
    PacketParameters p;
    if (c.fits) {
      EXPECT_NO_THROW(oh.get().convert(p));
      EXPECT_TRUE(p != PacketParameters());
    } else {
      EXPECT_THROW(oh.get().convert(p), msgpack::type_error);
      // For field 23 the 22 elements before it did fit, yet p must still equal the defaults.
      // Values may therefore reach the target only after all of them have been converted.
      EXPECT_TRUE(p == PacketParameters());
    }
  }
}

}  // namespace
