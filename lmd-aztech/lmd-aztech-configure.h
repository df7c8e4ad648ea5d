#pragma once
// The module configuration application of the Aztech driver. It keeps the
// module's configuration equal to what the router wants: the line settings
// of module command 20 and the packet connection of module command 8.
// Whenever they change, or the channel connects, it waits 5 seconds and
// runs ConfigureModuleConversation: the configuration document is built,
// the module's own document read and, when the two differ, the new one
// written, after which the module restarts. When they agree,
// ExecuteADSLConfigureConversation checks the line options the document
// does not carry (PhyR and the SNR margin) with the module's adsl command.

#include <set>
#include <string>

#include "lmd/packet-parameters.h"
#include "messaging/event-callbacks.h"
#include "messaging/event-timer.h"
#include "socket/conversation-if.h"
#include "socket/socket-application-if.h"
#include "socket/socket-handler.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

class Aztech;
class ConfigureModuleConversation;

// The wait between a trigger and the configuration run.
constexpr unsigned kConfigurationDelayMs = 5000;
// The wait for the module's restart after it accepted a document.
constexpr unsigned kRestartWaitMs = 60000;

// True when a line of the module's "adsl info --cfg" report shows a PhyR
// setting or a training margin other than the wanted one.
bool WriteRequired(const std::string& text, bool phyR, bool highStability);

class ConfigureModule : public kv::socket::SocketApplicationIf {
 public:
  explicit ConfigureModule(Aztech& driver);
  ~ConfigureModule() override;
  ConfigureModule(const ConfigureModule&) = delete;
  ConfigureModule& operator=(const ConfigureModule&) = delete;

  void ApplicationStart(kv::socket::SocketHandler* handler) override;
  void DeviceConnected() override;
  void DevicePrepareDisconnect() override;
  void DeviceDisconnected() override;
  void ApplicationStop() override;
  // "ConfigureModule".
  const std::string& Name() const override { return name; }

  // Module command 20; false, with nothing changed, for settings the
  // module cannot run.
  bool ConfigureModulationAnnexCapability(const std::set<int>& modulation, const std::set<int>& annex,
                                          const std::set<int>& capability);
  // Module command 8; debug is not used.
  void ConfigurePacket(bool debug, const PacketParameters& parameters);
  // Module mode 1 on and off.
  void StartPacketMode();
  void StopPacketMode();

  bool AbleToStartPhysicalLayer() const;
  bool AbleToStartPacket() const;
  // The packet-session tracking's record.
  const PacketParameters& GetPacketParameters() const;

  // Forgets the pending run when it is this one.
  void SetConfigureConversationFinished(const ConfigureModuleConversation* conversation);
  // Queues a line-option check.
  void RequestExecuteADSLConfigure();
  void ScheduleModuleConfiguration();
  void PerformConfigurationCb();

  // The document of a write about to be sent, and the module's "written"
  // for it.
  void NoteWriteSent(const std::string& document) { sentDocument = document; }
  void NoteWriteAccepted();
  // True when the module's differing text is only its own form of the
  // document it last accepted: the first such text after the acceptance
  // is taken as the module's form, later ones must equal it. Writing the
  // same document again would only restart the module once more.
  bool KeepsItsOwnForm(const std::string& document, const std::string& moduleText);

  Aztech& GetDriver() const { return driver; }
  unsigned short ModulationMask() const { return modulationMask; }
  unsigned short AnnexMask() const { return annexMask; }
  bool Bitswap() const { return bitswap; }
  bool Sra() const { return sra; }
  bool PhyR() const { return phyR; }
  bool HighStability() const { return highStability; }

 private:
  // Takes a still queued pending run out of the engine and deletes it; a
  // running one is left to finish. The pending pointer is cleared.
  void DropQueuedConversation();
  void DropConnection();

  kv::utils::eThread::EventCallbackTimer<ConfigureModule> timerCallback;
  kv::utils::eThread::EventTimer* timer = nullptr;
  Aztech& driver;
  std::string name;
  kv::socket::SocketHandler* handler = nullptr;
  unsigned short modulationMask = 0;
  unsigned short annexMask = 0;
  bool bitswap = false;
  bool sra = false;
  bool phyR = false;
  bool highStability = false;
  bool packetMode = false;
  bool connected = false;
  ConfigureModuleConversation* pending = nullptr;
  std::string sentDocument;
  std::string acceptedDocument;
  std::string moduleForm;
  bool moduleFormKnown = false;
};

// Read, compare, write, and wait for the restart. Created with new; deletes
// itself in ConversationStop.
class ConfigureModuleConversation : public kv::socket::ConversationIf {
 public:
  explicit ConfigureModuleConversation(ConfigureModule& owner);
  ~ConfigureModuleConversation() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "ConfigureModuleConversation".
  const std::string& Name() const override { return name; }

 private:
  ConfigureModule& owner;
  std::string name;
  unsigned short modulationMask;
  unsigned short annexMask;
  bool bitswap;
  bool sra;
  PacketParameters parameters;
  unsigned step = 0;
  std::string reply;
};

// The line options the document does not carry: checks them with
// "adsl info --cfg" and sets them with "adsl configure". Created with new;
// deletes itself in ConversationStop.
class ExecuteADSLConfigureConversation : public kv::socket::ConversationIf {
 public:
  explicit ExecuteADSLConfigureConversation(ConfigureModule& owner);
  ~ExecuteADSLConfigureConversation() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "ExecuteADSLConfigureConversation".
  const std::string& Name() const override { return name; }

  // The "adsl configure" command for the held settings.
  std::string ConfigureCommand() const;

 private:
  ConfigureModule& owner;
  std::string name;
  unsigned short modulationMask;
  unsigned short annexMask;
  bool bitswap;
  bool sra;
  bool phyR;
  bool highStability;
  std::string reply;
  unsigned step = 0;
};

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
