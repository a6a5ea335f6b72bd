// The system tests of ptyrelay-host: the built tool and relay run as programs, with real programs
// at both ends (curl, python3's http.server, or sockets of the test itself). Every wait has a
// deadline, so a tool that hangs fails its test instead of the run.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/sys/fd.h"
#include "host/sys/memfile.h"
#include "host/sys/process.h"
#include "host/wire/frame.h"
#include "support/data.h"

namespace ptyrelay::hosttool {

using namespace std::chrono_literals;
using host::Bytes;
using host::Deadline;
using host::UniqueFd;

inline const std::string relayBin = PTYRELAY_BIN;
inline const std::string toolBin = PTYRELAY_HOST_BIN;
inline const std::string lossyLinkBin = LOSSY_LINK_BIN;

// How long one step may take before the test calls it hung. Generous, because the sanitizer
// builds run everything many times slower; a passing step takes milliseconds to a few seconds.
inline constexpr std::chrono::milliseconds stepTime = 30s;

[[nodiscard]] inline Deadline stepDeadline() {
  return host::after(stepTime);
}

// Sleeps `d` without a signal able to cut it short; for polling loops that have a deadline.
inline void pause(std::chrono::milliseconds d) {
  ::poll(nullptr, 0, static_cast<int>(d.count()));
}

// ---- data ----

inline Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) {
      out[i + k] = static_cast<std::uint8_t>(v >> 8 * k);
    }
  }
  return out;
}

using support::sha256Hex;

inline Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hosttool.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- sockets (IPv4 loopback, non-blocking, close-on-exec) ----

inline sockaddr_in loopbackV4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline UniqueFd tcpSocket(int family = AF_INET) {
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// A socket bound to 127.0.0.1:port (0: a free one), listening unless `listening` is false: a
// bound port nobody listens on refuses connections, and stays ours meanwhile.
inline UniqueFd bindLoopback(int port, bool listening = true) {
  UniqueFd fd = tcpSocket();
  const sockaddr_in a = loopbackV4(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (listening && ::listen(fd.get(), 64) != 0) return UniqueFd();
  return fd;
}

inline int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A port that was free a moment ago on 127.0.0.1 and, where the host has IPv6, on [::1]: the
// relay listens on both.
inline int freeRelayPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd v4 = bindLoopback(0, false);
    const int port = localPort(v4.get());
    UniqueFd v6 = tcpSocket(AF_INET6);
    if (!v6.valid()) return port;
    const int one = 1;
    ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::bind(v6.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return port;
    if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) return port;  // no IPv6 loopback
  }
  return 0;
}

// Connects to 127.0.0.1:port; an invalid descriptor (and errno in *err) when that fails.
inline UniqueFd dialLoopback(int port, Deadline deadline, int* err = nullptr) {
  UniqueFd fd = tcpSocket();
  const sockaddr_in a = loopbackV4(port);
  int e = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    e = errno;
    if (e == EINPROGRESS) {
      e = ETIMEDOUT;
      if (host::waitFd(fd.get(), POLLOUT, deadline) == host::Wait::ready) {
        socklen_t len = sizeof e;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len);
      }
    }
  }
  if (err != nullptr) *err = e;
  if (e != 0) fd.reset();
  return fd;
}

inline UniqueFd acceptOne(int listenFd, Deadline deadline) {
  for (;;) {
    UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.valid()) return fd;
    if (errno != EAGAIN && errno != EINTR) return UniqueFd();
    if (host::waitFd(listenFd, POLLIN, deadline) != host::Wait::ready) return UniqueFd();
  }
}

// What reading a socket to its end gave.
struct Received {
  Bytes data;
  bool eof = false;  // it ended cleanly
  int err = 0;       // it ended with this error (ECONNRESET for a reset)
  [[nodiscard]] bool timedOut() const { return !eof && err == 0; }
};

// Reads until the end of the stream, an error, `limit` bytes or the deadline.
inline Received readToEnd(int fd, Deadline deadline, std::size_t limit = SIZE_MAX) {
  Received r;
  std::vector<std::uint8_t> buf(256 << 10);
  while (r.data.size() < limit) {
    const std::size_t want = std::min(buf.size(), limit - r.data.size());
    const ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n > 0) {
      r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    if (n == 0) {
      r.eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r.err = errno;
      break;
    }
    if (host::waitFd(fd, POLLIN, deadline) != host::Wait::ready) break;
  }
  return r;
}

inline host::Status sendAll(int fd, std::span<const std::uint8_t> data, Deadline deadline,
                            int wakeFd = -1) {
  return host::writeAll(fd, data, deadline, wakeFd, "send");
}

// Closes abortively: the peer sees a reset.
inline void resetSocket(UniqueFd& fd) {
  const linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

// Sends `data` on `from` (then shuts its sending side) in a thread of its own while this
// thread reads `to` to its end: what `to` received.
inline Received carry(int from, int to, const Bytes& data, Deadline deadline) {
  host::Status sent;
  std::jthread writer([&] {
    sent = sendAll(from, data, deadline);
    ::shutdown(from, SHUT_WR);
  });
  Received r = readToEnd(to, deadline);
  writer.join();
  EXPECT_FALSE(sent) << sent.message();
  return r;
}

// Signals a wake descriptor when it goes: declared after the threads that watch it, it releases
// them before they are joined, on every way out of a test.
struct WakeOnExit {
  const host::WakeFd& wake;
  ~WakeOnExit() { wake.signal(); }
};

// ---- programs ----

// A program started with standard input from /dev/null and standard output and error captured.
struct Program {
  host::ChildProcess child;
  host::MemoryFile out;
  host::MemoryFile err;

  [[nodiscard]] bool running() { return child.started() && !child.tryReap(); }
  [[nodiscard]] std::string errText() const { return err.text(); }
  [[nodiscard]] std::string outText() const { return out.text(); }
  // The exit status, waiting for it until the deadline.
  [[nodiscard]] std::optional<host::ExitStatus> wait(Deadline deadline = stepDeadline()) {
    return child.wait(deadline);
  }
};

inline Program launch(const std::vector<std::string>& argv) {
  Program p;
  auto out = host::MemoryFile::create("stdout");
  auto err = host::MemoryFile::create("stderr");
  if (!out.ok() || !err.ok()) {
    ADD_FAILURE() << "memory file: " << out.status().message() << err.status().message();
    return p;
  }
  p.out = std::move(*out);
  p.err = std::move(*err);
  if (host::Status s = p.child.spawn(argv, {-1, p.out.fd(), p.err.fd()})) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << s.message();
  }
  return p;
}

// Ends a program that may still run: SIGINT, then (by the destructor) SIGKILL if it lingers.
inline void interruptAndWait(Program& p, std::chrono::milliseconds grace = 15s) {
  if (!p.running()) return;
  (void)p.child.signal(SIGINT);
  (void)p.wait(host::after(grace));
}

// The first line of `text` that holds every needle; empty when there is none.
inline std::string lineWith(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + from, end - from);
    bool all = true;
    for (std::string_view n : needles) all = all && line.find(n) != std::string_view::npos;
    if (all) return std::string(line);
    from = end + 1;
  }
  return {};
}

// Waits until the program's standard error has a line holding every needle; that line, or
// empty when the deadline passes or the program ends first.
inline std::string awaitLine(Program& p, std::initializer_list<std::string_view> needles,
                             Deadline deadline = stepDeadline()) {
  for (;;) {
    const bool ended = !p.running();
    std::string line = lineWith(p.errText(), needles);
    if (!line.empty() || ended || host::Clock::now() >= deadline) return line;
    pause(20ms);
  }
}

// ---- the programs at both ends ----

// python3's http.server on 127.0.0.1 at a port the system picks, serving `dir`.
class WebServer {
 public:
  // Starts it and waits until it takes connections; false (with a failure added) otherwise.
  bool start(const std::filesystem::path& dir) {
    // The system's interpreter (scripts/deps installs it) when there is one: a version
    // manager's shim in PATH may take seconds to start.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    proc_ = launch({python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                    "--directory", dir.string()});
    const Deadline deadline = stepDeadline();
    // It prints "Serving HTTP on 127.0.0.1 port N (...)" once it listens.
    for (;;) {
      const std::string text = proc_.outText();
      const std::size_t at = text.find(" port ");
      if (at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 6);
        if (port_ > 0) break;
      }
      if (!proc_.running() || host::Clock::now() >= deadline) {
        ADD_FAILURE() << "http.server did not start: " << text << proc_.errText();
        return false;
      }
      pause(20ms);
    }
    while (!dialLoopback(port_, deadline).valid()) {
      if (host::Clock::now() >= deadline) {
        ADD_FAILURE() << "http.server on port " << port_ << " takes no connections";
        return false;
      }
      pause(20ms);
    }
    return true;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  Program proc_;
  int port_ = 0;
};

// curl fetching `url` into `into`: fails on an HTTP error, never goes through a proxy.
inline Program startCurl(const std::string& url, const std::filesystem::path& into,
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-sS", "--fail", "--noproxy", "*", "--max-time", "100",
                                "-o", into.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return launch(argv);
}

// The processes whose parent is `parent`, from /proc.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold anything, so parse after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// ---- the fixture ----

enum class Mode { remote, local };  // -R: the relay listens in the guest; -L: the tool listens

// One test's directory, web server and ptyrelay-host run.
class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ignoreSigpipe();
    ASSERT_FALSE(dir_.path().empty()) << "no temporary directory";
  }
  void TearDown() override { interruptAndWait(tool_); }

  [[nodiscard]] std::filesystem::path path(const std::string& name) const {
    return dir_.path() / name;
  }

  // Puts `size` random bytes in the web server's directory as `name`; their digest.
  std::string serveFile(const std::string& name, std::size_t size, std::uint64_t seed) {
    std::filesystem::create_directories(path("www"));
    const Bytes data = randomBytes(size, seed);
    std::ofstream(path("www") / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return sha256Hex(data);
  }
  bool startWeb() { return web_.start(path("www")); }

  // Starts ptyrelay-host with `args` and COMMAND `command`.
  void startTool(const std::vector<std::string>& args, const std::vector<std::string>& command) {
    std::vector<std::string> argv{toolBin};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    tool_ = launch(argv);
  }

  // Starts the tool with one forward (and -v) to 127.0.0.1:targetPort and waits until it
  // serves: the relay is up (-R) or the tool listens (-L). The port its clients dial, 0 when
  // it does not come up.
  int startForward(Mode mode, int targetPort, const std::vector<std::string>& options = {},
                   const std::vector<std::string>& command = {relayBin}) {
    std::vector<std::string> args{"-v"};
    args.insert(args.end(), options.begin(), options.end());
    int port = 0;
    if (mode == Mode::remote) {
      port = freeRelayPort();
      spec_ = "-R " + std::to_string(port) + ":127.0.0.1:" + std::to_string(targetPort);
    } else {
      spec_ = "-L 0:" + std::to_string(targetPort);
    }
    args.push_back(spec_.substr(0, 2));
    args.push_back(spec_.substr(3));
    startTool(args, command);
    if (mode == Mode::remote) {
      if (awaitLine(tool_, {spec_, "relay up"}).empty()) port = 0;
    } else {
      const std::string line = awaitLine(tool_, {spec_, "listening on 127.0.0.1:"});
      const std::size_t at = line.find("127.0.0.1:");
      if (at != std::string::npos) port = std::atoi(line.c_str() + at + 10);
    }
    if (port == 0) ADD_FAILURE() << spec_ << " did not come up:\n" << tool_.errText();
    return port;
  }

  // The tool's exit status after SIGINT; a failure is added when it does not end in time.
  std::optional<host::ExitStatus> interruptTool() {
    EXPECT_FALSE(tool_.child.signal(SIGINT));
    std::optional<host::ExitStatus> st = tool_.wait();
    EXPECT_TRUE(st) << "ptyrelay-host did not end after SIGINT";
    return st;
  }

  TempDir dir_;
  WebServer web_;
  Program tool_;
  std::string spec_;  // the forward as the tool names it: "-R 40000:127.0.0.1:8080"
};

inline const char* modeName(Mode m) {
  return m == Mode::remote ? "R" : "L";
}

}  // namespace ptyrelay::hosttool
