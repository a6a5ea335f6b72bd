/*
 * Tests the host's option parsing. parseForward turns an ssh-style -R or -L spec into a Forward,
 * relayArgs turns that Forward into the relay's arguments, and parseCommandLine turns a whole argv
 * into a ParsedCommandLine whose outcome is run, error or help. A Status tests true when it
 * carries an error, so success is asserted with ASSERT_FALSE. Command-line cases go through the
 * local parse helper, which prepends a program name in the argv[0] slot.
 */
#include "host/app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ptyrelay::host {
namespace {

// One row of the spec table. The test checks only the fields for the row's kind: guestBind, host
// and hostPort for -R, bind and port for -L, and guestPort for both.
struct SpecCase {
  Forward::Kind kind;
  std::string spec;
  // Expected on success.
  std::string guestBind, host, hostPort, bind;
  // For -L "8080:80", port is 8080 (the host side) and guestPort is 80. A -L port of 0 is
  // accepted, while a -R guest port of 0 is refused.
  int port, guestPort;
  // Expected part of the error; empty: success.
  std::string error;
};

// The short names keep each table row on one line.
constexpr auto R = Forward::Kind::remote;
constexpr auto L = Forward::Kind::local;

class ForwardSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ForwardSpec, ParsesAsSshWritesIt) {
  const SpecCase& c = GetParam();
  Forward f;
  Status s = parseForward(c.kind, c.spec, f);
  // A row with an error must be refused, with the fragment anywhere in the message and the forward
  // as written at its start.
  if (!c.error.empty()) {
    ASSERT_TRUE(s) << c.spec;
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    // The message names the forward as written.
    EXPECT_EQ(s.message().rfind(std::string(c.kind == R ? "-R " : "-L ") + c.spec + ": ", 0), 0u)
        << s.message();
    return;
  }
  // On success the spec must parse cleanly, and every field for its kind must match the row.
  ASSERT_FALSE(s) << s.message();
  EXPECT_EQ(f.guestPort, c.guestPort);
  if (c.kind == R) {
    EXPECT_EQ(f.guestBind, c.guestBind);
    EXPECT_EQ(f.host, c.host);
    EXPECT_EQ(f.hostPort, c.hostPort);
  } else {
    EXPECT_EQ(f.bind, c.bind);
    EXPECT_EQ(f.port, c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardSpec,
    ::testing::Values(
        SpecCase{R, "8080:db:5432", "127.0.0.1", "db", "5432", "", 0, 8080, ""},
        SpecCase{R, "0.0.0.0:8080:db:5432", "0.0.0.0", "db", "5432", "", 0, 8080, ""},
        SpecCase{R, "*:80:db:http", "0.0.0.0", "db", "http", "", 0, 80, ""},
        SpecCase{R, "localhost:80:db:5432", "127.0.0.1", "db", "5432", "", 0, 80, ""},
        SpecCase{R, "3128:[2001:db8::1]:3128", "127.0.0.1", "2001:db8::1", "3128", "", 0, 3128, ""},
        SpecCase{R, "10.0.0.1:80:db:5432", "", "", "", "", 0, 0, "127.0.0.1 or 0.0.0.0"},
        SpecCase{R, "0:db:5432", "", "", "", "", 0, 0, "cannot report a port it picks"},
        SpecCase{R, "65536:db:5432", "", "", "", "", 0, 0, "not a port"},
        SpecCase{R, "80:db:0", "", "", "", "", 0, 0, "not a port"},
        SpecCase{R, "80:db", "", "", "", "", 0, 0, "expected [GUESTBIND:]GUESTPORT:HOST:HOSTPORT"},
        SpecCase{R, "80::5432", "", "", "", "", 0, 0, "no HOST"},
        SpecCase{R, "80:[::1:5432", "", "", "", "", 0, 0, "unclosed"},
        SpecCase{L, "8080:80", "", "", "", "127.0.0.1", 8080, 80, ""},
        SpecCase{L, "0:80", "", "", "", "127.0.0.1", 0, 80, ""},
        SpecCase{L, "localhost:8080:80", "", "", "", "localhost", 8080, 80, ""},
        SpecCase{L, "[::1]:8080:80", "", "", "", "::1", 8080, 80, ""},
        SpecCase{L, "*:8080:80", "", "", "", "*", 8080, 80, ""},
        SpecCase{L, "8080:0", "", "", "", "", 0, 0, "not a port"},
        SpecCase{L, "8080:x80", "", "", "", "", 0, 0, "not a port"},
        SpecCase{L, "1:2:3:4", "", "", "", "", 0, 0, "expected [BIND:]PORT:GUESTPORT"}));

// The same Forward is reused, so each parse must replace the earlier values. The second -R yields
// no -bind even though f held 0.0.0.0. The flag passed to relayArgs adds -packets, and for -L 0:22
// only the guest port 22 goes out, followed by -forward.
TEST(RelayArgs, FollowTheForward) {
  Forward f;
  ASSERT_FALSE(parseForward(R, "0.0.0.0:8080:db:5432", f));
  EXPECT_EQ(f.relayArgs(true),
            (std::vector<std::string>{"-port", "8080", "-bind", "0.0.0.0", "-packets"}));
  ASSERT_FALSE(parseForward(R, "8080:db:5432", f));
  EXPECT_EQ(f.relayArgs(false), (std::vector<std::string>{"-port", "8080"}));
  ASSERT_FALSE(parseForward(L, "0:22", f));
  EXPECT_EQ(f.relayArgs(false), (std::vector<std::string>{"-port", "22", "-forward"}));
}

// The argv pointers point into args, which stays alive until parseCommandLine returns.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ptyrelay-host");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The parsed forwards put every -R first, in the order given, then every -L. That is why "-L
// 0:22", written second, is forwards[2]. Each label is the switch followed by the spec as written.
TEST(CommandLine, ForwardsSwitchesAndTheCommandAfterTheDashes) {
  ParsedCommandLine p =
      parse({"-R", "8080:db:5432", "-L", "0:22", "-R", "9090:web:80", "--pty", "--packets", "-v",
             "--", "ssh", "-T", "guest", "-v", "--", "ptyrelay"});
  ASSERT_EQ(p.outcome, ParsedCommandLine::Outcome::run) << p.message;
  ASSERT_EQ(p.config.forwards.size(), 3u);
  EXPECT_EQ(p.config.forwards[0].label(), "-R 8080:db:5432");
  EXPECT_EQ(p.config.forwards[1].label(), "-R 9090:web:80");
  EXPECT_EQ(p.config.forwards[2].label(), "-L 0:22");
  EXPECT_TRUE(p.config.pty);
  EXPECT_TRUE(p.config.packets);
  EXPECT_FALSE(p.config.asIs);
  EXPECT_EQ(p.config.verbosity, 2);
  // Everything after the first "--" belongs to the command, dashes and flags included.
  EXPECT_EQ(p.config.command,
            (std::vector<std::string>{"ssh", "-T", "guest", "-v", "--", "ptyrelay"}));
}

// Every refusal must be an error whose message holds the fragment and fits on one line. The usage
// text must also come back, with the -R syntax in it.
TEST(CommandLine, RefusalsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A "--" with nothing after it counts as no channel. A console accepts exactly one -R and no -L,
  // and --baud, --reconnect and --pty are each refused without the console kind they belong to.
  const std::vector<Case> cases = {
      {{"--", "x"}, "no forward"},
      {{"-R", "80:db:5432"}, "no channel"},
      {{"-R", "80:db:5432", "--"}, "no channel"},
      {{"-R", "80:db:1", "--device", "/dev/ttyS0", "--", "x"}, "either a console or a COMMAND"},
      {{"-R", "80:db:1", "--device", "/dev/ttyS0", "--unix", "/s"}, "one of --device"},
      {{"-L", "80:22", "--unix", "/s"}, "-L 80:22: a console carries one relay"},
      {{"-R", "80:db:1", "-R", "81:db:1", "--tcp", "h:1"}, "give one -R"},
      {{"-R", "80:db:1", "--tcp", "h"}, "expected HOST:PORT"},
      {{"-R", "80:db:1", "--baud", "115200", "--", "x"}, "--baud goes with --device"},
      {{"-R", "80:db:1", "--device", "/dev/x", "--baud", "12345"}, "not a speed"},
      {{"-R", "80:db:1", "--reconnect", "--", "x"}, "--reconnect goes with"},
      {{"-R", "80:db:1", "--unix", "/s", "--start", "p", "--upload", "f"}, "--start or --upload"},
      {{"-R", "80:db:1", "--unix", "/s", "--pty"}, "--pty is for a COMMAND"},
      {{"-R", "80:db", "--", "x"}, "-R 80:db: expected"},
      {{"-R", "80:db:1", "-v", "-q", "--", "x"}, "exclude"},
      {{"-R", "80:db:1", "--hello-timeout", "0", "--", "x"}, "--hello-timeout"},
      {{"-R", "80:db:1", "--bogus", "--", "x"}, "--bogus"},
      {{"-R"}, "-R"},
  };
  // Each case is parsed on its own. The error string is streamed into the first assertion so a
  // failure names the case.
  for (const Case& c : cases) {
    ParsedCommandLine p = parse(c.args);
    EXPECT_EQ(p.outcome, ParsedCommandLine::Outcome::error) << c.error;
    EXPECT_NE(p.message.find(c.error), std::string::npos) << p.message;
    EXPECT_EQ(p.message.find('\n'), std::string::npos) << "one line: " << p.message;
    EXPECT_NE(p.usage.find("-R [GUESTBIND:]GUESTPORT:HOST:HOSTPORT"), std::string::npos);
  }
}

// A serial device keeps its path, speed, upload settings and reconnect flag. For --tcp the host
// loses its brackets, while the label keeps the spec as written.
TEST(CommandLine, Consoles) {
  ParsedCommandLine p =
      parse({"-R", "3128:proxy:3128", "--device", "/dev/ttyUSB0", "--baud", "115200", "--upload",
             "relay", "--upload-to", "/usr/local/bin/r", "--reconnect", "--packets"});
  ASSERT_EQ(p.outcome, ParsedCommandLine::Outcome::run) << p.message;
  const Console& c = p.config.console;
  EXPECT_EQ(c.kind, Console::Kind::device);
  EXPECT_EQ(c.path, "/dev/ttyUSB0");
  EXPECT_EQ(c.baud, 115200u);
  EXPECT_EQ(c.upload, "relay");
  EXPECT_EQ(c.uploadTo, "/usr/local/bin/r");
  EXPECT_TRUE(c.reconnect);
  EXPECT_EQ(c.label(), "--device /dev/ttyUSB0");
  p = parse({"-R", "1:h:1", "--tcp", "[::1]:7000", "--start", "/bin/ptyrelay"});
  ASSERT_EQ(p.outcome, ParsedCommandLine::Outcome::run) << p.message;
  EXPECT_EQ(p.config.console.host, "::1");
  EXPECT_EQ(p.config.console.port, "7000");
  EXPECT_EQ(p.config.console.label(), "--tcp [::1]:7000");
  // A command whose standard input and output are a guest's console (a VMM's own).
  p = parse({"-R", "1:h:1", "--pty", "--start", "ptyrelay", "--", "firecracker", "--no-api"});
  ASSERT_EQ(p.outcome, ParsedCommandLine::Outcome::run) << p.message;
  EXPECT_EQ(p.config.console.kind, Console::Kind::command);
  EXPECT_EQ(p.config.command, (std::vector<std::string>{"firecracker", "--no-api"}));
}

// Both spellings give the help outcome, and the message itself is the usage, showing both the -L
// syntax and an ssh -T example.
TEST(CommandLine, HelpIsTheUsage) {
  for (const char* flag : {"-h", "--help"}) {
    ParsedCommandLine p = parse({flag});
    EXPECT_EQ(p.outcome, ParsedCommandLine::Outcome::help);
    EXPECT_NE(p.message.find("-L [BIND:]PORT:GUESTPORT"), std::string::npos);
    EXPECT_NE(p.message.find("ssh -T"), std::string::npos);
  }
}

}  // namespace
}  // namespace ptyrelay::host
