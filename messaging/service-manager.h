#pragma once
// Client of the service manager ("ServiceManager"), the router's program
// that knows the running services and starts and stops them. Requests are
// [command, ...] with the command numbers of RequestCommand; the replies
// awaited are [bool]. The senders work from any thread.

#include <string>

#include "messaging/message-handler.h"
#include "messaging/message.h"
#include "messaging/reply-callback.h"

namespace kv {
namespace serviceManager {

// "ServiceManager"
extern const char* const SERVICE_MANAGER_NAME;

enum RequestCommand : int {
  REQUEST_REGISTER = 0,          // name, int value      -> [bool]
  REQUEST_UNREGISTER = 1,        // name, bool flag      (no reply awaited)
  REQUEST_SERVICE_START = 2,     // name, string, bool   -> [bool]
  REQUEST_SERVICE_STOP = 3,      // name                 -> [bool]
  REQUEST_IS_REGISTERED = 4,     // name                 -> [bool]
  REQUEST_TERMINATE_ALL = 5,     // nothing              (no reply awaited)
};

bool ValidateRequestCommand(int value);
// Stores the value and returns true when it is valid; otherwise leaves
// `command` as it was.
bool ConvertRequestCommand(int value, RequestCommand& command);

// Each builder clears the message, addresses it to "ServiceManager" and
// appends the request's elements; the source and correlator are set when
// it is sent.
void BuildRegister(const std::string& name, int value, utils::message::Message& message);
void BuildUnregister(const std::string& name, bool flag, utils::message::Message& message);
void BuildServiceStart(const std::string& name, const std::string& text, bool flag,
                       utils::message::Message& message);
void BuildServiceStop(const std::string& name, utils::message::Message& message);
void BuildIsRegistered(const std::string& name, utils::message::Message& message);
void BuildTerminateAll(utils::message::Message& message);

// Senders: the send result. Those with a callback wait up to 15,000 ms for
// the reply (AnyThreadSendMessageExpectingReply): on the handler's thread
// the callback is called later, from another thread before they return.
bool SendRegister(utils::message::MessageHandler& handler, const std::string& name, int value,
                  utils::message::ReplyCallbackIf& callback);
bool SendUnregister(utils::message::MessageHandler& handler, const std::string& name, bool flag);
bool SendServiceStart(utils::message::MessageHandler& handler, const std::string& name, const std::string& text,
                      bool flag, utils::message::ReplyCallbackIf& callback);
bool SendServiceStop(utils::message::MessageHandler& handler, const std::string& name,
                     utils::message::ReplyCallbackIf& callback);
bool SendIsRegistered(utils::message::MessageHandler& handler, const std::string& name,
                      utils::message::ReplyCallbackIf& callback);
bool SendTerminateAll(utils::message::MessageHandler& handler);

// Senders whose verdict is printed: nothing for a reply [true, ...],
// "<name>:<action>: invalid reply" for any other, "<name>:<action>: timed
// out" when none came. False only when the request could not be sent.
// Actions: "Register", "StartService", "StopService".
bool SendRegisterPrintFailure(utils::message::MessageHandler& handler, const std::string& name, int value);
bool SendServiceStartPrintFailure(utils::message::MessageHandler& handler, const std::string& name,
                                  const std::string& text, bool flag);
bool SendServiceStopPrintFailure(utils::message::MessageHandler& handler, const std::string& name);

// True, with the name and flag, for ["Register", name, flag] from
// "ServiceManager".
bool DecodeServiceManagerBroadcast(const utils::message::Message& message, std::string& name, bool& flag);

}  // namespace serviceManager
}  // namespace kv
