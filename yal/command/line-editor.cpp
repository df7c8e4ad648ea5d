/*
 * Edits one command line on a terminal and keeps the lines entered before it. Raw bytes pass one
 * at a time through the filter into handle, which changes the text and echoes the change, until a
 * line end makes read return the line. The text lives in a ring of fixed-size slots: write_slot_
 * takes the new line, shown_slot_ is the one on screen, and line_ points to the latter. Drawing
 * relies on the terminal cursor standing at cursor_, so text and echo must change together.
 */
#include "yal/command/line-editor.h"

#include <cctype>
#include <cstring>
#include <ostream>

#include "yal/command/shell.h"
#include "yal/command/terminal-in.h"
#include "yal/os/pipe.h"

namespace yal {
namespace command {

namespace {

const unsigned char control_c = 3;
const unsigned char backspace = 8;

}  // namespace

history_cmd::history_cmd() : item_(new item_handler<history_cmd>("h", this, &history_cmd::cmd)) {}

history_cmd::~history_cmd() { delete item_; }

void history_cmd::cmd(std::ostream&, shell& sh, int, char**) { sh.show_history(); }

line_editor::line_editor(terminal::in& input, int line_size, int history_size)
    : line_editor(line_size, history_size) {
  input_ = &input;
}

// At least two slots are needed, one to edit and one to remember, and two bytes per slot, one
// character and its NUL. The rows share one zeroed block, so unused slots read as empty strings.
line_editor::line_editor(int line_size, int history_size)
    : input_(nullptr),
      line_size_(line_size < 2 ? 2 : line_size),
      history_size_(history_size < 2 ? 2 : history_size),
      table_(history_size_),
      buffer_(static_cast<std::size_t>(line_size_) * history_size_, '\0') {
  for (int i = 0; i < history_size_; ++i) table_[i] = buffer_.data() + static_cast<std::size_t>(i) * line_size_;
  line_ = table_[0];
}

line_editor::~line_editor() {
  if (history_) {
    // The command leaves the shell before its item is deleted, so the shell given to
    // insert_history_cmd must still exist here.
    history_shell_->erase(history_->get(), history_path_.c_str());
    delete history_;
  }
}

bool line_editor::insert_history_cmd(shell& sh, const std::string& path) {
  if (history_) return false;
  history_cmd* h = new history_cmd;
  if (!sh.insert(h->get(), path.c_str())) {
    delete h;
    return false;
  }
  history_ = h;
  history_shell_ = &sh;
  history_path_ = path;
  return true;
}

bool line_editor::terminated() { return input_ && input_->terminated(); }

void line_editor::terminate() {
  if (input_) input_->terminate();
}

int line_editor::get_char(unsigned long timeout_us) {
  if (raw_pos_ < raw_count_) return raw_[raw_pos_++];
  return input_ ? input_->get_char(timeout_us) : -1;
}

int line_editor::check_char() {
  if (raw_pos_ < raw_count_) return raw_[raw_pos_++];
  return input_ ? input_->check_char() : -1;
}

void line_editor::flush() {
  raw_pos_ = raw_count_ = 0;
  if (input_) input_->flush();
}

// Steps may be negative, and % then yields a negative remainder: with 4 slots, slot 0 and -1 step
// give -1, corrected to 3.
int line_editor::slot_after(int slot, int steps) const {
  int s = (slot + steps) % history_size_;
  return s < 0 ? s + history_size_ : s;
}

void line_editor::show_history(std::ostream& out) {
  // The slot after the write slot is the oldest. With 4 slots and 5 lines entered, the numbers
  // printed are 3, 4 and 5; slots not yet filled are skipped.
  for (int i = 1; i < history_size_; ++i) {
    if (history_size_ - i > count_) continue;
    out << count_ + 1 - history_size_ + i << ' ' << table_[slot_after(write_slot_, i)] << '\n';
  }
  out.flush();
}

void line_editor::backup(std::ostream& out) {
  for (int i = cursor_; i < length_; ++i) out.put('\b');
}

void line_editor::hide(std::ostream& out) {
  out.write(line_ + cursor_, length_ - cursor_);
  for (int i = 0; i < length_; ++i) out.write("\b \b", 3);
}

void line_editor::show(std::ostream& out) {
  out.write(line_, length_);
  backup(out);
}

// Copies a recalled line into the write slot before the first change, so that editing does not
// alter the history. cursor_ and length_ stay right because the text is the same.
void line_editor::edit_line_check() {
  if (shown_slot_ == write_slot_) return;
  std::memcpy(table_[write_slot_], line_, static_cast<std::size_t>(line_size_));
  shown_slot_ = write_slot_;
  line_ = table_[write_slot_];
}

void line_editor::use_history_entry() {
  const char* d = line_;
  while (*d && !std::isdigit(static_cast<unsigned char>(*d))) ++d;
  if (!*d) return;
  // Digits beyond the count cannot name a line; stop before they overflow.
  long n = 0;
  while (std::isdigit(static_cast<unsigned char>(*d)) && n <= count_) n = n * 10 + (*d++ - '0');
  // With 4 slots and 5 lines entered only 3 to 5 are still kept; another number leaves the line as
  // typed.
  if (n < 1 || n > count_ || n <= count_ - (history_size_ - 1)) return;
  const char* text = table_[slot_after(write_slot_, static_cast<int>(n - 1 - count_))];
  std::strncpy(line_, text, static_cast<std::size_t>(line_size_ - 1));
  line_[line_size_ - 1] = '\0';
  cursor_ = length_ = static_cast<int>(std::strlen(line_));
}

void line_editor::empty_line(std::ostream& out) {
  edit_line_check();
  hide(out);
  cursor_ = length_ = 0;
  line_[0] = '\0';
  show(out);
}

void line_editor::type(std::ostream& out, unsigned char c) {
  // The last byte of the slot is reserved for the NUL; a character that does not fit is dropped
  // without echo.
  if (cursor_ >= line_size_ - 1) return;
  if (insert_ && length_ >= line_size_ - 1) return;
  edit_line_check();
  if (insert_ && cursor_ < length_) {
    std::memmove(line_ + cursor_ + 1, line_ + cursor_, static_cast<std::size_t>(length_ - cursor_));
    line_[++length_] = '\0';
    // The shifted tail is drawn first and the new character then printed over its first cell,
    // which leaves the terminal cursor right after it.
    out.write(line_ + cursor_, length_ - cursor_);
    backup(out);
  }
  line_[cursor_++] = static_cast<char>(c);
  if (cursor_ > length_) {
    length_ = cursor_;
    line_[length_] = '\0';
  }
  out.put(static_cast<char>(c));
}

void line_editor::erase_before(std::ostream& out) {
  if (cursor_ == 0) return;
  edit_line_check();
  // The count includes the NUL. "abc" with the cursor at 2 becomes "ac" with the cursor at 1, and
  // a blank covers the cell left over on screen.
  std::memmove(line_ + cursor_ - 1, line_ + cursor_, static_cast<std::size_t>(length_ - cursor_ + 1));
  --cursor_;
  --length_;
  out.put('\b');
  out.write(line_ + cursor_, length_ - cursor_);
  out.write(" \b", 2);
  backup(out);
}

void line_editor::erase_under(std::ostream& out) {
  if (cursor_ >= length_) return;
  edit_line_check();
  std::memmove(line_ + cursor_, line_ + cursor_ + 1, static_cast<std::size_t>(length_ - cursor_));
  --length_;
  out.write(line_ + cursor_, length_ - cursor_);
  out.write(" \b", 2);
  backup(out);
}

void line_editor::move_shown(std::ostream& out, int slot) {
  // Has to run while line_, cursor_ and length_ still describe the old text.
  hide(out);
  shown_slot_ = slot;
  line_ = table_[slot];
  cursor_ = length_ = static_cast<int>(std::strlen(line_));
  show(out);
}

void line_editor::key(std::ostream& out, unsigned char code) {
  switch (code) {
    case terminal::key_home:
      for (; cursor_ > 0; --cursor_) out.put('\b');
      break;
    case terminal::key_left:
      if (cursor_ > 0) {
        --cursor_;
        out.put('\b');
      }
      break;
    case terminal::key_right:
      if (cursor_ < length_) out.put(line_[cursor_++]);
      break;
    case terminal::key_end:
      out.write(line_ + cursor_, length_ - cursor_);
      cursor_ = length_;
      break;
    case terminal::key_insert:
      insert_ = !insert_;
      break;
    case terminal::key_delete:
      erase_under(out);
      break;
    case terminal::key_up: {
      // Back through the lines entered, at most to the oldest one kept.
      int back = slot_after(write_slot_, -shown_slot_);
      int oldest = count_ < history_size_ - 1 ? count_ : history_size_ - 1;
      if (back < oldest) move_shown(out, slot_after(shown_slot_, -1));
      break;
    }
    case terminal::key_down:
      if (shown_slot_ != write_slot_) move_shown(out, slot_after(shown_slot_, 1));
      break;
    default:
      break;
  }
}

// A non-empty result points into the ring and is cleared once history_size_ - 1 more non-empty
// lines have been entered. An empty line takes no slot and no number.
char* line_editor::finish(std::ostream& out) {
  out.put('\n');
  edit_line_check();
  // Expansion comes before the line is counted, so the history keeps the recalled text and not the
  // "!" form.
  if (line_[0] == '!') use_history_entry();
  char* finished = line_;
  if (finished[0] == '\0') return finished;
  write_slot_ = slot_after(write_slot_, 1);
  ++count_;
  shown_slot_ = write_slot_;
  line_ = table_[write_slot_];
  std::memset(line_, 0, static_cast<std::size_t>(line_size_));
  cursor_ = length_ = 0;
  return finished;
}

bool line_editor::handle(std::ostream& out, unsigned char c) {
  // The prefix and its code come in separate calls, so the flag carries over, and the byte after a
  // prefix is taken as a key code whatever its value.
  if (key_pending_) {
    key_pending_ = false;
    key(out, c);
    return false;
  }
  switch (c) {
    case control_c:
      empty_line(out);
      return false;
    case backspace:
      erase_before(out);
      return false;
    case '\n':
    case '\r':
      return true;
    case terminal::key_prefix:
      key_pending_ = true;
      return false;
    // A NUL would end the line's text short of what the screen shows.
    case '\0':
      return false;
    default:
      type(out, c);
      return false;
  }
}

bool line_editor::read(std::ostream& out, char*& line) {
  if (!input_) return false;
  for (;;) {
    // One byte at a time through the filter: what follows the end of the
    // line stays raw, for the next line or for a command's get_char.
    while (raw_pos_ < raw_count_) {
      int left = 1;
      unsigned char keys[2];
      int produced = sizeof keys;
      if (!filter_.Filter(raw_ + raw_pos_, left, keys, produced)) {
        raw_pos_ = raw_count_ = 0;
        return false;
      }
      raw_pos_ += 1 - left;
      for (int k = 0; k < produced; ++k) {
        if (!handle(out, keys[k])) continue;
        line = finish(out);
        out.flush();
        return true;
      }
    }
    out.flush();
    // Reset before the read, so that an exception leaves no stale bytes to be handled again.
    raw_pos_ = raw_count_ = 0;
    try {
      raw_count_ = input_->read(raw_, chunk);
    } catch (yal::os::pipe::errors e) {
      // An interrupt only discards the line and editing goes on; any other pipe error ends the
      // read.
      if (e != yal::os::pipe::interrupted) return false;
      empty_line(out);
    }
    if (raw_count_ < 0) raw_count_ = 0;
  }
}

}  // namespace command
}  // namespace yal
