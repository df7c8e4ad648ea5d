// Access lists: which identities an entry grants, and the listing.

#include "yal/acl/acl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "yal/acl/users.h"

namespace {

using namespace yal::acl;

context identity(std::uint32_t uid, std::list<std::uint32_t> gids = {}) {
  context c;
  c.uid = uid;
  c.gids = gids;
  return c;
}

TEST(AclTest, GrantsByUserOrGroupWithOneWantedBit) {
  acl list;
  ASSERT_TRUE(list.create_entry(tag_group, 5, perm_read | perm_write));
  ASSERT_TRUE(list.create_entry(tag_user, 7, perm_execute));

  struct Case {
    const char* what;
    context who;
    permissions wanted;
    bool granted;
  } cases[] = {
      {"user 7 may execute", identity(7), perm_execute, true},
      {"user 7 may not read", identity(7), perm_read, false},
      {"one wanted bit suffices", identity(7), perm_read | perm_execute, true},
      {"group 5 may read", identity(1, {5}), perm_read, true},
      {"group 5 may write", identity(1, {3, 5}), perm_write, true},
      {"group 5 may not execute", identity(1, {5}), perm_execute, false},
      {"a user id is no group id", identity(5), perm_read, false},
      {"a group id is no user id", identity(1, {7}), perm_execute, false},
      {"nothing wanted, nothing granted", identity(7, {5}), perm_none, false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.access_allowed(c.who, c.wanted), c.granted) << c.what;
}

TEST(AclTest, EmptyListRefusesEveryone) {
  acl list;
  EXPECT_FALSE(list.access_allowed(identity(0, {0}), perm_read | perm_write | perm_execute));
}

TEST(AclTest, UnknownTagAddsNothing) {
  acl list;
  EXPECT_FALSE(list.create_entry(static_cast<tags>(3), 7, perm_execute));
  EXPECT_FALSE(list.create_entry(static_cast<tags>(0), 7, perm_execute));
  EXPECT_FALSE(list.access_allowed(identity(7), perm_execute));
  std::ostringstream out;
  list.print(out);
  EXPECT_EQ(out.str(), "");
}

TEST(AclTest, PrintShowsNamesAndRights) {
  users.clear();
  groups.clear();
  create_user(7, "seven");
  create_group(5, "five", "Five");

  acl list;
  list.create_entry(tag_group, 5, perm_read | perm_write);
  list.create_entry(tag_user, 7, perm_execute);
  list.create_entry(tag_user, 99, perm_read | perm_write | perm_execute);
  std::ostringstream out;
  list.print(out);
  EXPECT_EQ(out.str(), "\tFive\trw-\t\t--x\t\trwx") << "user 7's shown name is empty, user 99 does not exist";
  EXPECT_EQ(users.size(), 1u) << "listing creates no records";

  users.clear();
  groups.clear();
}

}  // namespace
