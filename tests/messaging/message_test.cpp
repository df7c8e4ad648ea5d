/*
 * Checks the exact bytes of serialised messages and the behaviour of headers, messages and the
 * interpreter that reads them. A message is filled through its header and Append calls, which pack
 * each element by itself; the serialiser then writes source, destination, correlator and reply-of,
 * followed by the packed elements. Reading goes by index with GetElement, which can be repeated
 * freely, or in order through a MessageInterpreter, which turns invalid at the first failed read.
 * The tables compare literal bytes, because a round trip alone would also pass with a wrong but
 * consistent encoding.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "messaging/message-interpreter.h"
#include "messaging/message-serialiser.h"
#include "messaging/message.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageHeader;
using kv::utils::message::MessageInterpreter;
using kv::utils::message::MessageSerialiser;
using Bytes = std::vector<unsigned char>;

// The bytes are copied out because they are reached through the serialiser, which is gone when the
// function returns.
Bytes Body(const Message& message) {
  MessageSerialiser serialiser(message);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(serialiser.Data());
  return Bytes(data, data + serialiser.Size());
}

// Gives an empty vector for an index without an element, so a missing element fails a comparison
// and does not crash the test.
Bytes Element(const Message& message, unsigned index) {
  const msgpack::sbuffer* buffer = message.GetPackedElement(index);
  if (buffer == nullptr) return {};
  const unsigned char* data = reinterpret_cast<const unsigned char*>(buffer->data());
  return Bytes(data, data + buffer->size());
}

// Takes the first part by value, so the caller's bytes stay as they are and calls can be nested.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MessageWire, ElevenByteExample) {
  Message message;
  message.Header().SetHeader("ab", "c", 300, 0);
  message.AppendElement(true);
  message.AppendElement(-1);
  // In order: a2 61 62 is "ab", a1 63 is "c", cd 01 2c is 300 as 0x012c, 00 is the reply-of, c3 is
  // true and ff is -1. That is 3 + 2 + 3 + 1 + 1 + 1 = 11 bytes.
  EXPECT_EQ(Body(message), (Bytes{0xa2, 0x61, 0x62, 0xa1, 0x63, 0xcd, 0x01, 0x2c, 0x00, 0xc3, 0xff}));
}

TEST(MessageWire, NoElementsGivesTheFourHeaderObjects) {
  Message message;
  // No count or end mark follows the header: a message without elements is just two empty strings
  // and two zeros.
  EXPECT_EQ(Body(message), (Bytes{0xa0, 0xa0, 0x00, 0x00}));
  message.Header().SetHeader("", "x", 0, 0);
  EXPECT_EQ(Body(message), (Bytes{0xa0, 0xa1, 'x', 0x00, 0x00}));
}

TEST(MessageWire, StringsAtEveryLengthBoundary) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  };
  // Up to 31 characters the length sits in the first byte, 0xa0 + 31 = 0xbf. From 32 on it takes
  // two bytes after 0xda, and from 65536 four bytes after 0xdb. The one-byte length form 0xd9 must
  // not appear, even for 32 to 255.
  const Case cases[] = {
      {0, {0xa0}},
      {31, {0xbf}},
      {32, {0xda, 0x00, 0x20}},
      {255, {0xda, 0x00, 0xff}},
      {256, {0xda, 0x01, 0x00}},
      {65535, {0xda, 0xff, 0xff}},
      {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 's');
    Message message;
    // As the source, as a std::string element and as a C string element.
    message.Header().SetHeader(text, "d", 0, 0);
    message.AppendElement(text);
    message.AppendElement(text.c_str());
    Bytes expected = Concat(c.prefix, Bytes(text.begin(), text.end()));
    EXPECT_EQ(Element(message, 0), expected);
    EXPECT_EQ(Element(message, 1), expected);
    const Bytes body = Body(message);
    ASSERT_GE(body.size(), expected.size());
    // The source is the first object of the body, so the body has to begin with the same bytes as
    // the packed element.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + expected.size()), expected);
    std::string back;
    EXPECT_TRUE(message.GetElement(1, back));
    EXPECT_EQ(back, text);
  }
}

TEST(MessageWire, IntegersUseTheSmallestForm) {
  struct Case {
    int value;
    Bytes bytes;
  };
  // The rows sit on both sides of each change of form. -32 still fits one byte, e0, while -33
  // needs d0 df; 255 takes one byte after cc and 256 two bytes after cd.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {255, {0xcc, 0xff}},
      {256, {0xcd, 0x01, 0x00}},
      {65535, {0xcd, 0xff, 0xff}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {INT_MAX, {0xce, 0x7f, 0xff, 0xff, 0xff}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {INT_MIN, {0xd2, 0x80, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Message message;
    message.AppendElement(c.value);
    EXPECT_EQ(Element(message, 0), c.bytes);
    // Starts from a value other than the expected one, so a read that succeeds without storing
    // anything is caught.
    int back = c.value == 0 ? 1 : 0;
    EXPECT_TRUE(message.GetElement(0, back));
    EXPECT_EQ(back, c.value);
  }
}

TEST(MessageWire, CorrelatorAndReplyOfAreUnsignedSmallestForm) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {300, {0xcd, 0x01, 0x2c}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {0xffffffffu, {0xce, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Message message;
    // Both numbers get the same value, so the body is two empty strings followed by the same bytes
    // twice.
    message.Header().SetHeader("", "", c.value, c.value);
    EXPECT_EQ(Body(message), Concat(Concat({0xa0, 0xa0}, c.bytes), c.bytes));
  }
}

TEST(MessageWire, ElementsAreCopiedBehindTheHeaderAsTheyAre) {
  Message message;
  message.Header().SetHeader("a", "b", 1, 2);
  message.AppendElement(false);
  // The zone owns the memory of the array object, so it has to live until the element has been
  // packed.
  msgpack::zone zone;
  message.AppendRawElement(msgpack::object(std::vector<int>{1, 300}, zone));
  EXPECT_EQ(Body(message),
            (Bytes{0xa1, 'a', 0xa1, 'b', 0x01, 0x02, 0xc2, 0x92, 0x01, 0xcd, 0x01, 0x2c}));
}

TEST(MessageHeader, NameFollowsEverySetter) {
  MessageHeader header;
  // An untouched header has an empty name, not ":" signs around empty fields, and Clear below
  // returns to that state.
  EXPECT_EQ(header.Name(), "");
  header.SetHeader("lmd-triductor", "ServiceManager", 17, 0);
  EXPECT_EQ(header.Name(), "lmd-triductor:ServiceManager:17:0");
  // Replaces source and correlator together and leaves destination and reply-of alone. 4294967295
  // is the largest correlator and must be printed unsigned.
  header.SetSource("x", 4294967295u);
  EXPECT_EQ(header.Name(), "x:ServiceManager:4294967295:0");
  header.SetDestination("-BROADCAST");
  EXPECT_EQ(header.Name(), "x:-BROADCAST:4294967295:0");
  EXPECT_TRUE(kv::utils::message::IsBroadcast(header));
  MessageHeader copy;
  copy.CopyIn(header);
  EXPECT_EQ(copy.Name(), header.Name());
  header.Clear();
  EXPECT_EQ(header.Name(), "");
  EXPECT_EQ(header.Source(), "");
  EXPECT_EQ(header.Destination(), "");
  EXPECT_EQ(header.Correlator(), 0u);
  EXPECT_EQ(header.ReplyOf(), 0u);
  EXPECT_FALSE(kv::utils::message::IsBroadcast(header));
}

TEST(MessageHeader, SetReplyOfAnswersTheRequest) {
  MessageHeader request;
  request.SetHeader("A", "B", 9, 0);
  MessageHeader reply;
  // The two names change places and the request's correlator 9 becomes the reply-of. The reply's
  // own correlator is 0.
  reply.SetReplyOf(request);
  EXPECT_EQ(reply.Source(), "B");
  EXPECT_EQ(reply.Destination(), "A");
  EXPECT_EQ(reply.Correlator(), 0u);
  EXPECT_EQ(reply.ReplyOf(), 9u);
  EXPECT_EQ(reply.Name(), "B:A:0:9");
  EXPECT_TRUE(kv::utils::message::IsReply(request, reply));

  // A header can be turned into its own answer.
  MessageHeader self = request;
  // Request and reply are the same object here. Overwriting the source before saving it would lose
  // "A" and give "B:B", and clearing the correlator first would lose the 9.
  self.SetReplyOf(self);
  EXPECT_EQ(self.Name(), "B:A:0:9");
}

TEST(MessageHeader, IsReplyNeedsAllFourMatches) {
  MessageHeader request;
  request.SetHeader("A", "B", 9, 0);
  struct Case {
    const char* source;
    const char* destination;
    uint32_t replyOf;
    bool isReply;
  };
  // Each false row breaks the match in a different way: the number, the source, the destination,
  // or both names left unswapped.
  const Case cases[] = {
      {"B", "A", 9, true}, {"B", "A", 8, false}, {"C", "A", 9, false}, {"B", "C", 9, false}, {"A", "B", 9, false},
  };
  for (const Case& c : cases) {
    MessageHeader reply;
    reply.SetHeader(c.source, c.destination, 0, c.replyOf);
    EXPECT_EQ(kv::utils::message::IsReply(request, reply), c.isReply) << reply.Name();
  }
  // Reply-of 0 is never a reply, even to a request with correlator 0.
  MessageHeader unnumbered;
  unnumbered.SetHeader("A", "B", 0, 0);
  MessageHeader reply;
  reply.SetHeader("B", "A", 0, 0);
  EXPECT_FALSE(kv::utils::message::IsReply(unnumbered, reply));
}

TEST(Message, GetElementReadsOnlyItsOwnType) {
  Message message;
  message.AppendElement(1);
  message.AppendElement("text");
  message.AppendElement(true);
  bool b = false;
  int i = 0;
  std::string s;
  // A wrong type or an index past the end gives false without converting: the integer 1 does not
  // read as true. Failed reads do not use anything up, so the same elements are read correctly
  // below.
  EXPECT_FALSE(message.GetElement(0, b));
  EXPECT_FALSE(message.GetElement(1, i));
  EXPECT_FALSE(message.GetElement(2, s));
  EXPECT_FALSE(message.GetElement(3, b));
  EXPECT_TRUE(message.GetElement(0, i));
  EXPECT_TRUE(message.GetElement(1, s));
  EXPECT_TRUE(message.GetElement(2, b));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  unsigned int u = 0;
  // The packed form does not record signedness, so a non-negative int can also be read as
  // unsigned.
  EXPECT_TRUE(message.GetElement(0, u));
  EXPECT_EQ(message.GetPackedElement(3), nullptr);
}

TEST(Message, DeleteCopyAndClear) {
  Message message;
  message.Header().SetHeader("s", "d", 5, 6);
  for (int i = 0; i < 4; ++i) message.AppendElement(i);
  // Index 4 is one past the last of the four elements and is refused. Deleting index 1 then closes
  // the gap: 0, 1, 2, 3 becomes 0, 2, 3.
  EXPECT_FALSE(message.DeleteElement(4));
  EXPECT_TRUE(message.DeleteElement(1));
  ASSERT_EQ(message.ElementCount(), 3u);
  int value = 0;
  EXPECT_TRUE(message.GetElement(1, value));
  EXPECT_EQ(value, 2);

  Message copy;
  copy.AppendElement("old");
  // Copying replaces what the target held, so "old" is gone and the bodies are equal.
  copy.CopyIn(message);
  EXPECT_EQ(copy.Header().Name(), "s:d:5:6");
  EXPECT_EQ(Body(copy), Body(message));
  // The copy owns its buffers.
  message.Clear();
  EXPECT_EQ(message.ElementCount(), 0u);
  EXPECT_EQ(message.Header().Name(), "");
  EXPECT_TRUE(copy.GetElement(2, value));
  EXPECT_EQ(value, 3);
  Message assigned;
  assigned = copy;
  EXPECT_EQ(Body(assigned), Body(copy));
  // Copying a message into itself must keep its content; clearing the target before reading the
  // source would empty both.
  assigned.CopyIn(assigned);
  EXPECT_EQ(Body(assigned), Body(copy));
}

TEST(Message, AppendRawElementRefusesExt) {
  Message message;
  msgpack::object ext;
  ext.type = msgpack::type::EXT;
  ext.via.ext.size = 0;
  ext.via.ext.ptr = "\x01";
  testing::internal::CaptureStdout();
  // The refusal prints an assertion line and must leave no half-added element behind, hence the
  // count of 0.
  EXPECT_FALSE(message.AppendRawElement(ext));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED"), std::string::npos);
  EXPECT_EQ(message.ElementCount(), 0u);
}

TEST(MessageInterpreter, FirstFailureEndsTheRun) {
  Message message;
  message.Header().SetHeader("s", "d", 1, 0);
  message.AppendElement("Watchdog");
  message.AppendElement(7);
  message.AppendElement("Test");
  MessageInterpreter reader(message);
  EXPECT_EQ(reader.Name(), "MessageInterpreter:s:d:1:0");
  std::string a, b;
  EXPECT_FALSE(reader.IsEndOfData());
  EXPECT_TRUE(reader.Read(a));
  // The second element is the integer 7, so reading a string fails and marks the reader invalid.
  // From then on it reports the end of data although elements remain, which stops loops that read
  // until the end.
  EXPECT_FALSE(reader.Read(b));
  EXPECT_FALSE(reader.IsValid());
  // The int is still there, but nothing reads after a failure.
  int value = 0;
  EXPECT_FALSE(reader.Read(value));
  EXPECT_TRUE(reader.IsEndOfData());
  EXPECT_EQ(a, "Watchdog");

  MessageInterpreter whole(message);
  // The && chain fixes the order of the reads and matches the order of the elements. Using up all
  // of them leaves the reader valid; only the read past the end makes it invalid.
  EXPECT_TRUE(whole.Read(a) && whole.Read(value) && whole.Read(b));
  EXPECT_TRUE(whole.IsValid());
  EXPECT_TRUE(whole.IsEndOfData());
  EXPECT_FALSE(whole.Read(a));
  EXPECT_FALSE(whole.IsValid());
}

TEST(MessagePrint, LinesAsTheLogShowsThem) {
  Message message;
  message.Header().SetHeader("ab", "c", 300, 0);
  message.AppendElement(true);
  message.AppendElement(-1);
  message.AppendElement("x y");
  msgpack::zone zone;
  message.AppendRawElement(msgpack::object(std::vector<int>{1, 2}, zone));

  testing::internal::CaptureStdout();
  message.Print("Sent", false);
  message.Print("Sent", true);
  kv::utils::message::PrintMessageHeader("Got", message.Header());
  MessageInterpreter reader(message);
  reader.Print("Reading", false);
  std::string text;
  // The first element is a bool, so this read fails. The reader's line changes from valid to
  // INVALID while its position stays at 0 of 4.
  reader.Read(text);
  reader.Print("Reading", false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Sent Message: ab:c:300:0::4:\n"
            "Sent Message: ab:c:300:0::4:\n"
            "true:-1:\"x y\":[1,2]:\n"
            "Got MessageHeader: ab:c:300:0::\n"
            "Reading Message: ab:c:300:0::4:\n"
            "MessageInterpreter:valid:0:4:\n"
            "Reading Message: ab:c:300:0::4:\n"
            "MessageInterpreter:INVALID:0:4:\n");
}

}  // namespace
