/*
 * Builds and sends the requests to the service manager and decodes its registration broadcast.
 * Each sender fills a fresh message through the matching builder and hands it to one of the
 * any-thread send functions. Where a reply is awaited, it goes either to the caller's callback or
 * to a heap-allocated checker that prints failures and then frees itself.
 */
#include "messaging/service-manager.h"

#include <iostream>

#include "messaging/message-handler-with-relay.h"
#include "messaging/message-interpreter.h"

namespace kv {
namespace serviceManager {

using utils::message::Message;
using utils::message::MessageHandler;
using utils::message::ReplyCallbackIf;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its unit.
const char* const SERVICE_MANAGER_NAME = "ServiceManager";

namespace {

// Prints the verdict on one reply, then deletes itself.
class ExpectSuccessReply : public ReplyCallbackIf {
 public:
  // The one string, such as "foo:Register", serves as both the timer name and the prefix of the
  // printed line.
  ExpectSuccessReply(const std::string& service, const std::string& action) : name(service + ":" + action) {}

  std::string Name() const override { return name; }

  // A reply counts as success only when element 0 reads as a bool and is true. A missing element,
  // another type or false all print the same line.
  void ReplyMessage(const Message* reply) override {
    bool success = false;
    if (!reply) {
      std::cout << name << ": timed out" << std::endl;
    } else if (!reply->GetElement(0, success) || !success) {
      std::cout << name << ": invalid reply" << std::endl;
    }
    // The object must come from new and get exactly one call. Nothing may touch a member after
    // this line.
    delete this;
  }

 private:
  std::string name;
};

// Clearing first lets a caller reuse a message without old elements staying in front. The command
// always lands at index 0, so the builders' own elements start at index 1.
void Start(Message& message, RequestCommand command) {
  message.Clear();
  message.Header().SetDestination(SERVICE_MANAGER_NAME);
  message.AppendElement(static_cast<int>(command));
}

bool SendWithVerdict(MessageHandler& handler, Message& request, const std::string& service,
                     const std::string& action) {
  ExpectSuccessReply* checker = new ExpectSuccessReply(service, action);
  // After a successful send the checker belongs to the reply path and may already be gone, so it
  // is not touched again. After a failed send it is freed here, which relies on the handler not
  // calling it in that case.
  if (!utils::message::AnyThreadSendMessageExpectingReply(handler, request, *checker)) {
    delete checker;
    return false;
  }
  return true;
}

}  // namespace

// A plain range test works because the commands run from 0 to 5 without a gap. A command added at
// the end must become the new upper bound.
bool ValidateRequestCommand(int value) { return value >= REQUEST_REGISTER && value <= REQUEST_TERMINATE_ALL; }

bool ConvertRequestCommand(int value, RequestCommand& command) {
  if (!ValidateRequestCommand(value)) return false;
  command = static_cast<RequestCommand>(value);
  return true;
}

// The order of the appends is the order on the wire: [0, name, value].
void BuildRegister(const std::string& name, int value, Message& message) {
  Start(message, REQUEST_REGISTER);
  message.AppendElement(name);
  message.AppendElement(value);
}

void BuildUnregister(const std::string& name, bool flag, Message& message) {
  Start(message, REQUEST_UNREGISTER);
  message.AppendElement(name);
  message.AppendElement(flag);
}

// Gives [2, name, text, flag].
void BuildServiceStart(const std::string& name, const std::string& text, bool flag, Message& message) {
  Start(message, REQUEST_SERVICE_START);
  message.AppendElement(name);
  message.AppendElement(text);
  message.AppendElement(flag);
}

void BuildServiceStop(const std::string& name, Message& message) {
  Start(message, REQUEST_SERVICE_STOP);
  message.AppendElement(name);
}

void BuildIsRegistered(const std::string& name, Message& message) {
  Start(message, REQUEST_IS_REGISTERED);
  message.AppendElement(name);
}

void BuildTerminateAll(Message& message) { Start(message, REQUEST_TERMINATE_ALL); }

// The callback is passed by reference and may be called after this returns, so it must live until
// its reply or timeout.
bool SendRegister(MessageHandler& handler, const std::string& name, int value, ReplyCallbackIf& callback) {
  Message request;
  BuildRegister(name, value, request);
  return utils::message::AnyThreadSendMessageExpectingReply(handler, request, callback);
}

// With no reply awaited, true says only that the request was sent, not that the service was
// unregistered.
bool SendUnregister(MessageHandler& handler, const std::string& name, bool flag) {
  Message request;
  BuildUnregister(name, flag, request);
  return utils::message::AnyThreadSendMessage(handler, request);
}

bool SendServiceStart(MessageHandler& handler, const std::string& name, const std::string& text, bool flag,
                      ReplyCallbackIf& callback) {
  Message request;
  BuildServiceStart(name, text, flag, request);
  return utils::message::AnyThreadSendMessageExpectingReply(handler, request, callback);
}

bool SendServiceStop(MessageHandler& handler, const std::string& name, ReplyCallbackIf& callback) {
  Message request;
  BuildServiceStop(name, request);
  return utils::message::AnyThreadSendMessageExpectingReply(handler, request, callback);
}

bool SendIsRegistered(MessageHandler& handler, const std::string& name, ReplyCallbackIf& callback) {
  Message request;
  BuildIsRegistered(name, request);
  return utils::message::AnyThreadSendMessageExpectingReply(handler, request, callback);
}

bool SendTerminateAll(MessageHandler& handler) {
  Message request;
  BuildTerminateAll(request);
  return utils::message::AnyThreadSendMessage(handler, request);
}

// The caller never learns the verdict, which goes to standard output alone; true means only that
// the request went out.
bool SendRegisterPrintFailure(MessageHandler& handler, const std::string& name, int value) {
  Message request;
  BuildRegister(name, value, request);
  return SendWithVerdict(handler, request, name, "Register");
}

bool SendServiceStartPrintFailure(MessageHandler& handler, const std::string& name, const std::string& text,
                                  bool flag) {
  Message request;
  BuildServiceStart(name, text, flag, request);
  return SendWithVerdict(handler, request, name, "StartService");
}

bool SendServiceStopPrintFailure(MessageHandler& handler, const std::string& name) {
  Message request;
  BuildServiceStop(name, request);
  return SendWithVerdict(handler, request, name, "StopService");
}

bool DecodeServiceManagerBroadcast(const Message& message, std::string& name, bool& flag) {
  // The source is checked first, since another sender could use the same three elements.
  if (message.Header().Source() != SERVICE_MANAGER_NAME) return false;
  utils::message::MessageInterpreter reader(message);
  std::string event;
  std::string service;
  bool value = false;
  reader.Read(event);
  reader.Read(service);
  reader.Read(value);
  // Reads go into locals and are judged together here, so name and flag keep their old values on
  // every false return.
  if (!reader.IsValid() || event != "Register") return false;
  name = service;
  flag = value;
  return true;
}

}  // namespace serviceManager
}  // namespace kv
