#pragma once
// The line-status poll of the Triductor driver, on the control channel
// "TriControl". Every 5 s one conversation reads seven chip parameters in
// turn with GetVal: the line status (16), the framing (10), the VDSL
// profile (12), the line statistics (17), the short-term statistics (43),
// the ATM totals (19) and the PTM statistics (41). The application keeps
// the last good value of each, in host byte order, for the driver's status
// and statistics queries; it tells the driver when the line state or the
// framing changes, and prints the line's modulation and rates when the
// line reaches ShowTime.
//
// A reply that is not the awaited one (too short, inconsistent, another
// sequence number or parameter) is logged by the check and waited past; a
// packet of another type ends the cycle, and the next one starts from the
// line status again. A record that does not arrive keeps its previous
// value. Everything runs on the driver's event thread.

#include <string>

#include "lmd-triductor/lmd-triductor-const.h"
#include "lmd-triductor/lmd-triductor-line-records.h"
#include "socket/conversation-if.h"
#include "socket/socket-utils.h"
#include "utils/stand-alone-logger.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

class Triductor;
class GetLineStatusApp;

class GetLineStatusConversation : public kv::socket::ConversationIf {
 public:
  // Each request waits this long for its reply.
  static constexpr unsigned kReplyTimeoutMs = 10000;
  // 0 idle; 1 to kLastStep: the reply to step n is awaited.
  static constexpr unsigned kLastStep = 7;

  GetLineStatusConversation(Triductor& driver, GetLineStatusApp& app, bool debug);

  // The line-status request.
  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  // A missing reply is an unexpected timeout: the driver publishes it.
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  const std::string& Name() const override { return name; }

  void SetConvoDebug(bool on) { logger.SetDebug(on); }
  unsigned State() const { return state; }

 private:
  // Sends the GetVal of step `step` with the next control sequence.
  void Request(unsigned step, std::string& tx, unsigned& timeoutMs);
  // Checks the packet as the reply of the current step and, when it is,
  // hands the record to the application.
  ReplyCheck TakeReply(const std::string& packet);
  template <class Wire>
  ReplyCheck Read(const std::string& packet, unsigned parameter, Wire& value);

  std::string name;
  Triductor& driver;
  GetLineStatusApp& app;
  unsigned state;
  kv::utils::logging::StandAloneLogger logger;
};

class GetLineStatusApp : public kv::socket::utils::PeriodicApplication {
 public:
  static constexpr unsigned kPeriodMs = 5000;

  GetLineStatusApp(Triductor& driver, bool debug);

  const std::string& Name() const override { return name; }

  // False while the value has never been read; otherwise a copy of the last
  // one read.
  bool GetLineStatus(LineStatus& out) const;
  bool GetVDSLProfile(VDSLProfileSettings& out) const;
  bool GetLayer2Framing(Layer2Framing& out) const;
  bool GetDSLStats(dsl_stats& out) const;
  bool GetDSLStatsSHT(dsl_stats_sht& out) const;
  bool GetATMStatsTotal(atm_stats_total& out) const;
  bool GetPTMStats(ptm_stats& out) const;

  // The conversation's results. A new line state is passed on to the
  // driver with the framing held; reaching ShowTime prints
  //   "xDSL: Modulation: <modulation>, Annex: <annex>[, Profile: <profile>]"
  //   "xDSL: sync down: <rate>, sync up: <rate>"
  // (the profile on a PTM line, once it has been read).
  void SetLineStatus(const LineStatus& status);
  // A new framing is passed on to the driver with the line state held.
  void SetLayer2Framing(Layer2Framing framing);
  void SetVDSLProfile(VDSLProfileSettings profile);
  void SetDSLStats(const dsl_stats& stats);
  void SetDSLStatsSHT(const dsl_stats_sht& stats);
  void SetATMStatsTotal(const atm_stats_total& stats);
  void SetPTMStats(const ptm_stats& stats);

  // The line is gone (the module powers down): the line state goes back to
  // its start value, Disabled and never read. The other records stay.
  void ForgetLineState() {
    lineStatus = LineStatus();
    lineStatusValid = false;
  }
  // Polls now unless a poll is queued or running.
  void StartMonitoring() { RestartTheConversationNowIfNotQueued(); }
  void SetConvoDebug(bool on) { conversation.SetConvoDebug(on); }

 private:
  std::string name;
  Triductor& driver;
  GetLineStatusConversation conversation;
  LineStatus lineStatus;
  bool lineStatusValid = false;
  VDSLProfileSettings profile = VDSLProfile8A;
  bool profileValid = false;
  Layer2Framing framing = PTM;
  bool framingValid = false;
  dsl_stats stats = {};
  bool statsValid = false;
  dsl_stats_sht statsSht = {};
  bool statsShtValid = false;
  atm_stats_total atmTotals = {};
  bool atmTotalsValid = false;
  ptm_stats ptmStats = {};
  bool ptmStatsValid = false;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
