/*
 * Runs one event loop. Each pass rebuilds the poll set if a registration changed, asks the fd
 * clients what to watch, polls until the earliest deadline, then serves sockets, fd clients and
 * due timers in that order. Registrations are shared with other threads under the lock, and a byte
 * in the wake pipe ends a blocked poll. Timers have no lock and are kept to the loop thread once
 * it runs. The schedule is sorted by deadline, so a timer must leave it before its deadline
 * changes.
 */
#include "messaging/event-thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>

#include "utils/kv-assert.h"

namespace kv {
namespace utils {
namespace eThread {

namespace {

std::atomic<uint32_t> clock_offset{0};

// A deadline of 0 means "not armed", so a computed 0 is stored as 1.
uint32_t ArmedDeadline(uint32_t deadline) { return deadline == 0 ? 1 : deadline; }

// Longer periods would make a deadline look already due (the clock is
// compared modulo 2^32), and a repeating one would then fire for ever.
constexpr unsigned kLongestTimeout = 0x7FFFFFFFu;

void ReportException(const std::exception& e) {
  std::cout << "EventThread unhandled std::exception " << e.what() << std::endl;
}

void ReportUnknownException() { std::cout << "EventThread unhandled exception" << std::endl; }

// Runs one callback; whatever it throws is reported here, so that one bad
// client never ends the loop that serves all the others. False when it threw.
template <class F>
bool AtCallbackEdge(F&& callback) {
  try {
    callback();
    return true;
  } catch (const std::exception& e) {
    ReportException(e);
  } catch (...) {
    ReportUnknownException();
  }
  return false;
}

}  // namespace

uint32_t NowMilliSeconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    KV_ASSERT_FAILED();
    return 0;
  }
  // The sum is made in 64 bits and only then cut to 32, so it wraps cleanly; 5 s and 250000000 ns
  // give 5250.
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms) + clock_offset.load(std::memory_order_relaxed);
}

void SetClockOffsetMilliSeconds(uint32_t offset) { clock_offset.store(offset, std::memory_order_relaxed); }

void EventSleep(unsigned ms) {
  if (ms == 0) return;
  struct timespec request;
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&request, nullptr);
}

// ---- EventTimer

bool EventTimer::TimeoutIsBeforeOrEqual(uint32_t t) const {
  // The signed difference handles the wrap: with deadline 0xFFFFFFFE and t 5 it is -7, so the
  // timer is due although its number is larger.
  return deadline != 0 && static_cast<int32_t>(deadline - t) <= 0;
}

void EventTimer::SetTimeout(unsigned ms, bool repeat_timer) {
  if (!thread.TimerAccessAllowed()) {
    KV_ASSERT_FAILED();
    std::cout << "EventTimer: timer name is " << Name() << std::endl;
  }
  // Must come before the deadline changes: the schedule is searched by the old deadline, and a
  // timer with deadline 0 is taken as not scheduled.
  thread.RemoveTimerSetElement(this);
  if (ms > kLongestTimeout) ms = kLongestTimeout;
  repeat = repeat_timer;
  period = ms;
  if (ms == 0) {
    deadline = 0;
    if (paused) time_left = 0;
  } else if (paused) {
    // A paused timer stays out of the schedule, since AddTimerSetElement skips deadline 0;
    // ResumeTimeout later counts the full ms from the moment of resuming.
    deadline = 0;
    time_left = ms;
    if (thread.timer_trace) std::cout << "EventTimer: " << Name() << " setting timer when paused" << std::endl;
  } else {
    deadline = ArmedDeadline(NowMilliSeconds() + ms);
  }
  thread.AddTimerSetElement(this);
}

void EventTimer::PauseTimeout() {
  if (!thread.TimerAccessAllowed()) KV_ASSERT_FAILED();
  if (paused) {
    KV_ASSERT_FAILED();
    return;
  }
  thread.RemoveTimerSetElement(this);
  paused = true;
  if (deadline != 0) {
    // Modular: a timer paused when overdue keeps a "negative" time left
    // and comes back overdue.
    uint32_t left = deadline - NowMilliSeconds();
    // 0 would mean nothing pending, so a timer due this very millisecond keeps 1. One that is 20
    // ms late keeps 2^32 - 20, which ResumeTimeout adds to the clock to land 20 ms in the past.
    time_left = left == 0 ? 1 : left;
    deadline = 0;
  }
}

void EventTimer::ResumeTimeout() {
  if (!thread.TimerAccessAllowed()) KV_ASSERT_FAILED();
  if (!paused) {
    KV_ASSERT_FAILED();
    return;
  }
  paused = false;
  if (time_left != 0) {
    deadline = ArmedDeadline(NowMilliSeconds() + time_left);
    time_left = 0;
  } else {
    deadline = 0;
  }
  thread.AddTimerSetElement(this);
}

void EventTimer::IncrementTimeout() {
  // Counting from the old deadline, not from the clock, keeps a repeating timer from drifting when
  // callbacks run late. RunTimers takes the timer out of the schedule before this call.
  if (repeat && period != 0)
    deadline = ArmedDeadline(deadline + period);
  else
    deadline = 0;
}

void EventTimer::ActionTimeout() {
  if (thread.timer_trace) std::cout << "EventTimer: " << Name() << std::endl;
  callback.EventCallbackTimeout();
}

void SetTimeout(EventTimer* timer, unsigned ms, bool repeat) {
  if (!timer) {
    KV_ASSERT_FAILED();
    return;
  }
  timer->SetTimeout(ms, repeat);
}

void SafeSetTimeout(EventTimer* timer, unsigned ms, bool repeat, const char* file, int line, const char* function) {
  if (!timer) {
    kv::__kv_assert_failed(file, static_cast<unsigned>(line), function);
    return;
  }
  timer->SetTimeout(ms, repeat);
}

// ---- EventThread

EventThread::EventThread(EventThreadContextIf* c) : context(c), lock(false) {
  int fds[2];
  // Both ends are non-blocking: the loop can drain until the pipe is empty, and WakeThread cannot
  // hang on a full one.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read = fds[0];
    wake_write = fds[1];
  } else {
    KV_ASSERT_FAILED();
  }
  thread = new kv::orn::utils::Thread<EventThread>(true, this, &EventThread::ThreadMain);
}

EventThread::~EventThread() {
  if (wake_read >= 0) close(wake_read);
  if (wake_write >= 0) close(wake_write);
  delete context;
}

bool EventThread::Start(unsigned long* id) {
  if (Started()) return false;
  return thread->StartNewThread(id);
}

bool EventThread::Started() const { return thread->Running() != 0; }

bool EventThread::OnOwnerThread() const { return pthread_equal(owner.load(), pthread_self()) != 0; }

bool EventThread::TimerAccessAllowed() const { return OnOwnerThread() || !Started(); }

bool EventThread::IsRunningOnObjectsThread() const {
  if (!Started()) KV_ASSERT_FAILED();
  return OnOwnerThread();
}

bool EventThread::AssertRunningOnObjectsThread() const {
  bool on_thread = IsRunningOnObjectsThread();
  if (!on_thread) KV_ASSERT_FAILED();
  return on_thread;
}

void EventThread::ZMQBind(zmq::socket_t* socket, EventZMQCallbackIf* callback) {
  yal::os::mutex_guard guard(lock);
  // Serials grow with each bind, so the map keeps bind order, which is also the order of polling
  // and dispatch. A socket bound twice has two entries, and ZMQUnbind removes the older one.
  sockets.emplace(next_serial++, ZMQSocketCallbackPair{socket, callback});
  rebuild = true;
  ++changes;
  WakeThread();
}

void EventThread::ZMQUnbind(const zmq::socket_t* socket) {
  yal::os::mutex_guard guard(lock);
  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    if (it->second.socket == socket) {
      sockets.erase(it);
      rebuild = true;
      ++changes;
      WakeThread();
      return;
    }
  }
}

void EventThread::ClassicFdBind(EventClassicFDCallbackIf* client) {
  yal::os::mutex_guard guard(lock);
  // Binding a client again keeps its first serial and uses up no new one.
  if (classics.emplace(client, next_serial).second) ++next_serial;
  rebuild = true;
  ++changes;
}

void EventThread::ClassicFdUnbind(const EventClassicFDCallbackIf* client) {
  yal::os::mutex_guard guard(lock);
  classics.erase(const_cast<EventClassicFDCallbackIf*>(client));
  rebuild = true;
  ++changes;
}

EventTimer* EventThread::TimerNew(EventCallbackTimerIf& callback) { return new EventTimer(*this, callback); }

void EventThread::TimerDelete(EventTimer*& timer) {
  if (!timer) return;
  if (!TimerAccessAllowed()) KV_ASSERT_FAILED();
  // The schedule holds plain pointers, so the timer must leave it before it is freed.
  RemoveTimerSetElement(timer);
  delete timer;
  timer = nullptr;
}

void EventThread::WakeThread() {
  const char zero = 0;
  // A full pipe already holds plenty of wake bytes: the loop will wake.
  if (write(wake_write, &zero, 1) != 1 && errno != EAGAIN) KV_ASSERT_FAILED();
}

void EventThread::Stop() {}

void EventThread::AsyncDelete() {
  thread->SetStop();
  // Wake the loop so that it sees the stop flag even when it waits for
  // ever. The event thread lives on until the thread object is detached.
  WakeThread();
  thread->DetachCommon();
}

void EventThread::Detach() {
  if (!thread->OwnsObject()) KV_ASSERT_FAILED();
  thread->DetachCommon();
}

// The schedule never holds an unarmed timer, and a scheduled timer's
// deadline does not change until it is taken out again.
void EventThread::RemoveTimerSetElement(EventTimer* timer) {
  if (timer->deadline == 0) return;
  auto range = timers.equal_range(timer);
  for (auto it = range.first; it != range.second; ++it) {
    if (*it == timer) {
      timers.erase(it);
      return;
    }
  }
  // Deadlines further apart than 2^31 ms do not order consistently; find
  // the timer the slow way then.
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (*it == timer) {
      timers.erase(it);
      return;
    }
  }
}

void EventThread::AddTimerSetElement(EventTimer* timer) {
  if (timer->deadline == 0) return;
  // Must be judged before the insert. A later timer needs no wake, as the poll already ends in
  // time for the earlier one.
  bool earliest = timers.empty() || CompareEventTimerPointers()(timer, *timers.begin());
  timers.insert(timer);
  // The loop thread works out its poll timeout afresh before it polls
  // again; only a blocked poll needs the wake byte.
  if (earliest && !OnOwnerThread()) WakeThread();
}

void EventThread::RebuildPollSet() {
  yal::os::mutex_guard guard(lock);
  if (!rebuild) return;
  rebuild = false;
  built_changes = changes.load();
  items.clear();
  socket_slots.clear();
  classic_slots.clear();
  // The layout holds for the whole pass: the wake pipe at 0, then the sockets, then the fd
  // clients. The dispatchers compute their item numbers from it.
  items.push_back(zmq_pollitem_t{nullptr, wake_read, ZMQ_POLLIN, 0});
  for (const auto& registration : sockets) {
    items.push_back(zmq_pollitem_t{registration.second.socket->handle(), 0, ZMQ_POLLIN, 0});
    socket_slots.push_back(SocketSlot{registration.first, registration.second});
  }
  for (const auto& client : classics) {
    items.push_back(zmq_pollitem_t{nullptr, -1, 0, 0});
    classic_slots.push_back(ClassicSlot{client.second, client.first});
  }
}

bool EventThread::SocketStillBound(uint64_t serial) {
  if (changes.load() == built_changes) return true;
  yal::os::mutex_guard guard(lock);
  return sockets.count(serial) != 0;
}

bool EventThread::ClassicStillBound(const ClassicSlot& slot) {
  if (changes.load() == built_changes) return true;
  yal::os::mutex_guard guard(lock);
  auto it = classics.find(slot.client);
  // The serial tells a client that was unbound and bound again from the registration that was
  // polled; the new one waits for the next pass.
  return it != classics.end() && it->second == slot.serial;
}

int EventThread::PollTimeout() const {
  if (timers.empty()) return -1;
  // Signed for the wrap: deadline 5 at clock 0xFFFFFFFB leaves 10 ms. An overdue timer gives 0, so
  // the poll returns at once; the -1 above waits without limit.
  int32_t left = static_cast<int32_t>((*timers.begin())->deadline - NowMilliSeconds());
  return left <= 0 ? 0 : left;
}

void EventThread::DispatchSockets() {
  for (size_t i = 0; i < socket_slots.size(); ++i) {
    if (!(items[1 + i].revents & ZMQ_POLLIN)) continue;
    if (!SocketStillBound(socket_slots[i].serial)) continue;
    // The reference stays good even if the callback unbinds its socket, because socket_slots is
    // rebuilt only at the start of a pass.
    const ZMQSocketCallbackPair& pair = socket_slots[i].pair;
    try {
      // Has its own handlers instead of AtCallbackEdge so that a ZeroMQ error is reported with the
      // callback's name. zmq::error_t is a std::exception and so must be caught first.
      pair.DoCallback();
    } catch (const zmq::error_t& e) {
      KV_ASSERT_FAILED();
      std::cout << "Event Thread: problem reading socket " << pair.Name() << " : " << e.what() << std::endl;
    } catch (const std::exception& e) {
      ReportException(e);
    } catch (...) {
      ReportUnknownException();
    }
  }
}

void EventThread::DispatchClassics() {
  const size_t base = 1 + socket_slots.size();
  for (size_t i = 0; i < classic_slots.size(); ++i) {
    const short revents = items[base + i].revents;
    EventClassicFDCallbackIf* client = classic_slots[i].client;
    // An error condition is passed on as readable. The binding is checked again before the
    // writable call because ClassicReadable may unbind the client.
    if ((revents & (ZMQ_POLLIN | ZMQ_POLLERR)) && ClassicStillBound(classic_slots[i]))
      AtCallbackEdge([client] { client->ClassicReadable(); });
    if ((revents & ZMQ_POLLOUT) && ClassicStillBound(classic_slots[i]))
      AtCallbackEdge([client] { client->ClassicWritable(); });
  }
}

void EventThread::RunTimers() {
  // Read once for the whole run. With period 100, deadline 1000 and now 1250, a repeating timer
  // fires for 1000, 1100 and 1200 and is left at 1300.
  const uint32_t now = NowMilliSeconds();
  while (!timers.empty()) {
    EventTimer* timer = *timers.begin();
    if (!timer->TimeoutIsBeforeOrEqual(now)) break;
    timers.erase(timers.begin());
    timer->IncrementTimeout();
    // A repeating timer is back in the schedule before its callback runs, so SetTimeout or
    // TimerDelete from inside the callback finds it there.
    if (timer->deadline != 0) timers.insert(timer);
    // The callback may re-arm or delete its timer: it is not touched after.
    AtCallbackEdge([timer] { timer->ActionTimeout(); });
  }
}

void EventThread::ThreadMain(kv::orn::utils::Thread<EventThread>& t) {
  owner.store(pthread_self());
  char drain[255];
  {
    yal::os::mutex_guard guard(lock);
    rebuild = true;
  }
  try {
    while (!t.Stopped()) {
      RebuildPollSet();

      const size_t base = 1 + socket_slots.size();
      for (zmq_pollitem_t& item : items) item.revents = 0;
      for (size_t i = 0; i < classic_slots.size(); ++i) {
        int fd = -1;
        int events = 0;
        EventClassicFDCallbackIf* client = classic_slots[i].client;
        // Clients are asked afresh each pass, so they may change descriptor or events between
        // passes. One that throws, or was unbound by an earlier client, is left out of this poll.
        if (ClassicStillBound(classic_slots[i]) && !AtCallbackEdge([&] { client->ClassicGetFDEvents(fd, events); }))
          fd = -1;
        items[base + i].fd = fd < 0 ? -1 : fd;
        items[base + i].events = static_cast<short>(fd < 0 ? 0 : events);
      }

      if (zmq_poll(items.data(), static_cast<int>(items.size()), PollTimeout()) < 0) {
        std::cout << "Event Thread: poll error: " << zmq_strerror(zmq_errno()) << std::endl;
      } else {
        if (items[0].revents & ZMQ_POLLIN) {
          // Draining loses no bind: ZMQBind sets the rebuild flag before it writes its byte, and
          // the next RebuildPollSet reads the flag.
          while (read(wake_read, drain, sizeof drain) > 0) {
          }
        }
        DispatchSockets();
        DispatchClassics();
      }
      RunTimers();
    }
  } catch (const std::exception& e) {
    ReportException(e);
  } catch (...) {
    ReportUnknownException();
  }
  items.clear();
  socket_slots.clear();
  classic_slots.clear();
}

}  // namespace eThread
}  // namespace utils
}  // namespace kv
