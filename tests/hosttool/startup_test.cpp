// How ptyrelay-host refuses to run: a forward that cannot be set up ends the run at start with
// status 1 and a line naming it; a bad command line gets status 2, its reason and the usage.
#include "tests/hosttool/harness.h"

namespace ptyrelay::hosttool {
namespace {

struct TakenCase {
  const char* name;
  Mode mode;
  const char* why;  // what the message must say besides the forward
};

class TakenPortTest : public HostToolTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenPortTest, EndsAtStartWithOneLineNamingTheForward) {
  const TakenCase& c = GetParam();
  UniqueFd taken = bindLoopback(0);
  ASSERT_TRUE(taken.valid());
  const std::string port = std::to_string(localPort(taken.get()));
  // -R: the relay cannot listen on its guest port; -L: the tool cannot listen on its own.
  const std::string flag = c.mode == Mode::remote ? "-R" : "-L";
  const std::string spec = c.mode == Mode::remote ? port + ":127.0.0.1:9" : port + ":9";
  startTool({flag, spec}, {relayBin});
  const std::optional<host::ExitStatus> st = tool_.wait();
  ASSERT_TRUE(st) << "a dead forward left the tool running";
  EXPECT_EQ(st->describe(), "status 1");
  const std::string log = tool_.errText();
  EXPECT_NE(lineWith(log, {"ptyrelay-host: " + flag + " " + spec + ": ", c.why}), "") << log;
}

INSTANTIATE_TEST_SUITE_P(
    Forwards, TakenPortTest,
    // The relay's own words for the failed listen, passed through.
    ::testing::Values(TakenCase{"RelayCannotListen", Mode::remote, "bind: address already in use"},
                      TakenCase{"ToolCannotListen", Mode::local, "address already in use"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadLineCase {
  const char* name;
  std::vector<std::string> args;
  const char* reason;  // in the first line
};

class BadCommandLineTest : public HostToolTest,
                           public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(BadCommandLineTest, StatusTwoWithTheReasonThenTheUsage) {
  std::vector<std::string> argv{toolBin};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  tool_ = launch(argv);
  const std::optional<host::ExitStatus> st = tool_.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "status 2");
  EXPECT_EQ(tool_.outText(), "");
  const std::string err = tool_.errText();
  const std::string first = err.substr(0, err.find('\n'));
  EXPECT_EQ(first.rfind("ptyrelay-host: ", 0), 0u) << err;
  EXPECT_NE(first.find(GetParam().reason), std::string::npos) << err;
  EXPECT_NE(err.find("Usage:", first.size()), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadCommandLineTest,
    ::testing::Values(
        BadLineCase{"RemoteWithoutTarget", {"-R", "8080", "--", "ptyrelay"}, "-R 8080"},
        BadLineCase{"LocalWithTooManyParts", {"-L", "1:2:3:4", "--", "ptyrelay"}, "-L 1:2:3:4"},
        BadLineCase{"PortOutOfRange", {"-R", "70000:db:5432", "--", "ptyrelay"}, "70000"},
        BadLineCase{"NoForward", {"--", "ptyrelay"}, "no forward"},
        BadLineCase{"NoCommand", {"-R", "8080:db:5432"}, "command after --"},
        BadLineCase{"UnknownOption", {"--frobnicate", "-R", "8080:db:5432", "--", "ptyrelay"},
                    "frobnicate"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ptyrelay::hosttool
