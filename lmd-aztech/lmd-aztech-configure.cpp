// Module configuration of the Aztech ADSL module.
//
// The configuration document: the installation's base file, copied
// unchanged, followed by the generated line settings and packet-connection
// elements and the closing root tag. Peer
// text is escaped the way the module expects (backslashes before its
// special characters) and then for XML, so that it always stays inside its
// attribute; control characters XML cannot carry at all are refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

#include "lmd-aztech/base64-encoder.h"
#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-configure-text.h"
#include "lmd-aztech/lmd-aztech-configure.h"
#include "lmd-aztech/lmd-aztech-const.h"
#include "lmd-aztech/lmd-aztech.h"
#include "lmd/lmd-notifications.h"
#include "utils/kv-assert.h"
#include "utils/line-reader.h"
#include "utils/text-utils.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

const char* const CONFIG_BASE = "/etc/dsl-base";
const char* const CONFIG_FILE = "/tmp/ramdisk/dsl-config";

namespace {

// Attribute names of the band bits, bit 0 first.
const char* const AZTECH_BITMAP_NAMES[] = {"G.Dmt", "G.lite", "T1.413", "ADSL2", "AnnexL", "ADSL2plus", "AnnexM"};

// Characters the module expects a backslash before.
const char userEscapeList[] = "`#$^&*()|\\;\"'<>";
const char passwordEscapeList[] = "`#$^&*()|;\"'<>";
// The minus one leaves the terminating NUL of the literal out of the set, since std::end of a char
// array lies behind it. The set for the password is made the same way.
const std::set<char> userEscapeSet(std::begin(userEscapeList), std::end(userEscapeList) - 1);
const std::set<char> passwordEscapeSet(std::begin(passwordEscapeList), std::end(passwordEscapeList) - 1);
constexpr char kEscapeCharacter = '\\';

// No rights for group or others. The mode is used twice: for open, where it matters only when the
// file is created, and for fchmod in WriteDocument, which also covers a file that already exists.
constexpr mode_t kConfigFileMode = 0700;
// Appended last by WriteDocument, so the base file has to leave the root element open.
const char kDocumentEnd[] = "</psitree>";

const char kInvalidRequest[] = "Aztech: invalid configuration requested.";
const char kCannotCreate[] = "Aztech: can't create configuration file.";

// ---- Value tables of the packet parameters.

const char* CategoryText(int category) {
  // Zero and values outside the table both become UBR, and for both AppendCircuits writes all
  // three rates as 0, because the two range checks below leave them out.
  switch (category) {
    case 1:
      return "UBRwPCR";
    case 2:
      return "CBR";
    case 3:
      return "NRT_VBR";
    case 4:
      return "RT_VBR";
    default:
      return "UBR";
  }
}

// These two ranges have to stay in step with CategoryText: 1 to 4 carry a peak rate, while only
// the two VBR categories, 3 and 4, also carry a sustainable rate and a burst size.
bool CategoryHasPeakRate(int category) { return category >= 1 && category <= 4; }
bool CategoryHasSustainableRate(int category) { return category == 3 || category == 4; }

bool IsPppProtocol(int protocol) { return protocol == 0 || protocol == 1; }
constexpr int kProtocolRoutedBridge = 2;
constexpr int kProtocolIpoa = 3;

// Protocol 2, the routed bridge, has no case of its own and comes out as BRIDGE through the
// default, as does a value outside the table.
const char* WanProtocolText(int protocol) {
  switch (protocol) {
    case 0:
      return "PPPOA";
    case 1:
      return "PPPOE";
    case kProtocolIpoa:
      return "IPOA";
    default:
      return "BRIDGE";
  }
}

const char* CircuitEncapsulationText(int encapsulation, int protocol) {
  // Encapsulation 0 is llc whatever the protocol is. Otherwise the protocol decides: 0 and 3 give
  // the routed form, 1 and 2 the bridged one. Encapsulation 1 with protocol 1 thus gives
  // vcMuxBr8023 here and VCMUX in the WAN entry.
  if (encapsulation == 0) return "llc";
  return protocol == 0 || protocol == kProtocolIpoa ? "vcMuxRouted" : "vcMuxBr8023";
}

// Must split the values as CircuitEncapsulationText does, zero against everything else, or the WAN
// entry and its circuit would contradict each other.
const char* WanEncapsulationText(int encapsulation) { return encapsulation == 0 ? "LLC" : "VCMUX"; }

// The module's name of the PPP authentication; a value outside the table is
// reported and lets the module negotiate.
std::string AuthenticationString(int authentication) {
  switch (authentication) {
    case 0:
      // The attribute is still written then, as auth="".
      return "";
    case 1:
      return "PAP";
    case 2:
      return "CHAP";
    case 3:
      return "auto";
    case 4:
      return "MSCHAP";
    default:
      KV_ASSERT_FAILED();
      return "auto";
  }
}

const char* EnableText(bool on) { return on ? "enable" : "disable"; }

// ---- Peer text as attribute values.

// Appends text as the inside of a double-quoted attribute value. Markup
// characters become references, and so do tab, newline and carriage return,
// which a parser would otherwise turn into blanks. Bytes of 0x80 and above
// pass unchanged: the document's encoding is the base file's. False, with
// out unchanged, for the other control characters, which no XML document
// can carry.
bool AppendAttributeText(const std::string& text, std::string& out) {
  // Collected aside and appended only after the last character has passed, which is what keeps out
  // untouched on a refusal.
  std::string value;
  value.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes of 0x80 and above are negative and would fall under the 0x20
    // check below; the cast keeps them out of it.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      // Each input character is looked at once, so the ampersands of the references written here
      // are not escaped again. A user name a&b arrives from AppendPppService as a\&b and leaves as
      // a\&amp;b.
      case '&':
        value += "&amp;";
        break;
      case '<':
        value += "&lt;";
        break;
      case '>':
        value += "&gt;";
        break;
      case '"':
        value += "&quot;";
        break;
      case '\t':
        value += "&#9;";
        break;
      case '\n':
        value += "&#10;";
        break;
      case '\r':
        value += "&#13;";
        break;
      default:
        // Tab, newline and carriage return have been handled by their own cases above, so what is
        // left below 0x20 cannot be carried.
        if (c < 0x20) return false;
        value += ch;
    }
  }
  out += value;
  return true;
}

// The attribute text of one peer value, or a printed refusal naming it.
bool PeerAttribute(const char* what, const std::string& text, std::string& value) {
  // Text longer than the whole document may be can never fit, and escaping only lengthens it, so
  // it is refused before any copying. Shorter text may still be too much in sum; WriteDocument
  // checks that.
  if (text.size() > kMaxConfigurationSize) {
    std::cout << "Aztech: the " << what << " is too long" << std::endl;
    return false;
  }
  // The result is appended to value, so callers pass an empty string. The messages name the kind
  // of value and never show its content.
  if (!AppendAttributeText(text, value)) {
    std::cout << "Aztech: invalid characters in the " << what << std::endl;
    return false;
  }
  return true;
}

// The password attribute: the module decodes Base64 and then takes the
// password with its special characters escaped. Base64 text needs no XML
// escaping, and the password itself never appears in a message.
bool PasswordAttribute(const std::string& password, std::string& value) {
  // Escaping has to come before the encoding, because the module sees the special characters only
  // after it has decoded. The password a$b becomes a\$b and is written as YVwkYg==.
  const std::string escaped = kv::orn::EscapeStringCustomList(password, passwordEscapeSet, kEscapeCharacter);
  // Besides refusing what cannot fit, this keeps the size within the range of the int cast below.
  if (escaped.size() > kMaxConfigurationSize) {
    std::cout << "Aztech: the PPP password is too long" << std::endl;
    return false;
  }
  base64_encodestate state;
  base64_init_encodestate(&state);
  base64_encode_block(escaped.data(), static_cast<int>(escaped.size()), value, &state);
  // The encoder works on groups of three bytes and keeps a remainder in state; this call writes
  // that remainder with its padding, so it has to follow the last block.
  base64_encode_blockend(value, &state);
  return true;
}

// ---- The generated part.

// One element line: "<" and the name, ' name="value"' per attribute, then
// the ending and a newline. Values must already be attribute text.
class ElementLine {
 public:
  // Output starts with construction and goes straight into the caller's string, which must outlive
  // the object. A chain that is not finished with End leaves an open start tag in the document.
  ElementLine(std::string& out, const char* element) : out(out) {
    out += '<';
    out += element;
  }
  ElementLine& Attribute(const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
    return *this;
  }
  ElementLine& Number(const char* name, unsigned long value) { return Attribute(name, std::to_string(value)); }
  void End(const char* ending) {
    out += ending;
    out += '\n';
  }

 private:
  std::string& out;
};

void AppendLineSettings(unsigned short modulation, unsigned short annex, bool bitswap, bool sra, std::string& out) {
  // Both masks use the same bit numbering and are joined: with modulation 0x01 and annex 0x20 the
  // result is 0x21, so G.Dmt (bit 0) and ADSL2plus (bit 5) are enabled and the other five bands
  // disabled.
  const unsigned bands = modulation | annex;
  out += "<ADSL>\n";
  out += "<settings ";
  // Bands that are not wanted are written as well, so the document states a value for each of
  // them.
  for (unsigned bit = 0; bit < std::size(AZTECH_BITMAP_NAMES); ++bit) {
    out += AZTECH_BITMAP_NAMES[bit];
    out += "=\"";
    out += EnableText((bands & (1u << bit)) != 0);
    out += "\" ";
  }
  out += "pair=\"inner\" bitswap=\"";
  out += EnableText(bitswap);
  out += "\" SRA=\"";
  out += EnableText(sra);
  out += "\"/>\n";
  out += "</ADSL>\n";
}

void AppendCircuits(const PacketParameters& p, bool connection, std::string& out) {
  const int category = p.atmServiceCategory;
  // The two enclosing elements are written without a connection too; the descriptor list is then
  // empty and the circuit list holds only the fixed entry.
  out += "<AtmCfgTd>\n";
  if (connection) {
    // Rates that do not belong to the category are forced to 0 whatever the parameters hold.
    // Category 2 writes CBR with its PCR and zeros for SCR and MBS; category 3 writes all three
    // values.
    ElementLine(out, "td1")
        .Attribute("cat", CategoryText(category))
        .Number("PCR", CategoryHasPeakRate(category) ? p.peakCellRate : 0)
        .Number("SCR", CategoryHasSustainableRate(category) ? p.sustainableCellRate : 0)
        .Number("MBS", CategoryHasSustainableRate(category) ? p.maxBurstSize : 0)
        .End("/>");
  }
  out += "</AtmCfgTd>\n";
  out += "<AtmCfgVcc>\n";
  // This entry is constant and does not depend on the parameters; it is written with and without a
  // connection.
  ElementLine(out, "vccId9999")
      .Attribute("portId", "0")
      .Attribute("vpi", "0")
      .Attribute("vci", "65534")
      .Attribute("tdId", "0")
      .Attribute("aalType", "AAL2")
      .Attribute("adminStatus", "down")
      .Attribute("encap", "unknown")
      .Attribute("qos", "disable")
      .Attribute("instanceId", "1509949443")
      .End("/>");
  if (connection) {
    // The numbers tie the elements together: tdId 1 matches td1 above, and vccId 1 in
    // AppendWanEntry matches this circuit. Change them only together.
    ElementLine(out, "vccId1")
        .Attribute("portId", "0")
        .Number("vpi", p.vpi)
        .Number("vci", p.vci)
        .Number("tdId", 1)
        .Attribute("aalType", "AAL5")
        .Attribute("adminStatus", "up")
        .Attribute("encap", CircuitEncapsulationText(p.encapsulation, p.protocol))
        .Attribute("qos", "disable")
        .Number("instanceId", 1)
        .End("/>");
  }
  out += "</AtmCfgVcc>\n";
}

bool AppendPppService(const PacketParameters& p, bool debug, const std::string& circuit, std::string& out) {
  std::string userName;
  std::string password;
  std::string serviceName;
  // Written when no fixed local address is asked for, together with useStaticIpAddr="0".
  std::string localAddress = "255.255.255.255";
  const std::string escapedUser = kv::orn::EscapeStringCustomList(p.pppUserName, userEscapeSet, kEscapeCharacter);
  // All peer values are converted before the first element is written, so a refusal adds no half
  // service to out. The user name goes through two stages, backslashes for the module and then
  // references for XML; the service name goes only through the second.
  if (!PeerAttribute("PPP user name", escapedUser, userName) || !PasswordAttribute(p.pppPassword, password) ||
      !PeerAttribute("PPPoE service name", p.pppoeServiceName, serviceName)) {
    return false;
  }
  if (p.pppFixedLocalAddress) {
    // PeerAttribute appends, so the default address has to go first or both would end up in the
    // attribute.
    localAddress.clear();
    if (!PeerAttribute("local PPP address", p.staticAddress, localAddress)) return false;
  }
  // The circuit suffix is part of the element name, so the start and the end tag have to be built
  // from the same string.
  out += "<pppsrv" + circuit + ">\n";
  ElementLine(out, "ppp_conId1")
      .Attribute("userName", userName)
      .Attribute("password", password)
      .Attribute("serviceName", serviceName)
      .Attribute("idleTimeout", "0")
      .Attribute("autoConn", "1")
      .Attribute("pppUnnumbered", "0")
      .Attribute("ipExt", "disable")
      .Attribute("auth", AuthenticationString(p.pppAuthentication))
      .Attribute("useStaticIpAddr", p.pppFixedLocalAddress ? "1" : "0")
      .Attribute("localIpAddr", localAddress)
      .Attribute("Debug", EnableText(debug))
      .Attribute("pppAuthErrorRetry", "enable")
      .Attribute("pppToBridge", "disable")
      .End(" />");
  out += "</pppsrv" + circuit + ">\n";
  return true;
}

bool AppendIpService(const PacketParameters& p, const std::string& circuit, std::string& out) {
  std::string address;
  std::string netmask;
  // As in AppendPppService, both values are converted before anything is written.
  if (!PeerAttribute("WAN address", p.staticAddress, address) ||
      !PeerAttribute("WAN netmask", p.staticNetmask, netmask)) {
    return false;
  }
  out += "<ipsrv" + circuit + ">\n";
  ElementLine(out, "dhcpc_conId1")
      .Attribute("state", "disable")
      .Attribute("wanAddress", address)
      .Attribute("wanMask", netmask)
      .End(" />");
  out += "</ipsrv" + circuit + ">\n";
  return true;
}

void AppendWanEntry(const PacketParameters& p, const std::string& circuit, std::string& out) {
  out += "<wan" + circuit + ">\n";
  ElementLine(out, "entry1")
      .Number("vccId", 1)
      .Attribute("vlanMuxId", "-1")
      .Attribute("conId", "1")
      .Attribute("name", p.protocol == kProtocolRoutedBridge ? "conn0M" : "conn0")
      .Attribute("protocol", WanProtocolText(p.protocol))
      .Attribute("encap", WanEncapsulationText(p.encapsulation))
      .Attribute("firewall", "disable")
      .Attribute("nat", "disable")
      .Attribute("fullcone", "disable")
      .Attribute("igmp", "disable")
      .Attribute("vlanId", "-1")
      .Attribute("service", "enable")
      .Number("instanceId", 1)
      .End("/>");
  out += "</wan" + circuit + ">\n";
}

// Everything after the base file up to the closing root tag. False, after a
// printed line, when a peer value cannot be carried.
bool GenerateConfiguration(unsigned short modulation, unsigned short annex, bool bitswap, bool sra,
                           const PacketParameters& p, bool debug, std::string& out) {
  // Connection type 1 is the only one that leads to a packet connection. For others the document
  // ends after the line settings and the fixed circuit, and the peer texts are not looked at, so
  // they cannot cause a refusal.
  const bool connection = p.connectionType == 1;
  AppendLineSettings(modulation, annex, bitswap, sra, out);
  AppendCircuits(p, connection, out);
  if (!connection) return true;

  // With vpi 8 and vci 35 this is _0_8_35, which gives element names such as pppsrv_0_8_35 and
  // wan_0_8_35.
  const std::string circuit = "_0_" + std::to_string(p.vpi) + "_" + std::to_string(p.vci);
  if (IsPppProtocol(p.protocol) && !AppendPppService(p, debug, circuit, out)) return false;
  if (p.protocol == kProtocolIpoa && !AppendIpService(p, circuit, out)) return false;
  AppendWanEntry(p, circuit, out);
  // The service a protocol does not use is written as an empty element. Protocols 0 and 1 have a
  // filled pppsrv and an empty ipsrv, protocol 3 has it the other way round, and protocol 2 has
  // both empty.
  if (p.protocol > 1) out += "<pppsrv" + circuit + "/>\n";
  if (p.protocol != kProtocolIpoa) out += "<ipsrv" + circuit + "/>\n";
  return true;
}

// ---- The base file.

// Reads the whole base file; false after a printed line when it cannot be
// read or is no usable base. Only regular files are read, so that a FIFO or
// a device in its place cannot stall or flood the driver.
bool ReadBase(int descriptor, std::string& base) {
  struct stat status;
  // The open descriptor is examined, not the path, so the check holds for the very file that is
  // read below even if the path is replaced meanwhile.
  if (fstat(descriptor, &status) != 0) {
    std::cout << "Aztech: error reading file " << CONFIG_BASE << " : " << std::strerror(errno) << std::endl;
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::cout << "Aztech: " << CONFIG_BASE << " is not a regular file" << std::endl;
    return false;
  }
  char block[4096];
  for (;;) {
    const ssize_t got = read(descriptor, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::cout << "Aztech: error reading file " << CONFIG_BASE << " : " << std::strerror(errno) << std::endl;
      return false;
    }
    if (got == 0) break;
    // Checked before the append, so base never grows beyond the limit, however long the file is or
    // becomes while it is read.
    if (base.size() + static_cast<std::size_t>(got) > kMaxConfigurationSize) {
      std::cout << "Aztech: " << CONFIG_BASE << " is larger than " << kMaxConfigurationSize << " bytes" << std::endl;
      return false;
    }
    base.append(block, static_cast<std::size_t>(got));
  }
  if (base.empty()) {
    std::cout << "Aztech: " << CONFIG_BASE << " is empty" << std::endl;
    return false;
  }
  return true;
}

// Writes all of data, resuming after short writes.
bool WriteAll(int descriptor, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(descriptor, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too; without that the loop would repeat it forever.
    // As errno tells nothing in that case, the message says EOF.
    if (put <= 0) {
      std::cout << "Aztech: error writing file " << CONFIG_FILE << " : " << (put == 0 ? "EOF" : std::strerror(errno))
                << std::endl;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes base, generated part and closing tag into the open configuration
// file, as one text so that the size check covers the whole document.
bool WriteDocument(int output, int input, const std::string& generated) {
  // Owner only whatever mode an older file had: the document holds the
  // password.
  if (fchmod(output, kConfigFileMode) != 0) {
    std::cout << "Aztech: error opening file " << CONFIG_FILE << " : " << std::strerror(errno) << std::endl;
    return false;
  }
  std::string base;
  if (!ReadBase(input, base)) return false;
  // The closing tag counts with its 10 characters. A document of exactly the maximum size is still
  // accepted.
  if (base.size() + generated.size() + std::strlen(kDocumentEnd) > kMaxConfigurationSize) {
    std::cout << "Aztech: configuration document would be larger than " << kMaxConfigurationSize << " bytes"
              << std::endl;
    return false;
  }
  base += generated;
  base += kDocumentEnd;
  return WriteAll(output, base);
}

bool BuildModuleConfiguration(unsigned short modulation, unsigned short annex, bool bitswap, bool sra,
                              kv::lmd::PacketParameters const& p, bool debug) {
  std::string generated;
  // Everything that can be refused because of the request is settled before CONFIG_FILE is opened,
  // since opening truncates it. This order is what keeps the earlier document in place after a
  // refusal.
  if (!ValidateModuluationAnnex(modulation, annex) ||
      !GenerateConfiguration(modulation, annex, bitswap, sra, p, debug, generated)) {
    std::cout << kInvalidRequest << std::endl;
    return false;
  }

  // From here on the earlier document is gone, also when the base file turns out to be missing.
  const int output = open(CONFIG_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode);
  if (output < 0) {
    std::cout << "Aztech: error opening file " << CONFIG_FILE << " : " << std::strerror(errno) << std::endl;
  }
  // O_NONBLOCK lets the open return at once when a FIFO without a writer is in this place;
  // ReadBase then refuses it. Reading a regular file is not affected.
  const int input = open(CONFIG_BASE, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (input < 0) {
    std::cout << "Aztech: error opening file " << CONFIG_BASE << " : " << std::strerror(errno) << std::endl;
  }

  // Both opens have been tried and reported by now, so one run can name two causes. The document
  // is written only when both succeeded.
  bool written = output >= 0 && input >= 0 && WriteDocument(output, input, generated);
  if (input >= 0) close(input);
  if (output >= 0) {
    // No half document stays behind, with or without a part of the password.
    if (!written && ftruncate(output, 0) != 0) KV_ASSERT_FAILED();
    // A write error may show up only at close, so a failure here takes the success back. After an
    // earlier failure the result no longer matters.
    if (close(output) != 0 && written) {
      std::cout << "Aztech: error writing file " << CONFIG_FILE << " : " << std::strerror(errno) << std::endl;
      written = false;
    }
  }
  if (!written) std::cout << kCannotCreate << std::endl;
  return written;
}

}  // namespace

bool BuildModuleConfigurationFile(unsigned short modulation, unsigned short annex, bool bitswap, bool sra,
                                  const PacketParameters& parameters, bool debug) {
  return BuildModuleConfiguration(modulation, annex, bitswap, sra, parameters, debug);
}

// ---- WriteRequired

namespace {

const char ADSL_ANNEX_A_PARAM[] = "adslAnnexAParam:";
const char ADSL_TRAINING_MARGIN[] = "adslTrainingMarginQ4:";
const char LINE_OPTIONS_COMMAND[] = "adsl info --cfg";
// The mode letters of "adsl configure --mod", one per band bit, bit 0
// first.
const char MODE_LETTERS[] = "dlt2epm";
// A reply of the module beyond this is not a document or report of its.
constexpr std::size_t kMaxReplyText = 2 * kAztechMaxTextLength;

// Used for the check in ADSLInfoDiffers and for the --snr option of ConfigureCommand. Both have to
// use the same number, or the check after the command would report a difference again.
unsigned TrainingMargin(bool highStability) { return highStability ? 150 : 100; }

bool ADSLInfoDiffers(const std::string& line, bool phyR, bool highStability) {
  // The label is compared without its colon, 15 of its 16 characters. The setting is the single
  // character at index 33; a shorter line or a character other than 0 and 1 tells nothing and
  // counts as no difference.
  if (line.compare(0, 15, ADSL_ANNEX_A_PARAM, 15) == 0) {
    if (line.size() < 34 || (line[33] != '0' && line[33] != '1')) return false;
    return phyR ? line[33] == '0' : line[33] == '1';
  }
  // Again the label without its colon, 20 of 21 characters. The number is read from index 31; the
  // length check keeps that position inside the string or on its terminator.
  if (line.compare(0, 20, ADSL_TRAINING_MARGIN, 20) == 0) {
    if (line.size() <= 30) return false;
    // With high stability wanted, 150 means no difference and 100 means one; without it the two
    // change places.
    return std::strtoul(line.c_str() + 31, nullptr, 10) != TrainingMargin(highStability);
  }
  return false;
}

// Ends a conversation: nothing to send, no timeout.
kv::socket::CReply End(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplySend;
}

// Keeps a reply that never ends from growing without bound.
void BoundReply(const std::string& name, std::string& reply) {
  // Only the text collected so far is dropped. The conversation goes on and collects the next
  // packets from an empty string.
  if (reply.size() <= kMaxReplyText) return;
  std::cout << name << ": reply text too long, dropped." << std::endl;
  reply.clear();
}

// The module's document against the file, in blocks of 64 bytes; false
// with its line when the file cannot be opened.
bool SameAsConfigFile(const std::string& text, bool& same) {
  const int fd = open(CONFIG_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "DSL: can't open configuration file." << std::endl;
    return false;
  }
  same = true;
  std::size_t at = 0;
  char block[64];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // Reaching the end of the file is not enough: the text must end there too. With a text of 100
    // bytes and a file holding its first 90, the blocks of 64 and 26 bytes match, but 90 is not
    // 100. A read error counts as different.
    if (got <= 0) {
      same = same && got == 0 && at == text.size();
      break;
    }
    // All earlier blocks matched, so at is not beyond the end of text. If text has fewer bytes
    // left than the block, compare sees the shorter rest and reports a difference.
    if (text.compare(at, static_cast<std::size_t>(got), block, static_cast<std::size_t>(got)) != 0) {
      same = false;
      break;
    }
    at += static_cast<std::size_t>(got);
  }
  close(fd);
  return true;
}

bool ReadConfigFile(std::string& text) {
  const int fd = open(CONFIG_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "DSL: can't open configuration file." << std::endl;
    return false;
  }
  char block[4096];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // The size is checked before the append, with a failed read counted as no bytes. After a
    // failure text may hold a part of the file, so callers use it only when the result is true.
    if (got < 0 || text.size() + static_cast<std::size_t>(got > 0 ? got : 0) > kAztechMaxTextLength) {
      std::cout << "DSL: can't read configuration file." << std::endl;
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace

bool WriteRequired(const std::string& text, bool phyR, bool highStability) {
  // Worked on as a copy, because read_line takes the lines out of the string it is given.
  std::string rest = text;
  std::string line;
  while (kv::orn::read_line(rest, line)) {
    // One differing line is enough. A report with neither of the two known lines gives false, so
    // an empty reply does not cause a command.
    if (!line.empty() && ADSLInfoDiffers(line, phyR, highStability)) return true;
  }
  // A last line without its line end counts too.
  return !rest.empty() && ADSLInfoDiffers(rest, phyR, highStability);
}

// ---- ConfigureModule

ConfigureModule::ConfigureModule(Aztech& driver)
    : timerCallback("PerformConfiguration", this, &ConfigureModule::PerformConfigurationCb),
      driver(driver),
      name("ConfigureModule") {}

ConfigureModule::~ConfigureModule() {
  // ApplicationStop has to run before destruction: it gives back the timer, whose callback points
  // to this object.
  if (handler != nullptr) KV_ASSERT_FAILED();
}

void ConfigureModule::ApplicationStart(kv::socket::SocketHandler* h) {
  // The handler comes first, because the timer is made by its event thread. The timer is not
  // started here; DeviceConnected does that through ScheduleModuleConfiguration.
  handler = h;
  connected = false;
  timer = handler->GetEventThread().TimerNew(timerCallback);
}

void ConfigureModule::ApplicationStop() {
  // Has to run while handler is still set, since the queue and the timer are reached through it.
  // Clearing both pointers then makes the later callbacks return early.
  DropQueuedConversation();
  if (timer != nullptr && handler != nullptr) handler->GetEventThread().TimerDelete(timer);
  timer = nullptr;
  handler = nullptr;
}

void ConfigureModule::DeviceConnected() {
  connected = true;
  if (handler != nullptr) ScheduleModuleConfiguration();
}

void ConfigureModule::DevicePrepareDisconnect() {
  // Remembered before the flag is cleared, so that a second announcement or one without a running
  // application does nothing. DeviceDisconnected does the clean-up again in any case.
  const bool wasUp = connected && handler != nullptr;
  connected = false;
  if (wasUp) DropConnection();
}

void ConfigureModule::DeviceDisconnected() {
  if (handler == nullptr) return;
  connected = false;
  DropConnection();
}

void ConfigureModule::DropConnection() {
  // The queued run is removed first, while its pointer is known. Forgetting the pointer afterwards
  // covers a run that could not be removed: its stop finds another value in pending and deletes
  // only itself.
  DropQueuedConversation();
  pending = nullptr;
  if (timer != nullptr) timer->SetTimeout(0, false);
}

void ConfigureModule::DropQueuedConversation() {
  if (pending == nullptr || handler == nullptr || handler->GetSocketIO() == nullptr) return;
  bool queued = false;
  if (handler->GetSocketIO()->ConversationRemove(pending, queued)) {
    // Out of every queue: it will never run, so it is deleted here. A
    // queued run was never started, so its stop never runs.
    if (queued) delete pending;
    pending = nullptr;
  }
}

bool ConfigureModule::ConfigureModulationAnnexCapability(const std::set<int>& modulation, const std::set<int>& annex,
                                                         const std::set<int>& capability) {
  // The conversion fills local values, so a request it refuses leaves the settings in force
  // untouched and schedules nothing.
  unsigned short newModulation = 0;
  unsigned short newAnnex = 0;
  bool newBitswap = false;
  bool newSra = false;
  bool newPhyR = false;
  bool newHighStability = false;
  if (!ConvertModulationAnnexCapability(Name(), modulation, annex, capability, newModulation, newAnnex, newBitswap,
                                        newSra, newPhyR, newHighStability))
    return false;
  // Compared before the members are overwritten. phyR and highStability are not part of the
  // document but count as well: a run that finds the document unchanged goes on to check the line
  // options, where these two are used.
  const bool changed = newModulation != modulationMask || newAnnex != annexMask || newBitswap != bitswap ||
                       newSra != sra || newPhyR != phyR || newHighStability != highStability;
  modulationMask = newModulation;
  annexMask = newAnnex;
  bitswap = newBitswap;
  sra = newSra;
  phyR = newPhyR;
  highStability = newHighStability;
  // Without a connected module the values are just kept; DeviceConnected schedules a run that
  // picks them up.
  if (changed && handler != nullptr && connected) ScheduleModuleConfiguration();
  return true;
}

const PacketParameters& ConfigureModule::GetPacketParameters() const {
  return driver.GetPacketStream().Parameters();
}

void ConfigureModule::ConfigurePacket(bool, const PacketParameters& parameters) {
  AztechPacketStream& stream = driver.GetPacketStream();
  // Equal parameters are ignored, so that repeating a request does not reset the connected status
  // or start another configuration run.
  if (parameters == stream.Parameters()) return;
  stream.SetParameters(parameters);
  stream.ResetConnectedStatus();
  if (handler != nullptr && connected) ScheduleModuleConfiguration();
}

void ConfigureModule::StartPacketMode() {
  // Compared before and after, so a second start, or one without a connected module or a wanted
  // connection, schedules nothing. A true result also implies a handler and thus the timer that
  // ScheduleModuleConfiguration needs.
  const bool before = AbleToStartPacket();
  packetMode = true;
  if (AbleToStartPacket() != before) ScheduleModuleConfiguration();
}

void ConfigureModule::StopPacketMode() {
  // Has to be asked before packetMode is cleared, as it is always false afterwards.
  const bool before = AbleToStartPacket();
  packetMode = false;
  if (before) ScheduleModuleConfiguration();
}

bool ConfigureModule::AbleToStartPhysicalLayer() const { return handler != nullptr && connected; }

bool ConfigureModule::AbleToStartPacket() const {
  return AbleToStartPhysicalLayer() && packetMode && GetPacketParameters().connectionType == 1;
}

void ConfigureModule::SetConfigureConversationFinished(const ConfigureModuleConversation* conversation) {
  // The pointer is compared because an older run may stop while a newer one is already pending;
  // that newer one must stay known, so that it can still be dropped.
  if (pending == conversation) pending = nullptr;
}

void ConfigureModule::RequestExecuteADSLConfigure() {
  if (handler == nullptr || handler->GetSocketIO() == nullptr) return;
  // The check is not stored in pending, so DropQueuedConversation does not touch it. Once appended
  // it deletes itself in ConversationStop; if it cannot be appended, that never happens and it is
  // deleted here.
  auto* check = new ExecuteADSLConfigureConversation(*this);
  if (!handler->GetSocketIO()->ConversationAppend(check, kv::socket::SocketIOPriorityNormal)) delete check;
}

void ConfigureModule::ScheduleModuleConfiguration() {
  if (timer == nullptr) {
    KV_ASSERT_FAILED();
    return;
  }
  // A queued run read the settings when it was constructed and would work with old ones. It is
  // dropped, and the timer brings a new one with the values of that moment.
  if (handler != nullptr) DropQueuedConversation();
  timer->SetTimeout(kConfigurationDelayMs, false);
}

void ConfigureModule::PerformConfigurationCb() {
  if (handler == nullptr || handler->GetSocketIO() == nullptr) return;
  DropQueuedConversation();
  auto* run = new ConfigureModuleConversation(*this);
  if (!handler->GetSocketIO()->ConversationAppend(run, kv::socket::SocketIOPriorityNormal)) {
    delete run;
    return;
  }
  // A run still going on (the pointer was kept) is no longer the pending
  // one; its stop leaves this pointer alone.
  pending = run;
}

void ConfigureModule::NoteWriteAccepted() {
  // The document noted as sent becomes the accepted one. The form recorded for the previous
  // document is forgotten, so that the next comparison can record a new one.
  acceptedDocument.swap(sentDocument);
  sentDocument.clear();
  moduleForm.clear();
  moduleFormKnown = false;
}

bool ConfigureModule::KeepsItsOwnForm(const std::string& document, const std::string& moduleText) {
  // Prevents a loop of writing and restarting when the module returns an accepted document with a
  // different text. This applies only while the file still holds exactly that document; after any
  // change of settings the answer is false and the file is written.
  if (acceptedDocument.empty() || document != acceptedDocument) return false;
  if (!moduleFormKnown) {
    std::cout << "DSL: the module keeps the written configuration in a form of its own" << std::endl;
    // The first differing text after an accepted write is taken as the module's form. Later runs
    // accept just this text; another one means that the module's configuration has changed and has
    // to be written again.
    moduleForm = moduleText;
    moduleFormKnown = true;
    return true;
  }
  return moduleText == moduleForm;
}

// ---- ConfigureModuleConversation

ConfigureModuleConversation::ConfigureModuleConversation(ConfigureModule& owner)
    : owner(owner),
      name("ConfigureModuleConversation"),
      modulationMask(owner.ModulationMask()),
      annexMask(owner.AnnexMask()),
      bitswap(owner.Bitswap()),
      sra(owner.Sra()),
      parameters(owner.GetPacketParameters()) {}

void ConfigureModuleConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  // The file is built anew for each run, before the module is asked, because the reply is compared
  // with it. If that fails, the run ends without sending anything to the module.
  if (!BuildModuleConfigurationFile(modulationMask, annexMask, bitswap, sra, parameters,
                                    owner.GetDriver().GetDebug())) {
    End(tx, timeoutMs);
    return;
  }
  // Step 0 waits for the module's document, step 1 for the result of the write, step 2 for the
  // restart that follows an accepted write.
  step = 0;
  reply.clear();
  BuildGetConfigurationPacket(tx);
  timeoutMs = kAztechReplyTimeoutMs;
}

kv::socket::CReply ConfigureModuleConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                         unsigned& timeoutMs) {
  kv::socket::CReply code = kv::socket::CReplyNotConsumed;
  const bool complete = AztechProcessReply(packet, tx, timeoutMs, reply, code);
  if (code == kv::socket::CReplyNotConsumed) return code;
  if (!complete) {
    // The confirmation is looked for in the text gathered so far while the reply is still
    // incomplete, so the word may be spread over several packets.
    if (step == 1 && reply.find("written") != std::string::npos) {
      std::cout << "DSL: applying module configuration" << std::endl;
      reply.clear();
      owner.GetDriver().ClearLineStatus();
      // Moves on the document noted by NoteWriteSent in step 0, so it relies on that call having
      // been made before the write.
      owner.NoteWriteAccepted();
      step = 2;
      tx.clear();
      timeoutMs = kRestartWaitMs;
      return kv::socket::CReplySend;
    }
    BoundReply(Name(), reply);
    return code;
  }
  switch (step) {
    case 0: {
      bool same = false;
      std::string document;
      // The document is written only if the file could be compared, differs, could be read, and is
      // not one the module merely keeps in another form. In all other cases the line options are
      // checked instead.
      if (SameAsConfigFile(reply, same) && !same && ReadConfigFile(document) &&
          !owner.KeepsItsOwnForm(document, reply)) {
        reply.clear();
        step = 1;
        // Noted before sending, but it counts as accepted only once the module confirms it; a
        // failed write leaves the earlier accepted document in force.
        owner.NoteWriteSent(document);
        BuildWriteConfigurationPacket(document, tx);
        timeoutMs = kAztechReplyTimeoutMs;
        return kv::socket::CReplySend;
      }
      owner.RequestExecuteADSLConfigure();
      break;
    }
    case 1:
      // The reply ended without the confirmation having been seen in an earlier packet, so a
      // restart of the module is requested.
      EncodeRequestRestart(Name(), owner.GetDriver().GetNotificationZMQ(), "bad config write");
      break;
    case 2:
      // A complete reply after the accepted write shows that the module is still answering instead
      // of restarting, so the restart is requested explicitly.
      std::cout << "DSL " << Name() << ": module restart did not occur" << std::endl;
      EncodeRequestRestart(Name(), owner.GetDriver().GetNotificationZMQ(), "configure module force restart");
      break;
    default:
      KV_ASSERT_FAILED();
      break;
  }
  reply.clear();
  return End(tx, timeoutMs);
}

kv::socket::CReply ConfigureModuleConversation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplyNotConsumed;
}

void ConfigureModuleConversation::ConversationStop(bool) {
  // The owner compares the pointer and therefore has to be told before the object is gone. Nothing
  // may use the object after the delete.
  owner.SetConfigureConversationFinished(this);
  delete this;
}

// ---- ExecuteADSLConfigureConversation

ExecuteADSLConfigureConversation::ExecuteADSLConfigureConversation(ConfigureModule& owner)
    : owner(owner),
      name("ExecuteADSLConfigureConversation"),
      modulationMask(owner.ModulationMask()),
      annexMask(owner.AnnexMask()),
      bitswap(owner.Bitswap()),
      sra(owner.Sra()),
      phyR(owner.PhyR()),
      highStability(owner.HighStability()) {}

std::string ExecuteADSLConfigureConversation::ConfigureCommand() const {
  std::string command = "adsl configure --mod ";
  const unsigned bands = modulationMask | annexMask;
  // The size without the terminator gives the seven letters. Bands 0x21 select bits 0 and 5, so
  // with bitswap on, sra and phyR off and normal stability the command is: adsl configure --mod dp
  // --bitswap on --sra off --snr 100.
  for (unsigned bit = 0; bit < sizeof MODE_LETTERS - 1; ++bit)
    if (bands & (1u << bit)) command += MODE_LETTERS[bit];
  command += std::string(" --bitswap ") + (bitswap ? "on" : "off");
  command += std::string(" --sra ") + (sra ? "on" : "off");
  // This option appears only when wanted; unlike bitswap and sra, it is left out when off.
  if (phyR) command += " --phyReXmt on";
  command += " --snr " + std::to_string(TrainingMargin(highStability));
  return command;
}

void ExecuteADSLConfigureConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  reply.clear();
  // Step 0 waits for the report on the line options, step 1 for the end of the configure command,
  // step 2 for a second report that shows whether the command took effect.
  step = 0;
  BuildExecuteCommandPacket(LINE_OPTIONS_COMMAND, tx);
  timeoutMs = kAztechReplyTimeoutMs;
}

kv::socket::CReply ExecuteADSLConfigureConversation::ConversationProcessReply(const std::string& packet,
                                                                              std::string& tx, unsigned& timeoutMs) {
  kv::socket::CReply code = kv::socket::CReplyNotConsumed;
  if (!AztechProcessReply(packet, tx, timeoutMs, reply, code)) {
    BoundReply(Name(), reply);
    return code;
  }
  // Worked out before the reply is cleared for the next command. Steps 0 and 2 use it; in step 1
  // the text is the answer to the configure command and the result is ignored.
  const bool differs = WriteRequired(reply, phyR, highStability);
  reply.clear();
  switch (step) {
    case 0:
      if (!differs) return End(tx, timeoutMs);
      step = 1;
      BuildExecuteCommandPacket(ConfigureCommand(), tx);
      timeoutMs = kAztechReplyTimeoutMs;
      return kv::socket::CReplySend;
    case 1:
      step = 2;
      BuildExecuteCommandPacket(LINE_OPTIONS_COMMAND, tx);
      timeoutMs = kAztechReplyTimeoutMs;
      return kv::socket::CReplySend;
    default:
      // The options still differ after the command, so a new conversation is queued that starts
      // again with a report. This one ends either way.
      if (differs) owner.RequestExecuteADSLConfigure();
      return End(tx, timeoutMs);
  }
}

kv::socket::CReply ExecuteADSLConfigureConversation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplyNotConsumed;
}

// The object was made with new in RequestExecuteADSLConfigure and belongs to itself once it is
// queued. The owner keeps no pointer to it, so there is nothing to report back.
void ExecuteADSLConfigureConversation::ConversationStop(bool) { delete this; }

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
