#pragma once
// All socket handlers of one module driver: started, stopped step by step
// and self-tested together. The manager owns the handlers registered with
// it and deletes them with itself.
//
// States: 0 stopped, 1 started, 2 stopping. Runs on the driver's event
// thread.

#include <set>
#include <string>

#include "messaging/event-thread.h"

namespace kv {
namespace socket {

class SocketHandler;

class SocketManager {
 public:
  // Milliseconds after which a stop that is not finished is tried again.
  static constexpr unsigned kStopStepMs = 2000;

  SocketManager(const std::string& name, const bool& debug, kv::utils::eThread::EventThread& thread);
  ~SocketManager();
  SocketManager(const SocketManager&) = delete;
  SocketManager& operator=(const SocketManager&) = delete;

  virtual const std::string& Name() const { return name; }
  int State() const { return state; }

  // The manager takes the handler over; registered with a started manager
  // it starts at once.
  void RegisterSocketHandler(SocketHandler* handler);
  // Hands the handler back to the caller, after one stop step when the
  // manager runs.
  void UnegisterSocketHandler(SocketHandler* handler);
  void Start();
  // One stop step over every handler: 0 once all have stopped, else the
  // milliseconds until the next step.
  unsigned Stop();
  // Power-on self test of every handler's link, on a stopped manager.
  bool POST();

 private:
  std::string name;
  [[maybe_unused]] const bool& debug;
  [[maybe_unused]] kv::utils::eThread::EventThread& thread;
  std::set<SocketHandler*> handlers;
  int state = 0;
};

}  // namespace socket
}  // namespace kv
