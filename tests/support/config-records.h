#pragma once
// Configuration-store records and files built by hand from their layout,
// to check what the store writes and to feed it what it must refuse.

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "yal/configs/crc16.h"

namespace kvtest {

const int kRecordSize = 236;

// Key (NUL-padded to 33), space, 4 hex digits, space, value, NULs.
inline std::string MakeRecord(const std::string& key, const std::string& value, unsigned short crc) {
  std::string r(kRecordSize, '\0');
  r.replace(0, key.size(), key);
  r[33] = ' ';
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04x", crc);
  r.replace(34, 4, digits);
  r[38] = ' ';
  r.replace(39, value.size(), value);
  return r;
}

inline unsigned short RecordCrc(const std::string& key, const std::string& value) {
  std::string s = key + value;
  return yal::configs::crc16.checksum(s.data(), s.size());
}

inline std::string GoodRecord(const std::string& key, const std::string& value) {
  return MakeRecord(key, value, RecordCrc(key, value));
}

inline std::string ControlRecord(int version) { return GoodRecord("config-control", "ver=" + std::to_string(version)); }

inline std::string Concat(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

inline std::string PlainFile(const std::vector<std::string>& records) { return Concat(records); }

inline unsigned long Adler(const std::string& data) {
  return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// Magic, Adler-32 (or FF FF FF FF), zlib stream.
inline std::string CompressedFile(const std::vector<std::string>& records, bool with_sum = true) {
  std::string raw = Concat(records);
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress2 failed");
  z.resize(size);
  unsigned long sum = with_sum ? Adler(raw) : 0xFFFFFFFFul;
  std::string header = "\xDC\xBA\x22\x88";
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(sum >> shift & 0xFF);
  return header + z;
}

inline bool IsCompressed(const std::string& file) { return file.compare(0, 4, "\xDC\xBA\x22\x88") == 0; }

// The uncompressed records of a file of either form.
inline std::string RawRecords(const std::string& file) {
  if (!IsCompressed(file)) return file;
  z_stream zs = {};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + 8));
  zs.avail_in = static_cast<uInt>(file.size() - 8);
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("bad zlib stream");
  return out;
}

inline std::vector<std::string> Records(const std::string& file) {
  std::string raw = RawRecords(file);
  std::vector<std::string> records;
  for (std::size_t at = 0; at + kRecordSize <= raw.size(); at += kRecordSize)
    records.push_back(raw.substr(at, kRecordSize));
  return records;
}

// The key and the value of a record, for readable failures.
inline std::string KeyOf(const std::string& record) { return std::string(record.c_str()); }
inline std::string ValueOf(const std::string& record) { return std::string(record.c_str() + 39); }

}  // namespace kvtest
