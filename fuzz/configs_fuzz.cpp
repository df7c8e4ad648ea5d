// Feeds the configuration agent's reader with any file content, then runs
// a sequence of changes, writes (with failures injected), reads and
// imports against it.
//
// The input ends with a byte n and the n bytes before it are the sequence;
// the rest is the only file of an agent's ring, kept in memory behind the
// agent's I/O hooks. The agent reads it (with echo), fills a long string
// from it and walks the tokens of every value; a tokeniser walk must leave
// a value exactly as it was. When the configuration fits a file, writing
// it must succeed (compressed when the first byte is odd), and a second
// agent reading what was written must see the same values. After every
// step of the sequence a fresh agent reading the ring must see the values
// of the last successful write or of the one before it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
    if (fail_after >= 0 && written + length > fail_after) {
      int room = static_cast<int>(fail_after - written);
      if (room <= 0) {
        errno = ENOSPC;
        return -1;
      }
      length = room;
    }
    written += length;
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
  // Writes fail once this many bytes have been written; -1 never.
  long fail_after = -1;
  long written = 0;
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

// The values a fresh agent must find: those of the elements with fixed
// keys, by key.
using stored = std::map<std::string, std::string>;

stored values_of(config& c) {
  stored out;
  for (const char* key : keys) out[key] = c.a.get(key)->peek();
  out["checked"] = c.checked.peek();
  out["lsmeta"] = c.a.get("lsmeta")->peek();
  return out;
}

// What a fresh agent reads from the ring of c; false when it reads nothing.
bool fresh_read(config& c, stored& out) {
  config fresh(false);
  fresh.a.files = c.a.files;
  std::ostream null(nullptr);
  if (!fresh.a.read(null, false)) return false;
  out = values_of(fresh);
  return true;
}

// The import path: a memory file, so that import and export, which use the
// system calls directly, touch no real file either.
std::string import_path;

void put_import(const std::string& content) {
  int fd = ::open(import_path.c_str(), O_RDWR | O_TRUNC);
  if (fd < 0) __builtin_trap();
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    __builtin_trap();
  ::close(fd);
}

// The sequence: each step is an operation byte and an argument byte.
// c has just written its values; first_read holds what it read from the
// input file, when it read it.
void run_sequence(config& c, const uint8_t* program, size_t length, const std::string& file, bool have_first,
                  const stored& first_read) {
  std::ostream null(nullptr);
  // The last successful write and the one before it.
  stored last = values_of(c);
  stored before_last = first_read;
  bool have_before = have_first;
  size_t at = 0;
  while (at + 2 <= length) {
    const uint8_t op = program[at] % 5;
    const uint8_t arg = program[at + 1];
    at += 2;
    switch (op) {
      case 0: {
        // A value of up to 15 bytes taken from the sequence.
        size_t n = std::min<size_t>(arg >> 4, length - at);
        std::string value(reinterpret_cast<const char*>(program + at), n);
        at += n;
        std::vector<yal::configs::element*> targets;
        for (auto& e : c.plain) targets.push_back(e.get());
        targets.push_back(&c.checked);
        yal::configs::element& e = *targets[(arg & 0x0F) % targets.size()];
        e.set(value.c_str());
        walk(e);
        break;
      }
      case 1:
      case 2: {
        const bool failing = op == 1;
        const bool dry = !failing && (arg & 1);
        const std::map<std::string, std::string> files = c.a.files;
        c.a.written = 0;
        c.a.fail_after = failing ? static_cast<long>(arg) * 7 : -1;
        const bool ok = c.a.write(null, arg & 2, dry);
        c.a.fail_after = -1;
        if (dry && c.a.files != files) __builtin_trap();
        if (ok && !dry && c.a.modified(false, null)) __builtin_trap();
        if (ok && !dry && c.a.files != files) {
          before_last = last;
          have_before = true;
          last = values_of(c);
        }
        break;
      }
      case 3:
        c.a.read(null, arg & 1);
        break;
      case 4:
        if (arg & 1) {
          if (c.a.export_config(import_path.c_str(), arg & 2, null, false, false))
            c.a.import_config(import_path.c_str(), null, false);
        } else {
          put_import(file);
          c.a.import_config(import_path.c_str(), null, false);
        }
        break;
    }
    if (!c.a.handles.empty()) __builtin_trap();
    stored seen;
    if (!fresh_read(c, seen)) __builtin_trap();
    if (seen != last && !(have_before && seen == before_last)) __builtin_trap();
  }
}

}  // namespace

// The files live in memory: flushing the machine's file systems after
// every write would only slow the fuzzer down and load the host.
extern "C" void sync() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown keys are reported on standard output.
  std::cout.setstate(std::ios::badbit);
  int fd = memfd_create("configs-fuzz-import", 0);
  if (fd < 0) __builtin_trap();
  import_path = "/proc/self/fd/" + std::to_string(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool compressed = size > 0 && (data[0] & 1);
  std::ostream null(nullptr);
  size_t program_length = size > 0 ? std::min<size_t>(data[size - 1], size - 1) : 0;
  size_t file_length = size > 0 ? size - 1 - program_length : 0;
  const std::string file(reinterpret_cast<const char*>(data), file_length);

  config c(compressed);
  c.a.files["fuzz/cfg.0"] = file;
  const bool have_first = c.a.read(null, true);
  if (have_first) {
    c.text.update(false);
    c.a.read(null, false);
    c.text.import();
  }
  const stored first_read = values_of(c);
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

  // A version at its ceiling no longer orders the files of the ring.
  if (c.a.version() < INT_MAX - 1000) run_sequence(c, data + file_length, program_length, file, have_first, first_read);
  return 0;
}
