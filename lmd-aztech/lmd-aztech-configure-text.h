#pragma once
// The module's configuration document: an XML document with the root
// element psitree. Its opening comes unchanged from the installation's base
// file; the line settings and, when a packet connection is wanted, the ATM
// traffic descriptor, the virtual circuit, the PPP or IP service and the WAN
// entry are generated after it. The complete document is written to the RAM
// disk, from where the configuration application compares it with the
// module's own document and sends it.
//
// The text is built by helpers internal to lmd-aztech-configure.cpp; this
// header gives the configuration application and the tests the one entry
// point and the names they share.

#include <cstddef>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd/packet-parameters.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

// The opening of the document: the psitree start tag and the module settings
// this program does not generate.
extern const char* const CONFIG_BASE;  // "/etc/dsl-base"
// The complete document, readable by the owner only: it holds the PPP
// password.
extern const char* const CONFIG_FILE;  // "/tmp/ramdisk/dsl-config"

// The module takes a configuration text shorter than 65535 bytes in one
// write packet; a larger document is never built.
constexpr std::size_t kMaxConfigurationSize = kAztechMaxTextLength;

// Writes the complete document into CONFIG_FILE; true when the file holds
// it. modulation and annex are the band-bitmap masks of the line settings,
// debug turns on the module's PPP debugging.
//
// Refusals print "Aztech: invalid configuration requested." for a band
// combination the module cannot run, and for peer text holding a control
// character an XML document cannot carry after a line naming the value; CONFIG_FILE stays as it was.
// Or they print a line naming the cause and then "Aztech: can't create
// configuration file." when the base file is missing, unreadable, empty,
// or too large, or the RAM disk
// cannot take the file; no document is left in CONFIG_FILE. The password is
// never printed.
bool BuildModuleConfigurationFile(unsigned short modulation, unsigned short annex, bool bitswap, bool sra,
                                  const PacketParameters& parameters, bool debug);

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
