// The built executable driven as a user would: arguments in, standard error, standard output and
// the exit status out, compared byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"

extern char** environ;

namespace ptyrelay {
namespace {

// A descriptor owned by the test.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the relay with argv (argv[0] is the program name it sees), standard input from /dev/null.
RunResult runRelay(const std::vector<std::string>& argv) {
  RunResult result;
  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  EXPECT_EQ(::pipe2(outPipe.data(), O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe.data(), O_CLOEXEC), 0);
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, PTYRELAY_BIN, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << PTYRELAY_BIN;
  if (spawned != 0) return result;
  outWrite.reset();
  errWrite.reset();

  // Drain both pipes together so neither can fill up and stall the child.
  std::array<pollfd, 2> fds{{{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed: " << errno;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string usage(const std::string& program) {
  return usageText(program);
}

TEST(Relay, HelpPrintsUsageOnlyAndSucceeds) {
  const RunResult r = runRelay({"./bin/relay-as-invoked", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage of ./bin/relay-as-invoked:\n"
            "  -bind string\n"
            "    \tguest bind address (default \"127.0.0.1\")\n"
            "  -forward\n"
            "    \tdial guest loopback port instead of listening\n"
            "  -packets\n"
            "    \tresumable PTY input packets\n"
            "  -port int\n"
            "    \tguest listener port\n");
  EXPECT_EQ(r.out, "");
}

TEST(Relay, HelpAfterValidOptionsRunsNothing) {
  const RunResult r = runRelay({"ptyrelay", "-port", "8080", "-forward", "--help=x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("ptyrelay"));
  EXPECT_EQ(r.out, "");
}

TEST(Relay, ParseFailuresPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"ptyrelay", "-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"ptyrelay", "-x"}, "flag provided but not defined: -x"},
      {{"relay", "-port"}, "flag needs an argument: -port"},
      {{"relay", "-port=8080", "---bind"}, "bad flag syntax: ---bind"},
      {{"relay", "-packets=maybe"}, "invalid boolean value \"maybe\" for -packets: parse error"},
      // Characters that are not printable are escaped, so the message stays one line.
      {{"ptyrelay", "-port", "\xc2\xad"}, "invalid value \"\\u00ad\" for flag -port: parse error"},
      {{"ptyrelay", "-port", "1\xc2\xa0"}, "invalid value \"1\\u00a0\" for flag -port: parse error"},
      {{"ptyrelay", "-port", "\xe2\x80\x8b" "8"},
       "invalid value \"\\u200b8\" for flag -port: parse error"},
      {{"ptyrelay", "-port", "80\xe2\x80\xa8" "80"},
       "invalid value \"80\\u202880\" for flag -port: parse error"},
      {{"ptyrelay", "-port", "\xef\xbb\xbf" "8080"},
       "invalid value \"\\ufeff8080\" for flag -port: parse error"},
      {{"ptyrelay", "-forward=\xf3\xa0\x80\x81"},
       "invalid boolean value \"\\U000e0001\" for -forward: parse error"},
      {{"ptyrelay", "-port", "\xd9\xa3"}, "invalid value \"\xd9\xa3\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    const RunResult r = runRelay(c.argv);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + usage(c.argv[0]));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Relay, InvalidListenerEndsBeforeAnyMode) {
  const std::vector<std::vector<std::string>> cases = {
      {"ptyrelay"},
      {"ptyrelay", "-port", "65536"},
      {"ptyrelay", "-port", "-1"},
      {"ptyrelay", "-bind", "-forward", "-port", "8080"},
      {"ptyrelay", "-forward", "-bind", "10.0.0.1", "-port", "80"},
      {"ptyrelay", "-bind", "localhost", "-port", "8080"},
      {"ptyrelay", "-bind", "nowhere"},  // port 0 and a bad address: one message
      {"ptyrelay", "-packets", "false", "-port", "8080"},
  };
  for (const auto& argv : cases) {
    const RunResult r = runRelay(argv);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(argv);
    EXPECT_EQ(r.err, "invalid listener\n") << ::testing::PrintToString(argv);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(argv);
  }
}

// A loopback TCP port held by the test: bound only (connections are refused) or listening
// (nobody else can listen there).
struct HeldPort {
  Fd socket;
  std::uint16_t port = 0;
};

HeldPort holdLoopbackPort(bool listening) {
  HeldPort held{Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  EXPECT_GE(held.socket.get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(held.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(held.socket.get(), 1), 0);
  }
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(held.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  held.port = ntohs(addr.sin_port);
  return held;
}

std::string hexText(std::uint16_t port) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", port);
  return buf;
}

// A valid command line reaches the mode; these runs cannot succeed (nothing to dial, the port is
// taken), so each ends with status 1, exactly the socket layer's one line on standard error,
// and not a byte on standard output (not even frameHello).
TEST(Relay, RunFailuresPrintTheSocketErrorAndWriteNoFrame) {
  const HeldPort refused = holdLoopbackPort(false);
  const HeldPort taken = holdLoopbackPort(true);
  const std::string r = std::to_string(refused.port);
  const std::string t = std::to_string(taken.port);
  struct Case {
    std::vector<std::string> argv;
    std::string stderrText;
  };
  const Case cases[] = {
      {{"ptyrelay", "-port", t, "trailing", "words"},
       "listen tcp4 127.0.0.1:" + t + ": bind: address already in use\n"},
      {{"ptyrelay", "-bind", "0.0.0.0", "-port", hexText(taken.port)},
       "listen tcp4 0.0.0.0:" + t + ": bind: address already in use\n"},
      // Nothing at either loopback address: the IPv4 refusal is the one reported.
      {{"ptyrelay", "-forward", "-port", r},
       "dial tcp4 127.0.0.1:" + r + ": connect: connection refused\n"},
      {{"ptyrelay", "--forward=true", "-bind=0.0.0.0", "-packets", "-port=" + hexText(refused.port)},
       "dial tcp4 127.0.0.1:" + r + ": connect: connection refused\n"},
  };
  for (const Case& c : cases) {
    const RunResult res = runRelay(c.argv);
    EXPECT_EQ(res.status, 1) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(res.err, c.stderrText);
    EXPECT_EQ(res.out, "") << ::testing::PrintToString(c.argv);
  }
}

}  // namespace
}  // namespace ptyrelay
