// Reading stored serial-server records that this system did not write:
// each setting as the record gives it, values out of range or unreadable,
// malformed values and corrupted configuration files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/base/bauds.h"
#include "yal/serserver/config.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using yal::configs::agent;
using yal::serserver::address_port;
using yal::serserver::config;
using yal::serserver::serserver_params;
using yal::serserver::server;

// Sends std::cout into a string for as long as the object lives. The destructor puts the old
// buffer back, so nested captures must end in reverse order, as scopes do.
class captured_output {
 public:
  // rdbuf() installs the new buffer and returns the old one in a single call. out_ has to be
  // declared before previous_, because its buffer is already used while previous_ is initialised.
  captured_output() : previous_(std::cout.rdbuf(out_.rdbuf())) {}
  ~captured_output() { std::cout.rdbuf(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* previous_;
};

// One field of the settings as text, by the name the tables use.
std::string field(const serserver_params& p, const std::string& name) {
  if (name == "enabled") return std::to_string(p.enabled);
  if (name == "tba") return std::to_string(p.tba);
  if (name == "accept_new") return std::to_string(p.accept_new);
  // Rate and speed code are shown together, so a rate that was kept without a usable code is
  // visible: 1800 reads as "1800/0".
  if (name == "baud") return std::to_string(p.baud) + "/" + std::to_string(p.speed);
  if (name == "bits") return std::to_string(p.bits);
  if (name == "stop") return std::to_string(p.stop);
  if (name == "parity") return std::to_string(p.parity);
  if (name == "flow") return std::to_string(p.flow);
  if (name == "vmin") return std::to_string(p.vmin);
  if (name == "vtime") return std::to_string(p.vtime);
  if (name == "listen") return std::to_string(p.listen);
  if (name == "address")
    return p.network_address.get_addr_port_str() + (p.network_address.is_valid() ? "" : " (not valid)");
  // A mistyped field name in a table gives a text that matches no expected value, so the row fails
  // instead of passing unnoticed.
  return "no field " + name;
}

// Builds the expected text for a listed rate with the same lookup the system uses, so the tables
// need not spell out the platform's speed codes.
std::string baud(unsigned rate) { return std::to_string(rate) + "/" + std::to_string(yal::serserver::get_baud(rate)); }

// A port "com1" whose records hold the given values, as an agent holds
// them after loading a file.
class stored_port {
 public:
  stored_port(const std::string& base, const char* global, const char* ser, const char* net)
      : store(base, 3, 50, false, false, false), c(store) {
    // Priority 10: a bridge started on the port needs one.
    c.add_serial_port("com1", "/dev/ttyS0", 10);
    // The records are filled after the port is added and before read() is called. A test passes ""
    // for a record that should set nothing.
    put("serservercom1global", global);
    put("serservercom1ser", ser);
    put("serservercom1net", net);
  }

  // Walks the stored records into the live settings and returns those of com1. The reference
  // points into c, so it must not outlive this object.
  serserver_params& read() {
    c.read();
    return *c.get_params(0);
  }
  // The settings are held as a server, which also has the records global, ser and net. The cast is
  // needed to reach them.
  server& port() { return *static_cast<server*>(c.get_params(0)); }

  // Declared before c, which is built on it and therefore has to be destroyed first.
  agent store;
  config c;

 private:
  void put(const char* key, const char* value) {
    // set() followed by commit() makes the value count as stored rather than as a pending change,
    // which is why a later test can expect modified() to be false after reading.
    yal::configs::element* e = store.get(key);
    e->set(value);
    e->commit();
  }
};

struct row {
  const char* part;  // "global", "ser" or "net"
  std::string value;
  const char* field;
  std::string expected;
  // The line a refused value prints, empty when the value is taken.
  std::string line;
};

class SerserverRecordsTest : public ::testing::Test {
 protected:
  // Gives every row a new port, so no value carries over from the row before. The row's value goes
  // into the record named by part, and the other two records are empty.
  void check(const std::vector<row>& rows) {
    for (const row& r : rows) {
      std::string part = r.part;
      stored_port s(dir / "ss", part == "global" ? r.value.c_str() : "", part == "ser" ? r.value.c_str() : "",
                    part == "net" ? r.value.c_str() : "");
      // Starts after the port is set up, so the text compared below comes from read() alone.
      captured_output out;
      const serserver_params& p = s.read();
      EXPECT_EQ(field(p, r.field), r.expected) << r.part << " '" << r.value << "'";
      if (r.line.empty())
        EXPECT_EQ(out.text(), "") << r.part << " '" << r.value << "'";
      else
        EXPECT_EQ(out.text(), "serserver com1: " + r.line + "\n") << r.part << " '" << r.value << "'";
    }
  }

  kvtest::TempDir dir{"yal-serserver-records"};
};

// Values are taken as decimal numbers (strtoul) without range checks; only
// a tba below 10 is raised to 10.
TEST_F(SerserverRecordsTest, GlobalSettings) {
  // Any non-zero number switches a flag on, and text without leading digits counts as 0. For the
  // interval, 2147483648 turns negative as a signed int and is raised to 10, while "0x20" stops at
  // the x, gives 0 and is raised too.
  check({
      {"global", "e=1", "enabled", "1", ""},
      {"global", "e=0", "enabled", "0", ""},
      {"global", "e=2", "enabled", "1", ""},
      {"global", "e=-1", "enabled", "1", ""},
      {"global", "e=yes", "enabled", "0", ""},
      {"global", "e=", "enabled", "0", ""},
      {"global", "a=1", "accept_new", "1", ""},
      {"global", "a=0", "accept_new", "0", ""},
      {"global", "a=1x", "accept_new", "1", ""},
      {"global", "t=30", "tba", "30", ""},
      {"global", "t=10", "tba", "10", ""},
      {"global", "t=86401", "tba", "86401", ""},
      // Shorter intervals, read as signed numbers, are raised to 10 seconds.
      {"global", "t=9", "tba", "10", ""},
      {"global", "t=5", "tba", "10", ""},
      {"global", "t=0", "tba", "10", ""},
      {"global", "t=-7", "tba", "10", ""},
      {"global", "t=2147483648", "tba", "10", ""},
      {"global", "t= 40", "tba", "40", ""},
      {"global", "t=+40", "tba", "40", ""},
      {"global", "t=0x20", "tba", "10", ""},
      {"global", "t=-", "tba", "10", ""},
  });
}

TEST_F(SerserverRecordsTest, SerialSettings) {
  // Reading keeps the numbers even where no line could run with them, such as 4 data bits or
  // parity -1. Parsing stops at the first character that does not fit: "9600baud" gives 9600 and
  // "0.5" gives 0.
  check({
      {"ser", "b=19200", "baud", baud(19200), ""},
      {"ser", "b=50", "baud", baud(50), ""},
      {"ser", "b=115200", "baud", baud(115200), ""},
      {"ser", "b=460800", "baud", baud(460800), ""},
      // A rate the table does not list keeps speed code 0.
      {"ser", "b=1800", "baud", "1800/0", ""},
      {"ser", "b=0", "baud", "0/0", ""},
      {"ser", "b=921600", "baud", "921600/0", ""},
      {"ser", "b=-9600", "baud", "-9600/0", ""},
      {"ser", "b=9600baud", "baud", baud(9600), ""},
      {"ser", "d=5", "bits", "5", ""},
      {"ser", "d=8", "bits", "8", ""},
      {"ser", "d=4", "bits", "4", ""},
      {"ser", "d=9", "bits", "9", ""},
      {"ser", "s=1", "stop", "1", ""},
      {"ser", "s=2", "stop", "2", ""},
      {"ser", "s=0", "stop", "0", ""},
      {"ser", "s=3", "stop", "3", ""},
      {"ser", "p=0", "parity", "0", ""},
      {"ser", "p=2", "parity", "2", ""},
      {"ser", "p=3", "parity", "3", ""},
      {"ser", "p=-1", "parity", "-1", ""},
      {"ser", "f=0", "flow", "0", ""},
      {"ser", "f=3", "flow", "3", ""},
      {"ser", "f=4", "flow", "4", ""},
      // vmin and vtime stay as stored: the bridge clamps them when it opens
      // the port.
      {"ser", "m=0", "vmin", "0", ""},
      {"ser", "m=300", "vmin", "300", ""},
      {"ser", "m=-3", "vmin", "-3", ""},
      {"ser", "m=", "vmin", "0", ""},
      {"ser", "t=300", "vtime", "300", ""},
      {"ser", "t=0.5", "vtime", "0", ""},
  });
}

TEST_F(SerserverRecordsTest, NetworkSettings) {
  // Worked port values: 70000 - 65536 = 4464, 65536 leaves 0, which is not printed, and -1 leaves
  // 65535. A refused address does not end the walk, so p=23 after it is still taken. An empty
  // address is accepted without a line but clears an earlier address and port.
  check({
      {"net", "l=1", "listen", "1", ""},
      {"net", "l=0", "listen", "0", ""},
      {"net", "l=2", "listen", "1", ""},
      {"net", "l=L", "listen", "0", ""},
      {"net", "a=192.0.2.1;p=4001", "address", "192.0.2.1:4001", ""},
      {"net", "a=0.0.0.0;p=0", "address", "0.0.0.0", ""},
      {"net", "a=10.0.0.1;p=65535", "address", "10.0.0.1:65535", ""},
      // The port is the low 16 bits of the number.
      {"net", "a=10.0.0.1;p=65536", "address", "10.0.0.1", ""},
      {"net", "a=10.0.0.1;p=70000", "address", "10.0.0.1:4464", ""},
      {"net", "a=10.0.0.1;p=-1", "address", "10.0.0.1:65535", ""},
      // The address resets the port; this system always writes it first.
      {"net", "p=4001;a=10.0.0.1", "address", "10.0.0.1", ""},
      // Only dotted decimal: a stored name is never looked up.
      {"net", "a=localhost;p=23", "address", "0.0.0.0:23 (not valid)", "bad stored IP address 'localhost', using none"},
      {"net", "a=10.0.0.1:80;p=23", "address", "0.0.0.0:23 (not valid)",
       "bad stored IP address '10.0.0.1:80', using none"},
      {"net", "a=10.0.0.256", "address", "0.0.0.0 (not valid)", "bad stored IP address '10.0.0.256', using none"},
      // What is written for a port without an address.
      {"net", "a=;p=4001", "address", "0.0.0.0:4001 (not valid)", ""},
      {"net", "a=10.0.0.1;p=23;a=", "address", "0.0.0.0 (not valid)", ""},
      {"net", "p=23", "address", "0.0.0.0:23 (not valid)", ""},
  });
}

TEST_F(SerserverRecordsTest, BadAddressReplacesAnEarlierGoodOne) {
  stored_port s(dir / "ss", "", "", "a=192.0.2.1;p=80;a=999.1.1.1");
  captured_output out;
  // The walk goes from left to right and the last address counts, even a bad one. Port 80 is gone
  // as well, because the refused address resets it and no p= follows.
  EXPECT_EQ(field(s.read(), "address"), "0.0.0.0 (not valid)");
  EXPECT_EQ(out.text(), "serserver com1: bad stored IP address '999.1.1.1', using none\n");
}

// Values this system would not write are read and written back as they
// are stored; the bridge refuses to run with them, and says why.
TEST_F(SerserverRecordsTest, OutOfRangeValuesAreReadAndSavedUnchanged) {
  // The codes stand in the order in which update_elements() writes them. The comparisons below are
  // on the whole text, so another order would fail although the values agree.
  const char* global = "e=1;t=40;a=1";
  const char* ser = "b=1800;d=9;s=3;p=7;f=9;t=300;m=0";
  const char* net = "l=1;a=192.0.2.5;p=4001";
  stored_port s(dir / "ss", global, ser, net);
  captured_output out;
  const serserver_params& p = s.read();
  EXPECT_EQ(field(p, "baud"), "1800/0");
  EXPECT_EQ(p.bits, 9);
  EXPECT_EQ(p.stop, 3);
  EXPECT_EQ(p.parity, 7);
  EXPECT_EQ(p.flow, 9);
  EXPECT_EQ(p.vtime, 300);
  EXPECT_EQ(p.vmin, 0);
  // Writes the live settings back into the records. A clamp or correction made while reading would
  // show up here as a changed text.
  s.c.update_elements();
  EXPECT_STREQ(s.port().global.peek(), global);
  EXPECT_STREQ(s.port().ser.peek(), ser);
  EXPECT_STREQ(s.port().net.peek(), net);
  EXPECT_EQ(out.text(), "");

  // The record has e=1, so start() does try to run the port. Several settings are unusable, and
  // the test looks for the line about the baud rate.
  s.c.start();
  EXPECT_THAT(out.text(), HasSubstr("serserver com1: baud rate 1800 cannot be used, the server is not started.\n"));
  EXPECT_THAT(out.text(), HasSubstr("serserver: initialised\n"));
  EXPECT_EQ(s.port().started, 0);
  // A refused start must leave the settings alone too. t=300 and m=0 would become 255 and 1 if the
  // read limits were clamped before the refusal, and this second write would then store them.
  s.c.update_elements();
  EXPECT_STREQ(s.port().ser.peek(), ser) << "the port stays as stored";
}

// Each line setting the bridge cannot use stops it from starting, with a
// line naming the setting.
TEST_F(SerserverRecordsTest, TheBridgeNamesTheSettingItCannotUse) {
  struct row {
    const char* ser;
    const char* line;
  };
  // Most values come as a pair around the usable range: 4 and 9 data bits, 0 and 3 stop bits, -1
  // and 3 for parity.
  for (const row& r : {row{"b=0", "baud rate 0"}, row{"d=4", "data bits 4"}, row{"d=9", "data bits 9"},
                       row{"s=0", "stop bits 0"}, row{"s=3", "stop bits 3"}, row{"p=3", "parity 3"},
                       row{"p=-1", "parity -1"}, row{"f=4", "flow control 4"}}) {
    // Everything but the one serial setting can run: the port is enabled and listens on a real
    // port number. A refusal can therefore only come from the row's value.
    stored_port s(dir / "ss", "e=1", r.ser, "l=1;a=0.0.0.0;p=4001");
    captured_output out;
    s.read();
    s.c.start();
    EXPECT_EQ(out.text(), "serserver com1: " + std::string(r.line) +
                              " cannot be used, the server is not started.\nserserver: initialised\n")
        << r.ser;
  }
}

TEST_F(SerserverRecordsTest, ALaterValueReplacesTheEarlierOne) {
  stored_port s(dir / "ss", "", "d=5", "");
  EXPECT_EQ(s.read().bits, 5);
  // Changes the record behind the live settings. They follow at the next read(), which takes 12
  // without a range check.
  s.port().ser.set("d=12");
  s.port().ser.commit();
  captured_output out;
  EXPECT_EQ(s.read().bits, 12);
}

TEST_F(SerserverRecordsTest, UnknownCodesAreSkippedQuietly) {
  // An unknown code is passed over as long as the item has the form code, equals sign, value. Even
  // "==3" fits, with '=' itself as the code, so the known settings around it are still taken.
  stored_port s(dir / "ss", "e=1;x=5;t=40", "q=;b=9600;==3", "");
  captured_output out;
  const serserver_params& p = s.read();
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.tba, 40);
  EXPECT_EQ(p.baud, 9600);
  EXPECT_EQ(out.text(), "");
}

TEST_F(SerserverRecordsTest, MalformedValueEndsItsWalkWithALine) {
  struct malformed {
    const char* global;
    bool enabled;
    int tba;
  };
  // Settings before the bad item stay, and those after it are not reached: in "e=1;garbage;t=40"
  // the port is enabled but tba keeps its default of 30. An empty item counts as malformed too, so
  // a trailing ';' prints the line although t=40 was taken.
  for (const malformed& m : {malformed{"e=1;garbage;t=40", true, 30}, malformed{"garbage", false, 30},
                             malformed{"e=1;t=40;", true, 40}, malformed{";e=1", false, 30},
                             malformed{"e=1;;t=40", true, 30}}) {
    stored_port s(dir / "ss", m.global, "", "");
    captured_output out;
    const serserver_params& p = s.read();
    EXPECT_EQ(p.enabled, m.enabled) << m.global;
    EXPECT_EQ(p.tba, m.tba) << m.global;
    EXPECT_EQ(out.text(), "serserver com1: malformed stored global settings, the rest is ignored\n") << m.global;
    EXPECT_STREQ(s.port().global.peek(), m.global) << "the stored value stays as it was";
    // Reading does not repair the record, so nothing is marked for saving and the text can still
    // be inspected.
    EXPECT_FALSE(s.port().global.modified());
  }
}

TEST_F(SerserverRecordsTest, StoredTextInALineIsPrintableAndShort) {
  const std::string long_digits(150, '7');
  struct row {
    std::string value;
    std::string shown;
  };
  // The message shows at most 24 characters followed by "...", and each byte outside printable
  // ASCII becomes one '?'. The escape sequence thus cannot act on a terminal, and the two bytes of
  // one UTF-8 letter give two question marks.
  for (const row& r : {row{"a=" + long_digits, std::string(24, '7') + "..."},
                       row{"a=\x1b[2J\x7f", "?[2J?"},
                       row{"a=\xc3\xa9", "??"}}) {
    stored_port s(dir / "ss", "", "", r.value.c_str());
    captured_output out;
    EXPECT_FALSE(s.read().network_address.is_valid());
    EXPECT_EQ(out.text(), "serserver com1: bad stored IP address '" + r.shown + "', using none\n");
  }
}

// Corrupted configuration files, read by a config's own agent.
class SerserverCorruptFileTest : public SerserverRecordsTest {
 protected:
  std::string base() const { return dir / "ss"; }

  // Reads the file into a config with ports com1 and com2.
  void read(const std::string& file) {
    // The agent reads its base path plus ".0", so the file has to be in place before the config is
    // created on the next line.
    kvtest::WriteFile(base() + ".0", file);
    c.reset(new config(base().c_str(), 3, 50, false));
    // Priority 0 is enough here, since these tests read settings and do not start a bridge.
    c->add_serial_port("com1", "/dev/ttyS0", 0);
    c->add_serial_port("com2", "/dev/ttyS1", 0);
    // Covers just c->read(), so out holds what is said about the ports and not what the agent may
    // print while it opens the file.
    captured_output capture;
    c->read();
    out = capture.text();
  }

  // Taken from newly built settings instead of a written list, so a changed default does not break
  // the tests that expect untouched ports.
  std::string defaults() const { return settings(serserver_params("com1", "/dev/ttyS0")); }
  // Joins the fields in a fixed order with a space after each one, the last included. Expected
  // texts therefore end in a space.
  static std::string settings(const serserver_params& p) {
    std::string s;
    for (const char* f : {"enabled", "tba", "accept_new", "baud", "bits", "stop", "parity", "flow", "vmin", "vtime",
                          "listen", "address"})
      s += std::string(f) + "=" + field(p, f) + " ";
    return s;
  }

  std::unique_ptr<config> c;
  std::string out;
};

TEST_F(SerserverCorruptFileTest, RecordWithABadChecksumLeavesItsPortAtTheDefaults) {
  std::string bad = kvtest::MakeRecord("serservercom1ser", "b=9600;d=7", 0x1234);
  // Should the right checksum happen to be 0x1234, the other value is used, so the record is wrong
  // in either case.
  if (kvtest::RecordCrc("serservercom1ser", "b=9600;d=7") == 0x1234)
    bad = kvtest::MakeRecord("serservercom1ser", "b=9600;d=7", 0x4321);
  read(kvtest::PlainFile({kvtest::ControlRecord(3), bad, kvtest::GoodRecord("serservercom2ser", "b=9600;d=7")}));
  EXPECT_EQ(settings(*c->get_params(0)), defaults());
  // The record behind the bad one is still used: a failed checksum costs that record, not the rest
  // of the file.
  EXPECT_EQ(c->get_params(1)->baud, 9600);
  EXPECT_EQ(c->get_params(1)->bits, 7);
}

TEST_F(SerserverCorruptFileTest, CheckedRecordsWithGarbageValues) {
  // The first item has no equals sign in second place, so the walk ends at once and the later b=
  // and d= are not reached. That is why com1 is expected to keep its defaults.
  const std::string garbage = "\x01\x02;=;;b=;d=\xff\xfe;a=;;;;;;;;;p=" + std::string(150, '9');
  read(kvtest::PlainFile({kvtest::ControlRecord(2), kvtest::GoodRecord("serservercom1global", garbage),
                          kvtest::GoodRecord("serservercom1net", garbage), kvtest::GoodRecord("serservercom1ser", garbage),
                          kvtest::GoodRecord("serservercom2global", "e=1;t=99999999999999999999;a=7"),
                          kvtest::GoodRecord("serservercom2net", "l=1;a=256.256.256.256;p=4001"),
                          kvtest::GoodRecord("serservercom2ser", "b=1800;d=0;s=0;p=9;f=9;t=x;m=y")}));
  EXPECT_EQ(settings(*c->get_params(0)), defaults());
  const serserver_params& p = *c->get_params(1);
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.listen);
  EXPECT_EQ(settings(p),
            "enabled=1 tba=10 accept_new=1 baud=1800/0 bits=0 stop=0 parity=9 flow=9 vmin=0 vtime=0 listen=1 "
            "address=0.0.0.0:4001 (not valid) ");
  EXPECT_THAT(out, HasSubstr("serserver com1: malformed stored global settings, the rest is ignored\n"));
  EXPECT_THAT(out, HasSubstr("serserver com2: bad stored IP address '256.256.256.256', using none\n"));
}

TEST_F(SerserverCorruptFileTest, TruncatedAndEmptyFiles) {
  std::string full = kvtest::PlainFile({kvtest::ControlRecord(4), kvtest::GoodRecord("serservercom1ser", "b=9600")});
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{236}, full.size() - 100}) {
    read(full.substr(0, size));
    EXPECT_EQ(settings(*c->get_params(0)), defaults()) << size << " bytes";
    // A record that was cut off is dropped before it reaches the port's settings, so no line about
    // a port appears.
    EXPECT_THAT(out, Not(HasSubstr("serserver com"))) << size << " bytes";
  }
  // The counter-check: the same bytes in full do set the rate, so the defaults above are due to
  // the cut and not to a badly built file.
  read(full);
  EXPECT_EQ(c->get_params(0)->baud, 9600);
}

TEST_F(SerserverCorruptFileTest, CompressedFileWithABrokenStreamIsNotUsed) {
  std::vector<std::string> records = {kvtest::ControlRecord(5), kvtest::GoodRecord("serservercom1global", "e=1;t=77")};
  // The intact file is read first, to show that its records do change the settings.
  read(kvtest::CompressedFile(records, true));
  EXPECT_TRUE(c->get_params(0)->enabled);
  EXPECT_EQ(c->get_params(0)->tba, 77);
  std::string broken = kvtest::CompressedFile(records, true);
  // XOR with a non-zero value is sure to change the byte. The new config then shows defaults and
  // not the 77 read before, as nothing of the old one is kept.
  broken[8] = static_cast<char>(broken[8] ^ 0x55);
  read(broken);
  EXPECT_EQ(settings(*c->get_params(0)), defaults());
}

}  // namespace
