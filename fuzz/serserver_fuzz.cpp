// Feeds the serial-server settings reader with any stored values.
//
// The input is split at line ends into the values of a port's global, ser
// and net records, as an agent holds them after loading a file. Values are
// read as they are stored, in or out of their ranges (a bridge refuses to
// start with a line setting it cannot use); whatever they hold, writing the
// settings back and reading again must give the same settings, and that
// second read has nothing more to refuse than the first.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "yal/configs/agent.h"
#include "yal/serserver/config.h"

namespace {

using yal::serserver::serserver_params;

std::string settings(const serserver_params& p) {
  std::ostringstream s;
  s << p.enabled << ' ' << p.tba << ' ' << p.accept_new << ' ' << p.baud << ' ' << p.speed << ' ' << p.bits << ' '
    << p.stop << ' ' << p.parity << ' ' << p.flow << ' ' << p.vtime << ' ' << p.vmin << ' ' << p.listen << ' '
    << p.network_address.get_addr_port_str() << ' ' << p.network_address.is_valid();
  return s.str();
}

void store(yal::configs::element& e, const std::string& value) {
  e.set(value.c_str());
  e.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string values[3];
  for (int i = 0, at = 0; i < 3 && at <= static_cast<int>(input.size()); ++i) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    values[i] = input.substr(at, end - at);
    at = static_cast<int>(end) + 1;
  }

  std::ostringstream log;
  std::streambuf* previous = std::cout.rdbuf(log.rdbuf());
  {
    // Never reads or writes its files.
    yal::configs::agent a("fuzz/ss", 2, 20, false, false, false);
    yal::serserver::config c(a);
    c.add_serial_port("com1", "/dev/null", 0);
    auto& port = *static_cast<yal::serserver::server*>(c.get_params(0));
    store(port.global, values[0]);
    store(port.ser, values[1]);
    store(port.net, values[2]);

    c.read();
    const std::string first = settings(port);
    const std::string firstLog = log.str();

    c.update_elements();
    port.global.commit();
    port.ser.commit();
    port.net.commit();
    log.str("");
    c.read();
    if (settings(port) != first) __builtin_trap();
    if (!log.str().empty() && log.str() != firstLog) __builtin_trap();
  }
  std::cout.rdbuf(previous);
  return 0;
}
