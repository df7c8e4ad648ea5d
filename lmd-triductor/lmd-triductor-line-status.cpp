/*
 * Polls the chip's line records one after another and keeps the latest of each for the driver's
 * queries. The conversation is a small state machine: its start requests step 1, each matched
 * reply is decoded and handed to the application, and the next step is then requested until the
 * last one returns the state to idle. The application stores each record beside a flag saying it
 * has been read, and compares a new line state or framing with the held one before storing it, so
 * that the driver hears of changes only.
 */
#include "lmd-triductor/lmd-triductor-line-status.h"

#include <iostream>

#include "lmd-triductor/lmd-triductor.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;

namespace {

constexpr char kName[] = "GetLineStatus";

// The parameter each step reads; step 0 is idle.
const unsigned kStepParameter[GetLineStatusConversation::kLastStep + 1] = {
    0,
    ParameterLineStatus,
    ParameterLineFraming,
    ParameterVdslProfile,
    ParameterLineStatistics,
    ParameterShortTermStatistics,
    ParameterAtmTotals,
    ParameterPtmStatistics,
};

// The chip's framing codes.
constexpr unsigned char kFramingATM = 1;
constexpr unsigned char kFramingPTM = 2;

}  // namespace

// ---- GetLineStatusConversation

GetLineStatusConversation::GetLineStatusConversation(Triductor& driver, GetLineStatusApp& app, bool debug)
    : name(kName), driver(driver), app(app), state(0), logger(kName, kv::orn::log::writer, debug) {}

// Moves to the step and draws a new sequence number together, since TakeReply picks the expected
// parameter from the state and Read compares with the driver's current number. Another number
// drawn before the reply is checked would keep that reply from matching. The caller passes 1 to
// kLastStep, the range of the table.
void GetLineStatusConversation::Request(unsigned step, std::string& tx, unsigned& timeoutMs) {
  state = step;
  BuildGetValPacket(driver.NextControlSequence(), kStepParameter[step], tx);
  timeoutMs = kReplyTimeoutMs;
}

void GetLineStatusConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  // A cycle that was never stopped; the new one starts over all the same.
  if (state != 0) KV_ASSERT_FAILED();
  Request(1, tx, timeoutMs);
}

// The size of the wire type is the size asked of the reply, so the type passed in must fit the
// parameter. The wire types consist of bytes only and can be filled directly.
template <class Wire>
ReplyCheck GetLineStatusConversation::Read(const std::string& packet, unsigned parameter, Wire& value) {
  return ParseGetReply(name, packet, driver.CurrentControlSequence(), parameter, &value, sizeof value);
}

// The application is called only after a match, so a refused packet leaves the held records as
// they were. The result tells the caller whether to go on, wait or end the cycle.
ReplyCheck GetLineStatusConversation::TakeReply(const std::string& packet) {
  const unsigned parameter = kStepParameter[state];
  ReplyCheck result = ReplyNotAwaited;
  switch (state) {
    case 1: {
      dsl_status value;
      result = Read(packet, parameter, value);
      if (result != ReplyMatched) break;
      LineStatus status;
      status.SetNTOH(logger, value);
      if (logger.ShowDebug())
        logger.Debug("line state " + LineStateString(status.lineState) + ", sync down " +
                     std::to_string(status.syncRateDown) + ", sync up " + std::to_string(status.syncRateUp));
      app.SetLineStatus(status);
      break;
    }
    case 2: {
      unsigned char value[kLineFramingSize];
      result = Read(packet, parameter, value);
      if (result != ReplyMatched) break;
      // An unknown code leaves the held framing alone, but the reply still counts as matched, so
      // the cycle goes on to the VDSL profile.
      if (value[0] == kFramingATM) app.SetLayer2Framing(ATM);
      else if (value[0] == kFramingPTM) app.SetLayer2Framing(PTM);
      else logger.Debug("framing " + std::to_string(value[0]) + " ignored");
      break;
    }
    case 3: {
      unsigned char value[kVdslProfileSize];
      result = Read(packet, parameter, value);
      if (result != ReplyMatched) break;
      VDSLProfileSettings profile;
      if (ConvertVDSLProfileSettings(value[0], profile)) app.SetVDSLProfile(profile);
      else logger.Debug("VDSL profile " + std::to_string(value[0]) + " ignored");
      break;
    }
    case 4: {
      wire::dsl_stats value;
      result = Read(packet, parameter, value);
      if (result == ReplyMatched) app.SetDSLStats(ToHost(value));
      break;
    }
    case 5: {
      wire::dsl_stats_sht value;
      result = Read(packet, parameter, value);
      if (result == ReplyMatched) app.SetDSLStatsSHT(ToHost(value));
      break;
    }
    case 6: {
      wire::atm_stats_total value;
      result = Read(packet, parameter, value);
      if (result == ReplyMatched) app.SetATMStatsTotal(ToHost(value));
      break;
    }
    case 7: {
      wire::ptm_stats value;
      result = Read(packet, parameter, value);
      if (result == ReplyMatched) app.SetPTMStats(ToHost(value));
      break;
    }
    default:
      KV_ASSERT_FAILED();
      break;
  }
  return result;
}

// On a match the next request goes into tx: after the reply to step 3, step 4 is requested. After
// step 7, tx and timeoutMs are left untouched.
CReply GetLineStatusConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                           unsigned& timeoutMs) {
  if (state == 0 || state > kLastStep) {
    KV_ASSERT_FAILED();
    return CReplyNotConsumed;
  }
  switch (TakeReply(packet)) {
    case ReplyMatched:
      if (state == kLastStep) {
        // The cycle is complete; the conversation ends.
        state = 0;
      } else {
        Request(state + 1, tx, timeoutMs);
      }
      return CReplySend;
    case ReplyNotAwaited:
      // State and sequence number stay as they are and no request is written again; the wait for
      // the same reply starts over with the full 10000 ms.
      timeoutMs = kReplyTimeoutMs;
      return CReplySend;
    case ReplyOtherType:
      break;
  }
  // Not a GetVal reply: this cycle ends, and the next starts from the line
  // status again.
  state = 0;
  return CReplySend;
}

// Leaves the state at the step that went unanswered. ConversationStop must follow before the next
// start, or ConversationStart raises its assertion.
CReply GetLineStatusConversation::ConversationTimeout(std::string&, unsigned&) { return CReplyNotConsumed; }

// Goes idle whether or not an error ended the conversation; the next start begins at step 1 either
// way, never at the step that was broken off.
void GetLineStatusConversation::ConversationStop(bool) { state = 0; }

// ---- GetLineStatusApp

GetLineStatusApp::GetLineStatusApp(Triductor& driver, bool debug)
    : PeriodicApplication(kPeriodMs, kv::socket::SocketIOPriorityNormal, conversation),
      name(kName),
      driver(driver),
      conversation(driver, *this, debug) {}

namespace {

// A copy of the value when it has been read.
template <class T>
bool Copy(const T& value, bool valid, T& out) {
  // Without a valid value the caller's variable is not written, so its earlier content survives a
  // false return.
  if (valid) out = value;
  return valid;
}

// Value and flag are set together, so a valid flag never stands beside a value that was not read.
template <class T>
void Store(const T& value, T& kept, bool& valid) {
  kept = value;
  valid = true;
}

}  // namespace

bool GetLineStatusApp::GetLineStatus(LineStatus& out) const { return Copy(lineStatus, lineStatusValid, out); }

bool GetLineStatusApp::GetVDSLProfile(VDSLProfileSettings& out) const { return Copy(profile, profileValid, out); }

bool GetLineStatusApp::GetLayer2Framing(Layer2Framing& out) const { return Copy(framing, framingValid, out); }

bool GetLineStatusApp::GetDSLStats(dsl_stats& out) const { return Copy(stats, statsValid, out); }

bool GetLineStatusApp::GetDSLStatsSHT(dsl_stats_sht& out) const { return Copy(statsSht, statsShtValid, out); }

bool GetLineStatusApp::GetATMStatsTotal(atm_stats_total& out) const {
  return Copy(atmTotals, atmTotalsValid, out);
}

bool GetLineStatusApp::GetPTMStats(ptm_stats& out) const { return Copy(ptmStats, ptmStatsValid, out); }

// The held status starts as Disabled, so a first status of Disabled is stored without a call to
// the driver. The store comes last because the comparison needs the previous state.
void GetLineStatusApp::SetLineStatus(const LineStatus& status) {
  if (status.lineState != lineStatus.lineState) {
    driver.SetLineStatus(status.lineState, framing);
    // Printed on the change into ShowTime only: a line that stays there prints nothing on later
    // polls, even with new rates. Framing and profile are read in steps 2 and 3, after the line
    // status, so the ones used here come from an earlier cycle, or are the start values in the
    // first.
    if (status.lineState == LineStateShowTime) {
      std::string line = "xDSL: Modulation: " + BndModulationSettingsString(status.modulation) +
                         ", Annex: " + AnnexSettingsString(status.annex);
      // A profile that has not been read yet is not shown.
      if (framing == PTM && profileValid) line += ", Profile: " + VDSLProfileSettingsString(profile);
      std::cout << line << std::endl;
      std::cout << "xDSL: sync down: " << status.syncRateDown << ", sync up: " << status.syncRateUp << std::endl;
    }
  }
  Store(status, lineStatus, lineStatusValid);
}

// The framing starts as PTM, so a first reading of PTM only sets the valid flag, while ATM also
// reaches the driver.
void GetLineStatusApp::SetLayer2Framing(Layer2Framing value) {
  if (value != framing) driver.SetLineStatus(lineStatus.lineState, value);
  Store(value, framing, framingValid);
}

// Not passed on to the driver; it shows up in the next ShowTime message and in GetVDSLProfile.
void GetLineStatusApp::SetVDSLProfile(VDSLProfileSettings value) { Store(value, profile, profileValid); }

// This and the setters below replace the whole record; nothing is added up across polls.
void GetLineStatusApp::SetDSLStats(const dsl_stats& value) { Store(value, stats, statsValid); }

void GetLineStatusApp::SetDSLStatsSHT(const dsl_stats_sht& value) { Store(value, statsSht, statsShtValid); }

void GetLineStatusApp::SetATMStatsTotal(const atm_stats_total& value) {
  Store(value, atmTotals, atmTotalsValid);
}

void GetLineStatusApp::SetPTMStats(const ptm_stats& value) { Store(value, ptmStats, ptmStatsValid); }

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
