/*
 * Lets other threads send messages or run code on the handler's event thread by blocking on a
 * request which that thread serves. SendMessageBlockingCommon writes the command and its data on a
 * socket of its own; RelayCb reads and checks them on the event thread and normally answers before
 * it returns. A request that expects a reply is the exception: replyPending is set, and
 * ForwardReply or the destructor answers later. A REP socket must alternate between receiving and
 * sending, so a request that was read has to be answered once, on failures and exceptions too,
 * before the next can be read.
 */
#include "messaging/message-handler-with-relay.h"

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "messaging/message-deserialiser.h"
#include "messaging/message-serialiser.h"
#include "utils/kv-assert.h"
// Last: from here on, "zmq" inside kv::utils is kv::utils::zmq.
#include "messaging/zmq-inproc-id.h"

namespace {

// ZeroMQ synchronises the two ends of the relay, but in a library the
// thread sanitizer does not see into; it is told that what the sender did
// before a request or an answer happens before what the receiver does after
// it (the function object of a call, above all).
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
// Both sides pass the handler's address as the key, so a release on one thread pairs with the
// acquire on the other.
void HandOver(void* key) { __tsan_release(key); }
void TakeOver(void* key) { __tsan_acquire(key); }
#else
void HandOver(void*) {}
void TakeOver(void*) {}
#endif

}  // namespace

namespace kv {
namespace utils {
namespace message {

namespace {

const char* const kRelayCallbackName = "MessageHandlerWithRelay";

// Runs a std::function as relay command 2.
class FunctionCall : public RelayFunctionCallIf {
 public:
  explicit FunctionCall(const std::function<void()>& fn) : fn(fn) {}
  bool Call() override {
    fn();
    return true;
  }

 private:
  // A reference, not a copy: the caller's function object must outlive the relayed call.
  const std::function<void()>& fn;
};

// Keeps a command 2 caller's function object known to the handler while
// the caller waits.
class PendingCall {
 public:
  PendingCall(yal::os::mutex& lock, std::multiset<const RelayFunctionCallIf*>& calls, const RelayFunctionCallIf* function)
      : lock(lock), calls(calls), function(function) {
    // Commands 0 and 1 come here with a null function and have nothing to register.
    if (!function) return;
    yal::os::mutex_guard guard(lock);
    calls.insert(function);
  }
  ~PendingCall() {
    if (!function) return;
    yal::os::mutex_guard guard(lock);
    // Erasing through the iterator takes out one entry; erasing by value would also drop the entry
    // of another thread that waits with the same object.
    auto it = calls.find(function);
    if (it != calls.end()) calls.erase(it);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

 private:
  yal::os::mutex& lock;
  std::multiset<const RelayFunctionCallIf*>& calls;
  const RelayFunctionCallIf* function;
};

// A blocking receive that a signal does not cut short.
template <class Receive>
auto ReceiveRetryingInterrupts(Receive receive) -> decltype(receive()) {
  for (;;) {
    try {
      return receive();
    } catch (const ::zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

void ReportBadRequest(const std::string& what) {
  KV_ASSERT_FAILED();
  std::cout << "Relay Callback: Received bad request: " << what << std::endl;
}

}  // namespace

MessageHandlerWithRelay::MessageHandlerWithRelay(bool debug, eThread::EventThread& thread, ::zmq::context_t& context,
                                                 const std::string& endpointBase)
    : MessageHandler(debug, thread, context, endpointBase),
      replyCallback(this, &MessageHandlerWithRelay::ForwardReply, kRelayCallbackName),
      relayEndpoint(zmq::ZMQInprocPointerId(MessageHandler::Name(), this)),
      relayCallback(this, &MessageHandlerWithRelay::RelayCb) {
  // The unique_ptr owns the socket until the bind has succeeded: if the constructor throws, this
  // class's destructor does not run and could not free it.
  std::unique_ptr< ::zmq::socket_t> socket(new ::zmq::socket_t(context, ::zmq::socket_type::rep));
  socket->set(::zmq::sockopt::linger, 0);
  socket->bind(relayEndpoint);
  relaySocket = socket.release();
  thread.ZMQBind(relaySocket, &relayCallback);
}

MessageHandlerWithRelay::~MessageHandlerWithRelay() {
  // The caller of a waiting command 1 would otherwise wait for ever.
  if (replyPending) Answer(false);
  // The event thread has to let go of the socket before it is deleted, or it would go on polling a
  // socket that no longer exists.
  EventThreadOf().ZMQUnbind(relaySocket);
  delete relaySocket;
}

const std::string& MessageHandlerWithRelay::Name() const { return MessageHandler::Name(); }

bool MessageHandlerWithRelay::RunOnHandlerThread(const std::function<void()>& fn) {
  eThread::EventThread& thread = EventThreadOf();
  // Before the thread has started nobody serves the relay, and on the handler's own thread the
  // relay would wait for itself, so in both cases fn runs right here.
  if (!thread.Started() || thread.IsRunningOnObjectsThread()) {
    fn();
    return true;
  }
  FunctionCall call(fn);
  return SendRelayFunctionCall(call);
}

bool MessageHandlerWithRelay::SendMessageViaRelay(const Message& message) {
  return SendMessageBlockingCommon(RELAY_SEND_MESSAGE, &message, nullptr, nullptr);
}

bool MessageHandlerWithRelay::SendMessageExpectingReplyViaRelayBlocking(const Message& request, Message& reply) {
  reply.Clear();
  return SendMessageBlockingCommon(RELAY_SEND_MESSAGE_EXPECTING_REPLY, &request, nullptr, &reply);
}

bool MessageHandlerWithRelay::SendRelayFunctionCall(RelayFunctionCallIf& function) {
  return SendMessageBlockingCommon(RELAY_FUNCTION_CALL, nullptr, &function, nullptr);
}

bool MessageHandlerWithRelay::SendMessageBlockingCommon(RelayCommand command, const Message* message,
                                                        RelayFunctionCallIf* function, Message* reply) {
  eThread::EventThread& thread = EventThreadOf();
  // The handler's thread is the one that answers: it would wait for ever.
  if (thread.Started() && thread.IsRunningOnObjectsThread()) return KV_ASSERT_FAILED();
  if (command == RELAY_FUNCTION_CALL) {
    // A surplus argument is reported and the call goes on; a missing one ends it, since there
    // would be nothing to send.
    if (message) KV_ASSERT_FAILED();
    if (!function) return KV_ASSERT_FAILED();
  } else {
    if (function) KV_ASSERT_FAILED();
    if (!message) return KV_ASSERT_FAILED();
  }
  // Registered before the request goes out, because RunFunctionCall looks the address up as soon
  // as it has read the request. The destructor takes the entry out again on a return as well as on
  // an exception.
  PendingCall pending(callsLock, pendingCalls, function);
  try {
    ::zmq::socket_t request(ZMQContext(), ::zmq::socket_type::req);
    request.set(::zmq::sockopt::linger, 0);
    request.connect(relayEndpoint);
    const unsigned char commandByte = command;
    HandOver(this);
    request.send(::zmq::buffer(&commandByte, 1), ::zmq::send_flags::sndmore);
    if (command == RELAY_FUNCTION_CALL) {
      // The frame holds the pointer itself, 8 bytes on a 64-bit platform. It means something to
      // the receiver only because both ends of an inproc connection share one address space.
      const void* address = function;
      request.send(::zmq::buffer(&address, sizeof address), ::zmq::send_flags::none);
    } else {
      MessageSerialiser body(*message);
      request.send(::zmq::buffer(body.Data(), body.Size()), ::zmq::send_flags::none);
    }

    unsigned char result[20];
    const auto received =
        ReceiveRetryingInterrupts([&] { return request.recv(::zmq::buffer(result), ::zmq::recv_flags::none); });
    TakeOver(this);
    // untruncated_size is the frame's real length, so an answer longer than the buffer is refused
    // as well and not taken for a shorter one.
    if (!received || received->untruncated_size != 1) return KV_ASSERT_FAILED();
    const bool more = request.get(::zmq::sockopt::rcvmore);
    if (result[0] != 1) return false;
    if (command != RELAY_SEND_MESSAGE_EXPECTING_REPLY) {
      if (more) KV_ASSERT_FAILED();
      return true;
    }
    if (!more) return KV_ASSERT_FAILED();
    MessageDeserialiser decoder(*reply);
    const int length = ReceiveRetryingInterrupts([&] {
      // zmq_recv returns the frame's full length even when it had to cut it, which is how
      // DecodeBuffer can tell that a reply did not fit.
      const int got = zmq_recv(request.handle(), decoder.Buffer(), decoder.BufferCapacity(), 0);
      // error_t picks up the current ZeroMQ error number, so the retry loop recognises an
      // interrupted zmq_recv by EINTR just as it does an interrupted recv.
      if (got < 0) throw ::zmq::error_t();
      return got;
    });
    return decoder.DecodeBuffer(length);
  } catch (const ::zmq::error_t& e) {
    std::cout << "MessageHandlerWithRelay: Unable to send message, error " << e.what() << std::endl;
    return false;
  }
}

// A ZeroMQ error is printed and not passed on, so the destructor and the catch blocks can call
// this without a second exception starting there.
void MessageHandlerWithRelay::Answer(bool success) {
  const unsigned char result = success ? 1 : 0;
  HandOver(this);
  try {
    relaySocket->send(::zmq::buffer(&result, 1), ::zmq::send_flags::none);
  } catch (const ::zmq::error_t& e) {
    std::cout << "MessageHandlerWithRelay: Unable to answer relay request, error " << e.what() << std::endl;
  }
}

// Called through replyCallback on the event thread, with null when the request timed out or the
// service it waited for registered again.
void MessageHandlerWithRelay::ForwardReply(const Message* reply) {
  if (!replyPending) {
    KV_ASSERT_FAILED();
    return;
  }
  // Cleared before anything is sent, so that neither the destructor nor a second reply can answer
  // the same request again.
  replyPending = false;
  if (!reply) {
    Answer(false);
    return;
  }
  try {
    MessageSerialiser body(*reply);
    const unsigned char result = 1;
    HandOver(this);
    relaySocket->send(::zmq::buffer(&result, 1), ::zmq::send_flags::sndmore);
    relaySocket->send(::zmq::buffer(body.Data(), body.Size()), ::zmq::send_flags::none);
  } catch (const ::zmq::error_t& e) {
    std::cout << "MessageHandlerWithRelay: Unable to answer relay request, error " << e.what() << std::endl;
  }
}

void MessageHandlerWithRelay::RunFunctionCall(const void* frame) {
  RelayFunctionCallIf* function = nullptr;
  // Copied bytewise because a frame's data need not be aligned for a pointer.
  std::memcpy(&function, frame, sizeof function);
  bool known = false;
  if (function) {
    yal::os::mutex_guard guard(callsLock);
    // Until it is found here the address is only compared, not followed. The lock ends before
    // Call(), so other threads can enter and leave the relay while the function runs.
    known = pendingCalls.count(function) != 0;
  }
  if (!known) {
    ReportBadRequest(function ? "no caller waits for that function object" : "null function object");
    Answer(false);
    return;
  }
  bool result = false;
  try {
    result = function->Call();
  } catch (...) {
    // The caller is answered before the exception goes on; otherwise it would stay blocked in its
    // receive.
    Answer(false);
    throw;
  }
  Answer(result);
}

void MessageHandlerWithRelay::RelayCb(::zmq::socket_t* socket) {
  if (socket != relaySocket) KV_ASSERT_FAILED();
  // The REP socket owes the waiting command 1 its answer first.
  if (replyPending) return;
  ::zmq::message_t first;
  if (!socket->recv(first, ::zmq::recv_flags::dontwait)) return;
  TakeOver(this);
  ::zmq::message_t second;
  bool haveSecond = false;
  unsigned extraFrames = 0;
  // ZeroMQ delivers a multi-frame message as a whole, so the later frames can be read without
  // waiting. They are drained before the checks because a REP socket refuses to send until it has
  // read the last frame of the request.
  if (first.more()) {
    haveSecond = socket->recv(second, ::zmq::recv_flags::dontwait).has_value();
    bool more = haveSecond && second.more();
    while (more) {
      ::zmq::message_t extra;
      if (!socket->recv(extra, ::zmq::recv_flags::dontwait)) break;
      ++extraFrames;
      more = extra.more();
    }
  }

  if (first.size() != 1) {
    ReportBadRequest("command frame of " + std::to_string(first.size()) + " bytes");
    Answer(false);
    return;
  }
  if (!haveSecond) {
    ReportBadRequest("no frame after the command");
    Answer(false);
    return;
  }
  // Surplus frames do not refuse the request: with three frames extraFrames is 1, which is
  // reported, and the command still runs with the second frame.
  if (extraFrames != 0) ReportBadRequest(std::to_string(extraFrames) + " frames too many, dropped");
  if (second.size() > kRelayFrameMax) {
    ReportBadRequest("frame of " + std::to_string(second.size()) + " bytes");
    Answer(false);
    return;
  }
  const unsigned command = *static_cast<const unsigned char*>(first.data());
  if (command > RELAY_FUNCTION_CALL) {
    ReportBadRequest("unknown command " + std::to_string(command));
    Answer(false);
    return;
  }

  // Whatever happens below, the caller gets an answer.
  bool answered = false;
  try {
    if (command == RELAY_FUNCTION_CALL) {
      if (second.size() != sizeof(void*)) {
        ReportBadRequest("function frame of " + std::to_string(second.size()) + " bytes");
        answered = true;
        Answer(false);
        return;
      }
      answered = true;  // RunFunctionCall answers on every path
      RunFunctionCall(second.data());
      return;
    }
    Message message;
    MessageDeserialiser decoder(message);
    // The size check above leaves at most 2000 bytes, well within the space of a fresh decoder.
    std::memcpy(decoder.Buffer(), second.data(), second.size());
    if (!decoder.DecodeBuffer(static_cast<int>(second.size()))) {
      message.Print("Relay Callback: Received invalid message", true);
      answered = true;
      Answer(false);
      return;
    }
    if (command == RELAY_SEND_MESSAGE) {
      SendMessage(message);
      answered = true;
      Answer(true);
      return;
    }
    // Setting replyPending after the send is early enough: a reply, even one over the loopback
    // queue, is delivered by a later callback of this thread and not from inside the send.
    if (SendMessageExpectingReply(message, replyCallback, kRelayReplyTimeoutMs)) {
      answered = true;
      replyPending = true;
      return;
    }
    answered = true;
    Answer(false);
  } catch (...) {
    // An exception from decoding or sending still releases the caller; the flag keeps a request
    // that was already answered from getting a second answer.
    if (!answered) Answer(false);
    throw;
  }
}

bool AnyThreadSendMessage(MessageHandler& handler, Message& message) {
  if (handler.EventThreadOf().IsRunningOnObjectsThread()) {
    const bool sent = handler.SendMessage(message);
    if (!sent) KV_ASSERT_FAILED();
    return sent;
  }
  // Only a handler with a relay can be reached from another thread; for a plain MessageHandler the
  // cast gives null.
  MessageHandlerWithRelay* relay = dynamic_cast<MessageHandlerWithRelay*>(&handler);
  if (!relay) return KV_ASSERT_FAILED();
  relay->SendMessageViaRelay(message);
  return true;
}

bool AnyThreadSendMessageExpectingReply(MessageHandler& handler, Message& message, ReplyCallbackIf& callback) {
  if (handler.EventThreadOf().IsRunningOnObjectsThread()) {
    if (!handler.SendMessageExpectingReply(message, callback, MessageHandlerWithRelay::kRelayReplyTimeoutMs))
      return KV_ASSERT_FAILED();
    return true;
  }
  MessageHandlerWithRelay* relay = dynamic_cast<MessageHandlerWithRelay*>(&handler);
  if (!relay) return KV_ASSERT_FAILED();
  Message reply;
  const bool replied = relay->SendMessageExpectingReplyViaRelayBlocking(message, reply);
  // The reply lives on this function's stack, so the callback must not keep the pointer after it
  // returns.
  callback.ReplyMessage(replied ? &reply : nullptr);
  return true;
}

}  // namespace message
}  // namespace utils
}  // namespace kv
