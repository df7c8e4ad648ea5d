/*
 * Translates terminal bytes by walking linked tables, one step per input byte. table_ is the whole
 * state between calls: null outside a sequence, otherwise the table in which the next byte is
 * looked up. ESC [ 3 ~ goes through vt100_trans_tab, vt100_trans_tab_csi and vt100_trans_tab_3 and
 * comes out as 0xFF and key_delete.
 */
#include "yal/command/terminal-filter.h"

namespace yal {
namespace command {
namespace terminal {

namespace {

const unsigned char esc = 27;
const unsigned char control_d = 4;
const unsigned char del = 127;
const unsigned char backspace = 8;

}  // namespace

const vt100_entry vt100_trans_tab_2[] = {
    {'~', nullptr, key_insert},
    {0, nullptr, 0},
};

const vt100_entry vt100_trans_tab_3[] = {
    {'~', nullptr, key_delete},
    {0, nullptr, 0},
};

const vt100_entry vt100_trans_tab_csi[] = {
    {'2', vt100_trans_tab_2, 0}, {'3', vt100_trans_tab_3, 0}, {'A', nullptr, key_up},
    {'B', nullptr, key_down},    {'D', nullptr, key_left},    {'C', nullptr, key_right},
    {'e', nullptr, key_end},     {0, nullptr, key_home},      {0, nullptr, 0},
};

const vt100_entry vt100_trans_tab_O[] = {
    {'1', nullptr, 0x3B}, {'2', nullptr, 0x3C},    {'3', nullptr, 0x3D},     {'4', nullptr, 0x3E},
    {'5', nullptr, 0x3F}, {'6', nullptr, 0x40},    {'7', nullptr, 0x41},     {'8', nullptr, 0x42},
    {'9', nullptr, 0x43}, {':', nullptr, 0x44},    {';', nullptr, 0x68},     {'<', nullptr, 0x5E},
    {'A', nullptr, key_up}, {'B', nullptr, key_down}, {'D', nullptr, key_left}, {'C', nullptr, key_right},
    {'P', nullptr, 0x3B}, {'Q', nullptr, 0x3C},    {'R', nullptr, 0x3D},     {'S', nullptr, 0x3E},
    {'T', nullptr, 0x3F}, {'U', nullptr, 0x40},    {'V', nullptr, 0x41},     {'W', nullptr, 0x42},
    {'X', nullptr, 0x43}, {'Y', nullptr, 0x44},    {'Z', nullptr, 0x68},     {'-', nullptr, 0x5E},
    {0, nullptr, 0},
};

const vt100_entry vt100_trans_tab[] = {
    {'[', vt100_trans_tab_csi, 0},
    {'O', vt100_trans_tab_O, 0},
    {0, nullptr, 0},
};

bool VT100::Filter(const unsigned char* in, int& in_length, unsigned char* out, int& out_length) {
  // A null buffer or a negative length counts as empty, so the loop does not run and the state
  // stays.
  const int in_size = in && in_length > 0 ? in_length : 0;
  const int room = out && out_length > 0 ? out_length : 0;
  int i = 0;
  int o = 0;
  while (i < in_size && o < room) {
    const unsigned char c = in[i];
    // ESC restarts the walk even in the middle of a sequence, so a broken sequence cannot swallow
    // the start of the next one.
    if (c == esc) {
      table_ = vt100_trans_tab;
      ++i;
      continue;
    }
    if (!table_) {
      if (c == control_d) {
        in_length = in_size - i - 1;
        out_length = 0;
        return false;
      }
      out[o++] = c == del ? backspace : c;
      ++i;
      continue;
    }
    const vt100_entry* e = table_;
    while ((e->byte != 0 || e->code != 0 || e->next) && e->byte != c) ++e;
    if (e->byte == 0 && e->code == 0 && !e->next) {
      // An unknown byte ends the sequence and is consumed with it; nothing is produced.
      table_ = nullptr;
    } else if (e->next) {
      table_ = e->next;
    } else {
      // A key takes two bytes; it waits for the next call rather than being
      // lost when only one is free.
      if (room - o < 2) break;
      out[o++] = key_prefix;
      out[o++] = e->code;
      table_ = nullptr;
    }
    ++i;
  }
  in_length = in_size - i;
  out_length = o;
  return true;
}

}  // namespace terminal
}  // namespace command
}  // namespace yal
