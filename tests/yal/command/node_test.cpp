// Directories of the command tree: sorted lists, lookups, paths, listings
// and the insertions they refuse.

#include "yal/command/node.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "yal/acl/acl.h"
#include "yal/command/item.h"

namespace {

using yal::command::item;
using yal::command::node;

class nop : public item {
 public:
  explicit nop(const std::string& label) : item(label) {}
  void invoke(std::ostream&, yal::command::shell&, int, char**) override {}
};

// get_path appends to the string it is given, so starting from an empty one yields the node's path
// alone.
std::string path_of(const node& n) {
  std::string p;
  n.get_path(p);
  return p;
}

TEST(NodeTest, FindAndPaths) {
  node root(""), etc("etc"), net("net");
  ASSERT_TRUE(root.insert(etc));
  ASSERT_TRUE(etc.insert(net));
  node* found = nullptr;
  EXPECT_TRUE(etc.find(".", found));
  EXPECT_EQ(found, &etc);
  EXPECT_TRUE(net.find("..", found));
  EXPECT_EQ(found, &etc);
  EXPECT_FALSE(root.find("..", found)) << "the root has no parent";
  EXPECT_FALSE(root.find("ET", found)) << "labels match exactly";
  EXPECT_EQ(path_of(root), "/");
  EXPECT_EQ(path_of(net), "/etc/net");
  std::string prefix = "x";
  etc.get_path(prefix);
  EXPECT_EQ(prefix, "x/etc") << "the path is appended";
}

TEST(NodeTest, RefusedInsertions) {
  node root(""), a("a"), b("b"), other_a("a"), other_root("");
  ASSERT_TRUE(root.insert(a));
  EXPECT_FALSE(root.insert(other_a)) << "label taken";
  EXPECT_FALSE(other_root.insert(a)) << "already has a parent";
  ASSERT_TRUE(a.insert(b));
  // The chain is now root, a, b. The root has no parent and b has no children, so neither a second
  // parent nor a taken label can be the reason for this refusal; the loop itself is.
  EXPECT_FALSE(b.insert(root)) << "an ancestor below its descendant would loop";
  EXPECT_FALSE(b.insert(b));

  nop x("x"), x2("x");
  EXPECT_TRUE(a.insert(x));
  EXPECT_FALSE(a.insert(x2));
}

TEST(NodeTest, ListingIsSortedAndHonoursRead) {
  node root(""), zeta("zeta"), alpha("alpha"), hidden("hidden");
  yal::acl::acl closed;
  hidden.set_acl(&closed);
  nop c1("pwd"), c2("cd"), c3("ls");
  root.insert(zeta);
  root.insert(alpha);
  root.insert(hidden);
  root.insert(c1);
  root.insert(c2);
  root.insert(c3);
  std::ostringstream out;
  root.list(out, yal::acl::context());
  // Six entries were inserted but the total is 5: hidden, whose list has no entries, is left out
  // of the count as well as of the lines. Directories come before commands, and both groups are
  // sorted by label.
  EXPECT_EQ(out.str(), "total 5\nd alpha\nd zeta\nc cd\nc ls\nc pwd\n");
}

TEST(NodeTest, EraseAndClearDeleteNothing) {
  node root(""), a("a"), b("b");
  nop x("x"), y("y");
  root.insert(a);
  a.insert(b);
  a.insert(x);
  b.insert(y);
  // The nodes and items are locals, so erase may only unlink them. Erasing a also empties the
  // lists of b below it, and it resets a's parent, without which the second insertion would be
  // refused.
  root.erase(a);
  node* found;
  item* it;
  EXPECT_FALSE(root.find("a", found));
  EXPECT_FALSE(a.find("x", it)) << "the erased child's lists are emptied";
  EXPECT_FALSE(b.find("y", it));
  EXPECT_EQ(a.parent(), nullptr);
  EXPECT_TRUE(root.insert(a)) << "an erased child may be placed again";

  a.insert(x);
  a.erase(x);
  EXPECT_FALSE(a.find("x", it));
}

}  // namespace
