#pragma once
// Key filters: they turn the bytes a terminal sends into the bytes the line
// editor handles. A key that arrives as an escape sequence becomes two
// bytes, 0xFF and the key's code.

namespace yal {
namespace command {
namespace terminal {

// Key codes that follow 0xFF.
enum key_code : unsigned char {
  key_home = 'G',
  key_up = 'H',
  key_left = 'K',
  key_right = 'M',
  key_end = 'O',
  key_down = 'P',
  key_insert = 'R',
  key_delete = 'S',
};
const unsigned char key_prefix = 0xFF;

class TerminalFilter {
 public:
  virtual ~TerminalFilter() = default;
  // in_length: the input bytes on entry, those not consumed on return;
  // out_length: the room in out on entry, the bytes produced on return.
  // False when the user ended the input.
  virtual bool Filter(const unsigned char* in, int& in_length, unsigned char* out, int& out_length) = 0;
};

// One entry of an escape-sequence table: the byte, then either the table
// of the bytes that may follow it or the key code it ends with. A table
// ends with an entry whose byte and code are both 0.
struct vt100_entry {
  unsigned char byte;
  const vt100_entry* next;
  unsigned char code;
};

// Entered by ESC; "[" leads to vt100_trans_tab_csi, "O" to vt100_trans_tab_O.
extern const vt100_entry vt100_trans_tab[];
extern const vt100_entry vt100_trans_tab_csi[];
extern const vt100_entry vt100_trans_tab_O[];
extern const vt100_entry vt100_trans_tab_2[];
extern const vt100_entry vt100_trans_tab_3[];

// VT100 keys: cursor keys, Home, End, Insert, Delete and the function keys.
// A sequence may arrive split over several calls. Outside a sequence DEL
// becomes backspace and control-D ends the input.
class VT100 : public TerminalFilter {
 public:
  bool Filter(const unsigned char* in, int& in_length, unsigned char* out, int& out_length) override;

 private:
  const vt100_entry* table_ = nullptr;
};

}  // namespace terminal
}  // namespace command
}  // namespace yal
