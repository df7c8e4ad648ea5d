/*
 * Sends each kind of notification through a real ZeroMQ PUB/SUB pair and compares the received
 * bytes with hand-written hex. The fixture sets up the pair on an ipc socket and does not let a
 * test start until the subscription has taken effect, since a PUB socket drops what it sends
 * before that. A message is one frame of MessagePack values, the first being the kind. Further
 * tests cover the printed reasons, null arguments, a publisher with no subscriber and a socket
 * error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <zmq.hpp>

#include "lmd/lmd-api.h"
#include "lmd/lmd-notifications.h"
#include "lmd/sms-parser.h"
#include "support/hex-bytes.h"
#include "utils/stdout-capture.h"

namespace {

using namespace kv::lmd;
using kvtest::Hex;
using kvtest::ToHex;

// The bytes of an ASCII text, as hex.
std::string Ascii(const std::string& text) { return ToHex(text); }

// A PUB socket bound in a private directory and a SUB socket that receives
// everything it publishes.
class NotificationTest : public testing::Test {
 protected:
  NotificationTest() : pub(context, zmq::socket_type::pub), sub(context, zmq::socket_type::sub) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // literal.
    char pattern[] = "/tmp/kv-notify-XXXXXX";
    const char* made = mkdtemp(pattern);
    // A constructor cannot use ASSERT macros, so the failure is recorded and the setup goes on
    // with /tmp.
    if (made == nullptr) ADD_FAILURE() << "mkdtemp";
    dir = made != nullptr ? made : "/tmp";
    path = dir + "/module.notify.ipc";
    // With no linger, closing the sockets does not wait for messages that are still queued.
    pub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 2000);
    sub.set(zmq::sockopt::subscribe, "");
    pub.bind("ipc://" + path);
    sub.connect("ipc://" + path);
    // A subscription takes a moment to reach the publisher: publish until
    // the first message gets through, then drop what is still on its way.
    sub.set(zmq::sockopt::rcvtimeo, 20);
    bool joined = false;
    // At most 250 tries of 20 ms each, so about 5 seconds before the fixture gives up.
    for (int i = 0; i < 250 && !joined; ++i) {
      EncodeTimeoutError(&pub, 99);
      zmq::message_t m;
      joined = sub.recv(m).has_value();
    }
    EXPECT_TRUE(joined) << "subscriber never joined";
    zmq::message_t m;
    // Probes sent before the first one arrived may still be queued. Left there, they would be read
    // as the result of the test.
    while (sub.recv(m, zmq::recv_flags::dontwait)) {
    }
    // Back to a long wait, so that a slow machine does not turn a real notification into "".
    sub.set(zmq::sockopt::rcvtimeo, 2000);
  }
  ~NotificationTest() override {
    // The sockets close first, then the socket file goes, because rmdir removes only an empty
    // directory.
    pub.close();
    sub.close();
    unlink(path.c_str());
    rmdir(dir.c_str());
  }

  // The one message a subscriber receives next, as hex; "" when none came.
  std::string Received() {
    zmq::message_t m;
    // The receive comes back empty once the timeout in force has run out, so an expected "" costs
    // that whole wait.
    if (!sub.recv(m)) return "";
    EXPECT_FALSE(m.more()) << "a notification is one frame";
    return ToHex(m.to_string());
  }

  // Declared before the sockets: members are built in this order and destroyed in reverse, and the
  // sockets need a live context throughout.
  zmq::context_t context{1};
  std::string dir;
  std::string path;
  zmq::socket_t pub;
  zmq::socket_t sub;
};

// The arguments are in the order in which the fields appear on the wire after the array header.
kv::sms::SMSStatusReport Report(int firstOctet, int reference, int type, const std::string& address,
                                const std::string& stamp, const std::string& discharge, int status) {
  kv::sms::SMSStatusReport r;
  r.Set(firstOctet, reference, type, address, stamp, discharge, status);
  return r;
}

TEST_F(NotificationTest, EveryKindAsTheSubscriberReceivesIt) {
  const long time = 1700000000;
  const long negativeTime = -5;
  // A MessagePack string of up to 31 bytes holds its length in the first byte. At 40 it needs a
  // separate length, sent here as DA 00 28.
  const std::string forty(40, 'x');
  struct Case {
    const char* what;
    std::function<void(zmq::socket_t*)> publish;
    std::string bytes;
  };
  // The kind comes first and its values follow back to back, with no array around them. "00 C3 01
  // 03 A2" and "hi" reads as kind 0, true, memory 1, index 3 and a text of two bytes. Integers
  // take their shortest form: 200 is CC C8, 300 is CD 01 2C and -5 is the single byte FB.
  const Case cases[] = {
      {"0 incoming SMS", [](zmq::socket_t* s) { EncodeIncomingSMS(s, true, kv::sms::SmsMemoryModule, 3, "hi"); },
       "00 C3 01 03 A2 " + Ascii("hi")},
      {"0 with a text of 40 bytes, a raw 16 string",
       [&](zmq::socket_t* s) { EncodeIncomingSMS(s, false, kv::sms::SmsMemorySIM, 200, forty); },
       "00 C2 00 CC C8 DA 00 28 " + Ascii(forty)},
      {"1 full read completed",
       [](zmq::socket_t* s) { EncodeIncomingSMSFullReadCompleted(s, kv::sms::SmsMemoryModule); }, "01 01"},
      {"2 socket state change",
       [](zmq::socket_t* s) { EncodeSocketStateChange(s, 1, "TriControl", true, false); },
       "02 01 AA " + Ascii("TriControl") + " C3 C2"},
      {"2 with an empty name and a negative index",
       [](zmq::socket_t* s) { EncodeSocketStateChange(s, -1, "", false, true); }, "02 FF A0 C2 C3"},
      {"3 timeout error", [](zmq::socket_t* s) { EncodeTimeoutError(s, 0); }, "03 00"},
      {"3 with an index of 300", [](zmq::socket_t* s) { EncodeTimeoutError(s, 300); }, "03 CD 01 2C"},
      {"4 request restart: the kind alone",
       [](zmq::socket_t* s) { EncodeRequestRestart("Triductor", s, "Firmware Change"); }, "04"},
      {"5 request reboot: the kind alone",
       [](zmq::socket_t* s) { EncodeRequestReboot("Triductor", s, "Watchdog"); }, "05"},
      {"6 self-test failed",
       [](zmq::socket_t* s) { EncodePostStatusChange(s, kv::orn::TestResultFailed, "Unable to power up"); },
       "06 00 B2 " + Ascii("Unable to power up")},
      {"6 self-test passed", [](zmq::socket_t* s) { EncodePostStatusChange(s, kv::orn::TestResultPassed, ""); },
       "06 01 A0"},
      {"7 incoming time", [&](zmq::socket_t* s) { EncodeIncomingTime(s, &time, -40); }, "07 CE 65 53 F1 00 D0 D8"},
      {"7 with a negative time", [&](zmq::socket_t* s) { EncodeIncomingTime(s, &negativeTime, 70000); },
       "07 FB CE 00 01 11 70"},
      {"8 status report",
       [](zmq::socket_t* s) {
         // After kind 8 and memory 2, 97 opens an array of seven: 6 is 06, 17 is 11 and 145 is CC
         // 91, then the three texts and the status.
         EncodeIncomingSMSStatusReport(s, 2, Report(6, 17, 145, "+4412", "24010210", "24010211", 0));
       },
       "08 02 97 06 11 CC 91 A5 " + Ascii("+4412") + " A8 " + Ascii("24010210") + " A8 " + Ascii("24010211") +
           " 00"},
      {"8 status report with empty texts still holds 7 elements",
       [](zmq::socket_t* s) { EncodeIncomingSMSStatusReport(s, 0, kv::sms::SMSStatusReport()); },
       "08 00 97 00 00 00 A0 A0 A0 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes up the line that the restart and reboot kinds print, so it does not mix with the test
    // output.
    StdoutCapture out;
    c.publish(&pub);
    // The round trip through Hex brings the spaced table text into the same spelling that Received
    // returns.
    EXPECT_EQ(ToHex(Hex(c.bytes)), Received());
  }
}

TEST_F(NotificationTest, RestartAndRebootPrintTheReasonAndSendItNot) {
  {
    StdoutCapture out;
    EncodeRequestRestart("Triductor", &pub, "Firmware Change");
    EXPECT_EQ("Triductor: requesting module restart, Firmware Change\n", out.Text());
  }
  // The frame is the kind byte alone, so a subscriber learns of the request but not of the reason.
  EXPECT_EQ("04", Received());
  {
    StdoutCapture out;
    EncodeRequestReboot("DSL", &pub, "no answer");
    EXPECT_EQ("DSL: requesting device reboot, no answer\n", out.Text());
  }
  EXPECT_EQ("05", Received());
}

TEST_F(NotificationTest, NullArgumentsPublishNothing) {
  StdoutCapture out;
  EncodeTimeoutError(nullptr, 0);
  EncodeIncomingTime(&pub, nullptr, 1);
  // Even without a socket the reason is printed; only the sending is left out.
  EncodeRequestRestart("DSL", nullptr, "why");
  EXPECT_NE(std::string::npos, out.Text().find("ASSERT FAILED"));
  EXPECT_NE(std::string::npos, out.Text().find("DSL: requesting module restart, why"));
  // Nothing should arrive, so a short wait is enough. The socket was valid in the
  // EncodeIncomingTime call, so silence here shows that the null time stopped it.
  sub.set(zmq::sockopt::rcvtimeo, 50);
  EXPECT_EQ("", Received());
}

TEST(Notifications, PublishingWithoutASubscriberSucceeds) {
  zmq::context_t context(1);
  zmq::socket_t pub(context, zmq::socket_type::pub);
  pub.set(zmq::sockopt::linger, 0);
  pub.bind("inproc://no-subscriber");
  // Twice ZeroMQ's default high-water mark of 1000, so a publisher that queued messages for nobody
  // would reach its limit.
  for (int i = 0; i < 2000; ++i) EXPECT_NO_THROW(EncodeSocketStateChange(&pub, 0, "TriControl", true, true));
}

TEST(Notifications, ASocketErrorIsThrownToTheCaller) {
  zmq::context_t context(1);
  // A REQ socket may not send twice without a reply: zmq_send fails with
  // EFSM, which is not a would-block.
  zmq::socket_t req(context, zmq::socket_type::req);
  // Gives the REQ socket a peer to send to. It does not read or answer, which leaves the first
  // request open.
  zmq::socket_t rep(context, zmq::socket_type::rep);
  req.set(zmq::sockopt::linger, 0);
  rep.set(zmq::sockopt::linger, 0);
  rep.bind("inproc://efsm");
  req.connect("inproc://efsm");
  // Has to succeed; it puts the REQ socket into the state in which the next send is an error.
  EncodeTimeoutError(&req, 0);
  EXPECT_THROW(EncodeTimeoutError(&req, 0), zmq::error_t);
}

}  // namespace
