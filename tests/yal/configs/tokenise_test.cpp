// Walking "<code>=<text>" tokens of an element's value in place.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp-dir.h"
#include "yal/configs/agent.h"
#include "yal/configs/element.h"

namespace {

using yal::configs::agent;
using yal::configs::element;

using tokens = std::vector<std::pair<char, std::string>>;

// Both pointers start as null, which begins a new walk, and are then handed back unchanged on each
// call because they carry its position. A returned code of 0 ends the walk. The guard of 300 calls
// turns an endless walk into a failure.
tokens walk(element& e, char separator = ';', char stop = 0) {
  tokens out;
  char* cursor = nullptr;
  char* next = nullptr;
  for (int guard = 0; guard < 300; ++guard) {
    char code = yal::configs::tokenise_element(e, separator, cursor, next, stop);
    if (!code) return out;
    // The pair copies the text at once. The next call puts the separator back, after which
    // cursor's old text would run on into the following token.
    out.emplace_back(code, cursor);
  }
  ADD_FAILURE() << "the walk did not end";
  return out;
}

// dir is declared before store because the agent's path is built from it.
class TokeniseTest : public ::testing::Test {
 protected:
  TokeniseTest() : store(dir / "cfg", 3, 50, false, false, false) {}

  // An element as read from a file: value and saved copy equal.
  void stored(element& e, const char* value) {
    // set() alone leaves the element modified; commit() then makes the saved copy equal to the
    // value.
    e.set(value);
    e.commit();
  }

  kvtest::TempDir dir{"yal-tokenise"};
  agent store;
};

TEST_F(TokeniseTest, TokensOfAStoredValue) {
  element e(store, "global", "");
  stored(e, "e=1;t=30;a=0");
  EXPECT_EQ(walk(e), (tokens{{'e', "1"}, {'t', "30"}, {'a', "0"}}));
  EXPECT_STREQ(e.peek(), "e=1;t=30;a=0");
  EXPECT_FALSE(e.modified());
}

// Without the stop code, "y" would be a malformed token. With it, the text after "a=" is taken
// whole, separators included, and the walk ends there.
TEST_F(TokeniseTest, StopCodeTakesTheRestOfTheValue) {
  element e(store, "key", "");
  stored(e, "e=1;a=x;y");
  EXPECT_EQ(walk(e, ';', 'a'), (tokens{{'e', "1"}, {'a', "x;y"}}));
  EXPECT_STREQ(e.peek(), "e=1;a=x;y");
  stored(e, "a=x;y;z");
  EXPECT_EQ(walk(e, ';', 'a'), (tokens{{'a', "x;y;z"}})) << "a stop code in the first token";
}

// A token with empty text is still a token: the walk reports 'n' with "" and does not mistake it
// for the end.
TEST_F(TokeniseTest, SingleTokenWithoutSeparator) {
  element e(store, "key", "");
  stored(e, "n=12");
  EXPECT_EQ(walk(e), (tokens{{'n', "12"}}));
  stored(e, "n=");
  EXPECT_EQ(walk(e), (tokens{{'n', ""}}));
}

TEST_F(TokeniseTest, EmptyValueGivesNoToken) {
  element e(store, "key", "");
  EXPECT_TRUE(walk(e).empty());
}

// expected lists the tokens delivered before the walk gives up, not just whether it fails.
struct malformed_case {
  const char* value;
  tokens expected;
};

// A token needs a single code character directly followed by '='. In "e=1;tt=2;a=0" the walk
// delivers e and stops at "tt", so the well-formed a is not reached. A separator can itself stand
// as the first code, as in ";=1;n=5", whose text then runs to the end.
TEST_F(TokeniseTest, MalformedTokensEndTheWalkAndRestoreTheValue) {
  const malformed_case cases[] = {
      {"n", {}},
      {"n5", {}},
      {"n5;t=1", {}},
      {"e=1;t", {{'e', "1"}}},
      {"e=1;tt=2;a=0", {{'e', "1"}}},
      {"e=1;", {{'e', "1"}}},
      {"e=1;;a=0", {{'e', "1"}}},
      {";=1;n=5", {{';', "1;n=5"}}},
      {";", {}},
      {"==;=", {{'=', ""}}},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.value);
    element e(store, "key", "");
    stored(e, c.value);
    EXPECT_EQ(walk(e), c.expected);
    EXPECT_STREQ(e.peek(), c.value);
    EXPECT_FALSE(e.modified());
  }
}

// Walking a value that has not been written yet must leave it as it was:
// it is the one the next write stores.
TEST_F(TokeniseTest, UnsavedValueSurvivesTheWalk) {
  const malformed_case cases[] = {
      {"b=2;c=3", {{'b', "2"}, {'c', "3"}}},
      {"b=2;c=3;", {{'b', "2"}, {'c', "3"}}},
      {"b=2;cc", {{'b', "2"}}},
      {"b2;c=3", {}},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.value);
    element e(store, "key", "");
    stored(e, "a=1");
    // Setting a second value after stored() makes value and saved copy differ, so a walk that
    // restored from the saved copy would bring back "a=1".
    e.set(c.value);
    EXPECT_EQ(walk(e), c.expected);
    EXPECT_STREQ(e.peek(), c.value);
    EXPECT_STREQ(e.saved(), "a=1");
    EXPECT_TRUE(e.modified());
    EXPECT_EQ(e.state(), yal::configs::element_valid);
  }
}

TEST_F(TokeniseTest, TokenTextIsTerminatedUntilTheNextCall) {
  element e(store, "key", "");
  stored(e, "a=1;b=22");
  char* cursor = nullptr;
  char* next = nullptr;
  // The separator at index 3 is overwritten with a terminator for now, which is why cursor reads
  // as "1" alone.
  ASSERT_EQ(yal::configs::tokenise_element(e, ';', cursor, next, 0), 'a');
  EXPECT_STREQ(cursor, "1");
  ASSERT_EQ(yal::configs::tokenise_element(e, ';', cursor, next, 0), 'b');
  EXPECT_STREQ(cursor, "22");
  EXPECT_STREQ(e.peek(), "a=1;b=22") << "the earlier separator is back";
}

// The separator is the caller's choice. Walked with ';' the same value has no separator at all and
// becomes one token.
TEST_F(TokeniseTest, OtherSeparator) {
  element e(store, "key", "");
  stored(e, "x=1,y=2");
  EXPECT_EQ(walk(e, ','), (tokens{{'x', "1"}, {'y', "2"}}));
  EXPECT_EQ(walk(e, ';'), (tokens{{'x', "1,y=2"}}));
}

// Tokens of four characters fill 196 exactly, 49 times. The value ends in a separator, which must
// not yield a fiftieth token.
TEST_F(TokeniseTest, FullLengthValue) {
  element e(store, "key", "");
  std::string value;
  while (value.size() + 4 <= 196) value += "a=1;";
  stored(e, value.c_str());
  EXPECT_EQ(walk(e).size(), 49u);
  EXPECT_EQ(std::string(e.peek()), value);
}

}  // namespace
