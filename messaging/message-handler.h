#pragma once
// A process's endpoint on the service bus. The handler joins the message
// hub under a service name (a DEALER whose identity is the name) and the
// broadcast publisher (a SUB), sends messages by service name, numbers its
// requests and matches their replies, and hands every incoming message to
// a waiting reply callback, a named application service, or the program's
// ProcessMessage.
//
// Everything runs on the handler's event thread. Bind and Unbind may be
// called from another thread: the socket work is then done on the
// handler's thread (through the relay of MessageHandlerWithRelay), so no
// socket is closed while the loop may be polling it. Other threads send
// through the relay, never with SendMessage.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <zmq.hpp>

#include "messaging/event-thread.h"
#include "messaging/expected-reply-context.h"
#include "messaging/message.h"
#include "messaging/reply-callback.h"
#include "messaging/zmq-endpoint-mapper.h"
#include "utils/statistics.h"

namespace kv {
namespace utils {
namespace message {

class MessageHandler {
 public:
  // How often the message counters start again from 0.
  static constexpr unsigned kStatisticsPeriodMs = 600000;

  MessageHandler(bool debug, eThread::EventThread& thread, zmq::context_t& context, const std::string& endpointBase);
  // Destroy on the handler's thread, or before its loop ever ran. Waiting
  // requests are dropped without a call to their callbacks.
  virtual ~MessageHandler();
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // The service name; empty while unbound.
  virtual const std::string& Name() const;
  // Joins the bus as `name`. False, with a soft assertion, when already
  // bound or for an empty name; false, with "Exception: <what>", on a
  // ZeroMQ error (the name then stays set: Unbind).
  virtual bool Bind(const std::string& name);
  // Leaves the hub and forgets the name; the broadcast socket stays.
  void Unbind();
  // The destination is this handler's own service name.
  virtual bool IsBoundToLoopback(const MessageHeader& header) const;
  // Dispatches a message from the hub or the loopback queue.
  virtual void ReceiveMessageAction(const Message& message);
  // The program's receiver, called in three ways:
  //  - callback and message: the reply to a request sent with callback;
  //  - callback and null: no reply will come;
  //  - null and message: a request no application service took, or a
  //    broadcast.
  // Every call with a callback must be passed on to its ReplyMessage.
  virtual void ProcessMessage(ReplyCallbackIf* callback, const Message* message) = 0;

  // Sends with this handler as the source and correlator 0. A message to
  // the handler's own name is delivered to itself 1 ms later. False when
  // unbound or when ZeroMQ refuses it.
  bool SendMessage(Message& message);
  // Sends a request with a new correlator and waits up to timeoutMs for the
  // reply, which (or null, at the timeout) goes to ProcessMessage with the
  // callback. Null when the request could not be sent.
  ExpectedReplyContext* SendMessageExpectingReply(Message& message, ReplyCallbackIf& callback, unsigned timeoutMs);
  // Forgets a waiting request without calling its callback.
  void CancelExpectedReply(const ExpectedReplyContext* context);
  bool ExpectedReplySetTimeout(const ExpectedReplyContext* context, unsigned ms);
  // Called by a context's timer.
  void ExpectedReplyTimeout(ExpectedReplyContext* context);

  bool RegisterApplicationService(const std::string& name, ApplicationServiceCb& service);
  // Registers under a new name "-AppService-<n>" and returns it; empty when
  // no name is free.
  std::string RegisterApplicationService(ApplicationServiceCb& service);
  bool UnregisterApplicationService(const std::string& name);

  // The next correlator; never 0.
  uint32_t GenerateUniqueMessageCorrelator();

  eThread::EventThread& EventThreadOf() const { return thread; }
  zmq::context_t& ZMQContext() const { return context; }
  const ZMQEndpointMapper& EndpointMapper() const { return mapper; }
  bool Debug() const { return debug; }
  std::size_t WaitingReplyCount() const { return contexts.size(); }

  // Messages received (hub and loopback), sent, and broadcasts received
  // since the counters last started from 0.
  const kv::orn::Statistics::Counter& ReceivedCount() const { return received; }
  const kv::orn::Statistics::Counter& SentCount() const { return sent; }
  const kv::orn::Statistics::Counter& BroadcastCount() const { return broadcasts; }

 protected:
  // Runs fn on the handler's thread and returns once it ran: at once when
  // called there, or before the thread started or after it ended. From
  // any other thread the base handler cannot reach its thread: a soft
  // assertion and false, and fn does not run.
  virtual bool RunOnHandlerThread(const std::function<void()>& fn);

  // Test seams: the next values drawn are counter + 1.
  void PresetCorrelatorCounter(uint32_t value) { correlatorCounter = value; }
  void PresetApplicationServiceCounter(uint32_t value) { applicationServiceCounter = value; }

 private:
  bool BindOnThread(const std::string& name);
  void UnbindOnThread();
  void CloseHubSocket();
  bool SendCommon(const Message& message);
  void PublicZMQCB(zmq::socket_t* socket);
  void ReceiveBroadcastZMQCB(zmq::socket_t* socket);
  void HandleRegisterEvents(const Message& message);
  void LoopbackTimerCb();
  void LogStatisticsTimerCb();
  bool Recorded(const ExpectedReplyContext* context) const;

  bool debug;
  eThread::EventThread& thread;
  zmq::context_t& context;
  std::string serviceName;
  ZMQEndpointMapper mapper;
  zmq::socket_t* hubSocket = nullptr;
  eThread::EventZMQCallback<MessageHandler> hubCallback;
  zmq::socket_t* broadcastSocket = nullptr;
  eThread::EventZMQCallback<MessageHandler> broadcastCallback;
  eThread::EventCallbackTimer<MessageHandler> loopbackCallback;
  eThread::EventTimer* loopbackTimer;
  std::deque<std::unique_ptr<Message> > loopbackQueue;
  eThread::EventCallbackTimer<MessageHandler> statisticsCallback;
  eThread::EventTimer* statisticsTimer;
  uint32_t applicationServiceCounter;
  std::map<std::string, ApplicationServiceCb*> applicationServices;
  uint32_t correlatorCounter;
  std::set<ExpectedReplyContext*> contexts;
  kv::orn::Statistics::Counter received;
  kv::orn::Statistics::Counter sent;
  kv::orn::Statistics::Counter broadcasts;
};

// Answers a request that wants a reply (correlator not 0, not itself a
// reply) with the single element false; ignores anything else.
void ReplyBadMessage(MessageHandler& handler, const MessageHeader& request);

// Replaces `socket` with a new SUB socket connected to the broadcast
// endpoint, subscribed to everything and bound to the event thread with
// `callback`. Throws zmq::error_t.
void BindBroadcastSocket(zmq::context_t& context, eThread::EventThread& thread, const ZMQEndpointMapper& mapper,
                         zmq::socket_t*& socket, eThread::EventZMQCallback<MessageHandler>& callback);

}  // namespace message
}  // namespace utils
}  // namespace kv
