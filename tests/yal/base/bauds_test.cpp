/*
 * Checks the table that pairs baud rates with termios speed codes, and the two lookups that search
 * it in either direction. The first test fixes the table's order, length and contents; the second
 * uses literal codes and values found in no row.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include "yal/base/bauds.h"

namespace {

using yal::serserver::get_baud;
using yal::serserver::get_intbaud;

TEST(Bauds, TableInSearchOrder) {
  struct row {
    uint32_t rate;
    uint32_t code;
  };
  const row rows[] = {{0, B0},         {50, B50},       {75, B75},       {110, B110},       {134, B134},
                      {150, B150},     {200, B200},     {300, B300},     {600, B600},       {1200, B1200},
                      {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
                      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}};
  ASSERT_EQ(sizeof rows / sizeof rows[0], yal::serserver::baud_count);
  for (unsigned i = 0; i < yal::serserver::baud_count; ++i) {
    EXPECT_EQ(yal::serserver::bauds[i].rate, rows[i].rate) << i;
    EXPECT_EQ(yal::serserver::bauds[i].code, rows[i].code) << i;
    EXPECT_EQ(get_baud(rows[i].rate), rows[i].code) << rows[i].rate;
    EXPECT_EQ(get_intbaud(rows[i].code), rows[i].rate) << rows[i].code;
  }
}

TEST(Bauds, Lookups) {
  // These literals are the Linux values of the termios constants, so they hold only on that
  // platform.
  EXPECT_EQ(get_baud(115200), 0x1002u);
  EXPECT_EQ(get_baud(9600), 0xDu);
  EXPECT_EQ(get_intbaud(0xD), 9600u);
  EXPECT_EQ(get_intbaud(0x1004), 460800u);
  // Rates and codes that are in no row give 0.
  for (unsigned rate : {1800u, 921600u, 1u, 9601u}) EXPECT_EQ(get_baud(rate), 0u) << rate;
  for (unsigned code : {0xAu, 0x1005u, 0x10u, 0xFFFFu}) EXPECT_EQ(get_intbaud(code), 0u) << code;
  // A result of 0 is ambiguous: it is the code of rate 0 (B0) and also the answer for an unknown
  // rate.
  EXPECT_EQ(get_baud(0), 0u);
  EXPECT_EQ(get_intbaud(0), 0u);
}

}  // namespace
