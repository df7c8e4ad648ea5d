#pragma once
// A message handler that other threads can use: a private inproc REQ/REP
// relay. The handler's REP socket is served by its event thread; each
// relayed call opens a REQ socket of its own, sends one request and blocks
// for the answer.
//
// Request: a command byte (sent with more to follow), then one frame of at
// most 2000 bytes:
//   0  send a message            the message's wire body
//   1  send, and wait 15,000 ms  the message's wire body
//      for the reply
//   2  run a function object     its address (sizeof(void*) bytes, native
//      on the handler's thread   byte order)
// Answer: one result byte, 1 success or 0 failure; for command 1 with 1 the
// reply's wire body follows in a second frame. The REP socket serves one
// request at a time: while a command 1 waits for its reply, later requests
// wait in ZeroMQ.

#include <cstddef>
#include <set>
#include <string>
#include <zmq.hpp>

#include "messaging/message-handler.h"
#include "yal/os/mutex.h"

namespace kv {
namespace utils {
namespace message {

// Work to run on the handler's thread (relay command 2).
class RelayFunctionCallIf {
 public:
  virtual ~RelayFunctionCallIf() = default;
  virtual bool Call() = 0;
};

class MessageHandlerWithRelay : public MessageHandler {
 public:
  enum RelayCommand : unsigned char {
    RELAY_SEND_MESSAGE = 0,
    RELAY_SEND_MESSAGE_EXPECTING_REPLY = 1,
    RELAY_FUNCTION_CALL = 2,
  };
  static constexpr std::size_t kRelayFrameMax = 2000;
  static constexpr unsigned kRelayReplyTimeoutMs = 15000;

  // Binds the REP socket and registers it with the event thread (possible
  // before the thread starts). Throws zmq::error_t.
  MessageHandlerWithRelay(bool debug, eThread::EventThread& thread, zmq::context_t& context,
                          const std::string& endpointBase);
  ~MessageHandlerWithRelay() override;

  const std::string& Name() const override;

  // The three relayed calls block the calling thread and refuse (a soft
  // assertion, false) on the handler's own thread, which would have to
  // answer them.
  //
  // Command 0: true once the handler's thread has passed the message to
  // SendMessage, whatever that gave.
  bool SendMessageViaRelay(const Message& message);
  // Command 1: true only when a reply came and decoded into `reply`, which
  // is left empty otherwise.
  bool SendMessageExpectingReplyViaRelayBlocking(const Message& request, Message& reply);
  // Command 2: the result of function.Call(); false when the relay failed.
  bool SendRelayFunctionCall(RelayFunctionCallIf& function);

  // The relay's reply callback: answers the waiting command 1.
  void ForwardReply(const Message* reply);

  const std::string& RelayEndpoint() const { return relayEndpoint; }

 protected:
  // From another thread, runs fn through relay command 2.
  bool RunOnHandlerThread(const std::function<void()>& fn) override;

 private:
  bool SendMessageBlockingCommon(RelayCommand command, const Message* message, RelayFunctionCallIf* function,
                                 Message* reply);
  void RelayCb(zmq::socket_t* socket);
  void Answer(bool success);
  void RunFunctionCall(const void* frame);

  ReplyCallback<MessageHandlerWithRelay> replyCallback;
  std::string relayEndpoint;
  zmq::socket_t* relaySocket = nullptr;
  eThread::EventZMQCallback<MessageHandlerWithRelay> relayCallback;
  // A command 1 waits for its reply: the REP socket owes it the answer.
  bool replyPending = false;
  // Function objects of command 2 callers that are blocked in the relay;
  // the handler runs only these.
  yal::os::mutex callsLock;
  std::multiset<const RelayFunctionCallIf*> pendingCalls;
};

// On the handler's thread SendMessage (a false result is also a soft
// assertion); elsewhere the relay, and true. From another thread a handler
// without a relay is a soft assertion and false.
bool AnyThreadSendMessage(MessageHandler& handler, Message& message);
// On the handler's thread SendMessageExpectingReply with 15,000 ms, the
// reply reaching the callback later through ProcessMessage (false, with a
// soft assertion, when it could not be sent). Elsewhere the relay: the
// callback gets the reply, or null, on the calling thread before this
// returns true.
bool AnyThreadSendMessageExpectingReply(MessageHandler& handler, Message& message, ReplyCallbackIf& callback);

}  // namespace message
}  // namespace utils
}  // namespace kv
