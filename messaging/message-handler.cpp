/*
 * Carries messages for one named service over a hub connection, a broadcast subscription and an
 * in-memory loopback queue, driven by one event thread. A decoded reply goes to the request
 * waiting for it; a notification goes to the application service named by its first element, or
 * else to ProcessMessage with a null callback. Waiting requests sit in the shared set `contexts`;
 * a reply, a timeout or a service announcement takes one out before its callback runs, so that it
 * is finished once. Bind has to come before anything can be sent to the hub.
 */
#include "messaging/message-handler.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <zmq.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <vector>

#include "messaging/message-deserialiser.h"
#include "messaging/message-serialiser.h"
#include "utils/kv-assert.h"
#include "utils/uptime-seconds.h"

namespace kv {
namespace utils {
namespace message {

const char* const DEFAULT_ENDPOINT_BASE = "ipc:///var/run/ornEndpoint";
const char* const SERVICE_HUB_NAME = "-SERVICEHUB";
const char* const BROADCAST_DESTINATION = kBroadcastDestination;

namespace {

// The service manager announces every (re)registered service with a
// broadcast ["Register", <name>, ...]; only its own announcements count.
const char* const kRegistrationAnnouncer = "ServiceManager";
const char* const kRegisterEvent = "Register";
const char* const kApplicationServicePrefix = "-AppService-";

// Undelivered messages to the hub are kept this long when the hub socket
// closes; the other sockets drop theirs.
constexpr int kHubLingerMs = 1000;

// False means that the option could not be read, and `more` is then left as it was.
bool ReceiveMore(zmq::socket_t* socket, bool& more) {
  int value = 0;
  size_t size = sizeof value;
  if (zmq_getsockopt(socket->handle(), ZMQ_RCVMORE, &value, &size) != 0) return false;
  more = value != 0;
  return true;
}

// Reads and drops the rest of a multi-frame message.
void DropRemainingFrames(zmq::socket_t* socket) {
  bool more = true;
  while (ReceiveMore(socket, more) && more) {
    zmq::message_t frame;
    if (!socket->recv(frame, zmq::recv_flags::dontwait)) return;
  }
}

}  // namespace

// ZMQEndpointMapper

std::string ZMQEndpointMapper::GetEndPoint(const std::string& name) const {
  if (name.empty()) return std::string();
  return base + name + ".ipc";
}

// ExpectedReplyContext

ExpectedReplyContext::ExpectedReplyContext(eThread::EventThread& thread, std::set<ExpectedReplyContext*>& contexts,
                                           const MessageHeader& requestHeader, MessageHandler& handler,
                                           ReplyCallbackIf& callback)
    : thread(thread),
      contexts(contexts),
      request(requestHeader),
      handler(handler),
      callback(&callback),
      timerCallback(callback.Name() + "#" + requestHeader.Name(), this, &ExpectedReplyContext::TimerCb),
      timer(thread.TimerNew(timerCallback)) {
  contexts.insert(this);
}

ExpectedReplyContext::~ExpectedReplyContext() {
  // Does nothing when the context was already taken out, as the reply, timeout and flush paths do.
  // For a context still in the set, this is what lets the loop in ~MessageHandler come to an end.
  contexts.erase(this);
  thread.TimerDelete(timer);
}

void ExpectedReplyContext::SetTimeout(unsigned ms) { timer->SetTimeout(ms, false); }

void ExpectedReplyContext::TimerCb() { handler.ExpectedReplyTimeout(this); }

// MessageHandler

MessageHandler::MessageHandler(bool debug, eThread::EventThread& thread, zmq::context_t& context,
                               const std::string& endpointBase)
    : debug(debug),
      thread(thread),
      context(context),
      mapper(endpointBase),
      hubCallback(this, &MessageHandler::PublicZMQCB),
      broadcastCallback(this, &MessageHandler::ReceiveBroadcastZMQCB),
      loopbackCallback("MessageHandlerLoopback", this, &MessageHandler::LoopbackTimerCb),
      loopbackTimer(thread.TimerNew(loopbackCallback)),
      statisticsCallback("MessageHandlerStats", this, &MessageHandler::LogStatisticsTimerCb),
      statisticsTimer(thread.TimerNew(statisticsCallback)) {
  statisticsTimer->SetTimeout(kStatisticsPeriodMs, true);
  // The counters start at values that depend on the uptime, not at a fixed number, so a late reply
  // to an earlier run is unlikely to carry a correlator in use now. rand_r advances the seed,
  // which gives the second counter a start of its own.
  unsigned int seed = kv::orn::UptimeSeconds();
  applicationServiceCounter = static_cast<uint32_t>(rand_r(&seed));
  correlatorCounter = static_cast<uint32_t>(rand_r(&seed));
}

MessageHandler::~MessageHandler() {
  thread.TimerDelete(loopbackTimer);
  thread.TimerDelete(statisticsTimer);
  // A context left behind would keep its timer scheduled, and the timer
  // would call into this handler once it is gone.
  while (!contexts.empty()) delete *contexts.begin();
  loopbackQueue.clear();
  CloseHubSocket();
  if (broadcastSocket) {
    thread.ZMQUnbind(broadcastSocket);
    delete broadcastSocket;
    broadcastSocket = nullptr;
  }
}

const std::string& MessageHandler::Name() const { return serviceName; }

bool MessageHandler::RunOnHandlerThread(const std::function<void()>& fn) {
  // This version has no way to reach another thread and refuses; before the thread has started,
  // the calling thread may run fn itself.
  if (thread.Started() && !thread.IsRunningOnObjectsThread()) return KV_ASSERT_FAILED();
  fn();
  return true;
}

bool MessageHandler::Bind(const std::string& name) {
  bool bound = false;
  // A false result here means that BindOnThread could not be run; its own result comes back in
  // `bound`, captured by reference because the call is over before this returns.
  if (!RunOnHandlerThread([&] { bound = BindOnThread(name); })) return false;
  return bound;
}

bool MessageHandler::BindOnThread(const std::string& name) {
  // A handler holds one name at a time: it must be unbound before it can take another.
  if (!serviceName.empty() || name.empty()) return KV_ASSERT_FAILED();
  serviceName = name;
  try {
    CloseHubSocket();
    hubSocket = new zmq::socket_t(context, zmq::socket_type::dealer);
    // Set before connect, since ZeroMQ applies a routing id only to connections made afterwards.
    hubSocket->set(zmq::sockopt::routing_id, name);
    hubSocket->set(zmq::sockopt::linger, kHubLingerMs);
    hubSocket->connect(mapper.HubEndPoint());
    thread.ZMQBind(hubSocket, &hubCallback);
    BindBroadcastSocket(context, thread, mapper, broadcastSocket, broadcastCallback);
  } catch (const zmq::error_t& e) {
    KV_ASSERT_FAILED();
    std::cout << "Exception: " << e.what() << std::endl;
    return false;
  }
  return true;
}

void MessageHandler::Unbind() {
  RunOnHandlerThread([this] { UnbindOnThread(); });
}

void MessageHandler::UnbindOnThread() {
  if (serviceName.empty()) return;
  // Only the hub connection and the name go. The broadcast socket stays open until the next Bind
  // replaces it or the destructor closes it.
  CloseHubSocket();
  serviceName.clear();
}

void MessageHandler::CloseHubSocket() {
  if (!hubSocket) return;
  // Taken from the event thread first, which would otherwise poll a deleted socket.
  thread.ZMQUnbind(hubSocket);
  delete hubSocket;
  hubSocket = nullptr;
}

bool MessageHandler::IsBoundToLoopback(const MessageHeader& header) const {
  return header.Destination() == serviceName;
}

bool MessageHandler::SendMessage(Message& message) {
  // Correlator 0 marks a message that expects no reply; ReplyBadMessage does not answer such a
  // message.
  message.Header().SetSource(serviceName, 0);
  if (debug) message.Print("SendMessage", true);
  return SendCommon(message);
}

ExpectedReplyContext* MessageHandler::SendMessageExpectingReply(Message& message, ReplyCallbackIf& callback,
                                                                unsigned timeoutMs) {
  message.Header().SetSource(serviceName, GenerateUniqueMessageCorrelator());
  if (debug) message.Print("SendMessageExpectingReply", true);
  if (!SendCommon(message)) return nullptr;
  // Created only once the send has succeeded, so a failed send leaves nothing waiting. The reply
  // cannot slip past meanwhile, because it is read by a later callback on this thread. The caller
  // may use the pointer to cancel or to change the timeout, but the handler deletes the context
  // when the request ends.
  ExpectedReplyContext* waiting = new ExpectedReplyContext(thread, contexts, message.Header(), *this, callback);
  waiting->SetTimeout(timeoutMs);
  return waiting;
}

bool MessageHandler::SendCommon(const Message& message) {
  // Counts attempts, including those that fail below.
  ++sent.count;
  if (IsBoundToLoopback(message.Header())) {
    // The queue gets a copy, as the caller keeps its message. Delivery goes through the timer and
    // not a direct call, so the receiver does not run inside the sender's SendMessage.
    loopbackQueue.push_back(std::unique_ptr<Message>(new Message(message)));
    loopbackTimer->SetTimeout(1, false);
    return true;
  }
  if (!hubSocket) return false;
  try {
    MessageSerialiser body(message);
    // Unlike a REQ socket, a DEALER adds no empty delimiter frame of its own, so one is sent by
    // hand ahead of the body.
    hubSocket->send(zmq::message_t(), zmq::send_flags::sndmore);
    hubSocket->send(zmq::buffer(body.Data(), body.Size()), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    std::cout << "Message Handler: Unable to send message, error " << e.what() << std::endl;
    return false;
  }
  return true;
}

bool MessageHandler::Recorded(const ExpectedReplyContext* waiting) const {
  // Looks the address up without following it, so `waiting` may be null or already deleted.
  return contexts.count(const_cast<ExpectedReplyContext*>(waiting)) != 0;
}

void MessageHandler::CancelExpectedReply(const ExpectedReplyContext* waiting) {
  // The destructor takes the context out of the set and deletes its timer; the callback is not
  // called.
  if (Recorded(waiting)) delete waiting;
}

bool MessageHandler::ExpectedReplySetTimeout(const ExpectedReplyContext* waiting, unsigned ms) {
  if (!Recorded(waiting)) return false;
  const_cast<ExpectedReplyContext*>(waiting)->SetTimeout(ms);
  return true;
}

void MessageHandler::ExpectedReplyTimeout(ExpectedReplyContext* waiting) {
  if (!Recorded(waiting)) {
    KV_ASSERT_FAILED();
    return;
  }
  // Taken out first: whatever the callback does, the context is deleted
  // once, here.
  std::unique_ptr<ExpectedReplyContext> done(waiting);
  contexts.erase(waiting);
  // Null tells the callback that no reply came. If it tries to cancel this same request, Recorded
  // no longer finds it and nothing is deleted twice.
  ProcessMessage(waiting->CallbackObject(), nullptr);
}

bool MessageHandler::RegisterApplicationService(const std::string& name, ApplicationServiceCb& service) {
  if (name.empty()) return KV_ASSERT_FAILED();
  // emplace does not replace: for a name already taken the first service stays and the result is
  // false. Only the pointer is kept, so a service must be unregistered before it is destroyed.
  return applicationServices.emplace(name, &service).second;
}

std::string MessageHandler::RegisterApplicationService(ApplicationServiceCb& service) {
  // Among size + 1 consecutive numbers at least one is free.
  for (std::size_t tries = 0; tries <= applicationServices.size(); ++tries) {
    ++applicationServiceCounter;
    // A counter that has just become 42 gives "-AppService-42"; if that name is taken, the next
    // round tries 43.
    std::string name = kApplicationServicePrefix + std::to_string(applicationServiceCounter);
    if (applicationServices.emplace(name, &service).second) return name;
  }
  return std::string();
}

bool MessageHandler::UnregisterApplicationService(const std::string& name) {
  if (name.empty()) return false;
  return applicationServices.erase(name) != 0;
}

uint32_t MessageHandler::GenerateUniqueMessageCorrelator() {
  // 0 is skipped because it means that no reply is expected: after 4294967295 the counter wraps to
  // 0 and goes straight on to 1.
  if (++correlatorCounter == 0) ++correlatorCounter;
  return correlatorCounter;
}

// Delivers what was queued when the pass began; what the handlers queue
// meanwhile waits for the next expiry, so that a handler answering its own
// messages cannot keep the event thread from its timers and sockets.
void MessageHandler::LoopbackTimerCb() {
  for (std::size_t due = loopbackQueue.size(); due > 0 && !loopbackQueue.empty(); --due) {
    std::unique_ptr<Message> message = std::move(loopbackQueue.front());
    // Popped before the message is handled, because the handler may add to the queue while it
    // runs.
    loopbackQueue.pop_front();
    ++received.count;
    ReceiveMessageAction(*message);
  }
  if (!loopbackQueue.empty()) loopbackTimer->SetTimeout(1, false);
}

void MessageHandler::LogStatisticsTimerCb() {
  received.count = 0;
  sent.count = 0;
  broadcasts.count = 0;
}

void MessageHandler::PublicZMQCB(zmq::socket_t* socket) {
  Message message;
  MessageDeserialiser decoder(message);
  // Every frame goes to the same place, so only the last one, the body,
  // is left there.
  int length = -1;
  bool more = true;
  while (more) {
    // For an empty frame followed by a body of 120 bytes the loop runs twice: length is first 0,
    // then 120, and the body lies at the start of the buffer.
    length = zmq_recv(socket->handle(), decoder.Buffer(), decoder.BufferCapacity(), ZMQ_DONTWAIT);
    if (length < 0) {
      // EAGAIN only means that no frame was there to read, so it is printed without an assertion.
      if (zmq_errno() == EAGAIN) {
        std::cout << "MessageHandler: Received EAGAIN" << std::endl;
      } else {
        KV_ASSERT_FAILED();
      }
      return;
    }
    if (!ReceiveMore(socket, more)) {
      KV_ASSERT_FAILED();
      return;
    }
  }
  if (!decoder.DecodeBuffer(length)) {
    message.Print("MessageHandler: Received invalid message", true);
    return;
  }
  ++received.count;
  ReceiveMessageAction(message);
}

void MessageHandler::ReceiveBroadcastZMQCB(zmq::socket_t* socket) {
  Message message;
  MessageDeserialiser decoder(message);
  const int length = zmq_recv(socket->handle(), decoder.Buffer(), decoder.BufferCapacity(), ZMQ_DONTWAIT);
  if (length < 0) {
    if (zmq_errno() == EAGAIN) {
      std::cout << "MessageHandler: Broadcast received EAGAIN" << std::endl;
    } else {
      KV_ASSERT_FAILED();
    }
    return;
  }
  // A broadcast is one frame; the rest of a longer one is not read as
  // broadcasts of their own.
  bool more = false;
  const bool oneFrame = ReceiveMore(socket, more) && !more;
  if (!oneFrame) DropRemainingFrames(socket);
  // The body is decoded even when surplus frames already rule the message out, so that the line
  // printed below can show its contents.
  if (!decoder.DecodeBuffer(length) || !oneFrame) {
    message.Print("MessageHandler: Broadcast received invalid message", true);
    return;
  }
  ++broadcasts.count;
  // Requests that wait for the announced service are ended before the application services and
  // ProcessMessage see the announcement.
  HandleRegisterEvents(message);
  // A service may unregister itself, or another, while it is called.
  std::vector<std::string> names;
  for (const auto& service : applicationServices) names.push_back(service.first);
  for (const std::string& name : names) {
    // Looked up again by name: a service unregistered during this loop is skipped, and one
    // registered under a new name during it does not get this broadcast.
    auto it = applicationServices.find(name);
    if (it != applicationServices.end()) it->second->ServiceMessage(message);
  }
  ProcessMessage(nullptr, &message);
}

void MessageHandler::HandleRegisterEvents(const Message& message) {
  std::string event;
  std::string service;
  if (!message.GetElement(0, event) || event != kRegisterEvent || !message.GetElement(1, service)) return;
  if (message.Header().Source() != kRegistrationAnnouncer) return;
  // Only the requests waiting now: a callback may send new ones.
  std::vector<ExpectedReplyContext*> flushed;
  for (ExpectedReplyContext* waiting : contexts) {
    if (waiting->IsWaitingForService(service)) flushed.push_back(waiting);
  }
  // All are taken out before the first callback runs. A callback that cancels another flushed
  // request then finds nothing, and cannot delete a context this loop has yet to reach.
  for (ExpectedReplyContext* waiting : flushed) contexts.erase(waiting);
  // Every flushed request is called and freed whatever the others' callbacks
  // do; the first exception goes on once all are done.
  std::exception_ptr failure;
  for (ExpectedReplyContext* waiting : flushed) {
    std::unique_ptr<ExpectedReplyContext> done(waiting);
    if (debug) {
      std::cout << "MessageHandler: flushing reply context " << waiting->Name() << " waiting for service " << service
                << std::endl;
    }
    try {
      ProcessMessage(waiting->CallbackObject(), nullptr);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds the stack with this exception, and the C++ runtime ends the
      // process if a handler swallows it, so it is passed on at once.
      throw;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void MessageHandler::ReceiveMessageAction(const Message& message) {
  // A nonzero ReplyOf marks a reply, which is matched against waiting requests only and does not
  // reach the application services.
  if (message.Header().ReplyOf() != 0) {
    ExpectedReplyContext* match = nullptr;
    for (ExpectedReplyContext* waiting : contexts) {
      if (waiting->IsExpectedReply(message.Header())) {
        match = waiting;
        break;
      }
    }
    if (!match) {
        // This happens, for example, when a reply arrives after its request has timed out; it is
        // printed and dropped.
        message.Print("MessageHandler: Received unexpected reply", true);
      return;
    }
    if (debug) message.Print("Received Reply", true);
    std::unique_ptr<ExpectedReplyContext> done(match);
    // Out of the set before the callback, so that cancelling from inside it deletes nothing;
    // `done` keeps the context alive until the callback has returned.
    contexts.erase(match);
    ProcessMessage(match->CallbackObject(), &message);
    return;
  }
  if (debug) message.Print("Received Notification", true);
  std::string service;
  // A first element that is not a string, or that names no registered service, is no error: the
  // message falls through to ProcessMessage. A service gets the whole message, its own name
  // included.
  if (message.GetElement(0, service)) {
    auto it = applicationServices.find(service);
    if (it != applicationServices.end()) {
      it->second->ServiceMessage(message);
      return;
    }
  }
  ProcessMessage(nullptr, &message);
}

void ReplyBadMessage(MessageHandler& handler, const MessageHeader& request) {
  // A sender with correlator 0 is not waiting for an answer, and answering a reply could set two
  // handlers replying to each other without end.
  if (request.Correlator() == 0 || request.ReplyOf() != 0) return;
  Message reply;
  reply.Header().SetReplyOf(request);
  reply.AppendElement(false);
  // SendMessage gives the reply correlator 0, so the reply itself asks for no answer.
  handler.SendMessage(reply);
}

void BindBroadcastSocket(zmq::context_t& context, eThread::EventThread& thread, const ZMQEndpointMapper& mapper,
                         zmq::socket_t*& socket, eThread::EventZMQCallback<MessageHandler>& callback) {
  if (socket) {
    thread.ZMQUnbind(socket);
    delete socket;
    // Null from here until the new socket is complete: if a step below throws, the unique_ptr
    // frees the new socket and the caller is left without a dangling pointer.
    socket = nullptr;
  }
  std::unique_ptr<zmq::socket_t> fresh(new zmq::socket_t(context, zmq::socket_type::sub));
  fresh->set(zmq::sockopt::linger, 0);
  // A SUB socket receives nothing until it has a subscription.
  fresh->set(zmq::sockopt::subscribe, "");
  fresh->connect(mapper.BroadcastEndPoint());
  socket = fresh.release();
  thread.ZMQBind(socket, &callback);
}

}  // namespace message
}  // namespace utils
}  // namespace kv
