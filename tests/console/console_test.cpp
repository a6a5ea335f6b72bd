// ptyrelay-host on a console, as a person meets it with a VM: the guest's console is a shell
// (`sh -i`) on a PTY in its usual cooked mode with echo, after some boot noise, reached through
// socat as a PTY path, a UNIX socket or a TCP port. The built tool starts (or uploads, then
// starts) the built relay through that shell, and curl fetches from a host web server through
// the relay. Every wait polls a condition against a deadline, so a tool that hangs fails its
// test instead of the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/sys/channel.h"
#include "host/sys/console.h"
#include "host/sys/fd.h"
#include "host/sys/memfile.h"
#include "host/sys/process.h"
#include "support/data.h"
#include "support/net.h"

namespace ptyrelay::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Deadline;
using host::UniqueFd;

const std::string relayBin = PTYRELAY_BIN;
const std::string toolBin = PTYRELAY_HOST_BIN;
const std::string slowLinkBin = SLOW_LINK_BIN;

// How long one step may take before the test calls it hung: generous, for the sanitizer builds;
// a passing step takes a few seconds at most.
constexpr std::chrono::milliseconds stepTime = 60s;
// An upload compresses the relay and moves it through the shell line by line.
constexpr std::chrono::milliseconds uploadTime = 150s;
// The console's answer to a 115200-baud line: 10 bits per byte on the wire.
constexpr double uartRate = 11520;  // bytes per second
// A relay bigger than this (stripped) is a sanitizer build's: at uartRate its upload would take
// minutes, so the rate-limited tests run that line ten times faster.
constexpr std::uintmax_t uartSizedRelay = 1 << 20;  // bytes

Deadline stepDeadline() {
  return host::after(stepTime);
}

// Polls `done` every 20 ms until it holds or the deadline passes; whether it held.
bool pollUntil(const std::function<bool()>& done, Deadline deadline = stepDeadline()) {
  for (;;) {
    if (done()) return true;
    if (host::Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

// ---- programs ----

// A program with standard input from /dev/null and standard output and error in memory.
struct Program {
  host::ChildProcess child;
  host::MemoryFile out;
  host::MemoryFile err;

  [[nodiscard]] bool running() { return child.started() && !child.tryReap(); }
  [[nodiscard]] std::string outText() const { return out.text(); }
  [[nodiscard]] std::string errText() const { return err.text(); }
};

Program launch(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  Program p;
  auto out = host::MemoryFile::create("stdout");
  auto err = host::MemoryFile::create("stderr");
  if (!out.ok() || !err.ok()) {
    ADD_FAILURE() << "memory file: " << out.status().message() << err.status().message();
    return p;
  }
  p.out = std::move(*out);
  p.err = std::move(*err);
  host::SpawnExtras extras;
  extras.environment = env;
  if (host::Status s = p.child.spawn(argv, {-1, p.out.fd(), p.err.fd()}, extras)) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << s.message();
  }
  return p;
}

// The lines of `text` that hold `needle`.
std::vector<std::string> linesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Waits until `text()` has at least `count` lines holding `needle`; the last of them, or empty
// when the deadline passes first.
std::string awaitLine(const std::function<std::string()>& text, std::string_view needle,
                      Deadline deadline = stepDeadline(), std::size_t count = 1) {
  std::string found;
  pollUntil(
      [&] {
        const std::vector<std::string> lines = linesWith(text(), needle);
        if (lines.size() >= count) found = lines[count - 1];
        return !found.empty();
      },
      deadline);
  return found;
}

// python3's http.server on 127.0.0.1 at a port the system picks.
class WebServer {
 public:
  bool start(const fs::path& dir) {
    proc_ = launch({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                    "--directory", dir.string()});
    // "Serving HTTP on 127.0.0.1 port N (...)" once it listens.
    const std::string line = awaitLine([this] { return proc_.outText(); }, " port ");
    if (!line.empty()) port_ = std::atoi(line.c_str() + line.find(" port ") + 6);
    return port_ > 0;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  Program proc_;
  int port_ = 0;
};

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    const std::size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// ---- the console stand-in ----

enum class Via { pty, unixSocket, tcp };

const char* viaName(Via v) {
  switch (v) {
    case Via::pty:
      return "pty";
    case Via::unixSocket:
      return "unix";
    case Via::tcp:
      return "tcp";
  }
  return "";
}

// A VM's console: boot noise, then a shell on its terminal in the usual cooked mode with echo.
constexpr const char* shellScript = R"(#!/bin/sh
printf '\nstand-in console\n[    0.000000] Linux version 6.1.0-stand-in\n'
printf '[    1.234567] random: crng init done\n'
exec sh -i
)";

// A console where nobody has logged in yet.
constexpr const char* loginScript = R"(#!/bin/sh
printf '\nDebian GNU/Linux 12 vm ttyS0\n\nvm login: '
while read -r line; do printf '\nLogin incorrect\nvm login: '; done
)";

// The script runs on its own PTY under socat, whose other PTY's slave is linked at `pty`: that
// path is the console as --device sees it. For a socket, a second socat listens in front of the
// same PTY and opens it for each client, so the shell outlives the connections to it, as a VM
// does. Killed with everything it runs when it goes.
class ConsoleStandIn {
 public:
  ConsoleStandIn(Via via, const fs::path& dir)
      : via_(via), dir_(dir), pty_(dir / "console-pty"), socket_(dir / "console.sock") {}

  // Starts it (again, at the same paths and port) and waits until the console can be opened.
  bool start(const std::string& script, const std::vector<std::string>& env = {}) {
    const fs::path file = dir_ / "console.sh";
    std::ofstream(file) << script;
    fs::permissions(file, fs::perms::owner_all);
    std::vector<std::string> fullEnv{"PS1=guest$ ", "ENV=", "HOME=" + dir_.string()};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    core_ = launch({"socat", "-d", "-d", "PTY,link=" + pty_.string() + ",raw,echo=0",
                    "EXEC:" + file.string() + ",pty,stderr,setsid,ctty,sane"},
                   fullEnv);
    if (!pollUntil([&] { return fs::exists(pty_) || !core_.running(); }) || !fs::exists(pty_)) {
      ADD_FAILURE() << "the console stand-in did not start: " << core_.errText();
      return false;
    }
    if (via_ == Via::pty) return true;
    if (via_ == Via::tcp && port_ == 0) port_ = support::freePort();
    const std::string listen =
        via_ == Via::unixSocket
            ? "UNIX-LISTEN:" + socket_.string() + ",fork,unlink-early"
            : "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
    front_ = launch({"socat", "-d", "-d", listen, "OPEN:" + pty_.string() + ",raw,echo=0"});
    if (awaitLine([this] { return front_.errText(); }, "listening on").empty()) {
      ADD_FAILURE() << "socat in front of the console did not listen: " << front_.errText();
      return false;
    }
    return true;
  }

  // Kills it as a VM that goes away: the shell and what it runs lose their terminal.
  void kill() {
    for (Program* p : {&core_, &front_}) {
      if (p->child.started() && p->running()) {
        (void)p->child.signal(SIGTERM);
        EXPECT_TRUE(p->child.wait(stepDeadline())) << "socat did not end";
      }
    }
  }

  // The tool's options for this console.
  [[nodiscard]] std::vector<std::string> toolArgs() const {
    switch (via_) {
      case Via::pty:
        return {"--device", pty_.string()};
      case Via::unixSocket:
        return {"--unix", socket_.string()};
      case Via::tcp:
        return {"--tcp", "127.0.0.1:" + std::to_string(port_)};
    }
    return {};
  }
  [[nodiscard]] const fs::path& ptyPath() const { return pty_; }

  // The console as a person at it would reach it: the device in raw mode, or a connection.
  [[nodiscard]] UniqueFd open() const {
    UniqueFd fd;
    host::Status s;
    switch (via_) {
      case Via::pty:
        fd = UniqueFd(::open(pty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        s = fd.valid() ? host::makeRaw(fd.get()) : host::Status::fromErrno("open", errno);
        break;
      case Via::unixSocket:
        s = host::connectUnix(socket_.string(), fd);
        break;
      case Via::tcp:
        s = host::connectTcp("127.0.0.1", std::to_string(port_), fd);
        break;
    }
    if (!s) s = host::setNonBlocking(fd.get());
    EXPECT_FALSE(s) << s.message();
    return s ? UniqueFd() : std::move(fd);
  }

  // Types `command` into the shell, bracketed by markers the shell prints, and returns what it
  // printed in between; nullopt when the markers do not both come back in time.
  [[nodiscard]] std::optional<std::string> run(const std::string& command) {
    // A console has one reader: socat's child for an earlier client may still read the PTY for
    // a moment after its client left, and would take part of the answer.
    if (front_.child.started() &&
        !pollUntil([this] { return childrenOf(front_.child.pid()).empty(); })) {
      ADD_FAILURE() << "socat still serves an earlier client of the console";
      return std::nullopt;
    }
    UniqueFd fd = open();
    if (!fd.valid()) return std::nullopt;
    // The shell builds BEGIN and END when it runs the line, so the echo of the line never
    // passes for them.
    const std::string line =
        "printf '%s%s\\n' BE GIN; " + command + "; printf '%s%s\\n' EN D\n";
    if (host::Status s = host::writeAll(fd.get(), support::bytesOf(line), stepDeadline())) {
      ADD_FAILURE() << "typing into the console: " << s.message();
      return std::nullopt;
    }
    std::string seen;
    const Deadline deadline = stepDeadline();
    for (;;) {
      const std::size_t begin = seen.find("BEGIN");
      const std::size_t end = seen.find("END\r\n", begin == std::string::npos ? 0 : begin);
      const std::size_t endLf = seen.find("END\n", begin == std::string::npos ? 0 : begin);
      if (begin != std::string::npos && (end != std::string::npos || endLf != std::string::npos)) {
        return seen.substr(begin + 5, std::min(end, endLf) - begin - 5);
      }
      char buf[4096];
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                 host::waitFd(fd.get(), POLLIN, deadline) == host::Wait::timedOut) {
        ADD_FAILURE() << "the console's shell did not run the line; it said: " << seen;
        return std::nullopt;
      }
    }
  }

 private:
  Via via_;
  fs::path dir_;
  fs::path pty_;
  fs::path socket_;
  int port_ = 0;
  Program core_;   // socat: the PTY link and the shell
  Program front_;  // socat: the socket in front of the PTY
};

// Whether `word` is one of the words of stty's listing ("echo", not "-echo" or "echoe").
bool sttyHas(const std::string& listing, const std::string& word) {
  std::string w;
  for (char c : listing + " ") {
    if (c == ' ' || c == ';' || c == '\n' || c == '\r' || c == '\t') {
      if (w == word) return true;
      w.clear();
    } else {
      w += c;
    }
  }
  return false;
}

// ---- the fixture ----

// One test's directory, console stand-in, web server and ptyrelay-host run.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ignoreSigpipe();
    char tmpl[] = "/tmp/console_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    guestPort_ = support::freePort();
    ASSERT_NE(guestPort_, 0);
  }
  void TearDown() override {
    if (tool_.running()) {
      (void)tool_.child.signal(SIGINT);
      (void)tool_.child.wait(stepDeadline());
    }
    if (standIn_) standIn_->kill();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  ConsoleStandIn& standIn(Via via) {
    standIn_.emplace(via, dir_);
    return *standIn_;
  }

  // Puts `size` random bytes on the web server as `name`; their digest.
  std::string serve(const std::string& name, std::size_t size) {
    fs::create_directories(dir_ / "www");
    const host::Bytes data = support::randomBytes(size, size);
    std::ofstream(dir_ / "www" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return support::sha256Hex(data);
  }

  // Starts the tool with -v, the forward from the guest port to the web server (started first),
  // and `args`.
  void startTool(const std::vector<std::string>& args) {
    if (web_.port() == 0) {
      fs::create_directories(dir_ / "www");
      ASSERT_TRUE(web_.start(dir_ / "www")) << "http.server did not start";
    }
    std::vector<std::string> argv{toolBin, "-v", "-R",
                                  std::to_string(guestPort_) + ":127.0.0.1:" +
                                      std::to_string(web_.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    tool_ = launch(argv);
  }
  std::string toolErr() const { return tool_.errText(); }
  // Waits for the count-th "relay up" of the tool's run.
  bool awaitRelayUp(Deadline deadline = stepDeadline(), std::size_t count = 1) {
    const bool up = !awaitLine([this] { return toolErr(); }, "relay up", deadline, count).empty();
    EXPECT_TRUE(up) << "the relay did not come up:\n" << toolErr();
    return up;
  }

  // curl fetches `name` through the relay; the SHA-256 of what came must be `digest`.
  void expectFetch(const std::string& name, const std::string& digest, int maxSeconds = 50) {
    const fs::path into = dir_ / ("fetched-" + name);
    Program curl = launch({"curl", "-sS", "--fail", "--noproxy", "*", "--max-time",
                           std::to_string(maxSeconds), "-o",
                           into.string(),
                           "http://127.0.0.1:" + std::to_string(guestPort_) + "/" + name});
    const std::optional<host::ExitStatus> st = curl.child.wait(stepDeadline());
    ASSERT_TRUE(st && !st->signaled && st->code == 0)
        << "curl: " << curl.errText() << "\nthe tool said:\n" << toolErr();
    std::ifstream in(into, std::ios::binary);
    const host::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(support::sha256Hex(got), digest) << got.size() << " bytes came";
  }

  // Sends `sig` and expects the tool to end with `code` in time.
  void expectEnd(int sig, int code) {
    if (sig != 0) {
      ASSERT_FALSE(tool_.child.signal(sig));
    }
    const std::optional<host::ExitStatus> st = tool_.child.wait(stepDeadline());
    ASSERT_TRUE(st) << "ptyrelay-host did not end:\n" << toolErr();
    EXPECT_FALSE(st->signaled) << st->describe();
    EXPECT_EQ(st->code, code) << toolErr();
  }

  // Waits until nothing listens on the guest port any more: the relay in the guest has ended.
  void awaitRelayGone() {
    EXPECT_TRUE(pollUntil([this] {
      return !support::dial(AF_INET, guestPort_, host::after(1s)).fd.valid();
    })) << "the relay in the guest still listens on " << guestPort_;
  }

  // A copy of the built relay without symbols, as one would put into a guest; empty on failure.
  fs::path strippedRelay() {
    const fs::path out = dir_ / "ptyrelay-stripped";
    Program strip = launch({"strip", "-o", out.string(), relayBin});
    const std::optional<host::ExitStatus> st = strip.child.wait(stepDeadline());
    if (!st || st->code != 0 || !fs::exists(out)) {
      ADD_FAILURE() << "strip: " << strip.errText();
      return {};
    }
    return out;
  }

  fs::path dir_;
  int guestPort_ = 0;  // where the relay listens in the guest
  std::optional<ConsoleStandIn> standIn_;
  WebServer web_;
  Program tool_;
};

std::string fileDigest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const host::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return support::sha256Hex(b);
}

// ---- through each kind of console ----

class ChannelTest : public ConsoleTest, public ::testing::WithParamInterface<Via> {};

// --start types the relay's start line into the shell; the relay comes up behind the echo,
// the prompts and the banner, a fetch through it is whole, and after SIGINT the shell has its
// terminal back in cooked mode with echo.
TEST_P(ChannelTest, StartFetchThenTheShellIsCookedAgain) {
  ConsoleStandIn& con = standIn(GetParam());
  ASSERT_TRUE(con.start(shellScript));
  const std::string digest = serve("file", 256 << 10);
  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--start", relayBin});
  startTool(args);
  ASSERT_TRUE(awaitRelayUp());
  expectFetch("file", digest);
  expectEnd(SIGINT, 0);
  awaitRelayGone();

  const std::optional<std::string> listing = con.run("stty -a");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(sttyHas(*listing, "icanon")) << *listing;
  EXPECT_TRUE(sttyHas(*listing, "echo")) << *listing;
}

INSTANTIATE_TEST_SUITE_P(Consoles, ChannelTest,
                         ::testing::Values(Via::pty, Via::unixSocket, Via::tcp),
                         [](const auto& info) { return std::string(viaName(info.param)); });

// ---- uploads ----

// --upload pushes the stripped relay through the shell of the PTY console: what lands in the
// guest is the file byte for byte, executable, and it serves a fetch.
TEST_F(ConsoleTest, UploadThroughThePtyThenFetch) {
  ConsoleStandIn& con = standIn(Via::pty);
  ASSERT_TRUE(con.start(shellScript));
  const fs::path relay = strippedRelay();
  ASSERT_FALSE(relay.empty());
  const std::string digest = serve("file", 128 << 10);
  const fs::path installed = dir_ / "guest-bin" / "ptyrelay";
  fs::create_directories(installed.parent_path());
  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--upload", relay.string(), "--upload-to", installed.string()});

  startTool(args);
  ASSERT_TRUE(awaitRelayUp(host::after(uploadTime)));
  EXPECT_NE(toolErr().find("SHA-256 checked"), std::string::npos) << toolErr();
  EXPECT_EQ(fileDigest(installed), fileDigest(relay));
  EXPECT_EQ(::access(installed.c_str(), X_OK), 0);
  expectFetch("file", digest);
  expectEnd(SIGINT, 0);
}

// A line without flow control: slow_link between the tool (--unix) and the PTY console, at a
// UART's rate, dropping what overflows its buffer.
struct SlowLinkCase {
  const char* name;
  double rate;         // bytes per second each way (for a relay of UART size)
  std::size_t buffer;  // bytes the line holds towards the guest
  bool overflows;      // whether lines of the upload must get lost (and be sent again)
};

class SlowLinkTest : public ConsoleTest, public ::testing::WithParamInterface<SlowLinkCase> {};

// "paced": the buffer holds one line of the upload but not two: only acknowledged pacing gets
// the whole relay through, with nothing dropped; the time it takes at 11520 B/s is the figure
// for a 115200-baud console. "overflowing": the buffer is smaller than the first lines, which
// get cut; the per-line checks catch them and shorter lines are sent again, and the SHA-256
// check at the end passes. Then the relay, started with -packets, serves a fetch small enough
// for the line's buffer.
TEST_P(SlowLinkTest, UploadPacedThroughAnOverflowingLine) {
  const SlowLinkCase& c = GetParam();
  ConsoleStandIn& con = standIn(Via::pty);
  ASSERT_TRUE(con.start(shellScript));
  const fs::path relay = strippedRelay();
  ASSERT_FALSE(relay.empty());
  const std::uintmax_t relaySize = fs::file_size(relay);
  const double rate = relaySize > uartSizedRelay ? c.rate * 10 : c.rate;
  const fs::path socket = dir_ / "slow.sock";
  Program link = launch({slowLinkBin, socket.string(), con.ptyPath().string(),
                         std::to_string(static_cast<long>(rate)), std::to_string(c.buffer)});
  ASSERT_FALSE(awaitLine([&] { return link.outText(); }, "ready").empty()) << link.errText();
  const std::string digest = serve("file", 1024);
  const fs::path installed = dir_ / "guest-bin" / "ptyrelay";
  fs::create_directories(installed.parent_path());

  const auto began = host::Clock::now();
  startTool({"--unix", socket.string(), "--packets", "--upload", relay.string(), "--upload-to",
             installed.string()});
  ASSERT_TRUE(awaitRelayUp(host::after(uploadTime)));
  const double seconds = std::chrono::duration<double>(host::Clock::now() - began).count();
  const std::string note = awaitLine([this] { return toolErr(); }, "upload: ");
  EXPECT_NE(note.find("SHA-256 checked"), std::string::npos) << toolErr();
  EXPECT_EQ(fileDigest(installed), fileDigest(relay));
  expectFetch("file", digest);
  expectEnd(SIGINT, 0);

  const std::string gone = awaitLine([&] { return link.outText(); }, "client gone");
  unsigned long long down = 0, up = 0, dropped = 0;
  ASSERT_EQ(std::sscanf(gone.c_str(),
                        "slow_link: client gone: %llu bytes down, %llu bytes up, %llu bytes "
                        "dropped",
                        &down, &up, &dropped),
            3)
      << link.outText() << link.errText();
  // The line carried many times what it can hold: without pacing most of it would be lost.
  EXPECT_GT(down, 10 * c.buffer);
  if (c.overflows) {
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(note.find("sent again"), std::string::npos) << note;
  } else {
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(note.find("sent again"), std::string::npos) << note;
  }
  std::printf("[ figures ] %s line, %.0f B/s, %zu-byte buffer: the built relay (%ju bytes "
              "stripped) uploaded and up in %.1f s; %llu bytes to the guest (%llu dropped), "
              "%llu back; the tool's note: %s\n",
              c.name, rate, c.buffer, relaySize, seconds, down, dropped, up,
              note.substr(note.find("upload: ")).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlowLinkTest,
    ::testing::Values(SlowLinkCase{"paced", uartRate, 4096, false},
                      SlowLinkCase{"overflowing", 5 * uartRate, 2048, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With --packets the host's frames survive a line that drops bytes: a fetch larger than the
// line's buffer gets through an overflowing line, its packets sent again from the relay's
// acknowledged offset until every byte has arrived.
TEST_F(ConsoleTest, PacketsCrossALineThatDropsWhatOverflows) {
  ConsoleStandIn& con = standIn(Via::pty);
  ASSERT_TRUE(con.start(shellScript));
  const fs::path socket = dir_ / "slow.sock";
  Program link = launch({slowLinkBin, socket.string(), con.ptyPath().string(),
                         std::to_string(static_cast<long>(5 * uartRate)), "2048"});
  ASSERT_FALSE(awaitLine([&] { return link.outText(); }, "ready").empty()) << link.errText();
  const std::string digest = serve("file", 32 << 10);
  startTool({"--unix", socket.string(), "--packets", "--start", relayBin});
  ASSERT_TRUE(awaitRelayUp());
  // 32 KiB take under a second on this line; the rest is time for resending.
  expectFetch("file", digest, 15);
  expectEnd(SIGINT, 0);
  const std::string gone = awaitLine([&] { return link.outText(); }, "client gone");
  EXPECT_EQ(gone.find(" 0 bytes dropped"), std::string::npos) << gone;
}

// A guest whose base64 damages what it decodes (two bytes overwritten): every line passed its
// checksum, as the damage comes after them; the SHA-256 check at the end refuses the file,
// and nothing is installed or run.
TEST_F(ConsoleTest, UploadThatFailsItsCheckIsNotRun) {
  const fs::path shims = dir_ / "shims";
  fs::create_directories(shims);
  std::string realBase64;
  for (const char* d : {"/usr/bin/base64", "/bin/base64"}) {
    if (fs::exists(d)) realBase64 = d;
  }
  ASSERT_FALSE(realBase64.empty()) << "no base64 on this host";
  // One byte of the decoded stream overwritten, past the xz header.
  std::ofstream(shims / "base64") << "#!/bin/sh\nt=$(mktemp)\n"
                                  << realBase64 << " \"$@\" > \"$t\"\n"
                                  << "printf '\\377\\000' | dd of=\"$t\" bs=1 seek=1000 "
                                     "conv=notrunc 2>/dev/null\n"
                                  << "cat \"$t\"; rm -f \"$t\"\n";
  fs::permissions(shims / "base64", fs::perms::owner_all);
  ConsoleStandIn& con = standIn(Via::pty);
  const char* path = std::getenv("PATH");
  ASSERT_TRUE(con.start(shellScript, {"PATH=" + shims.string() + ":" +
                                      (path != nullptr ? path : "/usr/bin:/bin")}));
  const fs::path relay = strippedRelay();
  ASSERT_FALSE(relay.empty());
  const fs::path installed = dir_ / "guest-bin" / "ptyrelay";
  fs::create_directories(installed.parent_path());
  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--upload", relay.string(), "--upload-to", installed.string()});

  startTool(args);
  const std::optional<host::ExitStatus> st = tool_.child.wait(host::after(uploadTime));
  ASSERT_TRUE(st) << "the tool did not end:\n" << toolErr();
  EXPECT_EQ(st->code, 1) << toolErr();
  const std::string err = toolErr();
  EXPECT_NE(err.find("arrived damaged"), std::string::npos) << err;
  EXPECT_NE(err.find("it was not run"), std::string::npos) << err;
  EXPECT_EQ(err.find("relay up"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(installed));
  // Nothing half-written is left beside it either, once the shell has run the line that
  // removes the pieces (typed just before the tool ended).
  std::string left;
  pollUntil([&] {
    left.clear();
    for (const auto& e : fs::directory_iterator(installed.parent_path())) {
      left += e.path().filename().string() + " ";
    }
    return left.empty();
  }, host::after(10s));
  EXPECT_TRUE(left.empty()) << left;
  EXPECT_FALSE(support::dial(AF_INET, guestPort_, host::after(1s)).fd.valid())
      << "something listens on the relay's port";
}

// ---- when the hello never comes ----

struct NoHelloCase {
  const char* name;
  const char* script;   // the console stand-in
  const char* program;  // --start
  const char* seen;     // in the bytes the error shows
  const char* reading;  // the error's reading of them
};

class NoHelloTest : public ConsoleTest, public ::testing::WithParamInterface<NoHelloCase> {};

// The run ends with status 1 and one line that says no hello came, shows the bytes seen
// (escaped) and reads them for the person.
TEST_P(NoHelloTest, TheErrorShowsAndReadsWhatCame) {
  const NoHelloCase& c = GetParam();
  ConsoleStandIn& con = standIn(Via::pty);
  ASSERT_TRUE(con.start(c.script));
  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--start", c.program, "--hello-timeout", "2"});
  startTool(args);
  expectEnd(0, 1);
  const std::string line = awaitLine([this] { return toolErr(); }, "no hello");
  ASSERT_FALSE(line.empty()) << toolErr();
  EXPECT_NE(line.find(con.ptyPath().string()), std::string::npos) << line;
  const std::size_t shown = line.find("the last: \"");
  ASSERT_NE(shown, std::string::npos) << line;
  EXPECT_NE(line.find(c.seen, shown), std::string::npos) << line;
  EXPECT_NE(line.find(c.reading, shown), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, NoHelloTest,
    ::testing::Values(NoHelloCase{"ProgramMissing", shellScript, "/nonexistent/ptyrelay",
                                  "/nonexistent/ptyrelay: not found", "missing in the guest"},
                      NoHelloCase{"LoginPrompt", loginScript, PTYRELAY_BIN, "vm login: ",
                                  "log in"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the device's own settings ----

// What a terminal's settings are, field by field, for messages.
std::string describe(const termios& t) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "iflag %#x oflag %#x cflag %#x lflag %#x speed %u/%u",
                t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t));
  std::string out = buf;
  out += " cc";
  for (cc_t c : t.c_cc) out += " " + std::to_string(c);
  return out;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

struct SettingsCase {
  const char* name;
  const char* program;  // --start
  int signal;           // sent once the relay is up; 0: the run fails by itself
  int code;             // the tool's exit status
};

class DeviceSettingsTest : public ConsoleTest,
                           public ::testing::WithParamInterface<SettingsCase> {};

// The device starts with settings of its own (9600 baud, two stop bits, odd parity, software
// flow control, signal characters, a read timeout); the tool makes it raw at --baud 115200 for
// the run, and on the way out, by SIGINT or by a failed start, puts back exactly what was there.
TEST_P(DeviceSettingsTest, SettingsComeBack) {
  const SettingsCase& c = GetParam();
  ConsoleStandIn& con = standIn(Via::pty);
  ASSERT_TRUE(con.start(shellScript));
  UniqueFd dev(::open(con.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(dev.valid());
  termios before{};
  ASSERT_EQ(::tcgetattr(dev.get(), &before), 0);
  ::cfmakeraw(&before);
  before.c_iflag |= IXON | IXOFF;
  before.c_cflag |= CSTOPB | PARENB | PARODD;
  before.c_lflag |= ISIG;
  before.c_cc[VMIN] = 0;
  before.c_cc[VTIME] = 7;
  ::cfsetispeed(&before, B9600);
  ::cfsetospeed(&before, B9600);
  ASSERT_EQ(::tcsetattr(dev.get(), TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(dev.get(), &before), 0);

  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--baud", "115200", "--start", c.program, "--hello-timeout", "2"});
  if (c.signal != 0) {
    startTool(args);
    ASSERT_TRUE(awaitRelayUp());
    termios during{};
    ASSERT_EQ(::tcgetattr(dev.get(), &during), 0);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200)) << describe(during);
    EXPECT_EQ(during.c_lflag & (ISIG | ICANON | ECHO), 0u) << describe(during);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF), 0u) << describe(during);
    EXPECT_EQ(during.c_cflag & (CSTOPB | PARENB | CSIZE), static_cast<tcflag_t>(CS8))
        << describe(during);
    EXPECT_EQ(during.c_cc[VMIN], 1) << describe(during);
  } else {
    startTool(args);
  }
  expectEnd(c.signal, c.code);
  termios after{};
  ASSERT_EQ(::tcgetattr(dev.get(), &after), 0);
  EXPECT_TRUE(sameSettings(before, after))
      << "before: " << describe(before) << "\nafter:  " << describe(after);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, DeviceSettingsTest,
    ::testing::Values(SettingsCase{"Sigint", PTYRELAY_BIN, SIGINT, 0},
                      SettingsCase{"FailedStart", "/nonexistent/ptyrelay", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --reconnect ----

class ReconnectTest : public ConsoleTest, public ::testing::WithParamInterface<Via> {};

// The console stand-in is killed mid-run (its shell and relay die with it) and started again at
// the same path: the tool says once that the console is down and once that it is up again,
// starts the relay in the new shell by itself, and a fetch works again.
TEST_P(ReconnectTest, TheToolComesBackByItself) {
  ConsoleStandIn& con = standIn(GetParam());
  ASSERT_TRUE(con.start(shellScript));
  const std::string digest = serve("file", 64 << 10);
  std::vector<std::string> args = con.toolArgs();
  args.insert(args.end(), {"--start", relayBin, "--reconnect"});
  startTool(args);
  ASSERT_TRUE(awaitRelayUp());
  expectFetch("file", digest);

  con.kill();
  // At once, so that the tool's first try (after about a second) finds it back.
  ASSERT_TRUE(con.start(shellScript));
  ASSERT_TRUE(awaitRelayUp(stepDeadline(), 2));
  expectFetch("file", digest);
  const std::string err = toolErr();
  EXPECT_EQ(linesWith(err, ": down (").size(), 1u) << err;
  EXPECT_EQ(linesWith(err, ": up again").size(), 1u) << err;
  expectEnd(SIGINT, 0);
}

INSTANTIATE_TEST_SUITE_P(Consoles, ReconnectTest, ::testing::Values(Via::pty, Via::unixSocket),
                         [](const auto& info) { return std::string(viaName(info.param)); });

}  // namespace
}  // namespace ptyrelay::console
