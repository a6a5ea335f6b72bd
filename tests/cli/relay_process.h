// The built relay as a child process with its standard input and output on a channel the test
// chooses (pipes or a raw-mode terminal, optionally left non-blocking) and an optional
// descriptor limit; the test plays the host side with plain reads and writes of frames.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ptyrelay::testing {

using Bytes = std::vector<std::uint8_t>;
using Deadline = std::chrono::steady_clock::time_point;

inline Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

enum class Channel { pipe, pty };

struct RelayLaunch {
  std::vector<std::string> args;            // after the program name
  Channel channel = Channel::pipe;
  bool nonBlocking = false;                 // O_NONBLOCK on the relay's standard input and output
  std::optional<rlim_t> maxOpenFiles;       // RLIMIT_NOFILE of the relay
};

struct HostFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

inline Bytes frameBytes(std::uint8_t type, std::uint32_t id, const Bytes& payload = {}) {
  Bytes out{type};
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(id >> s));
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class RelayProcess {
 public:
  explicit RelayProcess(const RelayLaunch& l) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return;
    errRead_ = errPipe[0];
    int childIn = -1, childOut = -1;
    std::vector<int> childOnly;
    if (l.channel == Channel::pipe) {
      int in[2], out[2];
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
      hostWrite_ = in[1];
      hostRead_ = out[0];
      childIn = in[0];
      childOut = out[1];
      childOnly = {in[0], out[1]};
    } else {
      int master = -1, slave = -1;
      if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
      termios t{};
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      hostWrite_ = master;
      hostRead_ = dup(master);
      fcntl(hostRead_, F_SETFD, FD_CLOEXEC);
      childIn = childOut = slave;
      childOnly = {slave};
    }
    if (l.nonBlocking) {
      for (int fd : {childIn, childOut}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<std::string> argv{PTYRELAY_BIN};
    argv.insert(argv.end(), l.args.begin(), l.args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const rlim_t limit = l.maxOpenFiles.value_or(0);
    const bool limited = l.maxOpenFiles.has_value();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      dup2(childIn, 0);
      dup2(childOut, 1);
      dup2(errPipe[1], 2);
      close_range(3, ~0u, 0);  // nothing else of the test's leaks into the relay
      if (limited) {
        rlimit r{limit, limit};
        setrlimit(RLIMIT_NOFILE, &r);
      }
      execv(PTYRELAY_BIN, cargv.data());
      _exit(127);
    }
    ::close(errPipe[1]);
    for (int fd : childOnly) ::close(fd);
  }
  ~RelayProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {hostWrite_, hostRead_, errRead_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes to the relay's standard input; false on failure.
  bool send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(hostWrite_, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendFrame(std::uint8_t type, std::uint32_t id, const Bytes& payload = {}) {
    return send(frameBytes(type, id, payload));
  }

  // Exactly n bytes of the relay's output, or nothing by the deadline (or at its end).
  std::optional<Bytes> read(std::size_t n, Deadline deadline) {
    Bytes out;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{hostRead_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      const ssize_t k = ::read(hostRead_, buf, std::min(sizeof buf, n - out.size()));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return std::nullopt;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  std::optional<HostFrame> readFrame(Deadline deadline) {
    auto h = read(9, deadline);
    if (!h) return std::nullopt;
    HostFrame f;
    f.type = (*h)[0];
    for (int i = 1; i <= 4; ++i) f.id = (f.id << 8) | (*h)[i];
    std::uint32_t len = 0;
    for (int i = 5; i <= 8; ++i) len = (len << 8) | (*h)[i];
    if (len > 0) {
      auto p = read(len, deadline);
      if (!p) return std::nullopt;
      f.payload = std::move(*p);
    }
    return f;
  }

  // Still running (not yet exited)?
  bool running() {
    if (status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  // "status N" or "signal N" once the relay has ended, with standard error; nothing by the
  // deadline.
  std::optional<std::string> waitExit(Deadline deadline) {
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(*status_) ? "status " + std::to_string(WEXITSTATUS(*status_))
                               : "signal " + std::to_string(WTERMSIG(*status_));
  }
  std::string stderrText() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{errRead_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::read(errRead_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int hostWrite_ = -1;
  int hostRead_ = -1;
  int errRead_ = -1;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t freeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int connectLoopback(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace ptyrelay::testing
