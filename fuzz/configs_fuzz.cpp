// Feeds the configuration agent's reader with any file content.
//
// The input is the only file of an agent's ring, kept in memory behind the
// agent's I/O hooks. The agent reads it (with echo), fills a long string
// from it and walks the tokens of every value; a tokeniser walk must leave
// a value exactly as it was. When the configuration fits a
// file, writing it must succeed (compressed when the first byte is odd),
// and a second agent reading what was written must see the same values.

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "yal/configs/agent.h"
#include "yal/configs/element.h"
#include "yal/configs/long-string.h"

namespace {

const int max_lines = 40;

class memory_agent : public yal::configs::agent {
 public:
  explicit memory_agent(bool compressed) : agent("fuzz/cfg", 2, max_lines, false, true, compressed) {}

  int do_open(const char* path, int flags, unsigned int) override {
    if (!(flags & O_CREAT) && !files.count(path)) {
      errno = ENOENT;
      return -1;
    }
    if (flags & O_TRUNC) files[path].clear();
    handles[next_fd] = {path, 0};
    return next_fd++;
  }
  int do_close(int fd) override { return handles.erase(fd) ? 0 : -1; }
  int do_read(int fd, char* buffer, int length) override {
    handle& h = handles.at(fd);
    const std::string& data = files[h.path];
    if (h.at >= data.size()) return 0;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), data.size() - h.at);
    data.copy(buffer, n, h.at);
    h.at += n;
    return static_cast<int>(n);
  }
  int do_write(int fd, char* buffer, int length) override {
    handle& h = handles.at(fd);
    std::string& data = files[h.path];
    if (data.size() < h.at + length) data.resize(h.at + length);
    data.replace(h.at, length, buffer, length);
    h.at += length;
    return length;
  }
  int do_fsync(int) override { return 0; }
  long do_lseek(int fd, long offset, int whence) override {
    if (whence != SEEK_SET || offset < 0) return -1;
    handles.at(fd).at = static_cast<std::size_t>(offset);
    return offset;
  }

  struct handle {
    std::string path;
    std::size_t at;
  };
  std::map<std::string, std::string> files;
  std::map<int, handle> handles;
  int next_fd = 3;
};

// Refuses values with a control character, as a subclass would narrow it.
class printable : public yal::configs::element {
 public:
  printable(yal::configs::agent& a, const char* key) : element(a, key, "") {}
  bool validator(const char* value) override {
    for (const char* p = value; *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x20) return false;
    return true;
  }
};

const char* const keys[] = {"alpha", "beta", "serserverttyS0net"};

struct config {
  explicit config(bool compressed) : a(compressed), text(a, "ls"), checked(a, "checked") {
    for (const char* key : keys) plain.emplace_back(new yal::configs::element(a, key, "dflt"));
  }
  // Every element, the long string's parts included.
  std::vector<yal::configs::element*> all() {
    std::vector<yal::configs::element*> out;
    for (auto& e : plain) out.push_back(e.get());
    out.push_back(&checked);
    out.push_back(a.get("lsmeta"));
    for (int i = 0; i < max_lines; ++i)
      if (yal::configs::element* part = a.get(("ls" + std::to_string(i)).c_str())) out.push_back(part);
    return out;
  }

  memory_agent a;
  yal::configs::long_string text;
  printable checked;
  std::vector<std::unique_ptr<yal::configs::element>> plain;
};

// The walk leaves every byte of the value, its mark and its state as they
// were.
void walk(yal::configs::element& e) {
  char before[yal::configs::element::value_size];
  std::memcpy(before, e.peek(), sizeof before);
  const bool modified = e.modified();
  const yal::configs::element_state state = e.state();
  char* cursor = nullptr;
  char* next = nullptr;
  for (int guard = 0; yal::configs::tokenise_element(e, ';', cursor, next, 0); ++guard)
    if (guard > 200) __builtin_trap();
  if (std::memcmp(before, e.peek(), sizeof before) != 0 || e.modified() != modified || e.state() != state)
    __builtin_trap();
}

}  // namespace

// The files live in memory: flushing the machine's file systems after
// every write would only slow the fuzzer down and load the host.
extern "C" void sync() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown keys are reported on standard output.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool compressed = size > 0 && (data[0] & 1);
  std::ostream null(nullptr);

  config c(compressed);
  c.a.files["fuzz/cfg.0"].assign(reinterpret_cast<const char*>(data), size);
  if (c.a.read(null, true)) {
    c.text.update(false);
    c.a.read(null, false);
    c.text.import();
  }
  if (!c.a.handles.empty()) __builtin_trap();
  for (yal::configs::element* e : c.all()) {
    if (std::strlen(e->peek()) > 196 || std::strlen(e->saved()) > 196) __builtin_trap();
    walk(*e);
  }

  c.plain[0]->set("changed by the fuzzer");
  if (c.a.get_lines() > max_lines) return 0;
  if (!c.a.write(null, true, false)) __builtin_trap();

  config again(false);
  again.a.files["fuzz/cfg.0"] = c.a.files["fuzz/cfg.1"];
  if (!again.a.read(null, false)) __builtin_trap();
  again.text.update(false);
  again.a.read(null, false);
  std::vector<yal::configs::element*> written = c.all();
  std::vector<yal::configs::element*> read = again.all();
  if (written.size() != read.size()) __builtin_trap();
  for (std::size_t i = 0; i < written.size(); ++i)
    if (std::strcmp(written[i]->peek(), read[i]->peek()) != 0) __builtin_trap();
  return 0;
}
