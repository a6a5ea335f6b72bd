// slow_link: a serial line without flow control, put between ptyrelay-host and a console.
//
//   slow_link SOCKET CONSOLE RATE BUFFER
//
// Listens on the UNIX stream socket SOCKET (the tool's --unix) and carries the bytes of one
// client at a time to and from the terminal device CONSOLE (a console stand-in's PTY path) at
// RATE bytes per second each way.
//
// Towards the console it behaves like a UART's receiving end that nobody can hold back: it
// takes every byte the client writes at once, keeps at most BUFFER of them waiting for the
// line, and drops the rest. From the console it reads only as fast as the line goes, so the
// guest's writes wait (its own UART driver holds them) and nothing is lost that way.
//
// It prints "slow_link: ready" once it listens, and for every client that leaves
// "slow_link: client gone: D bytes down, U bytes up, X bytes dropped". It ends when the console
// does (status 1) or by a signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/sys/channel.h"
#include "host/sys/fd.h"

namespace {

using ptyrelay::host::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t readSize = 64 << 10;  // bytes taken from the client per read
// The bucket holds 10 ms of the rate: the line runs evenly, not in bursts of a second.
constexpr double burstSeconds = 0.010;

// Bytes the line may carry now: refilled at `rate` per second, capped at a short burst.
class TokenBucket {
 public:
  explicit TokenBucket(double rate) : rate_(rate), cap_(std::max(1.0, rate * burstSeconds)) {}

  std::size_t available() {
    const auto now = Clock::now();
    tokens_ = std::min(cap_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    return static_cast<std::size_t>(tokens_);
  }
  void take(std::size_t n) { tokens_ -= static_cast<double>(n); }
  // Milliseconds until a byte can go (at least 1).
  int msUntilOne() const {
    return std::max(1, static_cast<int>(std::ceil((1.0 - tokens_) / rate_ * 1000.0)));
  }

 private:
  double rate_;
  double cap_;
  double tokens_ = 0;
  Clock::time_point last_ = Clock::now();
};

struct Totals {
  unsigned long long down = 0;     // client to console, written
  unsigned long long up = 0;       // console to client, written
  unsigned long long dropped = 0;  // client bytes that found the buffer full
};

bool parseCount(const char* text, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0;
}

// Carries one client until it leaves; false when the console is gone.
bool serve(int client, int console, double rate, std::size_t bufferSize, Totals& t) {
  TokenBucket downLine(rate), upLine(rate);
  std::vector<std::uint8_t> down;  // waiting for the line towards the console
  std::vector<std::uint8_t> up;    // read from the console, not yet taken by the client
  std::vector<std::uint8_t> chunk(readSize);
  for (;;) {
    const std::size_t downReady = down.empty() ? 0 : downLine.available();
    const std::size_t upReady = up.empty() ? upLine.available() : 0;
    int timeout = -1;
    if (!down.empty() && downReady == 0) timeout = downLine.msUntilOne();
    if (up.empty() && upReady == 0) {
      timeout = timeout < 0 ? upLine.msUntilOne() : std::min(timeout, upLine.msUntilOne());
    }
    const short consoleEvents = static_cast<short>((downReady > 0 ? POLLOUT : 0) |
                                                   (upReady > 0 ? POLLIN : 0));
    pollfd fds[2] = {{client, static_cast<short>(POLLIN | (up.empty() ? 0 : POLLOUT)), 0},
                     {console, consoleEvents, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      std::perror("slow_link: poll");
      return false;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(client, chunk.data(), chunk.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n > 0) {
        const std::size_t kept = std::min(static_cast<std::size_t>(n), bufferSize - down.size());
        down.insert(down.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
        t.dropped += static_cast<std::size_t>(n) - kept;
      }
    }
    if ((fds[0].revents & POLLOUT) != 0 && !up.empty()) {
      const ssize_t n = ::write(client, up.data(), up.size());
      if (n > 0) {
        up.erase(up.begin(), up.begin() + n);
        t.up += static_cast<unsigned long long>(n);
      }
    }
    if ((fds[1].revents & POLLOUT) != 0 && downReady > 0) {
      const ssize_t n = ::write(console, down.data(), std::min(downReady, down.size()));
      if (n > 0) {
        down.erase(down.begin(), down.begin() + n);
        downLine.take(static_cast<std::size_t>(n));
        t.down += static_cast<unsigned long long>(n);
      }
    }
    // A console whose far end has closed (the stand-in killed) reports a hang-up.
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && (fds[1].revents & POLLIN) == 0) {
      return false;
    }
    if ((fds[1].revents & POLLIN) != 0 && upReady > 0) {
      const ssize_t n = ::read(console, chunk.data(), std::min(upReady, chunk.size()));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) {
        up.assign(chunk.begin(), chunk.begin() + n);
        upLine.take(static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long rate = 0, bufferSize = 0;
  if (argc != 5 || !parseCount(argv[3], rate) || !parseCount(argv[4], bufferSize)) {
    std::fprintf(stderr, "usage: slow_link SOCKET CONSOLE RATE BUFFER\n");
    return 2;
  }
  ptyrelay::host::ignoreSigpipe();
  UniqueFd console(::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!console.valid()) {
    std::fprintf(stderr, "slow_link: open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  if (ptyrelay::host::Status s = ptyrelay::host::makeRaw(console.get())) {
    std::fprintf(stderr, "slow_link: %s\n", s.message().c_str());
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "slow_link: %s: path too long\n", argv[1]);
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  ::unlink(argv[1]);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    std::fprintf(stderr, "slow_link: listen on %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("slow_link: ready\n");
  std::fflush(stdout);
  Totals all;
  for (;;) {
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("slow_link: accept");
      return 1;
    }
    Totals t;
    const bool consoleLives =
        serve(client.get(), console.get(), static_cast<double>(rate), bufferSize, t);
    std::printf("slow_link: client gone: %llu bytes down, %llu bytes up, %llu bytes dropped\n",
                t.down, t.up, t.dropped);
    std::fflush(stdout);
    if (!consoleLives) {
      std::fprintf(stderr, "slow_link: the console ended\n");
      return 1;
    }
  }
}
