/*
 * Translates between bit rates and termios speed codes by searching one constant table in either
 * direction, so 9600 gives 0xD and 0xD gives 9600.
 */
#include "yal/base/bauds.h"

#include <termios.h>

namespace yal {
namespace serserver {

// The codes are Linux's; the table carries no 1800 bit/s and nothing above
// 460800.
const baud bauds[baud_count] = {
    {0, 0x0},           {50, 0x1},          {75, 0x2},          {110, 0x3},         {134, 0x4},
    {150, 0x5},         {200, 0x6},         {300, 0x7},         {600, 0x8},         {1200, 0x9},
    {2400, 0xB},        {4800, 0xC},        {9600, 0xD},        {19200, 0xE},       {38400, 0xF},
    {57600, 0x1001},    {115200, 0x1002},   {230400, 0x1003},   {460800, 0x1004},
};

// The build stops if the platform's constants differ from the numbers written in the table for
// these rates.
static_assert(B0 == 0x0 && B50 == 0x1 && B2400 == 0xB && B38400 == 0xF, "termios speed codes");
static_assert(B57600 == 0x1001 && B115200 == 0x1002 && B230400 == 0x1003 && B460800 == 0x1004,
              "termios speed codes");

// Rate 0 has a row with code 0, so a result of 0 does not tell it from an unknown rate.
uint32_t get_baud(unsigned rate) {
  for (const baud& b : bauds)
    if (b.rate == rate) return b.code;
  return 0;
}

uint32_t get_intbaud(unsigned code) {
  for (const baud& b : bauds)
    if (b.code == code) return b.rate;
  return 0;
}

}  // namespace serserver
}  // namespace yal
