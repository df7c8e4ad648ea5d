// ZeroMQ sockets and plain file descriptors served by a real event thread.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <zmq.hpp>

#include "event-loop-helpers.h"

namespace kv_test {
namespace {

using std::chrono::milliseconds;

// Owner of a socket callback; records what reached it.
class Server {
 public:
  // The name only labels the callbacks bound to this server: the thrower test expects it in the
  // report of a failing socket.
  explicit Server(const std::string& name) : name(name) {}
  virtual ~Server() = default;
  virtual const std::string& Name() const { return name; }

  // Reads every frame waiting on the socket.
  void OnReadable(zmq::socket_t* socket) {
    // One call drains the socket, since recv with dontwait gives an empty result only when nothing
    // is waiting. A frame of zero bytes still yields a result, holding size 0, so it does not end
    // the loop.
    zmq::message_t message;
    while (socket->recv(message, zmq::recv_flags::dontwait)) Record(message.to_string());
    // Runs once per call and not once per frame, after Record has released the lock, so the action
    // may itself call Received().
    if (action) action();
  }
  // The frame comes as pointer and length, so it is copied by length: it needs no terminating
  // zero, and zero bytes inside it are kept.
  void OnFrame(zmq::socket_t*, const void* data, unsigned length) {
    Record(std::string(static_cast<const char*>(data), length));
    if (action) action();
  }

  // Returns a copy made under the lock, because the loop thread may append while the test thread
  // looks at the result.
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> guard(m);
    return received;
  }
  size_t Calls() { return Received().size(); }

  // Not guarded by the mutex: set it before the callback is bound, or change it only on the loop
  // thread.
  std::function<void()> action;  // runs on the loop thread after recording

 private:
  void Record(const std::string& frame) {
    std::lock_guard<std::mutex> guard(m);
    received.push_back(frame);
  }
  std::string name;
  std::mutex m;
  std::vector<std::string> received;
};

// A PUSH socket on this thread feeding a PULL socket meant for the loop.
struct Pipe {
  // Linger 0 drops unsent frames on close, so that destroying the context does not wait for them
  // when a test ends early.
  Pipe(zmq::context_t& context, const std::string& endpoint)
      : pull(context, zmq::socket_type::pull), push(context, zmq::socket_type::push) {
    pull.set(zmq::sockopt::linger, 0);
    push.set(zmq::sockopt::linger, 0);
    pull.bind(endpoint);
    push.connect(endpoint);
  }
  void Send(const std::string& frame, bool more = false) {
    push.send(zmq::buffer(frame), more ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  // Waits until a frame is waiting on the pull side.
  bool WaitReadable() {
    // With a socket handle given, the fd field (0 here) is ignored. poll returns the number of
    // ready items, so a timeout gives 0 and the method returns false after three seconds.
    zmq::pollitem_t item{pull.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, std::chrono::milliseconds(3000)) == 1;
  }
  zmq::socket_t pull;
  zmq::socket_t push;
};

// The fixture's members outlive the locals of a test body. Every Pipe is therefore closed before
// the context is destroyed, which would otherwise block waiting for its open sockets.
class EventSockets : public ::testing::Test {
 protected:
  zmq::context_t context{1};
  IpcDir dir;
};

// The frame is already waiting when the socket is bound, so the bind itself has to bring the loop
// out of its poll; no timer or other client would do it.
TEST_F(EventSockets, SocketBoundFromAnotherThreadDuringAnInfinitePollIsServedAtOnce) {
  Loop loop;
  Pipe pipe(context, dir.Endpoint("late"));
  Server server("late");
  EventZMQCallback<Server> callback(&server, &Server::OnReadable);
  // Let the loop settle into its poll: it has no timer, so it waits for ever.
  std::this_thread::sleep_for(milliseconds(50));
  pipe.Send("hello");
  auto bound = Clock::now();
  loop->ZMQBind(&pipe.pull, &callback);
  ASSERT_TRUE(WaitUntil([&] { return server.Calls() == 1; }, milliseconds(2000)));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - bound).count(), 1000);
  EXPECT_EQ(server.Received()[0], "hello");
  // Locals are destroyed in reverse order, so the callback, the server and the pipe go while the
  // loop still runs. The unbind must therefore have finished on the loop thread before the test
  // body ends.
  loop.Run([&] { loop->ZMQUnbind(&pipe.pull); });
}

TEST_F(EventSockets, SimpleCallbackCutsLongFramesAndDropsEmptyOnes) {
  Loop loop;
  Pipe pipe(context, dir.Endpoint("simple"));
  Server server("command");
  EventZMQCallbackSimple<Server> callback(&server, &Server::OnFrame);
  loop->ZMQBind(&pipe.pull, &callback);

  // The three lengths sit around the limit of 255 bytes: 300 is cut to 255, 255 passes whole, and
  // 256 loses one byte. The differing last letters show which byte was lost: 'z' must arrive, 'c'
  // must not.
  const std::string long300(300, 'x');
  const std::string exact255 = std::string(254, 'a') + "z";
  const std::string just256 = std::string(255, 'b') + "c";
  struct Case {
    std::string sent;
    bool delivered;
    std::string expected;
  } cases[] = {
      {"", false, ""},
      {"abc", true, "abc"},
      {long300, true, long300.substr(0, 255)},
      {exact255, true, exact255},
      {just256, true, just256.substr(0, 255)},
      {"", false, ""},
      {"1", true, "1"},
  };
  std::vector<std::string> expected;
  // An empty frame adds nothing to the expected list. If one were delivered after all, it would
  // shift the later entries and change the total.
  for (const Case& c : cases) {
    pipe.Send(c.sent);
    if (c.delivered) expected.push_back(c.expected);
  }
  // The frames of one multi-part message arrive one per call.
  pipe.Send("part1", true);
  pipe.Send("part2");
  expected.push_back("part1");
  expected.push_back("part2");

  // Waits for at least the expected number; the short sleep then gives a surplus call time to show
  // up, and the exact size check below catches it.
  ASSERT_TRUE(WaitUntil([&] { return server.Calls() >= expected.size(); }));
  std::this_thread::sleep_for(milliseconds(20));
  auto received = server.Received();
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The size is compared on its own because a cut that is off by one is hard to see in two
    // strings of about 255 equal letters.
    EXPECT_EQ(received[i].size(), expected[i].size()) << "frame " << i;
    EXPECT_EQ(received[i], expected[i]) << "frame " << i;
  }
  loop.Run([&] { loop->ZMQUnbind(&pipe.pull); });
}

// An fd client whose pipe the test writes bytes into.
class PipeClient : public EventClassicFDCallbackIf {
 public:
  explicit PipeClient(const std::string& name) : name(name) {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~PipeClient() override {
    close(read_fd);
    close(write_fd);
  }
  // The byte stays in the pipe until ClassicReadable takes it, so a poke made before the client is
  // bound is not lost.
  void Poke() {
    char byte = 'p';
    if (write(write_fd, &byte, 1) != 1) ADD_FAILURE() << "write";
  }
  // Asks for input only, although the pipe has a writing end as well: that end belongs to Poke().
  void ClassicGetFDEvents(int& fd, int& events) const override {
    fd = read_fd;
    events = ZMQ_POLLIN;
  }
  // Reads one byte per call, so that each poke is one call.
  void ClassicReadable() override {
    char byte;
    // Counted before the action runs, so a call whose action throws is still counted. Bytes left
    // in the pipe keep it readable, and the next poll reports it again.
    if (read(read_fd, &byte, 1) == 1) ++readable;
    if (action) action();
  }
  void ClassicWritable() override { ++writable; }
  const std::string& Name() const override { return name; }

  // Atomic because the loop thread counts while the test thread reads.
  std::atomic<int> readable{0};
  std::atomic<int> writable{0};
  std::function<void()> action;

 private:
  std::string name;
  int read_fd;
  int write_fd;
};

// Throws one of three kinds that need different handlers: a ZeroMQ error, which is also a
// std::exception, a plain std::exception, and an int, which only a catch-all handler can take.
void ThrowKind(int kind) {
  switch (kind) {
    case 0:
      // zmq::error_t takes its code from errno when it is constructed, so errno has to be set
      // first. EINVAL gives the text "Invalid argument" that the test looks for.
      errno = EINVAL;
      throw zmq::error_t();
    case 1:
      throw std::runtime_error("boom");
    default:
      throw 7;
  }
}

// One client of each kind (socket, fd, timer) throws on every call; the
// others, and the thrower itself, go on being served.
TEST_F(EventSockets, ThrowingCallbackDoesNotStopTheOthers) {
  const char* kinds[] = {"zmq::error_t", "std::exception", "int"};
  const char* clients[] = {"socket", "fd", "timer"};
  // Nine combinations, each with a new loop and new clients, so that no report or count carries
  // over from one to the next.
  for (int client = 0; client < 3; ++client) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::string(clients[client]) + " throws " + kinds[kind]);
      // Declared outside the inner block on purpose: by the time the reports are counted, the Loop
      // has been destroyed and its thread joined, so no output is still to come.
      CaptureStdout out;
      {
        Loop loop;
        // Client and kind make the endpoint unique, for example "bad12" for a timer-less fd case
        // throwing an int, because the socket files are removed only when the fixture ends.
        Pipe bad_pipe(context, dir.Endpoint("bad" + std::to_string(client) + std::to_string(kind)));
        Pipe good_pipe(context, dir.Endpoint("good" + std::to_string(client) + std::to_string(kind)));
        Server bad_server("thrower");
        Server good_server("healthy");
        EventZMQCallbackSimple<Server> bad_socket(&bad_server, &Server::OnFrame);
        EventZMQCallbackSimple<Server> good_socket(&good_server, &Server::OnFrame);
        PipeClient bad_fd("thrower");
        PipeClient good_fd("healthy");
        Recorder bad_timer("thrower");
        Recorder good_timer("healthy");

        std::function<void()> thrower = [kind] { ThrowKind(kind); };
        // Only one client gets the throwing action. The other two named "thrower" behave normally
        // in this round.
        if (client == 0) bad_server.action = thrower;
        if (client == 1) bad_fd.action = thrower;
        if (client == 2) bad_timer.action = thrower;

        loop->ZMQBind(&bad_pipe.pull, &bad_socket);
        loop->ZMQBind(&good_pipe.pull, &good_socket);
        // Fds and timers are set up on the loop thread itself. The socket binds above can be made
        // from the test thread, since ZMQBind wakes the loop.
        loop.Run([&] {
          loop->ClassicFdBind(&bad_fd);
          loop->ClassicFdBind(&good_fd);
          bad_timer.timer = loop->TimerNew(bad_timer.callback);
          good_timer.timer = loop->TimerNew(good_timer.callback);
          bad_timer.timer->SetTimeout(5, true);
          good_timer.timer->SetTimeout(5, true);
        });
        for (int i = 0; i < 3; ++i) {
          bad_pipe.Send("m" + std::to_string(i));
          good_pipe.Send("m" + std::to_string(i));
          bad_fd.Poke();
          good_fd.Poke();
        }
        // Sockets and fds must reach exactly 3, one call for each message or poke, while the
        // timers repeat and may be past 3 already. Each client records before its action throws,
        // so the thrower's count shows that it goes on being called.
        ASSERT_TRUE(WaitUntil([&] {
          return bad_server.Calls() == 3 && good_server.Calls() == 3 && bad_fd.readable == 3 &&
                 good_fd.readable == 3 && bad_timer.Count() >= 3 && good_timer.Count() >= 3;
        }));
        // Everything bound was declared after the loop and so is destroyed before it; the loop has
        // to let go of all of it first.
        loop.Run([&] {
          loop->ZMQUnbind(&bad_pipe.pull);
          loop->ZMQUnbind(&good_pipe.pull);
          loop->ClassicFdUnbind(&bad_fd);
          loop->ClassicFdUnbind(&good_fd);
          loop->TimerDelete(bad_timer.timer);
          loop->TimerDelete(good_timer.timer);
        });
        EXPECT_TRUE(loop->Started());
      }
      size_t reports = 0;
      // Only a ZeroMQ error out of a socket callback is reported as a socket problem, with the
      // name of the client and one assertion line for each report. The same error from an fd or
      // timer is reported as an ordinary std::exception.
      if (kind == 0 && client == 0) {
        reports = out.Count("Event Thread: problem reading socket thrower : Invalid argument\n");
        EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), reports);
      } else if (kind == 0) {
        reports = out.Count("EventThread unhandled std::exception Invalid argument\n");
      } else if (kind == 1) {
        reports = out.Count("EventThread unhandled std::exception boom\n");
      } else {
        reports = out.Count("EventThread unhandled exception\n");
      }
      // At least one report for each of the three calls; a throwing timer may have fired more
      // often.
      EXPECT_GE(reports, 3u);
    }
  }
}

TEST_F(EventSockets, SocketUnboundByAnEarlierCallbackOfTheSamePassIsNotCalled) {
  Loop loop;
  Pipe first_pipe(context, dir.Endpoint("first"));
  Pipe second_pipe(context, dir.Endpoint("second"));
  Server first("first");
  Server second("second");
  EventZMQCallback<Server> first_callback(&first, &Server::OnReadable);
  // On the heap so that the first callback can delete it. A late call would then go through a
  // freed object and not merely add to a count.
  auto* second_callback = new EventZMQCallback<Server>(&second, &Server::OnReadable);
  first.action = [&] {
    loop->ZMQUnbind(&second_pipe.pull);
    delete second_callback;
    second_callback = nullptr;
  };
  first_pipe.Send("one");
  second_pipe.Send("two");
  // Delivery over ipc is asynchronous, so both frames must have arrived before the binds.
  // Otherwise the sockets could become readable in different passes and the test would not reach
  // the case it is for.
  ASSERT_TRUE(first_pipe.WaitReadable());
  ASSERT_TRUE(second_pipe.WaitReadable());
  // Bound from inside a callback, both join the poll set of the next pass,
  // and both are readable in it; the first bound is served first.
  loop.Run([&] {
    loop->ZMQBind(&first_pipe.pull, &first_callback);
    loop->ZMQBind(&second_pipe.pull, second_callback);
  });
  ASSERT_TRUE(WaitUntil([&] { return first.Calls() == 1; }));
  // Leaves time for a wrong call to the second socket to show before its count is checked.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(second.Calls(), 0u);
  loop.Run([&] { loop->ZMQUnbind(&first_pipe.pull); });
}

TEST_F(EventSockets, FdUnboundByAnotherCallbackOfTheSamePassIsNotCalled) {
  Loop loop;
  auto* a = new PipeClient("a");
  auto* b = new PipeClient("b");
  std::atomic<int> calls{0};
  // Whichever is served first unbinds and deletes the other.
  a->action = [&] {
    // The action deletes the other client and never its own, so the std::function being run stays
    // alive.
    ++calls;
    loop->ClassicFdUnbind(b);
    delete b;
    b = nullptr;
  };
  b->action = [&] {
    ++calls;
    loop->ClassicFdUnbind(a);
    delete a;
    a = nullptr;
  };
  // Poked before they are bound, so that both are readable in the first pass that polls them.
  a->Poke();
  b->Poke();
  loop.Run([&] {
    loop->ClassicFdBind(a);
    loop->ClassicFdBind(b);
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  std::this_thread::sleep_for(milliseconds(30));
  // The survivor has read its only byte and is not reported again, so a count of 2 could only come
  // from the client that was unbound.
  EXPECT_EQ(calls.load(), 1);
  loop.Run([&] {
    // The action that ran has set the other pointer to null, which tells which client is left.
    // Both pointers belong to the loop thread, so they are read there.
    PipeClient* left = a ? a : b;
    loop->ClassicFdUnbind(left);
    delete left;
  });
}

// An fd client with a configurable answer, recording the order of calls.
class OrderClient : public EventClassicFDCallbackIf {
 public:
  // Answers from plain fields: the test sets them before the bind, and afterwards only the loop
  // thread changes them. The counter goes up on each question, which lets a test see the loop's
  // passes.
  void ClassicGetFDEvents(int& f, int& e) const override {
    ++asked;
    f = fd;
    e = events;
  }
  void ClassicReadable() override {
    char buffer[16];
    // Takes up to 16 bytes, enough to empty the socket in one call, so that it is not reported as
    // readable again.
    if (fd >= 0 && read(fd, buffer, sizeof buffer) < 0) ADD_FAILURE() << "read";
    Log('R');
  }
  void ClassicWritable() override {
    // A socket with room in its buffer is always writable, so the client stops asking for it after
    // one call. With input and output requested, the events go from 3 to 1 and the next pass polls
    // for input only.
    events &= ~ZMQ_POLLOUT;
    Log('W');
  }
  const std::string& Name() const override { return name; }
  std::string Calls() {
    std::lock_guard<std::mutex> guard(m);
    return calls;
  }

  int fd = -1;
  int events = 0;
  mutable std::atomic<int> asked{0};

 private:
  void Log(char c) {
    std::lock_guard<std::mutex> guard(m);
    calls.push_back(c);
  }
  std::string name = "order";
  std::mutex m;
  std::string calls;
};

TEST_F(EventSockets, FdReadableAndWritableInOnePassReadableFirst) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The waiting byte makes the other end readable, and its empty send buffer makes it writable, so
  // one poll reports both.
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  Loop loop;
  OrderClient client;
  client.fd = pair[0];
  client.events = ZMQ_POLLIN | ZMQ_POLLOUT;
  loop.Run([&] { loop->ClassicFdBind(&client); });
  ASSERT_TRUE(WaitUntil([&] { return client.Calls().size() >= 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  // An exact match checks the order, and also that no third call came during the sleep.
  EXPECT_EQ(client.Calls(), "RW");
  loop.Run([&] { loop->ClassicFdUnbind(&client); });
  close(pair[0]);
  close(pair[1]);
}

TEST_F(EventSockets, FdClientAnsweringMinusOneIsNeverPolled) {
  Loop loop;
  OrderClient client;
  // The events are valid ones, so only the fd of -1 can keep the client out of the poll.
  client.events = ZMQ_POLLIN | ZMQ_POLLOUT;  // with fd -1
  Recorder tick("tick");
  loop.Run([&] {
    loop->ClassicFdBind(&client);
    tick.timer = loop->TimerNew(tick.callback);
    tick.timer->SetTimeout(5, true);
  });
  // The ticking timer keeps the loop passing; a late loop runs several
  // overdue ticks in one pass, so the ticks do not count the passes.
  EXPECT_TRUE(WaitUntil([&] { return client.asked.load() >= 5; })) << "asked on every pass";
  ASSERT_TRUE(tick.WaitFor(5));
  EXPECT_EQ(client.Calls(), "");
  loop.Run([&] {
    loop->ClassicFdUnbind(&client);
    loop->TimerDelete(tick.timer);
  });
}

TEST_F(EventSockets, FdBoundFromAnotherThreadIsPolledAfterTheNextWakeUp) {
  Loop loop;
  PipeClient client("late-fd");
  client.Poke();
  // The loop has served its first pass and blocks in a poll without limit.
  loop.Run([] {});
  std::this_thread::sleep_for(milliseconds(20));
  // Unlike ZMQBind, this does not wake the loop: the client is added, but the poll already running
  // does not know its fd.
  loop->ClassicFdBind(&client);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(client.readable, 0) << "polled before any wake-up";
  // Ends the running poll; the next pass asks the client for its fd and finds the byte that has
  // been waiting since the poke.
  loop->WakeThread();
  ASSERT_TRUE(WaitUntil([&] { return client.readable == 1; }, milliseconds(2000)));
  loop.Run([&] { loop->ClassicFdUnbind(&client); });
}

}  // namespace
}  // namespace kv_test
