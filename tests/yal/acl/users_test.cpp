// Users, groups, logins and password changes, local and through an
// external database, with a real configuration agent behind the
// configurable digests.

#include "yal/acl/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp-dir.h"
#include "yal/configs/agent.h"

namespace {

using namespace yal::acl;
using testing::ElementsAre;

// "<user>:esh:<password>"
const char* const admin_secret = "74c8d561a0de644cdc59c568eecdbcf6";
const char* const root_secret = "d525e0053634f3999d6e2ad08888916f";
const char* const root_new_one = "3e4fce8b4eb352a0c6303d13dabccd00";
const char* const bob_pw = "39aa779c1ce510fb5125ac11a40bb47a";

class Recorder : public auth_callback {
 public:
  void operator()(auth_responses r, std::string& t1, std::string& t2, std::string& name) override {
    calls.emplace_back(r, t1, t2, name);
  }
  std::vector<std::tuple<auth_responses, std::string, std::string, std::string>> calls;
};

class Database : public external_database {
 public:
  auth_responses authenticate(const std::string& name, const std::string& password, context& identity) override {
    ++asked;
    last_user = name;
    last_password = password;
    auth_responses a = answers.empty() ? auth_refused : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (a == auth_accepted) {
      identity.uid = 500;
      identity.user_name = name;
    }
    return a;
  }
  std::deque<auth_responses> answers;
  int asked = 0;
  std::string last_user, last_password;
};

class UsersTest : public ::testing::Test {
 protected:
  UsersTest() {
    reset();
    initialise_passwords("esh");
    attach_notification_callback(&recorder);
    // 1 admin (groups 10 and 20), 2 bob (group 10), 3 nobody (no handler).
    create_user(1, "admin", admin_secret, "Administrator", "", false);
    create_user(2, "bob", bob_pw, "Bob", "desk", true);
    create_user(3, "nobody");
    create_group(20, "admins", "Admins");
    create_group(10, "staff");
    add_user_to_group(1, 20);
    add_user_to_group(1, 10);
    add_user_to_group(2, 10);
  }
  ~UsersTest() override { reset(); }

  static void reset() {
    users.clear();
    groups.clear();
    initialise_passwords("");
    initialise_config_agent(nullptr);
    attach_external_database(nullptr);
    attach_notification_callback(nullptr);
  }

  auth_responses login(const std::string& name, const std::string& password, context& who, bool wait = false) {
    std::string t1 = "tcp", t2 = "10.0.0.9", n = name, p = password;
    return check_password(t1, t2, n, p, who, wait);
  }

  Recorder recorder;
};

TEST(EncodePasswordTest, DigestOfNameRealmAndPassword) {
  char out[digest_size];
  initialise_passwords("testrealm@host.com");
  encode_password("Mufasa", "Circle Of Life", out);
  EXPECT_STREQ(out, "939e7578ed9e3c518a452acee763bce9");
  initialise_passwords("");
  encode_password("admin", "secret", out);
  EXPECT_STREQ(out, "fe3d70e6c7ba8b3065070ea5062af20c") << "both colons stay with an empty realm";
}

TEST_F(UsersTest, LocalLoginFillsTheIdentity) {
  context who;
  who.gids = {99};
  EXPECT_EQ(login("admin", "secret", who), auth_accepted);
  EXPECT_EQ(who.uid, 1u);
  EXPECT_THAT(who.gids, ElementsAre(10u, 20u)) << "groups in ascending id order, the old list dropped";
  EXPECT_EQ(who.user_name, "admin");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0],
            std::make_tuple(auth_accepted, std::string("tcp"), std::string("10.0.0.9"), std::string("admin")));
}

TEST_F(UsersTest, RefusedLoginsLeaveNoIdentity) {
  struct Case {
    const char* name;
    const char* password;
  } cases[] = {
      {"admin", "Secret"}, {"admin", ""},          {"admin", admin_secret},
      {"nobody", ""},      {"nobody", "anything"}, {"ghost", "secret"},
  };
  for (const Case& c : cases) {
    context who;
    login("admin", "secret", who);
    recorder.calls.clear();
    EXPECT_EQ(login(c.name, c.password, who), auth_refused) << c.name << " / " << c.password;
    EXPECT_EQ(who.uid, no_user) << c.name;
    EXPECT_TRUE(who.gids.empty()) << "a refused login keeps no groups of an earlier one";
    EXPECT_TRUE(who.user_name.empty());
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(std::get<0>(recorder.calls[0]), auth_refused);
    EXPECT_EQ(std::get<3>(recorder.calls[0]), c.name);
  }
}

TEST_F(UsersTest, LookupsAndContexts) {
  std::string name;
  get_username(2, name);
  EXPECT_EQ(name, "bob");
  get_username(42, name);
  EXPECT_EQ(name, "(unknown)");

  create_user(7, "bob");
  EXPECT_EQ(find_username("bob"), 2) << "the lowest id wins";
  EXPECT_EQ(find_username("carol"), -1);

  context who;
  EXPECT_FALSE(initialise_context(42, who));
  EXPECT_TRUE(initialise_context(1, who));
  EXPECT_EQ(who.uid, 1u);
  EXPECT_EQ(who.user_name, "Administrator");
  EXPECT_THAT(who.gids, ElementsAre(10u, 20u));
  EXPECT_TRUE(ctx_is_group_member(who, 20));
  EXPECT_FALSE(ctx_is_group_member(who, 30));

  EXPECT_FALSE(add_user_to_group(3, 30)) << "no group 30";
  EXPECT_TRUE(add_user_to_group(2, 10));
  EXPECT_THAT(groups[10].members(), ElementsAre(1u, 2u)) << "a member is not added twice";

  std::ostringstream by_uid, by_context;
  list_groups(by_uid, 1);
  who.gids = {20, 77, 10};
  list_groups(by_context, who);
  EXPECT_EQ(by_uid.str(), "staff Admins ");
  EXPECT_EQ(by_context.str(), "Admins staff ") << "in the context's order, unknown ids skipped";
}

TEST_F(UsersTest, WhoMayChangeAPassword) {
  context admin, bob;
  initialise_context(1, admin);
  initialise_context(2, bob);

  EXPECT_FALSE(set_password(2, "x", bob)) << "staff members may not change their own passwords yet";
  set_password_permissions(10, true, {});
  EXPECT_TRUE(set_password(2, "x", bob));
  EXPECT_FALSE(set_password(1, "x", bob)) << "bob holds no password group of admin's groups";

  context outsider;
  outsider.uid = 9;
  outsider.gids = {20};
  EXPECT_FALSE(set_password(2, "y", outsider));
  set_password_permissions(10, true, {20});
  EXPECT_TRUE(set_password(2, "y", outsider)) << "group 10 lists group 20 as a password group";
  set_password_permissions(30, true, {20});
  EXPECT_EQ(groups.count(30), 0u) << "no permissions for an unknown group";

  EXPECT_FALSE(set_password(42, "y", admin)) << "unknown user";
  EXPECT_FALSE(set_password(1, "y", admin)) << "a fixed digest does not change";
  context who;
  EXPECT_EQ(login("bob", "y", who), auth_accepted);
}

TEST_F(UsersTest, InvalidateAndRestore) {
  context bob;
  initialise_context(2, bob);
  set_password_permissions(10, true, {});

  EXPECT_TRUE(invalidate_password(2, &bob));
  std::string digest;
  EXPECT_TRUE(get_password(2, digest));
  EXPECT_EQ(digest, "");
  context who;
  EXPECT_EQ(login("bob", "pw", who), auth_refused);
  EXPECT_EQ(login("bob", "", who), auth_refused);

  EXPECT_TRUE(set_password(2, "pw", bob));
  EXPECT_EQ(login("bob", "pw", who), auth_accepted);
  EXPECT_GT(get_last_time_password_changed(2), 0u);

  EXPECT_FALSE(invalidate_password(1, &bob)) << "bob may not touch admin's password";
  EXPECT_FALSE(invalidate_password(1, nullptr)) << "a fixed digest refuses even without identity";
  EXPECT_FALSE(invalidate_password(3, nullptr)) << "no handler";
  EXPECT_FALSE(invalidate_password(42, nullptr));
}

TEST_F(UsersTest, StoredDigests) {
  std::string digest = "stale";
  EXPECT_TRUE(get_password(1, digest));
  EXPECT_EQ(digest, admin_secret);
  EXPECT_FALSE(get_password(3, digest));
  EXPECT_EQ(digest, "");
  EXPECT_FALSE(get_password(42, digest));
  EXPECT_EQ(get_last_time_password_changed(1), 0u);
  EXPECT_EQ(get_last_time_password_changed(3), 0u);
  EXPECT_EQ(get_last_time_password_changed(42), 0u);

  create_user(4, "long", std::string(60, 'a'), "", "", false);
  EXPECT_TRUE(get_password(4, digest));
  EXPECT_EQ(digest, std::string(35, 'a')) << "a fixed digest keeps 35 characters";
  create_user(5, "long", std::string(60, 'b'), "", "", true);
  EXPECT_TRUE(get_password(5, digest));
  EXPECT_EQ(digest, std::string(39, 'b')) << "the handler hands out 39 characters";
}

TEST_F(UsersTest, ExternalDatabaseAskedOnceWithoutWait) {
  Database db;
  attach_external_database(&db);
  db.answers = {auth_pending};
  context who;
  EXPECT_EQ(login("carol", "pw", who), auth_pending);
  EXPECT_EQ(db.asked, 1);
  EXPECT_EQ(db.last_user, "carol");
  EXPECT_EQ(db.last_password, "pw");
  EXPECT_EQ(who.uid, no_user);

  db.answers = {auth_accepted};
  EXPECT_EQ(login("carol", "pw", who), auth_accepted);
  EXPECT_EQ(who.uid, 500u);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(std::get<0>(recorder.calls[0]), auth_pending);
  EXPECT_EQ(std::get<0>(recorder.calls[1]), auth_accepted);

  db.asked = 0;
  EXPECT_EQ(login("admin", "wrong", who), auth_refused);
  EXPECT_EQ(db.asked, 0) << "a local user is never looked up outside";
}

TEST_F(UsersTest, ExternalDatabaseWithWait) {
  Database db;
  attach_external_database(&db);
  context who;

  db.answers = {auth_refused, auth_accepted};
  EXPECT_EQ(login("carol", "pw", who, true), auth_refused);
  EXPECT_EQ(db.asked, 1) << "a refusal stops the asking";

  db.asked = 0;
  db.answers = {auth_pending, auth_accepted};
  EXPECT_EQ(login("carol", "pw", who, true), auth_accepted);
  EXPECT_EQ(db.asked, 2) << "asked again a second later";
  EXPECT_EQ(who.uid, 500u);
  EXPECT_EQ(std::get<0>(recorder.calls.back()), auth_accepted);

  attach_external_database(nullptr);
  EXPECT_EQ(login("carol", "pw", who, true), auth_refused);
}

// A configurable user created twice keeps one element in the agent, and a
// password change reaches it; an element of that key the store holds for
// someone else refuses the user.
TEST_F(UsersTest, ConfigurableUserCreatedTwice) {
  kvtest::TempDir dir("yal-acl");
  std::ostringstream log;
  yal::configs::agent store(dir / "pw", 2, 20, false, false, false);
  initialise_config_agent(&store);
  set_password_permissions(20, true, {});
  context self;
  self.uid = 8;
  self.gids = {20};

  create_user(8, "root", root_secret, "", "", true);
  create_user(8, "root", root_secret, "Root", "", true);
  ASSERT_TRUE(set_password(8, "new-one", self));
  ASSERT_NE(store.get("uid-8"), nullptr);
  EXPECT_STREQ(store.get("uid-8")->get(), root_new_one);
  std::string digest;
  EXPECT_TRUE(get_password(8, digest));
  EXPECT_EQ(digest, root_new_one);
  context who;
  EXPECT_EQ(login("root", "new-one", who), auth_accepted);
  EXPECT_EQ(who.user_name, "root");
  ASSERT_TRUE(store.write(log, false, false)) << log.str();
  EXPECT_NE(kvtest::ReadFile(dir / "pw.1").find(root_new_one), std::string::npos);

  yal::configs::element taken(store, "uid-9", "someone else's");
  testing::internal::CaptureStdout();
  create_user(9, "eve", root_secret, "", "", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "yal-acl: uid-9: the configuration already holds another element of that key, user 'eve' not created\n");
  EXPECT_EQ(users.count(9), 0u);
  EXPECT_STREQ(store.get("uid-9")->get(), "someone else's");

  users.erase(8);
  initialise_config_agent(nullptr);
  store.erase(*store.get("uid-8"));
}

// A handler whose element the agent does not hold reports a change as
// failed instead of keeping it where no write finds it.
TEST_F(UsersTest, PasswordChangeThatReachesNoElementFails) {
  kvtest::TempDir dir("yal-acl");
  yal::configs::agent store(dir / "pw", 2, 20, false, false, false);
  initialise_config_agent(&store);
  config_pw_handler first(8, root_secret);
  config_pw_handler second(8, root_secret);
  EXPECT_TRUE(first.set_password(root_new_one));
  EXPECT_FALSE(second.set_password(bob_pw));
  EXPECT_STREQ(store.get("uid-8")->get(), root_new_one);
  initialise_config_agent(nullptr);
  EXPECT_FALSE(first.set_password(bob_pw)) << "no longer the configured agent";
}

TEST_F(UsersTest, ConfigurableDigestIsStoredAndReadBack) {
  kvtest::TempDir dir("yal-acl");
  std::ostringstream log;
  {
    yal::configs::agent store(dir / "pw", 2, 20, false, false, false);
    initialise_config_agent(&store);
    create_user(8, "root", root_secret, "", "", true);
    context self;
    self.uid = 8;
    self.gids = {20};
    set_password_permissions(20, true, {});
    ASSERT_TRUE(set_password(8, "new-one", self));
    ASSERT_TRUE(store.write(log, false, false));
    ASSERT_NE(store.get("uid-8"), nullptr);
    EXPECT_STREQ(store.get("uid-8")->get(), root_new_one);
    // The handler's element outlives this agent; take it out of the set.
    users.erase(8);
    initialise_config_agent(nullptr);
    store.erase(*store.get("uid-8"));
  }
  std::string file = kvtest::ReadFile(dir / "pw.1");
  EXPECT_NE(file.find(root_new_one), std::string::npos);
  EXPECT_EQ(file.find("new-one"), std::string::npos) << "only the digest is stored";

  yal::configs::agent store(dir / "pw", 2, 20, false, false, false);
  initialise_config_agent(&store);
  create_user(8, "root", root_secret, "", "", true);
  context who;
  EXPECT_EQ(login("root", "secret", who), auth_accepted) << "before the file is read, the default digest holds";
  ASSERT_TRUE(store.read(log, false));
  EXPECT_EQ(login("root", "secret", who), auth_refused);
  EXPECT_EQ(login("root", "new-one", who), auth_accepted);
  users.erase(8);
  initialise_config_agent(nullptr);
  store.erase(*store.get("uid-8"));
}

}  // namespace
