// The module command server on a real event thread, asked through a REQ
// socket over ipc://, with drivers that record every call.

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "lmd/lmd-command-ipc.h"
#include "messaging/event-loop-helpers.h"
#include "messaging/msgpack-get-next.h"
#include "messaging/msgpack-wire.h"
#include "support/hex-bytes.h"
#include "support/recording-driver.h"

namespace {

using namespace kv::lmd;
using kvtest::BareDriver;
using kvtest::Hex;
using kvtest::RecordingDriver;
using kvtest::ToHex;
using kv_test::CaptureStdout;
using kv_test::IpcDir;
using kv_test::Loop;
using kv::utils::eThread::EventZMQCallback;

// ---- requests, built object by object

typedef msgpack::packer<msgpack::sbuffer> Packer;

// Holds the wire bytes of one msgpack object, already encoded. Keeping bytes rather than values
// lets a test splice a well-formed object and a deliberately broken one into the same request.
struct Obj {
  std::string bytes;
};

// Runs pack on a fresh buffer and copies the result out, so the returned bytes do not depend on
// the buffer's lifetime. The callable decides what is written; for A and M that is the container
// header alone.
template <typename F>
Obj Packed(F pack) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  pack(packer);
  return Obj{std::string(buffer.data(), buffer.size())};
}

// The packer picks the smallest encoding: 1 becomes 01, 300 becomes CD 01 2C. The parameter is
// long long so that a row can send 4294967296, which no 32-bit argument can hold.
Obj I(long long v) {
  return Packed([v](Packer& p) { p.pack(v); });
}
Obj S(const std::string& v) {
  return Packed([&v](Packer& p) { kv::utils::msgpack::PackString(p, v); });
}
Obj B(bool v) {
  return Packed([v](Packer& p) { p.pack(v); });
}
Obj F(float v) {
  return Packed([v](Packer& p) { kv::utils::msgpack::PackFloat(p, v); });
}
Obj Nil() {
  return Obj{"\xc0"};
}
// Puts the given bytes on the wire unchecked, which is how the tests send truncated numbers,
// reserved type bytes and oversized length claims.
Obj Raw(const std::string& hex) { return Obj{Hex(hex)}; }
// The header carries the member count and the members follow it unframed: A({I(2), I(1)}) gives 92
// 02 01. The count comes from the vector, so a broken member made by Raw still sits under a
// correct header.
Obj A(const std::vector<Obj>& members) {
  Obj o = Packed([&members](Packer& p) { p.pack_array(static_cast<uint32_t>(members.size())); });
  for (const Obj& m : members) o.bytes += m.bytes;
  return o;
}
// A msgpack map header counts pairs, not objects: one pair of 0 and 1 gives 81 00 01.
Obj M(const std::vector<std::pair<Obj, Obj> >& pairs) {
  Obj o = Packed([&pairs](Packer& p) { p.pack_map(static_cast<uint32_t>(pairs.size())); });
  for (const auto& kv : pairs) o.bytes += kv.first.bytes + kv.second.bytes;
  return o;
}
// Joins the objects back to back with no array around them, because a request is a plain sequence:
// the command number, then its arguments. Req({I(6), I(0), B(true)}) is 06 00 C3.
std::string Req(const std::vector<Obj>& objects) {
  std::string bytes;
  for (const Obj& o : objects) bytes += o.bytes;
  return bytes;
}

// Hex text in the one form ToHex writes.
std::string Norm(const std::string& hex) { return ToHex(Hex(hex)); }
// Gives the characters alone, without a msgpack header, so an expected reply has to write the
// header itself: "VDSL2" has 5 characters and is preceded by A5.
std::string Ascii(const std::string& text) { return ToHex(text); }

// ---- a server on its REP socket, and a client

class Endpoint {
 public:
  // Binds the REP side before the REQ side connects. The callback refers to the server, which
  // therefore has to outlive this object. No request is served until Bind has registered the
  // socket with a loop.
  Endpoint(zmq::context_t& context, const std::string& address, ModuleCommandIPC& server)
      : rep(context, zmq::socket_type::rep),
        req(context, zmq::socket_type::req),
        callback(&server, &ModuleCommandIPC::ReceiveCommand) {
    // With no linger, closing the socket drops unsent messages; otherwise the context's destructor
    // could block on them.
    rep.set(zmq::sockopt::linger, 0);
    rep.bind(address);
    req.set(zmq::sockopt::linger, 0);
    // Turns a missing reply into the text "no reply" after 5 s instead of hanging the test run.
    req.set(zmq::sockopt::rcvtimeo, 5000);
    // A request left unanswered must not lock the client out of the rest.
    req.set(zmq::sockopt::req_relaxed, 1);
    // Goes with req_relaxed: each request carries an id, so a late reply to an abandoned request
    // is discarded and not taken for the answer to the next one.
    req.set(zmq::sockopt::req_correlate, 1);
    req.connect(address);
  }

  // Hands the loop the addresses of two members, so the endpoint must stay where it is and outlive
  // the loop's use of them.
  void Bind(Loop& loop) { loop->ZMQBind(&rep, &callback); }

  // Sends the frames as one message and returns the reply as hex, or
  // "no reply".
  std::string Ask(const std::vector<std::string>& frames) {
    // Every frame but the last is flagged sndmore, which makes them one message. The list must
    // hold at least one frame, since a REQ socket cannot receive before it has sent a request.
    for (size_t i = 0; i < frames.size(); ++i) {
      const bool last = i + 1 == frames.size();
      req.send(zmq::buffer(frames[i]), last ? zmq::send_flags::none : zmq::send_flags::sndmore);
    }
    zmq::message_t reply;
    // The result is empty on a timeout. The texts returned here and below are not hex, so they can
    // never equal an expected reply and show up plainly in the failure message.
    if (!req.recv(reply)) return "no reply";
    if (reply.more()) return "a reply of several frames";
    return ToHex(reply.to_string());
  }
  // An empty string still goes out as one frame of zero bytes, which is what the empty request
  // cases rely on.
  std::string Ask(const std::string& request) { return Ask(std::vector<std::string>{request}); }

 private:
  zmq::socket_t rep;
  zmq::socket_t req;
  // Kept as a member because Bind passes its address to the loop, which uses it after Bind has
  // returned.
  EventZMQCallback<ModuleCommandIPC> callback;
};

// A driver's own server, as a driver adds commands 21 and 22: it handles
// its numbers and hands every other one to the base.
class ExtendedCommandIPC : public ModuleCommandIPC {
 public:
  explicit ExtendedCommandIPC(RecordingDriver& driver) : ModuleCommandIPC(driver) {}

  // Answers 21 and 22 without touching the driver, so these commands leave nothing in its call
  // record. The order of the pack calls is the order on the wire: 22 gives true first, then the
  // mode.
  void ProcessCommand(ModuleCommand command, msgpack::unpacker& arguments, Reply& reply) override {
    switch (command) {
      case ModuleCommandDriverExtension21: {
        unsigned int value = 0;
        // Fails when the argument is missing or is not an unsigned integer. The early return
        // leaves the stored mode as it was, so a refused 21 does not disturb what 22 reports.
        if (!kv::utils::msgpack::GetNext(arguments, value)) {
          std::cout << "Module " << Name() << ": bad set force firmware request" << std::endl;
          reply.pack_false();
          return;
        }
        mode = value;
        reply.pack_true();
        return;
      }
      case ModuleCommandDriverExtension22:
        reply.pack_true();
        reply.pack_unsigned_int(mode);
        return;
      default:
        // The qualified name calls the base version directly; an unqualified call would come back
        // to this override and recurse without end.
        ModuleCommandIPC::ProcessCommand(command, arguments, reply);
    }
  }

  // Written on the loop's thread by command 21 and read on the test's thread at the end of a test,
  // hence atomic.
  std::atomic<unsigned int> mode{0};
};

// Runs three servers on one loop. The full driver sits behind both fullServer and extendedServer,
// so calls made through either endpoint land in the same record.
class CommandServerTest : public testing::Test {
 protected:
  // Each part refers to those built before it: servers to drivers, endpoints to servers and to
  // paths in the directory. The sockets join the loop last, once everything a request could reach
  // exists.
  CommandServerTest()
      : full("Test"),
        bare("Bare"),
        fullServer(full),
        bareServer(bare),
        extendedServer(full),
        fullEndpoint(context, dir.Endpoint("full.ipc"), fullServer),
        bareEndpoint(context, dir.Endpoint("bare.ipc"), bareServer),
        extendedEndpoint(context, dir.Endpoint("extended.ipc"), extendedServer) {
    fullEndpoint.Bind(loop);
    bareEndpoint.Bind(loop);
    extendedEndpoint.Bind(loop);
  }

  // One request and all it should cause. The fields are checked apart, so a refusal by the driver
  // (false, with a recorded call) differs from a refusal by the server (false, with no call and
  // usually a log line).
  struct Row {
    const char* what;
    // Raw bytes sent as they are, unlike the reply, which is hex text brought to one form by Norm
    // before it is compared.
    std::string request;
    std::string reply;  // hex
    // Empty means that the driver must not have been called at all.
    std::string calls;  // the driver's record, "; " between calls
    std::string log;    // everything printed while the request was served
    // Runs just before the request, to make the driver report something as unknown. The default
    // lets most rows leave it out.
    std::function<void()> setup = nullptr;
  };

  // The driver passed in must be the one behind the endpoint, since its record is what the row is
  // compared with. Rows run in order against the same server, so state kept by that server carries
  // over from one row to the next.
  void Check(Endpoint& endpoint, BareDriver& driver, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      if (row.setup) row.setup();
      // Made anew for each row, after its setup, so that the text compared below belongs to this
      // request alone.
      CaptureStdout out;
      EXPECT_EQ(Norm(row.reply), endpoint.Ask(row.request));
      // Read only after the reply has come back, and taken out of the record so that the next row
      // sees just its own calls.
      EXPECT_EQ(row.calls, driver.calls.Take());
      EXPECT_EQ(row.log, out.Text());
      // Undoes whatever a row's setup switched off. No request is in flight at this point, so the
      // loop's thread is not reading the flags.
      full.serviceCentreKnown = true;
      full.positionKnown = true;
      full.valuesKnown = true;
    }
  }

  // Declared in this order so that the loop ends before the sockets close,
  // and the sockets close before the context.
  zmq::context_t context{1};
  // Declared before the endpoints because their addresses are made from it, and so destroyed after
  // their sockets have closed.
  IpcDir dir;
  RecordingDriver full;
  BareDriver bare;
  ModuleCommandIPC fullServer;
  ModuleCommandIPC bareServer;
  ExtendedCommandIPC extendedServer;
  Endpoint fullEndpoint;
  Endpoint bareEndpoint;
  Endpoint extendedEndpoint;
  // Has to stay the last member: members are destroyed in reverse order, so the event thread ends
  // while the sockets, servers and drivers it uses still exist.
  Loop loop;
};

// A packet configuration with every field away from its default, in wire
// order, and two members past the last field.
std::vector<Obj> FullPacketMembers() {
  return {I(2),    S("text"), I(8),    I(35),   I(100),  I(3),     I(4),          I(1),       I(1000),
          I(2000), I(3000),   I(4000), I(1),    S("10.0.0.2"), S("255.0.0.0"), S("10.0.0.1"), S("dhcp"),
          B(true), I(1492),   I(3),    S("user"), S("secret"), S("service"), I(99), S("ignored")};
}

// The decoded counterpart of FullPacketMembers: its first 23 members fill the 23 fields set here,
// and the last two, 99 and "ignored", have none. A change to a value in one function needs the
// same change in the other.
PacketParameters FullPacket() {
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

// Builds the expected record with Describe, so that a row compares the whole parameter set, fields
// left at their defaults included.
std::string ConfigurePacketCall(unsigned int index, const PacketParameters& p) {
  return "ConfigurePacket(" + std::to_string(index) + "," + kvtest::Describe(p) + ")";
}

// Sets only what the two-member array carries. The other fields keep the defaults of
// PacketParameters, which is how the row shows that absent members leave them alone.
PacketParameters ShortPacket() {
  PacketParameters p;
  p.connectionType = 0;
  p.description = "text";
  return p;
}

// Goes through commands 0 to 38 with good arguments, with arguments the server refuses and, for
// many, with a refusal by the driver. Out-of-range integers must be refused rather than wrapped:
// an index of 4294967296 cut to 32 bits would become 0 and reach the driver.
TEST_F(CommandServerTest, EveryCommandOfTheBaseServer) {
  // Stops before the last argument, the separate flag that follows the array in the request, so
  // the rows append "true)" or "false)".
  const std::string sms = "SendSMS(+441234|+4420;hello;note;true;167;1;2;";
  // Members in wire order, with the destinations as a nested array; the record joins them with
  // "|".
  const std::vector<Obj> tx = {A({S("+441234"), S("+4420")}), S("hello"), S("note"), B(true), I(167), I(1), I(2)};
  // Commands 17 and 18 print the same text when their index is missing, so one constant serves
  // both.
  const std::string statusLog = "Module Test: bad get data link status request\n";
  // A reply begins with true or false, and any value follows it. Statistics keep a preset value
  // after false: 10 gives C2 A0, an empty string, and 14 gives C2 CA 00 00 00 00. Commands 29 and
  // 36 send false alone. Integers take their smallest form: 200 is CC C8, while 4294967301 needs
  // CF and eight bytes.
  Check(fullEndpoint, full, {
      // 0 to 9: the driver's own operations
      {"0 start", Req({I(0)}), "C3", "Start", ""},
      {"0 with extra objects", Req({I(0), S("junk"), I(5)}), "C3", "Start", ""},
      {"1 stop", Req({I(1)}), "C3", "Stop", ""},
      {"2 self-test", Req({I(2)}), "C3 02 AC " + Ascii("Test Started"), "PostStart", ""},
      {"3 debug on", Req({I(3), B(true)}), "C3", "SetDebug(true)", ""},
      {"3 debug as an integer", Req({I(3), I(1)}), "C2", "", "Module Test: bad module set debug request\n"},
      {"3 without an argument", Req({I(3)}), "C2", "", "Module Test: bad module set debug request\n"},
      {"4 dump state", Req({I(4)}), "C3", "DumpState", ""},
      {"5 reconnect", Req({I(5)}), "C3", "ReconnectFd", ""},
      {"6 session up", Req({I(6), I(0), B(true)}), "C3", "NotifyPacketSessionState(0,true)", ""},
      {"6 driver says false", Req({I(6), I(1), B(false)}), "C2", "NotifyPacketSessionState(1,false)", ""},
      {"6 without the flag", Req({I(6), I(0)}), "C2", "", "Module Test: bad is up notification\n"},
      {"6 negative index", Req({I(6), I(-1), B(true)}), "C2", "", "Module Test: bad is up notification\n"},
      {"6 index of 2^32", Req({I(6), I(4294967296LL), B(true)}), "C2", "",
       "Module Test: bad is up notification\n"},
      {"7 packet mode", Req({I(7), I(1)}), "C3", "SetModuleMode(1)", ""},
      {"7 mode 4", Req({I(7), I(4)}), "C2", "", "Module Test: bad module mode packet request\n"},
      {"7 mode as a string", Req({I(7), S("1")}), "C2", "", "Module Test: bad module mode packet request\n"},
      {"8 two members, the rest defaults", Req({I(8), I(0), A({I(0), S("text")})}), "C3",
       ConfigurePacketCall(0, ShortPacket()), ""},
      {"8 every field, members past the last ignored", Req({I(8), I(1), A(FullPacketMembers())}), "C2",
       ConfigurePacketCall(1, FullPacket()), ""},
      {"8 a map instead of an array", Req({I(8), I(0), M({{I(0), I(1)}})}), "C2", "",
       "Module Test: bad configure packet request\n"},
      {"8 without the array", Req({I(8), I(0)}), "C2", "", "Module Test: bad configure packet request\n"},
      {"8 without the index", Req({I(8)}), "C2", "", "Module Test: bad configure packet request\n"},
      {"8 a VPI that is a string", Req({I(8), I(0), A({I(1), S(""), S("8")})}), "C2", "",
       "Module Test: bad configure packet request\n"},
      {"8 a VPI beyond 16 bits", Req({I(8), I(0), A({I(1), S(""), I(65536)})}), "C2", "",
       "Module Test: bad configure packet request\n"},
      {"9 passthrough", Req({I(9), S("a"), S("b")}), "C3", "ConfigurePassthrough(a,b)", ""},
      {"9 driver says false", Req({I(9), S(""), S("b")}), "C2", "ConfigurePassthrough(,b)", ""},
      {"9 one string", Req({I(9), S("a")}), "C2", "", "Module Test: bad configure passthrough parameters\n"},
      // 10 to 15: statistics, each with its preset on failure
      {"10 string", Req({I(10), I(1)}), "C3 A5 " + Ascii("VDSL2"), "GetStatistic string(1)", ""},
      {"10 unknown to the driver", Req({I(10), I(0)}), "C2 A0", "GetStatistic string(0)", ""},
      {"10 id 110", Req({I(10), I(110)}), "C2 A0", "", "Module Test: bad get statistic string request 110\n"},
      {"10 id as a string", Req({I(10), S("1")}), "C2 A0", "",
       "Module Test: bad get statistic string request -1\n"},
      {"10 without an id", Req({I(10)}), "C2 A0", "", "Module Test: bad get statistic string request -1\n"},
      {"11 uint32", Req({I(11), I(1)}), "C3 CE EE 6B 28 00", "GetStatistic uint32(1)", ""},
      {"11 id 110", Req({I(11), I(110)}), "C2 00", "", "Module Test: bad get statistic uint32_t request 110\n"},
      {"12 int32", Req({I(12), I(1)}), "C3 F9", "GetStatistic int32(1)", ""},
      {"12 unknown to the driver", Req({I(12), I(3)}), "C2 00", "GetStatistic int32(3)", ""},
      {"12 id 200", Req({I(12), I(200)}), "C2 00", "", "Module Test: bad get statistic int32_t request 200\n"},
      {"13 uint64 above 2^32", Req({I(13), I(1)}), "C3 CF 00 00 00 01 00 00 00 05", "GetStatistic uint64(1)",
       ""},
      {"13 uint64 in its smallest form", Req({I(13), I(2)}), "C3 CC C8", "GetStatistic uint64(2)", ""},
      {"13 id -1: the text of command 11", Req({I(13), I(-1)}), "C2 00", "",
       "Module Test: bad get statistic uint32_t request -1\n"},
      {"14 float", Req({I(14), I(1)}), "C3 CA 41 48 00 00", "GetStatistic float(1)", ""},
      {"14 float preset", Req({I(14), I(0)}), "C2 CA 00 00 00 00", "GetStatistic float(0)", ""},
      {"14 id 110", Req({I(14), I(110)}), "C2 CA 00 00 00 00", "",
       "Module Test: bad get statistic float request 110\n"},
      {"15 bool", Req({I(15), I(1)}), "C3 C3", "GetStatistic bool(1)", ""},
      {"15 bool preset", Req({I(15), I(109)}), "C2 C2", "GetStatistic bool(109)", ""},
      {"15 id as a bool", Req({I(15), B(true)}), "C2 C2", "", "Module Test: bad get statistic bool request -1\n"},
      // 16 to 20: status and the physical layer
      {"16 physical-layer status", Req({I(16)}), "C3 03", "RequestPhysicalLayerStatus", ""},
      {"17 data-link status", Req({I(17), I(0)}), "C3 01", "RequestDataLinkLayerStatus(0)", ""},
      {"17 driver says false: preset 2", Req({I(17), I(1)}), "C2 02", "RequestDataLinkLayerStatus(1)", ""},
      {"17 without an index", Req({I(17)}), "C2 02", "", statusLog},
      {"18 data-link key", Req({I(18), I(0)}), "C3 34", "RequestDataLinkLayerKey(0)", ""},
      {"18 driver says false: preset 50", Req({I(18), I(1)}), "C2 32", "RequestDataLinkLayerKey(1)", ""},
      {"18 without an index", Req({I(18)}), "C2 32", "", statusLog},
      {"19 module status", Req({I(19)}), "C3 03 A2 " + Ascii("Up"), "RequestModuleStatus", ""},
      {"20 physical layer", Req({I(20), I(2), A({I(2), I(1)}), A({}), A({I(-3)})}), "C3",
       "ConfigurePhysicalLayer(2,{1,2},{},{-3})", ""},
      {"20 driver says false", Req({I(20), I(0), A({}), A({}), A({})}), "C2",
       "ConfigurePhysicalLayer(0,{},{},{})", ""},
      {"20 selection 5", Req({I(20), I(5), A({}), A({}), A({})}), "C2", "",
       "Module Test: bad set band group request\n"},
      {"20 a set holding a string", Req({I(20), I(1), A({}), A({S("x")}), A({})}), "C2", "",
       "Module Test: bad set band group request\n"},
      {"20 without the third set", Req({I(20), I(1), A({}), A({})}), "C2", "",
       "Module Test: bad set band group request\n"},
      // 21 and 22 belong to the drivers' own servers
      {"21 on the base server", Req({I(21), I(2)}), "C2", "", ""},
      {"22 on the base server", Req({I(22)}), "C2", "", ""},
      // 23 to 38: the capabilities
      {"23 fast poll", Req({I(23), B(true)}), "C3", "SetFastPoll(true)", ""},
      {"23 as an integer", Req({I(23), I(1)}), "C2", "", "Module Test: bad fastpoll request\n"},
      {"24 serial", Req({I(24), S("SN1")}), "C3", "SetSerial(SN1)", ""},
      {"24 as an integer", Req({I(24), I(1)}), "C2", "", "Module Test: bad serial number\n"},
      {"25 bearer service", Req({I(25), I(7)}), "C3", "SetBearerService(7)", ""},
      {"25 driver says false", Req({I(25), I(0)}), "C2", "SetBearerService(0)", ""},
      {"25 a speed outside the table", Req({I(25), I(8)}), "C2", "",
       "Module Test: bad bearer service parameters\n"},
      {"26 send SMS", Req({I(26), A(tx), B(true)}), "C3", sms + "true)", ""},
      {"26 driver says false", Req({I(26), A(tx), B(false)}), "C2", sms + "false)", ""},
      {"26 a destination that is a number", Req({I(26), A({A({I(4412)})}), B(true)}), "C2", "",
       "Module Test: bad send SMS request\n"},
      {"26 without the flag", Req({I(26), A(tx)}), "C2", "", "Module Test: bad send SMS request\n"},
      {"27 delete SMS", Req({I(27), I(1), I(3)}), "C3", "DeleteSMS(1,3)", ""},
      {"27 driver says false", Req({I(27), I(0), I(-1)}), "C2", "DeleteSMS(0,-1)", ""},
      {"27 memory 2", Req({I(27), I(2), I(3)}), "C2", "", "Module Test: bad delete SMS packet request\n"},
      {"28 set service centre", Req({I(28), S("+447785016005"), I(145)}), "C3",
       "SetServiceCentre(+447785016005,145)", ""},
      {"28 without the type", Req({I(28), S("+44")}), "C2", "", "Module Test: bad set SMS service centre request\n"},
      {"29 get service centre", Req({I(29)}), "C3 AD " + Ascii("+447785016005") + " CC 91", "GetServiceCentre",
       ""},
      {"29 unknown: false alone", Req({I(29)}), "C2", "GetServiceCentre", "",
       [this] { full.serviceCentreKnown = false; }},
      {"30 SMS request", Req({I(30)}), "C3", "SMSRequest", ""},
      {"31 GPS status", Req({I(31)}), "C3 02 A6 " + Ascii("3D fix"), "GetGPSStatus", ""},
      {"32 GPS debug", Req({I(32), B(false)}), "C3", "SetGPSDebug(false)", ""},
      {"32 as a string", Req({I(32), S("on")}), "C2", "", "Module Test: bad GSP debug parameters\n"},
      {"33 configure GPS", Req({I(33), B(true), I(5), B(false)}), "C3", "ConfigureGPS(true,5,false)", ""},
      {"33 without the last flag", Req({I(33), B(true), I(5)}), "C2", "",
       "Module Test: bad GSP configure parameters\n"},
      {"34 GPS request", Req({I(34)}), "C2", "GPSRequest", ""},
      {"35 GPS position", Req({I(35)}), "C3 C3 9F 82 05 1E 0C 29 00 00 A0 00 00 00 C2 CA 00 00 00 00 "
       "C2 CA 00 00 00 00 02 1E 29 00", "GetGPSPosition", ""},
      {"35 unknown: the default record", Req({I(35)}), "C2 C2 9F 80 00 00 A0 00 00 00 C2 CA 00 00 00 00 "
       "C2 CA 00 00 00 00 00 CE 7F FF FF FF 00 00", "GetGPSPosition", "", [this] { full.positionKnown = false; }},
      {"36 GPS values", Req({I(36)}), "C3 01 02 CD 01 2C", "GetGPSValues", ""},
      {"36 unknown: false alone", Req({I(36)}), "C2", "GetGPSValues", "", [this] { full.valuesKnown = false; }},
      {"37 configure SIM", Req({I(37), S("1234")}), "C3", "ConfigureSIM(1234)", ""},
      {"37 as an integer", Req({I(37), I(1234)}), "C2", "", "Module Test: bad configure SIM packet request\n"},
      {"38 SIM state", Req({I(38)}), "C3 04", "GetSIMState", ""},
  });
}

// The log shows -1 when no usable number could be read, and the number itself when it was read but
// lies past 38. Command 0 starts the driver, so nothing here may fall back to 0; the empty call
// column checks that, for 2^32 and for an array holding 0 as well.
TEST_F(CommandServerTest, BadCommandNumbers) {
  Check(fullEndpoint, full, {
      {"empty request", "", "C2", "", "Module Test: bad command received, empty request\n"},
      {"nil", Req({Nil()}), "C2", "", "Module Test: bad command received -1\n"},
      {"a string", Req({S("0")}), "C2", "", "Module Test: bad command received -1\n"},
      {"-1", Req({I(-1)}), "C2", "", "Module Test: bad command received -1\n"},
      {"39", Req({I(39)}), "C2", "", "Module Test: bad command received 39\n"},
      {"1000", Req({I(1000)}), "C2", "", "Module Test: bad command received 1000\n"},
      {"2^32", Req({I(4294967296LL)}), "C2", "", "Module Test: bad command received -1\n"},
      {"a float", Req({F(0.0f)}), "C2", "", "Module Test: bad command received -1\n"},
      {"an array holding 0", Req({A({I(0)})}), "C2", "", "Module Test: bad command received -1\n"},
      {"a number cut short", Req({Raw("cd 00")}), "C2", "", "Module Test: bad command received -1\n"},
  });
}

// Commands 23 and 24 read their argument first; 25 to 38 refuse before
// reading anything, so a bad argument goes unnoticed.
TEST_F(CommandServerTest, MissingCapabilities) {
  // One text for each missing capability, shared by the commands that need it: CSD for 25, SMS for
  // 26 to 30, GPS for 31 to 36, SIM for 37 and 38.
  const std::string csd = "Module Bare does not support CSD\n";
  const std::string sms = "Module Bare does not support SMS\n";
  const std::string gps = "Module Bare does not support GPS\n";
  const std::string sim = "Module Bare does not support SIM\n";
  Check(bareEndpoint, bare, {
      {"23", Req({I(23), B(true)}), "C2", "", "Module Bare does not support fastpoll\n"},
      {"23 bad argument first", Req({I(23), S("on")}), "C2", "", "Module Bare: bad fastpoll request\n"},
      {"24: false without a word", Req({I(24), S("SN1")}), "C2", "", ""},
      {"24 bad argument first", Req({I(24), I(1)}), "C2", "", "Module Bare: bad serial number\n"},
      {"25", Req({I(25), S("not read")}), "C2", "", csd},
      {"26", Req({I(26), I(1)}), "C2", "", sms},
      {"27", Req({I(27)}), "C2", "", sms},
      {"28", Req({I(28), I(1), I(2)}), "C2", "", sms},
      {"29", Req({I(29)}), "C2", "", sms},
      {"30", Req({I(30)}), "C2", "", sms},
      {"31", Req({I(31)}), "C2", "", gps},
      {"32", Req({I(32), I(3)}), "C2", "", gps},
      {"33", Req({I(33)}), "C2", "", gps},
      {"34", Req({I(34)}), "C2", "", gps},
      {"35", Req({I(35)}), "C2", "", gps},
      {"36", Req({I(36)}), "C2", "", gps},
      {"37", Req({I(37), B(true)}), "C2", "", sim},
      {"38", Req({I(38)}), "C2", "", sim},
      {"the common commands still serve", Req({I(16)}), "C3 03", "RequestPhysicalLayerStatus", ""},
  });
}

// Each malformed request gets [false] and a line; the request after it is
// served as usual.
TEST_F(CommandServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  // Chosen to make a frame of exactly 300 bytes: 1 for the command, 3 for the string header, 294
  // characters, and 2 for the string "b".
  const std::string longString(294, 'x');
  struct Case {
    const char* what;
    // Sent together as one message; two entries make a two-frame request, which is refused as a
    // whole.
    std::vector<std::string> frames;
    std::string reply;
    std::string log;
  };
  // The number in the log tells how far reading got: -1 when the command itself was unreadable,
  // otherwise the command whose argument failed. Exceptions thrown by the driver also end in a
  // plain false, with the text added when there is one.
  const Case cases[] = {
      {"empty frame", {""}, "C2", "Module Test: bad command received, empty request\n"},
      {"0xc1", {Hex("c1")}, "C2", "Module Test: bad command received -1, parse error\n"},
      {"a 300-byte frame", {Req({I(9), S(longString), S("b")})}, "C2",
       "Module Test: bad command received, request of 300 bytes, longer than 255\n"},
      {"an array claiming 2^32 members", {Hex("dd ff ff ff ff")}, "C2", "Module Test: bad command received -1\n"},
      {"a map claiming 2^32 pairs as an argument", {Req({I(9), Raw("df ff ff ff ff")})}, "C2",
       "Module Test: bad configure passthrough parameters\n"},
      {"an array nested 40 deep", {std::string(40, '\x91') + "\x00"}, "C2",
       "Module Test: bad command received -1, parse error\n"},
      {"a string 8 argument", {Req({I(9), Raw("d9 01 61"), S("b")})}, "C2",
       "Module Test: bad command received 9, parse error\n"},
      {"a bin argument", {Req({I(24), Raw("c4 01 61")})}, "C2", "Module Test: bad command received 24, parse error\n"},
      {"a string 8 inside the packet array", {Req({I(8), I(0), A({I(1), Raw("d9 01 61")})})}, "C2",
       "Module Test: bad command received 8, parse error\n"},
      {"a bin destination inside the SMS array", {Req({I(26), A({A({Raw("c4 01 31")})}), B(true)})}, "C2",
       "Module Test: bad command received 26, parse error\n"},
      {"an ext argument", {Req({I(37), Raw("d4 01 00")})}, "C2", "Module Test: bad command received 37, parse error\n"},
      {"trailing garbage after a valid command", {Req({I(16), Raw("c1 c1 ff")})}, "C3 03", ""},
      {"two frames", {Req({I(0)}), Req({I(1)})}, "C2", "Module Test: bad command received, request of 2 frames\n"},
      {"a driver that throws", {Req({I(9), S("throw"), S("b")})}, "C2",
       "Module Test: command 9 failed: driver refused\n"},
      {"a driver that throws a number", {Req({I(9), S("throw int"), S("b")})}, "C2",
       "Module Test: command 9 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Lives in its own block, so the follow-up request below is not part of the captured text.
      CaptureStdout out;
      EXPECT_EQ(Norm(c.reply), fullEndpoint.Ask(c.frames));
      EXPECT_EQ(c.log, out.Text());
    }
    // Drops whatever the malformed request left in the record, since the check below must see the
    // follow-up's call alone.
    full.calls.Take();
    // Shows that the server is still in step: a REP socket has to answer one request before it can
    // take the next, so a swallowed reply would block this one.
    EXPECT_EQ("C3 03", fullEndpoint.Ask(Req({I(16)})));
    EXPECT_EQ("RequestPhysicalLayerStatus", full.calls.Take());
  }
}

// Even rounds send the single byte c1, which is refused, and odd rounds send command 16, which
// succeeds. A reply that is lost, doubled or shifted by one round therefore breaks the
// alternation, and the assertion stops at the first such round.
TEST_F(CommandServerTest, ManyRequestsEachGetOneReply) {
  for (int i = 0; i < 200; ++i) {
    const std::string request = i % 2 ? Req({I(16)}) : std::string(1, static_cast<char>(0xc1));
    const std::string expected = i % 2 ? "C3 03" : "C2";
    CaptureStdout out;
    ASSERT_EQ(expected, fullEndpoint.Ask(request)) << i;
  }
}

// Several clients at once: the server takes the requests that queue up in
// one call, and each must still get its own answer, in its turn.
TEST_F(CommandServerTest, ConcurrentClientsEachGetTheirOwnReplies) {
  constexpr int kClients = 4;
  constexpr int kRequests = 300;
  std::vector<std::thread> clients;
  // One counter for each client, written only by that client's thread and read after the join, so
  // no lock is needed.
  std::vector<int> wrong(kClients, 0);
  // Takes in the lines printed for the refused requests of all clients. They are not compared; the
  // replies alone decide the result.
  CaptureStdout out;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each thread makes its own socket, because ZeroMQ sockets must not be shared between
      // threads as these are used, while the context may be.
      zmq::socket_t req(context, zmq::socket_type::req);
      req.set(zmq::sockopt::linger, 0);
      req.set(zmq::sockopt::rcvtimeo, 5000);
      req.connect(dir.Endpoint("full.ipc"));
      for (int i = 0; i < kRequests; ++i) {
        // Client c alternates a good command with one that is refused.
        const bool good = (i + c) % 2 == 0;
        // In the same round, clients 0 and 2 send the opposite kind of request to clients 1 and 3,
        // so an answer handed to the wrong neighbour can be told from the right one.
        const std::string request = good ? Req({I(16)}) : std::string(1, static_cast<char>(0xc1));
        req.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        // A timeout and a wrong answer both count as one error.
        if (!req.recv(reply) || ToHex(reply.to_string()) != (good ? "C3 03" : "C2")) ++wrong[c];
      }
    });
  }
  // Must come before the counters are read and before the vectors the threads refer to go away.
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(0, wrong[c]) << "client " << c;
}

// The rows depend on their order, because the mode stays in the server between requests: 22 first
// reports 0, then 21 stores 300, and 22 reports CD 01 2C, which is 1 * 256 + 44.
TEST_F(CommandServerTest, ADriverServerAddsItsOwnCommands) {
  Check(extendedEndpoint, full, {
      {"22 before any 21", Req({I(22)}), "C3 00", "", ""},
      {"21 with 300", Req({I(21), I(300)}), "C3", "", ""},
      {"22 packs 300 as 16 bits", Req({I(22)}), "C3 CD 01 2C", "", ""},
      {"21 with a string", Req({I(21), S("2")}), "C2", "", "Module Test: bad set force firmware request\n"},
      {"every other number goes to the base", Req({I(16)}), "C3 03", "RequestPhysicalLayerStatus", ""},
      {"and so do bad arguments", Req({I(3)}), "C2", "", "Module Test: bad module set debug request\n"},
  });
  // Still 300 after the refused string, so a bad command 21 has not changed the mode.
  EXPECT_EQ(300u, extendedServer.mode.load());
}

// A fix with its time stamps: the array carries the set time and uptime as
// signed 32-bit integers and the coordinates as 32-bit floats.
class PositionDriver : public RecordingDriver {
 public:
  // Reports a valid position filled in at the moment of the request, so its time stamps change
  // from run to run and the reply cannot be compared with fixed hex.
  bool GetGPSPosition(bool& valid, GPSPosition& position) override {
    valid = true;
    // Here each flag follows its value, while in the array the flag comes first: true and 5130.25
    // are expected as elements 7 and 8, false and 12.5 as 9 and 10. The 9 goes to the end, as
    // element 14.
    position.Set(GPSFixDGPS, "fix", 9, 5130.25f, true, 12.5f, false);
    return true;
  }
};

// Calls the server directly, without a loop or a REP socket: ExecuteCommand writes its reply to
// the socket it is given, here one end of an in-process pair. Everything runs on the test's own
// thread.
TEST(CommandServer, PositionAfterAFix) {
  PositionDriver driver;
  ModuleCommandIPC server(driver);
  zmq::context_t context(1);
  zmq::socket_t pub(context, zmq::socket_type::pair);
  zmq::socket_t peer(context, zmq::socket_type::pair);
  pub.bind("inproc://position");
  peer.connect("inproc://position");
  const std::string request = Req({I(35)});
  server.ExecuteCommand(&pub, request.data(), static_cast<unsigned int>(request.size()));
  zmq::message_t reply;
  // Does not wait, since the reply must already be queued when ExecuteCommand returns; a reply
  // that is not there fails at once.
  ASSERT_TRUE(peer.recv(reply, zmq::recv_flags::dontwait));
  const std::string bytes = reply.to_string();
  // Elements 9 and 11 are 0xca floats.
  size_t offset = 0;
  // The handles own the memory of the decoded objects, so the vector has to outlive array and e,
  // which point into it.
  std::vector<msgpack::object_handle> objects;
  while (offset < bytes.size()) objects.push_back(msgpack::unpack(bytes.data(), bytes.size(), offset));
  // The command's result, the valid flag filled in by the driver, and the position array.
  ASSERT_EQ(3u, objects.size());
  EXPECT_TRUE(objects[0].get().as<bool>());
  EXPECT_TRUE(objects[1].get().as<bool>());
  const msgpack::object& array = objects[2].get();
  // Comes before the array is touched, because via is a union whose array member has meaning only
  // for this type.
  ASSERT_EQ(msgpack::type::ARRAY, array.type);
  // Fatal on a mismatch, since the checks below index as far as e[14].
  ASSERT_EQ(15u, array.via.array.size);
  const msgpack::object* e = array.via.array.ptr;
  EXPECT_EQ(GPSFixDGPS, e[1].as<int>());
  EXPECT_EQ("fix", e[3].as<std::string>());
  // The exact stamps depend on the clock, so only their lower bounds are checked: this one must
  // have been set, while e[6] may be 0.
  EXPECT_GT(e[4].as<long long>(), 0);
  EXPECT_GE(e[6].as<long long>(), 0);
  EXPECT_TRUE(e[7].as<bool>());
  // The type is checked apart from the value because as<float> also accepts a 64-bit float, which
  // would hide a change in the wire format.
  EXPECT_EQ(msgpack::type::FLOAT32, e[8].type);
  EXPECT_FLOAT_EQ(5130.25f, e[8].as<float>());
  EXPECT_FALSE(e[9].as<bool>());
  EXPECT_FLOAT_EQ(12.5f, e[10].as<float>());
  EXPECT_EQ(9, e[14].as<int>());
}

}  // namespace
