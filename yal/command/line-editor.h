#pragma once
// The line editor of the shell's reader: it reads keys from a terminal
// input through the VT100 key filter, edits one line with cursor movement,
// insert and overwrite, keeps a ring of history lines with recall by Up and
// Down or by number ("!12"), and echoes everything to the shell's output
// with backspaces, spaces and reprinting only.

#include <iosfwd>
#include <string>
#include <vector>

#include "yal/command/item.h"
#include "yal/command/line-source.h"
#include "yal/command/terminal-filter.h"

namespace yal {
namespace command {

namespace terminal {
class in;
}

// The command "h": prints the history of the shell that runs it.
class history_cmd {
 public:
  history_cmd();
  virtual ~history_cmd();
  history_cmd(const history_cmd&) = delete;
  history_cmd& operator=(const history_cmd&) = delete;

  item& get() { return *item_; }
  void cmd(std::ostream& out, shell& sh, int argc, char** argv);

 private:
  item_handler<history_cmd>* item_;
};

class line_editor : public line_source {
 public:
  // Lines of at most line_size - 1 characters; history_size slots, the one
  // being typed among them. Both are at least 2.
  line_editor(terminal::in& input, int line_size, int history_size);
  // Without a terminal input: read() gives false at once.
  line_editor(int line_size, int history_size);
  // Takes the history command out of the shell again: the shell it was
  // inserted into must outlive the editor.
  ~line_editor() override;
  line_editor(const line_editor&) = delete;
  line_editor& operator=(const line_editor&) = delete;

  // Edits one line; line then points at its text, which stays valid until
  // its slot is reused history_size lines later. False when there is no
  // input, the user ends it (control-D) or the input fails or is ended.
  // Bytes typed after the end of the line are kept for the next call.
  bool read(std::ostream& out, char*& line) override;
  bool terminated() override;
  void terminate() override;
  // The bytes typed after the last line come first, as they were typed.
  int get_char(unsigned long timeout_us) override;
  int check_char() override;
  // Drops those bytes too.
  void flush() override;
  // The remembered lines, oldest first, each as its number, a space and its
  // text; at most history_size - 1 of them.
  void show_history(std::ostream& out) override;

  // Places the command "h" in the directory path of sh; false when the
  // shell refuses it or the editor already placed one.
  bool insert_history_cmd(shell& sh, const std::string& path);

  // Screen operations on the current line.
  // One backspace for each character from the cursor to the end.
  void backup(std::ostream& out);
  // Erases the line on the screen.
  void hide(std::ostream& out);
  // Prints the line and puts the screen cursor back at the cursor.
  void show(std::ostream& out);

  // A history line on display becomes the line being typed before it is
  // changed.
  void edit_line_check();
  // Replaces a line "!<number>" by the history line of that number when it
  // is one of the remembered lines.
  void use_history_entry();

  bool insert_mode() const { return insert_; }
  int cursor() const { return cursor_; }
  int length() const { return length_; }
  int count() const { return count_; }

 private:
  static const int chunk = 256;

  // Handles one byte from the filter; true when it finished the line.
  bool handle(std::ostream& out, unsigned char c);
  void key(std::ostream& out, unsigned char code);
  void type(std::ostream& out, unsigned char c);
  void erase_before(std::ostream& out);
  void erase_under(std::ostream& out);
  void empty_line(std::ostream& out);
  void move_shown(std::ostream& out, int slot);
  // Ends the line being typed; returns its text.
  char* finish(std::ostream& out);
  int slot_after(int slot, int steps) const;

  terminal::in* input_;
  terminal::VT100 filter_;
  int line_size_;
  int history_size_;
  int cursor_ = 0;
  int length_ = 0;
  int write_slot_ = 0;
  int shown_slot_ = 0;
  int count_ = 0;
  bool insert_ = true;
  char* line_;
  std::vector<char*> table_;
  std::vector<char> buffer_;
  // Bytes read but not yet handled: the typing after the end of a line
  // belongs to the next one, or to the command that asks for keys.
  unsigned char raw_[chunk];
  int raw_pos_ = 0;
  int raw_count_ = 0;
  // 0xFF seen: the next byte is a key code.
  bool key_pending_ = false;
  history_cmd* history_ = nullptr;
  shell* history_shell_ = nullptr;
  std::string history_path_;
};

}  // namespace command
}  // namespace yal
