#pragma once
// One request of a message handler that waits for its reply: a copy of
// the request's header, the callback that gets the reply, and a one-shot
// timer that ends the wait. The context records itself in its handler's
// set while it lives.

#include <set>
#include <string>

#include "messaging/event-thread.h"
#include "messaging/message-header.h"
#include "messaging/reply-callback.h"

namespace kv {
namespace utils {
namespace message {

class MessageHandler;

class ExpectedReplyContext {
 public:
  // Built on the handler's thread, after the request was sent with its
  // correlator. The timer is named "<callback name>#<request name>" and
  // not armed yet.
  ExpectedReplyContext(eThread::EventThread& thread, std::set<ExpectedReplyContext*>& contexts,
                       const MessageHeader& request, MessageHandler& handler, ReplyCallbackIf& callback);
  ~ExpectedReplyContext();
  ExpectedReplyContext(const ExpectedReplyContext&) = delete;
  ExpectedReplyContext& operator=(const ExpectedReplyContext&) = delete;

  ReplyCallbackIf* CallbackObject() const { return callback; }
  // The header answers the request (reply-of, source and destination).
  bool IsExpectedReply(const MessageHeader& header) const { return IsReply(request, header); }
  bool IsWaitingForService(const std::string& name) const { return request.Destination() == name; }
  const std::string& Name() const { return timerCallback.Name(); }
  const MessageHeader& Request() const { return request; }
  // Re-arms the one-shot timer.
  void SetTimeout(unsigned ms);

 private:
  void TimerCb();

  eThread::EventThread& thread;
  std::set<ExpectedReplyContext*>& contexts;
  MessageHeader request;
  MessageHandler& handler;
  ReplyCallbackIf* callback;
  eThread::EventCallbackTimer<ExpectedReplyContext> timerCallback;
  eThread::EventTimer* timer;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
