// Feeds lines of a received-SMS list file to the record reader, as a
// hostile or damaged file could hold them. Input: the bytes of the file,
// cut into lines at '\n'.
//
// A record must lie inside the memories; a record whose PDU text is
// hexadecimal must read back the same from the line written for it; and
// the PDU a message keeps is hexadecimal, so it can never break a line of
// the file when the store writes it back.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "lmd/sms-parser.h"
#include "lmd/sms-store.h"

namespace {

bool IsHex(const std::string& text) { return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

void CheckLine(const std::string& line) {
  using namespace kv::sms;
  RxSMSListRecord record;
  const char* reason = nullptr;
  const RxSMSListLine kind = ParseRxSMSListLine(line, record, reason);
  if ((kind == RxSMSListBadRecord) != (reason != nullptr)) __builtin_trap();
  if (kind != RxSMSListRecordLine) return;
  if (record.memory != SmsMemorySIM && record.memory != SmsMemoryModule) __builtin_trap();
  if (record.index >= RxSMSRepository::kModuleCapacity) __builtin_trap();

  RxSMS* message = new RxSMS(record.memory, record.index, record.read);
  if (!record.pdu.empty()) message->ParsePdu(record.pdu);
  if (!IsHex(message->Pdu())) __builtin_trap();
  message->DecrementReferenceCount();

  if (!IsHex(record.pdu)) return;
  const std::string written = FormatRxSMSListLine(record);
  if (written.empty() || written.back() != '\n') __builtin_trap();
  RxSMSListRecord again;
  if (ParseRxSMSListLine(written.substr(0, written.size() - 1), again, reason) != RxSMSListRecordLine) __builtin_trap();
  if (again.memory != record.memory || again.index != record.index || again.read != record.read ||
      again.pdu != record.pdu)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused PDU prints a line; the fuzzer has no use for them.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    CheckLine(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
