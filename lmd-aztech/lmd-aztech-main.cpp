// lmd-aztech: the Aztech ADSL module service.
//
// main wires the process together (syslog output, options, the ZeroMQ
// context, the bus thread with the process's bus handler, the module thread
// with the driver), registers the service and then idles for the life of
// the process. The first field of -m is the board's factory module type;
// only the Aztech ADSL module (type 9) is driven. The module itself is not
// touched here: module command 0 powers it up.

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "lmd-aztech/lmd-aztech.h"
#include "messaging/event-thread.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/message-interpreter.h"
#include "messaging/service-manager.h"
#include "messaging/zmq-endpoint-mapper.h"
#include "utils/comma-parser.h"
#include "utils/csv-parser.h"
#include "utils/factory-config.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"
#include "utils/syslogger-stream.h"
#include "yal/os/delay.h"

namespace {

using kv::utils::eThread::EventThread;
using kv::utils::message::Message;
using kv::utils::message::MessageHandlerWithRelay;
using kv::utils::message::ReplyCallbackIf;

const char* const kSyslogIdentity = "lmd-aztech";
const char* const kMonitorLogName = "LMD-AZTECH";
const char* const kModuleName = "DSL";
const char* const kModuleShortName = "DSL";
const int kRegisterValue = 60;
const unsigned long kIdleSleepMicroseconds = 20UL * 1000 * 1000;

// The process's endpoint on the bus: answers the hub's liveness probe
// ["Watchdog", "Test"] with [true], anything else with [false], and passes
// replies on to the callbacks that wait for them.
class AppMessageHandler : public MessageHandlerWithRelay {
 public:
  AppMessageHandler(bool debug, EventThread& thread, zmq::context_t& context, const std::string& endpointBase)
      : MessageHandlerWithRelay(debug, thread, context, endpointBase) {}

  void ProcessMessage(ReplyCallbackIf* callback, const Message* message) override {
    if (callback) {
      callback->ReplyMessage(message);
      return;
    }
    if (!message) {
      KV_ASSERT_FAILED();
      return;
    }
    const kv::utils::message::MessageHeader& request = message->Header();
    if (kv::utils::message::IsBroadcast(request)) return;

    Message reply;
    reply.Header().SetReplyOf(request);
    kv::utils::message::MessageInterpreter reader(*message);
    std::string first;
    std::string second;
    reader.Read(first);
    reader.Read(second);
    if (!reader.IsValid()) {
      std::cout << "LMDMessage: Received bad message" << std::endl;
      reply.AppendElement(false);
    } else if (first == "Watchdog" && second == "Test") {
      reply.AppendElement(true);
    } else {
      std::cout << "LMDMessage: Received unknown message parameters: " << first << ", " << second << std::endl;
      reply.AppendElement(false);
    }
    // Only a request that waits for it gets an answer. Answering one-way
    // messages or replies would let two services bounce [false] at each
    // other for ever, and a one-way message naming this service as its
    // source would come straight back through the loopback queue.
    if (request.Correlator() != 0 && request.ReplyOf() == 0) SendMessage(reply);
  }
};

// An event thread that has not been started is deleted through its thread
// object, which owns it.
struct UnstartedThreadDeleter {
  void operator()(EventThread* thread) const { thread->Detach(); }
};
using UnstartedThread = std::unique_ptr<EventThread, UnstartedThreadDeleter>;

void PrintUsage(const char* program) {
  std::cout << "Usage: " << program << " [-h] [-m <Aztech options>] [-e <endpointBase>]" << std::endl;
}

// The first comma-separated field of the Aztech options is the decimal
// factory module type; true when it names the Aztech ADSL module.
bool IsAztechModuleType(const std::string& moduleOptions) {
  kv::orn::CommaParser::Parser parser(moduleOptions, 0, false);
  int value = 0;
  kv::orn::FactoryConfig::ModuleType type = kv::orn::FactoryConfig::ModuleTypeFirst;
  if (!kv::utils::csvParser::GetNext(parser, value, 10) || !kv::orn::FactoryConfig::ConvertModuleType(value, type)) {
    std::cout << "Unknown module type specified" << std::endl;
    return false;
  }
  if (type != kv::orn::FactoryConfig::ModuleTypeAztechADSL) {
    std::cout << "Unhandled module type" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  signal(SIGPIPE, SIG_IGN);

  kv::orn::SysloggerStream* syslogStream = new kv::orn::SysloggerStream(kSyslogIdentity, kMonitorLogName);
  std::streambuf* console = std::cout.rdbuf(syslogStream);
  syslogStream->SetSecondaryOutputStream(*console);

  const char* program = argv[0] ? argv[0] : "lmd-aztech";
  std::string endpointBase = kv::utils::message::DEFAULT_ENDPOINT_BASE;
  std::string moduleOptions;
  int option;
  while ((option = getopt(argc, argv, "e:hm:")) != -1) {
    switch (option) {
      case 'e':
        endpointBase = optarg;
        break;
      case 'm':
        if (!moduleOptions.empty()) {
          std::cout << program << ": Multiple -m options specified" << std::endl;
          return 1;
        }
        moduleOptions = optarg;
        break;
      default:
        PrintUsage(program);
        return 1;
    }
  }
  if (moduleOptions.empty()) {
    std::cout << program << ": No -m option specified" << std::endl;
    return 1;
  }

  kv::orn::log::init();

  zmq::context_t context(1, 1023);

  // Declared before the handler, so that on a refused module type the
  // handler goes first and the threads after it, then the context.
  UnstartedThread busThread(new EventThread(nullptr));
  UnstartedThread moduleThread;
  AppMessageHandler handler(false, *busThread, context, endpointBase);
  moduleThread.reset(new EventThread(nullptr));

  if (!IsAztechModuleType(moduleOptions)) {
    std::cout << program << ": Bad -m option specified" << std::endl;
    return 1;
  }

  // The driver lives on the module thread for the life of the process and
  // opens its own TCP channel to the module.
  kv::lmd::module::aztech::Aztech* driver =
      new kv::lmd::module::aztech::Aztech(kModuleName, kModuleShortName, *moduleThread, handler, nullptr);

  // From here on the threads live for the life of the process.
  busThread.release()->Start(nullptr);
  moduleThread.release()->Start(nullptr);

  const std::string& serviceName = driver->Constants().ServiceName();
  if (!handler.Bind(serviceName) ||
      !kv::serviceManager::SendRegisterPrintFailure(handler, serviceName, kRegisterValue)) {
    handler.Unbind();
    std::cout << program << ": Unable to register " << serviceName << std::endl;
  }

  for (;;) yal::os::delay(kIdleSleepMicroseconds);
}
