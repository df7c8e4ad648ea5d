#pragma once
// Texts for byte counts, packet counts, durations and timestamps. The
// writers into a caller's buffer never write more than size bytes and
// always end the text (when size is above 0).

#include <string>

namespace kv {
namespace orn {

// With a power-of-two unit: "1.50 kB", "3.07 GB"; below 1024 "1023 B".
void format_byte_count(unsigned long long bytes, char* out, int size);
// With thousands separators, "1,234,567"; the plain digits when the
// separators do not fit.
void format_packet_count(unsigned long long count, char* out, int size);
// "hh:mm:ss", "1 day hh:mm:ss" or "<d> days hh:mm:ss"; returns what
// snprintf returns.
int convert_time_to_str(unsigned long seconds, char* out, int size);
// The current UTC time of day, "hh:mm:ss".
std::string timestamp_now();
// Prints "TSD: <label>: <ms>", ms being the wall-clock milliseconds cut to
// a signed 32-bit value.
void PrintTimeStamp(const std::string& label);

}  // namespace orn
}  // namespace kv
