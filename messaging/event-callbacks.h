#pragma once
// The interfaces that clients of an event thread implement, and the small
// templates that bind them to a member function of the owning object.

#include <zmq.h>

#include <cerrno>
#include <string>
#include <zmq.hpp>

namespace kv {
namespace utils {
namespace eThread {

// A timer expired.
class EventCallbackTimerIf {
 public:
  virtual ~EventCallbackTimerIf() = default;
  virtual void EventCallbackTimeout() = 0;
  virtual const std::string& Name() const = 0;
};

// A bound ZeroMQ socket is readable.
class EventZMQCallbackIf {
 public:
  virtual ~EventZMQCallbackIf() = default;
  virtual void EventZMQCallbackMessage(zmq::socket_t* socket) = 0;
  virtual const std::string& Name() const = 0;
};

// A plain file descriptor. ClassicGetFDEvents is asked on every pass: it
// sets fd (-1: nothing to poll) and the ZMQ_POLLIN / ZMQ_POLLOUT events.
class EventClassicFDCallbackIf {
 public:
  virtual ~EventClassicFDCallbackIf() = default;
  virtual void ClassicGetFDEvents(int& fd, int& events) const = 0;
  virtual void ClassicReadable() = 0;
  virtual void ClassicWritable() = 0;
  virtual const std::string& Name() const = 0;
};

// Whatever an event thread's owner wants it to keep; deleted with it.
class EventThreadContextIf {
 public:
  virtual ~EventThreadContextIf() = default;
};

template <class T>
class EventCallbackTimer : public EventCallbackTimerIf {
 public:
  typedef void (T::*Member)();

  EventCallbackTimer(const std::string& name, T* object, Member member)
      : object(object), member(member), name(name) {}

  void EventCallbackTimeout() override { (object->*member)(); }
  const std::string& Name() const override { return name; }

 private:
  T* object;
  Member member;
  std::string name;
};

template <class T>
class EventZMQCallback : public EventZMQCallbackIf {
 public:
  typedef void (T::*Member)(zmq::socket_t*);

  EventZMQCallback(T* object, Member member) : object(object), member(member) {}

  void EventZMQCallbackMessage(zmq::socket_t* socket) override { (object->*member)(socket); }
  const std::string& Name() const override { return object->Name(); }

 private:
  T* object;
  Member member;
};

// Reads one frame per call and hands at most its first 255 bytes to the
// member; an empty frame is dropped.
template <class T>
class EventZMQCallbackSimple : public EventZMQCallbackIf {
 public:
  typedef void (T::*Member)(zmq::socket_t*, const void* data, unsigned length);
  static constexpr unsigned kFrameMax = 255;

  EventZMQCallbackSimple(T* object, Member member) : object(object), member(member) {}

  void EventZMQCallbackMessage(zmq::socket_t* socket) override {
    unsigned char buffer[kFrameMax];
    // zmq_recv reports the size of the whole frame, even when it cut it.
    int received = zmq_recv(socket->handle(), buffer, kFrameMax, ZMQ_DONTWAIT);
    if (received < 0) {
      if (zmq_errno() == EAGAIN) return;
      throw zmq::error_t();
    }
    if (received == 0) return;
    unsigned length = static_cast<unsigned>(received) > kFrameMax ? kFrameMax : static_cast<unsigned>(received);
    (object->*member)(socket, buffer, length);
  }
  const std::string& Name() const override { return object->Name(); }

 private:
  T* object;
  Member member;
};

}  // namespace eThread
}  // namespace utils
}  // namespace kv
