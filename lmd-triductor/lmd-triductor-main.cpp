// lmd-triductor: the Triductor DSL module service.
//
// main wires the process together (syslog output, options, the ZeroMQ
// context, the bus thread with the process's bus handler, the module thread
// with the driver), registers the service and then idles for the life of
// the process. The module itself is not touched here: module command 0
// powers it up.

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <zmq.hpp>

#include "lmd-triductor/lmd-triductor.h"
#include "messaging/event-thread.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/message-interpreter.h"
#include "messaging/service-manager.h"
#include "messaging/zmq-endpoint-mapper.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"
#include "utils/syslogger-stream.h"
#include "yal/os/delay.h"

namespace {

using kv::utils::eThread::EventThread;
using kv::utils::message::Message;
using kv::utils::message::MessageHandlerWithRelay;
using kv::utils::message::ReplyCallbackIf;

const char* const kSyslogIdentity = "lmd";
const char* const kMonitorLogName = "LMD";
const char* const kModuleName = "DSL";
const char* const kModuleShortName = "DSL";
const char* const kPacketInterfaceName = "ppp0";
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

void PrintUsage(const char* program) {
  std::cout << "Usage: " << program << " [-h] [-m <Triductor options>] [-e <endpointBase>]" << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);

  kv::orn::SysloggerStream* syslogStream = new kv::orn::SysloggerStream(kSyslogIdentity, kMonitorLogName);
  std::streambuf* console = std::cout.rdbuf(syslogStream);
  syslogStream->SetSecondaryOutputStream(*console);

  const char* program = argv[0] ? argv[0] : "lmd-triductor";
  std::string endpointBase = kv::utils::message::DEFAULT_ENDPOINT_BASE;
  // The Triductor options are required but carry nothing this program reads.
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

  EventThread* busThread = new EventThread(nullptr);
  AppMessageHandler handler(false, *busThread, context, endpointBase);

  EventThread* moduleThread = new EventThread(nullptr);
  // The driver lives on the module thread for the life of the process.
  kv::lmd::module::triductor::Triductor* driver = new kv::lmd::module::triductor::Triductor(
      kModuleName, kModuleShortName, kPacketInterfaceName, *moduleThread, handler);

  busThread->Start(nullptr);
  moduleThread->Start(nullptr);

  const std::string& serviceName = driver->Constants().ServiceName();
  if (!handler.Bind(serviceName) ||
      !kv::serviceManager::SendRegisterPrintFailure(handler, serviceName, kRegisterValue)) {
    handler.Unbind();
    std::cout << program << ": Unable to register " << serviceName << std::endl;
  }

  for (;;) yal::os::delay(kIdleSleepMicroseconds);
}
