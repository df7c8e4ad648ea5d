#pragma once
// One serial-server port as a config keeps it: its settings, the bridge
// that serves it and the three configuration elements its settings are
// stored in.

#include "yal/configs/element.h"
#include "yal/serserver/serserver-params.h"

namespace yal {
namespace serserver {

class service;

class server : public serserver_params {
 public:
  // The default settings, no bridge, elements not yet registered.
  server(const char* name, const char* device, int priority);
  // The elements leave their agent; the bridge is not touched.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The port's bridge, null until one is created or supplied; not owned.
  service* bridge;
  // Thread priority of the bridge's threads.
  int priority;
  // "e=%d;t=%d;a=%d": enabled, tba, accept new.
  yal::configs::element global;
  // "b=%d;d=%d;s=%d;p=%d;f=%d;t=%d;m=%d": baud, bits, stop, parity, flow,
  // vtime, vmin.
  yal::configs::element ser;
  // "l=%d;a=%s;p=%d": listen, dotted address (empty when not valid), port
  // in host order.
  yal::configs::element net;
};

}  // namespace serserver
}  // namespace yal
