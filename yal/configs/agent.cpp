/*
 * Keeps a set of configuration elements in a ring of files, each a run of fixed-size records,
 * either plain or as one zlib stream behind an eight-byte header. read() scans the files dry for
 * the highest version and loads that one; write() stores into the next slot, reads it back and
 * only then moves current_. Import and export use the same file routines with direct set, which
 * bypasses the do_ functions and the size count. The control element carries the version and is
 * the first record written. These four operations hold mutex_, since they share the elements and
 * the zlib objects.
 */
#include "yal/configs/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

namespace yal {
namespace configs {

namespace {

const int record_size = element::record_size;
// The first four bytes of a compressed file. A file that starts with anything else is read as
// plain records.
const unsigned char magic[4] = {0xDC, 0xBA, 0x22, 0x88};
// Compressed data moves in pieces of this size.
const int chunk_size = 1024;
// The record with this key carries the file's version as "ver=<n>". The default of 0 is below
// every version read() would choose.
const char control_key[] = "config-control";
const char control_default[] = "ver=0";

// The files hold password digests: only their owner may read them.
const mode_t file_mode = 0600;
const mode_t dir_mode = 0700;

// The records "uid-<n>" hold a user's password digest.
bool secret_key(const char* key) {
  // The whole rest must be digits: "uid-12" is secret, "uid-" and "uid-1x" are not.
  if (std::strncmp(key, "uid-", 4) != 0 || key[4] == '\0') return false;
  for (const char* p = key + 4; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// One record as the echo shows it: its number, the key, then checksum and
// value as they stand from byte 34. Both texts are read within the record.
// A digest is shown as stars of its length, its checksum too: the
// checksum alone would let a guessed password be tested against it.
void echo_record(std::ostream& out, int count, const char* record, bool trailing_space) {
  // A key that fills its field has no NUL behind it, so the length is bounded by the field.
  std::string key(record, strnlen(record, element::key_size));
  std::string text(record + 34, strnlen(record + 34, record_size - 34));
  // Only index 4 of the text, byte 38 of the record, keeps its character in a secret record.
  if (secret_key(key.c_str()))
    for (std::string::size_type i = 0; i < text.size(); ++i)
      if (i != 4) text[i] = '*';
  out << std::setw(3) << count << ": " << key << ' ' << text << (trailing_space ? " " : "") << std::endl;
}

std::string record_key(const char* record) { return std::string(record, strnlen(record, element::key_size)); }

// Why a write of fewer bytes than asked for failed.
std::string write_error(int result, int err) { return result < 0 ? std::strerror(err) : "short write"; }

// Names a record in messages, as in "path:7"; record 1 is the control record.
std::string at(const char* path, int number) { return std::string(path) + ":" + std::to_string(number); }

}  // namespace

// Elements with equal keys count as the same entry, so the set holds one element per key and a
// second insert under a taken key changes nothing.
bool agent::key_order::operator()(const element* a, const element* b) const {
  return std::strcmp(a->key(), b->key()) < 0;
}

agent::agent(const std::string& file_base, int files, int max_lines, bool create_dir, bool batch, bool compressed)
    : control_(nullptr),
      file_base_(file_base),
      current_(0),
      size_(0),
      files_(files),
      max_lines_(max_lines),
      batch_(batch),
      compressed_(compressed),
      multiple_read_attempts_(false),
      compressor_(zlib::deflating),
      decompressor_(zlib::inflating),
      mutex_(false) {
  // Built in the body, when the set, the mutex and the other members exist, because the element
  // receives a reference to this agent.
  control_ = new element(*this, control_key, control_default);
  if (create_dir && !make_file_base_dir())
    std::cout << "yal-config: warning: cannot create file base path: " << file_base_ << std::endl;
}

agent::~agent() {
  // The control element refers to this agent, so it is deleted while the set and the mutex are
  // still alive.
  delete control_;
  control_ = nullptr;
  commands_.reset();
}

void agent::set_command_acls(yal::acl::acl* access) {
  if (commands_) commands_->set_acl(access);
}

int agent::do_open(const char* path, int flags, unsigned int mode) { return ::open(path, flags, mode); }
int agent::do_close(int fd) { return ::close(fd); }
int agent::do_read(int fd, char* buffer, int length) { return static_cast<int>(::read(fd, buffer, length)); }
int agent::do_write(int fd, char* buffer, int length) { return static_cast<int>(::write(fd, buffer, length)); }
int agent::do_fsync(int fd) { return ::fsync(fd); }
long agent::do_lseek(int fd, long offset, int whence) { return static_cast<long>(::lseek(fd, offset, whence)); }
int agent::size_on_disk() { return size_; }

// Opens a file for the io_ functions; the same value of direct must be passed to all calls on this
// descriptor. Without direct the byte count starts again, so size_on_disk() speaks of the agent's
// own file opened last.
int agent::io_open(bool direct, const char* path, int flags, unsigned int mode) {
  if (direct) return ::open(path, flags, mode);
  size_ = 0;
  return do_open(path, flags, mode);
}

int agent::io_close(bool direct, int fd) { return direct ? ::close(fd) : do_close(fd); }

int agent::io_read(bool direct, int fd, char* buffer, int length) {
  for (;;) {
    int n = direct ? static_cast<int>(::read(fd, buffer, length)) : do_read(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    // The count stops at INT_MAX instead of overflowing.
    if (n > 0 && !direct) size_ = n > INT_MAX - size_ ? INT_MAX : size_ + n;
    return n;
  }
}

// Reads until length bytes arrived or a read returns 0: the number of
// bytes read, or -1 with errno when a read failed.
int agent::io_read_fully(bool direct, int fd, char* buffer, int length) {
  int total = 0;
  while (total < length) {
    int n = io_read(direct, fd, buffer + total, length - total);
    if (n < 0) return -1;
    // End of file: the caller tells a short result from an error by total being below length but
    // not negative.
    if (n == 0) break;
    total += n;
  }
  return total;
}

// Writes all length bytes: length, fewer when a write wrote nothing, or -1
// with errno when a write failed.
int agent::io_write_fully(bool direct, int fd, const char* buffer, int length) {
  int total = 0;
  while (total < length) {
    // do_write takes a pointer to non-const characters, hence the cast.
    char* p = const_cast<char*>(buffer + total);
    int n = direct ? static_cast<int>(::write(fd, p, length - total)) : do_write(fd, p, length - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += n;
  }
  return total;
}

int agent::io_fsync(bool direct, int fd) { return direct ? ::fsync(fd) : do_fsync(fd); }

long agent::io_lseek(bool direct, int fd, long offset, int whence) {
  if (direct) return static_cast<long>(::lseek(fd, offset, whence));
  // After a rewind the same bytes are read again. Without the reset a plain file would count the
  // eight header bytes twice.
  size_ = 0;
  return do_lseek(fd, offset, whence);
}

// Creates the directories in front of the last '/', from the outermost inwards. For "/a/b/cfg" the
// last slash is at 4, so "/a" and "/a/b" are made and "cfg", the start of the file names, is not.
// A path without a slash, or with only a leading one, needs no directory.
bool agent::make_file_base_dir() {
  std::string::size_type last = file_base_.rfind('/');
  if (last == std::string::npos || last == 0) return true;
  std::string::size_type pos = 1;
  while (pos <= last) {
    std::string::size_type slash = file_base_.find('/', pos);
    std::string dir = file_base_.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (errno != ENOENT) {
      return false;
    } else if (::mkdir(dir.c_str(), dir_mode) != 0) {
      // Another process may create the directory between stat and mkdir; that is accepted as long
      // as the result is a directory.
      if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    pos = slash + 1;
  }
  return true;
}

void agent::insert(element& e) {
  yal::os::mutex_guard guard(mutex_);
  elements_.insert(&e);
}

void agent::erase(element& e) {
  yal::os::mutex_guard guard(mutex_);
  // Only the element itself leaves: an element that stayed outside the set
  // because its key was taken must not take the other one with it. The
  // exception is the agent's own control element, which the first
  // temporary control element takes out of the set.
  auto it = elements_.find(&e);
  if (it != elements_.end() && (*it == &e || *it == control_)) elements_.erase(it);
}

// The control element is tried first because it need not be in the set. Null when no element
// matches, so callers must test the result.
element* agent::get(const char* key) {
  if (control_ && control_->match(key)) return control_;
  for (element* e : elements_)
    if (e->match(key)) return e;
  return nullptr;
}

// One more than the set holds, for the control record.
int agent::get_lines() { return static_cast<int>(elements_.size()) + 1; }

// Takes the number behind "ver=" in the element's value: "ver=12" gives 12. A value without that
// text, or a number above INT_MAX, counts as version 0, which read() does not choose.
int agent::version(const element& e) const {
  const char* found = std::strstr(e.peek(), "ver=");
  if (!found) return 0;
  unsigned long v = std::strtoul(found + 4, nullptr, 0);
  return v > static_cast<unsigned long>(INT_MAX) ? 0 : static_cast<int>(v);
}

int agent::version() const { return control_ ? version(*control_) : 0; }

// Hands one record to the element that recognises it. The control element is tried first and is
// loaded even on a dry pass, which is how a probe learns a file's version. The result is true only
// when an ordinary element took the record, so a plain file holding nothing but a control record
// is not accepted.
bool agent::offer(const char* record, element& control, bool direct, bool dry, bool to_elements,
                  const std::string& label, int count, bool echo) {
  if (control.load(record, direct, false)) return false;
  if (!to_elements) return false;
  for (element* e : elements_)
    if (e->load(record, direct, dry)) return true;
  if (echo)
    std::cout << "yal-config: " << label << ":" << count << " unknown key: '" << record_key(record) << "'" << std::endl;
  return false;
}

// Reads one file of either format into control and, unless dry, into the elements. A plain file
// succeeds when at least one record was taken by an element; unknown keys alone do not make it
// fail. Callers make a dry pass first, so that a file that is refused halfway has not yet changed
// any element.
bool agent::read_file(const char* path, bool direct, element& control, std::ostream& out, bool echo, bool dry) {
  int fd = io_open(direct, path, O_RDONLY, 0);
  if (fd < 0) {
    // Saved at once, since the output that follows may change errno.
    int err = errno;
    if (echo) out << "reading config: " << path << ": read open failed: " << std::strerror(err) << std::endl;
    return false;
  }
  unsigned char header[8];
  // Both formats need these eight bytes, so an empty or cut file ends here. That is also what
  // makes a slot emptied by discard() unreadable.
  int n = io_read_fully(direct, fd, reinterpret_cast<char*>(header), sizeof header);
  if (n < static_cast<int>(sizeof header)) {
    int err = errno;
    if (echo)
      out << "reading config: " << path << ": read header failed: " << (n < 0 ? std::strerror(err) : "file too short")
          << std::endl;
    io_close(direct, fd);
    return false;
  }
  if (std::memcmp(header, magic, sizeof magic) == 0) {
    // The checksum is stored with its highest byte first: the bytes 12 34 56 78 read as
    // 0x12345678. From here read_compressed owns the descriptor and closes it.
    unsigned long expected = static_cast<unsigned long>(header[4]) << 24 | static_cast<unsigned long>(header[5]) << 16 |
                             static_cast<unsigned long>(header[6]) << 8 | header[7];
    return read_compressed(fd, direct, expected, control, out, echo, dry);
  }

  // A spare byte behind the record keeps every text in it terminated.
  char record[record_size + 1];
  record[record_size] = '\0';
  int count = 0;
  // A plain file has no header: the eight bytes just read are the start of its first record and
  // must be read again as part of it.
  if (io_lseek(direct, fd, 0, SEEK_SET) != 0) {
    int err = errno;
    io_close(direct, fd);
    out << "yal-config: " << path << ":" << count << " read failed: " << std::strerror(err) << std::endl;
    return false;
  }
  bool accepted = false;
  for (;;) {
    n = io_read_fully(direct, fd, record, record_size);
    if (n < 0) {
      int err = errno;
      io_close(direct, fd);
      out << "yal-config: " << path << ":" << count << " read failed: " << std::strerror(err) << std::endl;
      return false;
    }
    if (n == 0) break;
    // The tail of a file cut short is dropped, while the complete records before it still count.
    if (n < record_size) {
      out << "yal-config: " << path << ":" << count + 1 << ": incomplete record of " << n << " bytes dropped"
          << std::endl;
      break;
    }
    ++count;
    // With max_lines_ 10 the eleventh record refuses the file, even when the first ten were good.
    if (count > max_lines_) {
      io_close(direct, fd);
      out << "yal-config: " << path << ":" << count << ": too many lines" << std::endl;
      return false;
    }
    if (echo) echo_record(out, count, record, true);
    if (offer(record, control, direct, dry, true, path, count, echo)) accepted = true;
  }
  io_close(direct, fd);
  return accepted;
}

// Inflates the stream piece by piece into one record buffer. Input chunks and records do not line
// up: out_next and out_length live across the rounds, so a record may be put together from several
// chunks, and one chunk may yield several records. Takes over fd and closes it on every return.
bool agent::read_compressed(int fd, bool direct, unsigned long expected, element& control, std::ostream& out, bool echo,
                            bool dry) {
  decompressor_.reset();
  unsigned char input[chunk_size];
  unsigned char* in = input;
  int in_length = 0;
  char record[record_size + 1];
  record[record_size] = '\0';
  unsigned char* out_next = reinterpret_cast<unsigned char*>(record);
  int out_length = record_size;
  bool end_of_file = false;
  bool open = true;
  int count = 0;
  const std::string label = std::to_string(fd);

  for (;;) {
    // process() moves in and in_length forward, so the next chunk is fetched only when the last
    // one is used up.
    if (in_length == 0 && !end_of_file) {
      int n = io_read(direct, fd, reinterpret_cast<char*>(input), sizeof input);
      if (n < 0) {
        int err = errno;
        io_close(direct, fd);
        out << "yal-config: " << fd << ":" << count << " read failed: " << std::strerror(err) << std::endl;
        return false;
      }
      if (n == 0) {
        io_close(direct, fd);
        // inflate may still hold output after the file has ended, so the loop goes on with fd
        // closed; the error returns below test open to avoid closing it twice.
        open = false;
        end_of_file = true;
      }
      in = input;
      in_length = n;
    }
    // No Z_FINISH: with it inflate reports a buffer error whenever the
    // output fills before the stream ends. A stream cut short shows as a
    // buffer error once the input has run out.
    int rc = decompressor_.process(in, in_length, out_next, out_length, false);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      if (open) io_close(direct, fd);
      const char* why = rc == Z_BUF_ERROR ? "stream cut short" : decompressor_.last_message();
      out << "yal-config: " << fd << ":" << count << " decompression failed: " << (*why ? why : zError(rc))
          << std::endl;
      return false;
    }
    // The buffer is full, so a whole record has arrived. It is handed on before the test for the
    // stream's end, because the last record and the end can come in the same round.
    if (out_length == 0) {
      ++count;
      if (count > max_lines_) {
        if (open) io_close(direct, fd);
        out << "yal-config: " << fd << ":" << count << ": too many lines" << std::endl;
        return false;
      }
      if (echo) echo_record(out, count, record, false);
      // On a dry pass to_elements is false, so only the control element sees the record.
      offer(record, control, direct, false, !dry, label, count, echo);
      out_next = reinterpret_cast<unsigned char*>(record);
      out_length = record_size;
    }
    if (rc == Z_STREAM_END) {
      // Goes back to read until the end of the file, where fd is closed. Later calls report the
      // stream's end again and produce nothing.
      if (!end_of_file) {
        // Whatever follows the stream is read and ignored.
        in_length = 0;
        continue;
      }
      if (expected != decompressor_.crc()) out << "yal-config: " << fd << " checksum failed." << std::endl;
      // At the end a fresh buffer has its full length free; less means that bytes of an unfinished
      // record are left in it.
      if (out_length != record_size)
        out << "yal-config: " << fd << ":" << count + 1 << ": incomplete record of " << record_size - out_length
            << " bytes dropped" << std::endl;
      return true;
    }
  }
}

// Works in two passes: the first finds the newest file without touching the elements, the second
// loads it. A file that fails is tried three times in each pass. False leaves current_ as it was.
bool agent::read(std::ostream& out, bool echo) {
  yal::os::mutex_guard guard(mutex_);
  multiple_read_attempts_ = false;
  if (echo) out << "reading configurations: " << file_base_ << std::endl;

  file_name name(file_base_);
  int chosen = -1;
  int best = 0;
  {
    // Reused from file to file: a file without a control record counts
    // with the version of the last one that had one.
    element probe(*this, control_key, control_default);
    for (int i = 0; i < files_; ++i) {
      name.make(i);
      for (int k = 0; k < 3; ++k) {
        if (read_file(name.c_str(), false, probe, out, echo, true)) {
          int v = version(probe);
          // With versions 4, 6 and 5 in slots 0 to 2, best goes from 4 to 6 and slot 1 is chosen.
          // The strict comparison lets the lowest slot win a tie and rules out version 0.
          if (v > best) {
            best = v;
            chosen = i;
          }
          break;
        }
        out << "yal-config: Failed to read version from file " << i << " during attempt " << k << std::endl;
        // One failed attempt sets the flag, and a later success does not clear it before the next
        // read().
        multiple_read_attempts_ = true;
      }
    }
  }
  if (chosen < 0) {
    if (echo) out << "no valid configuration found" << std::endl;
    return false;
  }

  name.make(chosen);
  for (int k = 0; k < 3; ++k) {
    // This time the agent's own control element takes the record, so the next write counts on from
    // this file's version.
    if (read_file(name.c_str(), false, *control_, out, echo, false)) {
      // Makes the next write go to the slot after this one, leaving the file just loaded intact.
      current_ = chosen;
      return true;
    }
    out << "yal-config: Failed to read configuration file " << chosen << " during attempt " << k << std::endl;
    multiple_read_attempts_ = true;
  }
  return false;
}

void agent::unload(element& e, char* record, bool own) {
  if (own) {
    e.unload(record, record_size);
    return;
  }
  // An export is not a save: the element stays marked as it was, so that
  // the next write of the agent's own file still stores its changes.
  bool was_modified = e.modified_;
  element_state was = e.state_;
  e.unload(record, record_size);
  e.modified_ = was_modified;
  e.set_state(was);
}

// Shared end of every failed write: closes the file, reports, and returns false so that callers
// can return its result directly. The reason is passed as text because the calls in here may
// change errno.
bool agent::write_failed(bool direct, int fd, const std::string& where, const std::string& reason, std::ostream& out) {
  io_fsync(direct, fd);
  io_close(direct, fd);
  ::sync();
  out << "yal-config: " << where << " failed: " << reason << std::endl;
  return false;
}

// Writes the control record and then the elements in the order of their keys. own says that this
// is the agent's file, so elements are committed; dry goes through the same steps, echo included,
// without opening or writing.
bool agent::write_file(const char* path, bool direct, bool own, std::ostream& out, bool echo, bool dry) {
  int fd = -1;
  if (!dry) {
    // O_TRUNC destroys the slot's old content at once, so the target must not be the file that
    // holds the current configuration. O_DSYNC makes each write wait until its data has reached
    // the device.
    fd = io_open(direct, path, O_RDWR | O_CREAT | O_TRUNC | O_DSYNC, file_mode);
    if (fd < 0) {
      int err = errno;
      out << "yal-config: " << path << ": write open failed: " << std::strerror(err) << std::endl;
      return false;
    }
    io_fsync(direct, fd);
  }
  // Records are gathered and written together in batch mode. With batches of 4 and 10 elements,
  // two full writes go out in the loop and the last two records are left to the write after it.
  // The control record is always written alone.
  const int batch = batch_ ? batch_records : 1;
  std::vector<char> buffer(static_cast<std::size_t>(batch) * record_size);

  control_->commit();
  control_->unload(buffer.data(), record_size);
  if (!dry) {
    int n = io_write_fully(direct, fd, buffer.data(), record_size);
    int err = errno;
    if (n != record_size) return write_failed(direct, fd, at(path, 1) + " write", write_error(n, err), out);
  }
  if (echo) echo_record(out, 1, buffer.data(), false);

  int held = 0;
  int number = 1;
  for (element* e : elements_) {
    ++number;
    // The slot stays readable for the echo below even when the batch has just been written,
    // because the buffer is refilled only in the next round.
    char* slot = buffer.data() + static_cast<std::size_t>(held) * record_size;
    unload(*e, slot, own);
    ++held;
    if (held == batch) {
      if (!dry) {
        int n = io_write_fully(direct, fd, buffer.data(), held * record_size);
        int err = errno;
        if (n != held * record_size)
          return write_failed(direct, fd, at(path, number) + " write", write_error(n, err), out);
      }
      held = 0;
    }
    // In batch mode this can come before the record is on disk; write() holds copies from keep()
    // and puts them back when a later write fails.
    if (!dry && own) e->commit();
    if (echo) echo_record(out, number, slot, false);
  }
  if (dry) return true;
  // Stores the last, partly filled batch; without it up to batch - 1 records would be missing.
  if (held > 0) {
    int n = io_write_fully(direct, fd, buffer.data(), held * record_size);
    int err = errno;
    if (n != held * record_size) return write_failed(direct, fd, at(path, number) + " write", write_error(n, err), out);
  }
  io_fsync(direct, fd);
  io_close(direct, fd);
  ::sync();
  return true;
}

// The compressed counterpart of write_file: the same records in the same order, sent through one
// deflate stream. The compressor is shared by the agent and must be reset before each file.
bool agent::write_compressed_file(const char* path, bool direct, bool own, std::ostream& out, bool echo, bool dry) {
  int fd = -1;
  if (!dry) {
    fd = io_open(direct, path, O_RDWR | O_CREAT | O_TRUNC | O_DSYNC, file_mode);
    if (fd < 0) {
      int err = errno;
      out << "yal-config: " << path << ": write open failed: " << std::strerror(err) << std::endl;
      return false;
    }
    io_fsync(direct, fd);
    // The last four bytes hold the place of the checksum, which is known only when the stream has
    // ended and is then written over them at offset 4.
    const char header[8] = {'\xDC', '\xBA', '\x22', '\x88', '\xFF', '\xFF', '\xFF', '\xFF'};
    int n = io_write_fully(direct, fd, header, sizeof header);
    int err = errno;
    if (n != static_cast<int>(sizeof header))
      return write_failed(direct, fd, std::string(path) + ": write header", write_error(n, err), out);
  }
  compressor_.reset();
  char record[record_size];
  unsigned char output[chunk_size];

  // Compresses the record (or, with finish, ends the stream) and writes
  // what the compressor hands out. Empty when all went out, else why not.
  auto feed = [&](bool finish) -> std::string {
    unsigned char* in = reinterpret_cast<unsigned char*>(record);
    int in_length = finish ? 0 : record_size;
    for (;;) {
      unsigned char* out_next = output;
      int out_length = chunk_size;
      int rc = compressor_.process(in, in_length, out_next, out_length, finish);
      if (rc != Z_OK && rc != Z_STREAM_END) return std::string("compressor error ") + std::to_string(rc);
      // May be 0: deflate keeps bytes back until it has enough, and hands them out in a later
      // round or when the stream is finished.
      int produced = chunk_size - out_length;
      if (produced > 0) {
        int n = io_write_fully(direct, fd, reinterpret_cast<char*>(output), produced);
        int err = errno;
        if (n != produced) return write_error(n, err);
      }
      // A record is done when all its input is taken, the stream only when zlib reports its end.
      // Finishing may take several rounds, as the rest can exceed one chunk.
      if (finish ? rc == Z_STREAM_END : in_length == 0) return std::string();
    }
  };

  control_->commit();
  control_->unload(record, record_size);
  if (!dry) {
    std::string failure = feed(false);
    if (!failure.empty()) return write_failed(direct, fd, at(path, 1) + " write", failure, out);
  }
  if (echo) echo_record(out, 1, record, false);

  int number = 1;
  for (element* e : elements_) {
    ++number;
    unload(*e, record, own);
    if (!dry) {
      std::string failure = feed(false);
      if (!failure.empty()) return write_failed(direct, fd, at(path, number) + " write", failure, out);
      if (own) e->commit();
    }
    if (echo) echo_record(out, number, record, false);
  }
  if (dry) return true;

  // Must come before crc() is taken and the header is patched, since it pushes out all the data
  // still held in the compressor.
  if (!feed(true).empty()) {
    io_fsync(direct, fd);
    io_close(direct, fd);
    ::sync();
    out << "yal-config: " << path << ":" << number << " compressor failed." << std::endl;
    return false;
  }
  unsigned long adler = compressor_.crc();
  // Highest byte first, the order in which read_file puts the number together: 0x12345678 becomes
  // 12 34 56 78.
  const char sum[4] = {static_cast<char>(adler >> 24 & 0xFF), static_cast<char>(adler >> 16 & 0xFF),
                       static_cast<char>(adler >> 8 & 0xFF), static_cast<char>(adler & 0xFF)};
  if (io_lseek(direct, fd, 4, SEEK_SET) != 4) {
    int err = errno;
    return write_failed(direct, fd, std::string(path) + ": write checksum", std::strerror(err), out);
  }
  int n = io_write_fully(direct, fd, sum, sizeof sum);
  int err = errno;
  if (n != static_cast<int>(sizeof sum))
    return write_failed(direct, fd, std::string(path) + ": write checksum", write_error(n, err), out);
  io_fsync(direct, fd);
  io_close(direct, fd);
  ::sync();
  return true;
}

// Copies the state of the control element and of every element in the set, so that restore() can
// undo a write. The copies hold plain pointers, so they are good only while those elements live;
// write() keeps mutex_ from here to restore().
std::vector<agent::kept> agent::keep() {
  std::vector<kept> all;
  all.reserve(elements_.size() + 1);
  auto add = [&all](element* e) {
    all.emplace_back();
    kept& k = all.back();
    k.e = e;
    std::memcpy(k.value, e->value_, sizeof k.value);
    std::memcpy(k.saved, e->saved_, sizeof k.saved);
    k.modified = e->modified_;
    k.state = e->state_;
  };
  add(control_);
  for (element* e : elements_) add(e);
  return all;
}

void agent::restore(const std::vector<kept>& all) {
  for (const kept& k : all) {
    std::memcpy(k.e->value_, k.value, sizeof k.value);
    std::memcpy(k.e->saved_, k.saved, sizeof k.saved);
    k.e->modified_ = k.modified;
    k.e->set_state(k.state);
  }
}

// Checked before a file is opened, so a refusal costs no slot its content. With max_lines_ 10,
// nine elements and the control record fit and a tenth element does not. Testing max_lines_ for
// being positive first keeps a negative limit from turning into a huge unsigned one.
bool agent::fits(const std::string& path, std::ostream& out) {
  // The control record and one record per element; every reader refuses a
  // file with more than max_lines records.
  std::size_t records = elements_.size() + 1;
  if (max_lines_ > 0 && records <= static_cast<std::size_t>(max_lines_)) return true;
  out << "yal-config: " << path << ": " << records << " records, a file holds at most " << max_lines_ << std::endl;
  return false;
}

// Cuts the file to zero length; without O_CREAT a missing file is not created. An empty file fails
// read_file's header check, so read() passes over the slot.
void agent::discard(const char* path) {
  int fd = io_open(false, path, O_WRONLY | O_TRUNC, file_mode);
  if (fd >= 0) io_close(false, fd);
}

// Saves the elements into the slot after current_, with the version raised by one. From slot 2 of
// 3 at version 7 the next file is slot 0 with "ver=8", and slot 2 still holds version 7 should
// this write fail. True also when nothing was modified, in which case no file is touched.
bool agent::write(std::ostream& out, bool echo, bool dry) {
  yal::os::mutex_guard guard(mutex_);
  std::size_t changed = 0;
  for (element* e : elements_)
    if (e->modified()) ++changed;
  if (changed == 0) {
    if (!dry)
      for (element* e : elements_) e->commit();
    if (echo) out << "no modifed records" << std::endl;
    return true;
  }
  if (echo) out << changed << " modifed record(s)" << std::endl;

  int target = current_ + 1;
  if (target >= files_) target = 0;
  file_name name(file_base_);
  name.make(target);
  if (!fits(name.c_str(), out)) return false;

  // Until the file is written and reads back, nothing is saved: a failed
  // or dry write leaves every element, the version and the ring as they
  // were, so that the next write stores the same changes in the same slot.
  const std::vector<kept> before = keep();
  for (element* e : elements_) e->commit();
  int v = version();
  // The version stays at INT_MAX once there, because version() would read a larger number as 0.
  control_->formatted_set("ver=%d", v < INT_MAX ? v + 1 : v);
  if (echo) out << "Writing file version: " << target << " (" << name.c_str() << ")" << std::endl;
  bool ok = compressed_ ? write_compressed_file(name.c_str(), false, true, out, echo, dry)
                        : write_file(name.c_str(), false, true, out, echo, dry);

  if (echo) out << "Reading file: " << name.c_str() << std::endl;
  bool verified;
  {
    // The read-back goes into a probe and is dry, so it checks the file without loading it over
    // the elements.
    element probe(*this, control_key, control_default);
    verified = read_file(name.c_str(), false, probe, out, echo, true);
  }
  if (!verified) {
    if (echo) out << "reading the config file failed" << std::endl;
    ok = false;
  }
  if (dry || !ok) restore(before);
  // What a failed write left in its slot must not read as the newest file.
  if (!dry && !ok) discard(name.c_str());
  // Moves only after a verified write, so the slot with the last good file is not the next target.
  if (!dry && ok) current_ = target;
  return ok;
}

// Loads a file from outside the ring. The dry pass comes before the reset, so an unreadable file
// leaves the elements as they are. Keys absent from the file end up reset. The file's control
// record goes into the probe, so the agent's own version and slot do not change.
bool agent::import_config(const char* path, std::ostream& out, bool echo) {
  yal::os::mutex_guard guard(mutex_);
  element probe(*this, control_key, control_default);
  if (!read_file(path, true, probe, out, echo, true)) return false;
  for (element* e : elements_) e->reset();
  return read_file(path, true, probe, out, echo, false);
}

// Compresses when either the agent or the caller asks for it. own is false, so the elements keep
// their modified marks and the next write() still stores them.
bool agent::export_config(const char* path, bool compressed, std::ostream& out, bool echo, bool dry) {
  yal::os::mutex_guard guard(mutex_);
  if (!fits(path, out)) return false;
  if (compressed_ || compressed) return write_compressed_file(path, true, false, out, echo, dry);
  return write_file(path, true, false, out, echo, dry);
}

bool agent::modified(bool show, std::ostream& out) {
  bool any = false;
  for (element* e : elements_) {
    if (!e->modified()) continue;
    any = true;
    // Without show the first modified element settles the answer; with show the whole set is
    // listed.
    if (!show) return true;
    out << std::setw(element::key_size) << e->key() << " :: " << e->saved() << " -> " << e->peek() << std::endl;
  }
  return any;
}

void agent::show(const char* key, bool full, std::ostream& out) {
  element* e = get(key);
  if (!e) {
    out << "error: known configration element: '" << key << "'" << std::endl;
    return;
  }
  e->show(full, out);
}

void agent::show(bool full, std::ostream& out) {
  if (control_) control_->show(full, out);
  for (element* e : elements_) e->show(full, out);
}

// Options are gone through before anything is written, so -h or an unknown option ends the command
// with no file touched. Arguments without a dash are ignored, and a lone "-" counts as unknown.
void agent::write_config(std::ostream& out, yal::command::shell&, int argc, char** argv) {
  bool dry = false;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a || a[0] != '-') continue;
    switch (a[1]) {
      case 'd':
        dry = true;
        break;
      case 'e':
        echo = true;
        break;
      case 'h':
        out << "usage: write -edh" << std::endl
            << "  -e : echo data to the console." << std::endl
            << "  -d : dry run, do not write the file." << std::endl
            << "  -h : help." << std::endl;
        return;
      default:
        out << "error: unknown option: " << a << std::endl;
        return;
    }
  }
  if (write(out, echo, dry))
    out << "configuration successfully written." << std::endl;
  else
    out << "configuration write has failed" << std::endl;
}

void agent::show_version(std::ostream& out, yal::command::shell&, int, char**) {
  out << "Version : " << version() << std::endl;
  // The bytes read since the agent last opened or rewound one of its own files; imports and
  // exports do not change it.
  out << "Size    : " << size_on_disk() << std::endl;
}

// Goes through the arguments twice: first the options, so that -f also applies to keys named
// before it and a wrong option stops the command before any output, then the keys. Without a key
// everything is shown, the control element first.
void agent::show_config(std::ostream& out, yal::command::shell&, int argc, char** argv) {
  bool full = false;
  bool keys = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (a[0] != '-') {
      keys = true;
      continue;
    }
    switch (a[1]) {
      case 'f':
        full = true;
        break;
      case 'h':
        out << "usage: show -fh" << std::endl
            << "  -f : full show of all the data in an element." << std::endl
            << "  -h : help." << std::endl;
        return;
      default:
        out << "error: unknown option: " << a << std::endl;
        return;
    }
  }
  if (!keys) {
    show(full, out);
    return;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i] && argv[i][0] != '-') show(argv[i], full, out);
}

// Lists the set in the order of its keys, and the total is the size of the set, without the extra
// record that get_lines() adds.
void agent::list_keys(std::ostream& out, yal::command::shell&, int, char**) {
  for (element* e : elements_) out << e->key() << std::endl;
  out << "Total : " << elements_.size() << " keys" << std::endl;
}

}  // namespace configs
}  // namespace yal
