/*
 * Times mapping one fixed text to GSM septets, building an SMS PDU from it and parsing such a PDU.
 * The parse benchmark builds its input before the loop, with the build benchmark's arguments.
 * Output containers outlive the passes, so growing them is not a cost of each one.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lmd/gsm7.h"
#include "lmd/sms-parser.h"
#include "lmd/sms-tx.h"

namespace {

// The euro sign, brackets and braces each need an escape septet in GSM 7-bit: five characters, ten
// septets.
const std::string kText =
    "Your line is up again. Speed 24000/1024 kbit/s, noise margin 6 dB. Reply STOP to end these messages "
    "- costs 0,50 \xE2\x82\xAC [info] {support}";

void BM_MapUTF8ToGSM7(benchmark::State& state) {
  std::vector<unsigned char> septets;
  for (auto _ : state) {
    kv::orn::GSM7::MapUTF8ToGSM7("bench", kText, septets);
    benchmark::DoNotOptimize(septets.data());
  }
}
BENCHMARK(BM_MapUTF8ToGSM7);

void BM_BuildSMSPdu(benchmark::State& state) {
  std::string pdu;
  unsigned int length = 0;
  for (auto _ : state) {
    kv::sms::BuildSMSPdu("+4712345678", kText, true, 167, pdu, length);
    benchmark::DoNotOptimize(pdu.data());
  }
}
BENCHMARK(BM_BuildSMSPdu);

void BM_ParsePdu(benchmark::State& state) {
  std::string pdu;
  unsigned int length = 0;
  kv::sms::BuildSMSPdu("+4712345678", kText, true, 167, pdu, length);
  kv::sms::RxSMS* message = new kv::sms::RxSMS(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(message->ParsePdu(pdu));
  }
  message->DecrementReferenceCount();
}
BENCHMARK(BM_ParsePdu);

}  // namespace
