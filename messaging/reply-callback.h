#pragma once
// What users of a message handler implement: a receiver of the reply to a
// request (ReplyCallbackIf, or ReplyCallback<T> bound to a member function)
// and an application service that takes requests addressed to it by name
// (ApplicationServiceCb).

#include <string>

namespace kv {
namespace utils {
namespace message {

class Message;

class ReplyCallbackIf {
 public:
  virtual ~ReplyCallbackIf() = default;
  // Names the reply timer of every request sent with this callback.
  virtual std::string Name() const = 0;
  // The reply, or null when none will come (the reply timer expired, or
  // the service that was asked registered anew).
  virtual void ReplyMessage(const Message* reply) = 0;
};

template <class T>
class ReplyCallback : public ReplyCallbackIf {
 public:
  typedef void (T::*Member)(const Message*);

  ReplyCallback(T* object, Member member, const std::string& name) : object(object), member(member), name(name) {}

  std::string Name() const override { return name; }
  void ReplyMessage(const Message* reply) override { (object->*member)(reply); }

 private:
  T* object;
  Member member;
  std::string name;
};

class ApplicationServiceCb {
 public:
  virtual ~ApplicationServiceCb() = default;
  // A request whose element 0 names this service, or a broadcast.
  virtual void ServiceMessage(const Message& message) = 0;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
