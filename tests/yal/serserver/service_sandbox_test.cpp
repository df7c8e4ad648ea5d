// The bridge between a serial line (a pseudo-terminal here) and TCP on
// loopback: both modes, bytes both ways, peers that vanish or crowd in,
// the address a listener accepts, reconnection, the serial read limits
// and the way the bridge stops.

#include "yal/serserver/service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge-support.h"
#include "yal/os/thread.h"

namespace {

using bridgetest::accept_within;
using bridgetest::closed_by_peer;
using bridgetest::connect_to;
using bridgetest::fd_guard;
using bridgetest::locked;
using bridgetest::read_some;
using bridgetest::wait_until;
using bridgetest::write_all;
using testing::HasSubstr;
using yal::serserver::serserver_params;
using yal::serserver::service;

// Holds one bridge between a pseudo-terminal and loopback TCP. The bridge works on the fixture's
// params, so tests change them before start() and read its state and counters there. The member
// order matters: bridge is declared last and destroyed first, while the settings, the line and the
// capture still exist.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : params("com1", "") { bridgetest::line_settings(params, line); }

  service& make_bridge() {
    bridge.reset(new service(params, 10));
    return *bridge;
  }
  // Runs the bridge (make_bridge() unless one is there) as a listener on a
  // free port and returns a client connected to it.
  fd_guard connected_client() {
    const uint16_t port = bridgetest::free_port();
    bridgetest::set_network(params, true, "0.0.0.0", port);
    // A test may have put a bridge of its own class here already, and that one is kept.
    if (!bridge) make_bridge();
    if (!bridge->start()) return fd_guard();
    fd_guard client = connect_to(port);
    // connect() can succeed before the bridge's thread has taken the connection, so this waits for
    // the state. On failure the caller gets an empty guard and sees a negative descriptor.
    if (!connected()) return fd_guard();
    return client;
  }
  // The bridge's threads write these values while the test runs, so they are read through locked()
  // and not directly.
  int state() { return locked(*bridge, params.state); }
  bool connected() {
    return wait_until([this] { return state() == yal::serserver::state_connected; });
  }
  // True for any other state, so it fits a listener that listens again as well as a client that
  // waits for its next attempt.
  bool not_connected() {
    return wait_until([this] { return state() != yal::serserver::state_connected; });
  }

  // Bytes written on one end come out at the other.
  void expect_both_ways(int tcp, const std::string& tag) {
    ASSERT_TRUE(write_all(tcp, "to serial " + tag));
    // The lengths are those of the fixed texts, 10 for "to serial " and 11 for "to network ", plus
    // the tag.
    EXPECT_EQ(read_some(line.master(), 10 + tag.size()), "to serial " + tag);
    ASSERT_TRUE(write_all(line.master(), "to network " + tag));
    EXPECT_EQ(read_some(tcp, 11 + tag.size()), "to network " + tag);
  }

  bridgetest::captured_output out;
  bridgetest::pty_line line;
  serserver_params params;
  std::unique_ptr<service> bridge;
};

bool thread_named(const std::string& name) {
  // Held for the whole walk, so that the list cannot change under the loop.
  yal::os::mutex_guard hold(yal::os::thread_list);
  for (yal::os::thread_os_iface* t : yal::os::threads)
    if (t->get_name() == name && t->get_state() == yal::os::active) return true;
  return false;
}

TEST_F(BridgeTest, ThreadsAreNamedAfterThePortsFirstLetter) {
  serserver_params other("console", "");
  {
    // The bridge is not started here: its threads exist from construction on. The names use the
    // first letter of "console".
    service b(other, 10);
    EXPECT_TRUE(wait_until([] { return thread_named("ssNc") && thread_named("ssTc"); }));
  }
  // Checked without waiting, so the destructor must return only after its threads have ended.
  EXPECT_FALSE(thread_named("ssNc")) << "the threads end with the bridge";
  EXPECT_FALSE(thread_named("ssTc"));
}

TEST_F(BridgeTest, StartRefusesSettingsItCannotRun) {
  struct refused {
    bool listen;
    const char* ip;
    uint16_t port;
  };
  make_bridge();
  for (const refused& r :
       {refused{false, "0.0.0.0", 4001}, refused{false, "127.0.0.1", 0}, refused{true, "0.0.0.0", 0}}) {
    bridgetest::set_network(params, r.listen, r.ip, r.port);
    EXPECT_FALSE(bridge->start()) << r.ip << ":" << r.port;
    EXPECT_FALSE(bridge->is_started());
  }
  params.network_address = yal::tcpip::address();
  yal::serserver::set_address_port(params.network_address, 4001);
  EXPECT_FALSE(bridge->start()) << "an address that is not valid";
}

TEST_F(BridgeTest, ClientCarriesBytesBothWays) {
  uint16_t port = 0;
  fd_guard listener = bridgetest::tcp_listener(&port);
  bridgetest::set_network(params, false, "127.0.0.1", port);
  params.tba = 1;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  EXPECT_TRUE(bridge->start()) << "a running bridge starts at once";
  fd_guard peer = accept_within(listener.get());
  ASSERT_GE(peer.get(), 0);
  ASSERT_TRUE(connected());
  expect_both_ways(peer.get(), "one");
  // "to serial one" has 13 bytes and "to network one" has 14. The counters are polled, since the
  // bytes can arrive here before the bridge's thread has counted them.
  EXPECT_TRUE(wait_until(
      [&] { return locked(*bridge, params.net_bytes_rx) == 13 && locked(*bridge, params.ser_bytes_rx) == 14; }));
  // attempts counts failed tries, so a first try that succeeds leaves it at 0.
  EXPECT_EQ(locked(*bridge, params.attempts), 0);
  EXPECT_EQ(locked(*bridge, params.started), 1);

  // The line is raw, 8N1 at the set speed, without modem control.
  termios t = line.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
}

TEST_F(BridgeTest, ClientReconnectsAfterThePeerVanishes) {
  uint16_t port = 0;
  fd_guard listener = bridgetest::tcp_listener(&port);
  bridgetest::set_network(params, false, "127.0.0.1", port);
  params.tba = 1;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  {
    fd_guard first = accept_within(listener.get());
    ASSERT_GE(first.get(), 0);
    ASSERT_TRUE(connected());
    expect_both_ways(first.get(), "before");
  }
  // The end of the first session must be seen before going on. Otherwise connected() below could
  // still be answered by the old one.
  ASSERT_TRUE(not_connected());
  fd_guard second = accept_within(listener.get());
  ASSERT_GE(second.get(), 0) << "the client connects again after tba";
  ASSERT_TRUE(connected());
  expect_both_ways(second.get(), "after");
  EXPECT_EQ(locked(*bridge, params.restarts), 1);
}

TEST_F(BridgeTest, ClientCountsFailedAttemptsAndWaitsBetweenThem) {
  // Nothing listens on this port, so each attempt is refused at once and the time passes in the
  // waits of 1 second between them.
  bridgetest::set_network(params, false, "127.0.0.1", bridgetest::free_port());
  params.tba = 1;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  EXPECT_TRUE(wait_until([&] { return locked(*bridge, params.attempts) >= 3; }, 15000));
  EXPECT_EQ(state(), yal::serserver::state_client_waiting);
  // stop() arrives during a wait and has to end in the plain unconnected state, not in the waiting
  // one.
  bridge->stop();
  EXPECT_EQ(state(), yal::serserver::state_not_connected);
  EXPECT_FALSE(bridge->is_started());
}

TEST_F(BridgeTest, ALongWaitBetweenAttemptsEndsWithStopAndStart) {
  bridgetest::set_network(params, false, "127.0.0.1", bridgetest::free_port());
  params.tba = serserver_params::max_tba;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  ASSERT_TRUE(wait_until([&] { return state() == yal::serserver::state_client_waiting; }));
  // With the longest wait, a second attempt cannot happen during the test. A count of 1 after the
  // restart therefore means that start() set it back and tried at once.
  EXPECT_EQ(locked(*bridge, params.attempts), 1);
  bridge->stop();
  EXPECT_FALSE(bridge->is_started());
  ASSERT_TRUE(bridge->start());
  EXPECT_TRUE(wait_until([&] {
    return state() == yal::serserver::state_client_waiting && locked(*bridge, params.attempts) == 1;
  })) << "the new start makes its first attempt at once";
}

TEST_F(BridgeTest, ListenerCarriesBytesAndRecordsThePeer) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  // Checked right after start() without waiting: the socket already listens when start() returns,
  // so a client may connect immediately.
  EXPECT_EQ(state(), yal::serserver::state_listening);
  fd_guard client = connect_to(port);
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(connected());
  expect_both_ways(client.get(), "listen");
  EXPECT_EQ(locked(*bridge, params.from).get_address_str(), "127.0.0.1");
  // The recorded port is the client's own end of the connection, not the port the bridge listens
  // on.
  EXPECT_EQ(locked(*bridge, params.from).get_port_str(), std::to_string(bridgetest::local_port(client.get())));
}

TEST_F(BridgeTest, ListenerWithoutAcceptNewKeepsTheFirstClient) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard first = connect_to(port);
  ASSERT_TRUE(connected());
  fd_guard second = connect_to(port);
  ASSERT_GE(second.get(), 0);
  // The second connection is taken and then closed, so the client sees a successful connect
  // followed by an end of stream.
  EXPECT_TRUE(closed_by_peer(second.get())) << "the second client is sent away";
  expect_both_ways(first.get(), "still first");
}

TEST_F(BridgeTest, ListenerWithAcceptNewHandsThePortToTheNewClient) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  params.accept_new = true;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard first = connect_to(port);
  ASSERT_TRUE(connected());
  expect_both_ways(first.get(), "first");
  fd_guard second = connect_to(port);
  ASSERT_GE(second.get(), 0);
  EXPECT_TRUE(closed_by_peer(first.get())) << "the first connection is closed";
  // The bridge closes the old connection before it serves the new one, so the state has to come
  // back to connected before bytes are sent.
  ASSERT_TRUE(connected());
  expect_both_ways(second.get(), "second");
}

TEST_F(BridgeTest, ListenerAcceptsOnlyTheAddressItNames) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "127.0.0.2", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  // Repeated to show that turning a client away does not end the listener.
  for (int i = 0; i < 3; ++i) {
    fd_guard stranger = connect_to(port, "127.0.0.1");
    ASSERT_GE(stranger.get(), 0);
    EXPECT_TRUE(closed_by_peer(stranger.get())) << "a client from another address is sent away";
  }
  EXPECT_NE(state(), yal::serserver::state_connected);
  EXPECT_THAT(out.text(), HasSubstr("serserver com1: connection from 127.0.0.1 refused: only 127.0.0.2 is accepted."));

  fd_guard allowed = connect_to(port, "127.0.0.2");
  ASSERT_GE(allowed.get(), 0);
  ASSERT_TRUE(connected());
  expect_both_ways(allowed.get(), "allowed");
}

TEST_F(BridgeTest, ListenerServesTheNextClientAfterOneVanishes) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  for (int i = 0; i < 5; ++i) {
    // Connects, sends a little garbage and goes: some leave with a reset.
    fd_guard gone = connect_to(port);
    ASSERT_GE(gone.get(), 0);
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end.
    write_all(gone.get(), std::string("\xff\x00\x1b[2J", 6));
    if (i % 2) {
      // Lingering with a time of 0 makes close() send a reset instead of an orderly end. It must
      // be set before the guard closes the socket at the end of the round.
      linger l{1, 0};
      setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  ASSERT_TRUE(
      wait_until([&] { return state() != yal::serserver::state_connected && locked(*bridge, params.started) == 1; }));
  fd_guard client;
  // The bridge may still be busy with one of the vanished clients and turn this one away, so the
  // client connects anew until a session holds.
  ASSERT_TRUE(wait_until([&] {
    client = connect_to(port);
    if (client.get() < 0 || !wait_until([&] { return state() == yal::serserver::state_connected; }, 1000)) {
      client.reset();
      return false;
    }
    return true;
  }));
  // The line may still hold some of the garbage before the new bytes.
  ASSERT_TRUE(write_all(client.get(), "to serial next"));
  std::string on_line;
  ASSERT_TRUE(wait_until([&] {
    // Collects the output piece by piece, as the text may arrive split up and behind leftover
    // garbage.
    on_line += read_some(line.master(), 4096, 100);
    return on_line.find("to serial next") != std::string::npos;
  }));
  ASSERT_TRUE(write_all(line.master(), "to network next"));
  EXPECT_EQ(read_some(client.get(), 15), "to network next");
}

TEST_F(BridgeTest, AFloodFromTheNetworkArrivesWhole) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());
  std::string flood(256 * 1024, '\0');
  // The fixed seed gives the same bytes in every run. They cover control characters as well, which
  // a line that is not raw would change or swallow.
  std::mt19937 random(7);
  for (char& c : flood) c = static_cast<char>(random());
  std::string received;
  // The line has to be emptied while the client writes. It holds far less than 256 KiB, so without
  // a reader both sides would come to a standstill.
  std::thread reader([&] { received = read_some(line.master(), flood.size(), 5000); });
  EXPECT_TRUE(write_all(client.get(), flood));
  reader.join();
  // Compares with == inside EXPECT_TRUE, so that a failure prints the two sizes and not the binary
  // data.
  EXPECT_TRUE(received == flood) << "received " << received.size() << " of " << flood.size() << " bytes";
  EXPECT_TRUE(wait_until([&] { return locked(*bridge, params.net_bytes_rx) == flood.size(); }));
}

TEST_F(BridgeTest, TheSerialLineHangingUpEndsTheConnection) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());
  line.hang_up();
  EXPECT_TRUE(closed_by_peer(client.get()));
  // Losing the line ends the session but not the listener, which still takes the next client
  // before it fails to open the line.
  EXPECT_TRUE(not_connected());
  fd_guard next = connect_to(port);
  ASSERT_GE(next.get(), 0);
  EXPECT_TRUE(closed_by_peer(next.get())) << "without its line the listener sends clients away";
  // The line is printed by the bridge's thread, which may still be on its
  // way there when the client sees the connection end. (This program runs
  // in the sandbox, whose private devpts keeps other programs' new ptys
  // from taking the hung-up line's number.)
  EXPECT_TRUE(wait_until([&] { return out.text().find("serserver com1: failed to open serial port.\n") != std::string::npos; }))
      << out.text();
}

TEST_F(BridgeTest, StopEndsTheConnectionAndStartRunsAgain) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());
  bridge->stop();
  EXPECT_TRUE(closed_by_peer(client.get()));
  EXPECT_FALSE(bridge->is_started());
  EXPECT_EQ(state(), yal::serserver::state_not_connected);
  // A negative descriptor means the connect was refused: stop() closes the listening socket as
  // well as the connection.
  EXPECT_EQ(connect_to(port).get(), -1) << "nothing listens while stopped";

  ASSERT_TRUE(bridge->start());
  fd_guard again = connect_to(port);
  ASSERT_GE(again.get(), 0);
  ASSERT_TRUE(connected());
  expect_both_ways(again.get(), "again");
}

TEST_F(BridgeTest, APortInUseDoesNotCountAsStarted) {
  uint16_t port = 0;
  // Has to stay open until the end of the test, since it is what keeps the port occupied.
  fd_guard taken = bridgetest::tcp_listener(&port);
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  // Another socket listens on 127.0.0.1 with that port.
  EXPECT_FALSE(bridge->start());
  EXPECT_FALSE(bridge->is_started());
}

TEST_F(BridgeTest, DestroyingAConnectedBridgeEndsEverything) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());
  // Destroyed without a stop() before it, so the destructor itself must close the connection and
  // end the threads.
  bridge.reset();
  EXPECT_TRUE(closed_by_peer(client.get()));
  EXPECT_FALSE(thread_named("ssNc"));
}

TEST_F(BridgeTest, ReadLimitsAreClampedWhenTheBridgeStarts) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  params.vmin = 0;
  params.vtime = 300;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  // start() writes the clamped values back into the settings. The upper limit is 255 because a
  // terminal's control characters, VTIME among them, hold a single byte.
  EXPECT_EQ(params.vmin, 1);
  EXPECT_EQ(params.vtime, 255);
}

TEST_F(BridgeTest, ReadLimitsHoldBytesBackUntilTheLineIsQuiet) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  params.vmin = 10;
  // vtime counts tenths of a second, so 5 means 0.5 s. Three bytes stay below vmin and wait for
  // that silence, and the 200 ms read below ends before it. Ten bytes reach vmin and need no
  // silence.
  params.vtime = 5;
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());

  ASSERT_TRUE(write_all(line.master(), "abc"));
  EXPECT_EQ(read_some(client.get(), 3, 200), "") << "held back while the line may go on";
  EXPECT_EQ(read_some(client.get(), 3, 5000), "abc") << "sent once the line is quiet for 0.5 s";

  ASSERT_TRUE(write_all(line.master(), "0123456789"));
  EXPECT_EQ(read_some(client.get(), 10, 5000), "0123456789");
}

TEST_F(BridgeTest, EverySerialByteGoesOutAloneWithTheDefaultLimits) {
  const uint16_t port = bridgetest::free_port();
  bridgetest::set_network(params, true, "0.0.0.0", port);
  make_bridge();
  ASSERT_TRUE(bridge->start());
  fd_guard client = connect_to(port);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(write_all(line.master(), "x"));
  // The limit of 900 ms is the point of the test: a bridge that noticed the byte only at the end
  // of a poll slice would be too late.
  EXPECT_EQ(read_some(client.get(), 1, 900), "x") << "well before the 1 s poll slice";
}

// The client sends and closes at once: everything it sent still reaches
// the line, also what the line had not passed on when the session ended.
TEST_F(BridgeTest, TheLastBytesOfAClientThatClosesReachTheLine) {
  std::string sent(10000, '\0');
  std::mt19937 random(11);
  for (char& c : sent) c = static_cast<char>('a' + random() % 26);
  {
    // The inner scope closes the client right after its last write, so the end of the stream
    // follows directly on the data.
    fd_guard client = connected_client();
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(write_all(client.get(), sent));
  }
  // Nothing reads the line until the session is over.
  ASSERT_TRUE(not_connected());
  const std::string received = read_some(line.master(), sent.size(), 2000);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

// The line takes nothing more (its reader stopped reading) while the
// network still sends: stop ends the session all the same, at once.
TEST_F(BridgeTest, StopEndsAWriteThatTheLineDoesNotTake) {
  fd_guard client = connected_client();
  ASSERT_GE(client.get(), 0);
  const int flags = fcntl(client.get(), F_GETFL);
  // Without blocking, write() returns -1 once the socket is full. A blocking write would hang the
  // test at exactly the point it wants to reach.
  ASSERT_EQ(0, fcntl(client.get(), F_SETFL, flags | O_NONBLOCK));
  const std::string chunk(4096, 'z');
  // Until the line and the socket are full: the bridge then waits for the
  // line, which no longer moves.
  unsigned long last = 0;
  // The bridge counts as stuck after 30 rounds of 10 ms, about 0.3 s, in which its byte counter
  // did not move. The limit of 2000 rounds ends the loop should the counter keep moving.
  for (int quiet = 0, rounds = 0; quiet < 30 && rounds < 2000; ++rounds) {
    while (::write(client.get(), chunk.data(), chunk.size()) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const unsigned long now = locked(*bridge, params.net_bytes_rx);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  // Makes sure the counter stood still because the line was full, and not because the bridge had
  // taken nothing.
  ASSERT_GT(last, 0UL);

  std::atomic<bool> stopped{false};
  // stop() runs in a thread of its own, so that the test can time it and still act if it does not
  // return.
  std::thread stopper([&] {
    bridge->stop();
    stopped = true;
  });
  // A watchdog: should stop hang, the line is drained so that the test
  // ends.
  const bool in_time = wait_until([&] { return stopped.load(); }, 5000);
  EXPECT_TRUE(in_time) << "stop waits for the line";
  char sink[4096];
  while (!stopped) {
    // Waits 100 ms at most, so that the loop looks at stopped again even when the line has nothing
    // to read.
    pollfd p{line.master(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) (void)::read(line.master(), sink, sizeof sink);
  }
  stopper.join();
  EXPECT_FALSE(bridge->is_started());
  // stop() must also not have returned merely because it gave up waiting, which it would report
  // with this line.
  EXPECT_THAT(out.text(), testing::Not(HasSubstr("timeout waiting for server to close.")));
}

// A device of its own behind a port: its serial read, written to the
// hook's signature, is the one the bridge calls.
class counted_reads : public service {
 public:
  using service::service;
  ~counted_reads() override = default;
  // Atomic, since a thread of the bridge counts while the test reads.
  std::atomic<int> reads{0};

 protected:
  // override makes the compiler reject this class if the hook's signature changes. Otherwise the
  // function would just hide the hook and not be called.
  int do_read(int& fd, unsigned char* buf, int len) override {
    ++reads;
    return service::do_read(fd, buf, len);
  }
};

TEST_F(BridgeTest, ASubclassesSerialReadIsCalled) {
  // The plain pointer is kept to reach the counter, while bridge owns the object.
  // connected_client() finds it there and starts it instead of making one.
  counted_reads* b = new counted_reads(params, 10);
  bridge.reset(b);
  fd_guard client = connected_client();
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_all(line.master(), "x"));
  EXPECT_EQ(read_some(client.get(), 1), "x");
  EXPECT_GE(b->reads.load(), 1);
}

// A bridge whose line never opens.
class unopenable : public service {
 public:
  using service::service;
  ~unopenable() override = default;
  std::atomic<int> opens{0};

 protected:
  int do_open(const char*, int) override {
    ++opens;
    // A negative descriptor tells the bridge that the line could not be opened. The network side
    // is real, so the failure comes after the connection is made.
    return -1;
  }
};

TEST_F(BridgeTest, AClientWhoseLineWillNotOpenTriesAgain) {
  uint16_t port = 0;
  fd_guard listener = bridgetest::tcp_listener(&port);
  bridgetest::set_network(params, false, "127.0.0.1", port);
  params.tba = 1;
  unopenable b(params, 10);
  ASSERT_TRUE(b.start());
  fd_guard first = accept_within(listener.get());
  ASSERT_GE(first.get(), 0);
  // Waits until the line was tried, so that the checks below concern a client that is connected
  // but has no line.
  EXPECT_TRUE(wait_until([&] { return b.opens >= 1; }));
  // The connection is kept until the next attempt replaces it.
  EXPECT_TRUE(closed_by_peer(first.get(), 10000));
  fd_guard second = accept_within(listener.get());
  EXPECT_GE(second.get(), 0);
  // A line that does not open counts as a failed attempt even though the network connection was
  // made.
  EXPECT_GE(locked(b, params.attempts), 1);
  EXPECT_THAT(out.text(), HasSubstr("serserver com1: failed to open serial port.\n"));
  // Stopped while b is still complete, so that the retries have ended before the object and its
  // do_open() are taken apart.
  b.stop();
}

}  // namespace
