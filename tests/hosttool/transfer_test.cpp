// Whole transfers through ptyrelay-host and the relay: curl against python3's http.server through
// -R and -L, over pipes and a raw PTY, behind a banner, through a lossy packet link, and cut by
// SIGINT.
#include <signal.h>

#include "tests/hosttool/harness.h"

namespace ptyrelay::hosttool {
namespace {

constexpr std::size_t fileSize = 3 << 20;  // bytes per download: a few MiB, many windows' worth
constexpr int clients = 3;                  // downloads at once

std::string url(int port, const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

// The relay started behind a shell that prints a banner first, as login shells and wrappers do.
std::vector<std::string> bannerThenRelay() {
  return {"sh", "-c", "echo 'welcome to the guest'; exec \"$0\" \"$@\"", relayBin};
}

class TransferTest : public HostToolTest {
 protected:
  // Runs `n` downloads of `name` through `port` at once; each must succeed with `digest`.
  void fetchAll(int port, const std::string& name, const std::string& digest, int n,
                const std::string& tag) {
    std::vector<Program> curls;
    for (int i = 0; i < n; ++i) {
      curls.push_back(startCurl(url(port, name), path(tag + std::to_string(i))));
    }
    for (int i = 0; i < n; ++i) {
      const std::optional<host::ExitStatus> st = curls[i].wait();
      ASSERT_TRUE(st) << "curl " << i << " did not finish";
      EXPECT_EQ(st->describe(), "status 0") << "curl " << i << ": " << curls[i].errText();
      EXPECT_EQ(sha256Hex(readFile(path(tag + std::to_string(i)))), digest) << "download " << i;
    }
  }
};

struct FetchCase {
  const char* name;
  Mode mode;
  bool pty;
  bool banner;
};

class FetchTest : public TransferTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchTest, ConcurrentDownloadsArriveWholeAndEndCleanly) {
  const FetchCase& c = GetParam();
  const std::string digest = serveFile("blob", fileSize, 7);
  ASSERT_TRUE(startWeb());
  std::vector<std::string> options;
  if (c.pty) options.push_back("--pty");
  const int port = startForward(c.mode, web_.port(), options,
                                c.banner ? bannerThenRelay() : std::vector{relayBin});
  ASSERT_NE(port, 0);

  fetchAll(port, "blob", digest, clients, "got");

  const std::optional<host::ExitStatus> st = interruptTool();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "status 0") << tool_.errText();
  const std::string log = tool_.errText();
  // Every connection ended with a fin each way: none was reset or cut.
  EXPECT_EQ(lineWith(log, {"end:", "reset"}), "") << log;
  EXPECT_EQ(lineWith(log, {"end:", "cut"}), "") << log;
  EXPECT_NE(lineWith(log, {"end:", "fin"}), "") << log;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, FetchTest,
    ::testing::Values(FetchCase{"RemoteOverPipes", Mode::remote, false, false},
                      FetchCase{"RemoteOverPtyBehindBanner", Mode::remote, true, true},
                      FetchCase{"LocalOverPipesBehindBanner", Mode::local, false, true},
                      FetchCase{"LocalOverPty", Mode::local, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --packets through a link that drops, repeats, reorders and damages packets ----

// The count written just before `what` on lossy_link's line of fault counts; -1 without one.
long long faultCount(const std::string& log, const std::string& what) {
  const std::string line = lineWith(log, {"lossy_link: ", what});
  const std::size_t at = line.find(" " + what);
  if (at == std::string::npos) return -1;
  std::size_t from = at;
  while (from > 0 && std::isdigit(static_cast<unsigned char>(line[from - 1]))) --from;
  return from == at ? -1 : std::stoll(line.substr(from, at - from));
}

struct LossyCase {
  const char* name;
  bool pty;
  const char* seed;
};

class LossyPacketsTest : public TransferTest, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(LossyPacketsTest, EveryByteArrivesExactlyOnce) {
  const LossyCase& c = GetParam();
  const std::string digest = serveFile("blob", 2 << 20, 11);
  ASSERT_TRUE(startWeb());
  std::vector<std::string> options{"--packets"};
  if (c.pty) options.push_back("--pty");
  const std::vector<std::string> link{
      lossyLinkBin, "--seed",    c.seed, "--drop",     "0.03", "--duplicate", "0.03",
      "--reorder",  "0.03",      "--corrupt", "0.02", "--truncate", "0.01", "--garbage",
      "0.02",       "--",        relayBin};
  const int port = startForward(Mode::remote, web_.port(), options, link);
  ASSERT_NE(port, 0);

  fetchAll(port, "blob", digest, 2, "got");

  const std::optional<host::ExitStatus> st = interruptTool();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "status 0") << tool_.errText();
  const std::string log = tool_.errText();
  // The faults did happen, and the tool made up for them by resending.
  for (const char* fault : {"dropped", "duplicated", "reordered", "corrupted"}) {
    EXPECT_GT(faultCount(log, fault), 0) << fault << "\n" << log;
  }
  EXPECT_NE(lineWith(log, {"packets resent"}), "") << log;
}

INSTANTIATE_TEST_SUITE_P(Links, LossyPacketsTest,
                         ::testing::Values(LossyCase{"OverPipes", false, "1"},
                                           LossyCase{"OverPty", true, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SIGINT with transfers under way ----

class InterruptTest : public TransferTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(InterruptTest, EndsWithStatusZeroAndFinishedClientsHaveEveryByte) {
  const std::string digest = serveFile("blob", fileSize, 13);
  ASSERT_TRUE(startWeb());
  const int port = startForward(GetParam(), web_.port());
  ASSERT_NE(port, 0);

  const std::string bigDigest = serveFile("big", 32 << 20, 14);
  fetchAll(port, "blob", digest, 2, "before");

  // Slowed down so that they are still under way when the signal comes (32 MiB take 30 s),
  // with credit and data flowing both ways all along.
  std::vector<Program> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(startCurl(url(port, "big"), path("slow" + std::to_string(i)),
                             {"--limit-rate", "1M"}));
  }
  const Deadline deadline = stepDeadline();
  for (int i = 0; i < 2; ++i) {
    std::error_code ec;
    while (std::filesystem::file_size(path("slow" + std::to_string(i)), ec) == 0 || ec) {
      ASSERT_LT(host::Clock::now(), deadline) << "slow download " << i << " never started";
      pause(20ms);
    }
  }

  const std::optional<host::ExitStatus> st = interruptTool();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "status 0") << tool_.errText();
  // The downloads that finished before are whole.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sha256Hex(readFile(path("before" + std::to_string(i)))), digest);
  }
  // The ones cut short know it: none takes a part for the whole.
  for (int i = 0; i < 2; ++i) {
    const std::optional<host::ExitStatus> cst = slow[i].wait();
    ASSERT_TRUE(cst) << "a download outlived the tool";
    if (cst->describe() == "status 0") {
      EXPECT_EQ(sha256Hex(readFile(path("slow" + std::to_string(i)))), bigDigest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forwards, InterruptTest, ::testing::Values(Mode::remote, Mode::local),
                         [](const auto& info) { return std::string(modeName(info.param)); });

}  // namespace
}  // namespace ptyrelay::hosttool
