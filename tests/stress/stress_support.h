// What the stress tests share: sizes scaled to the build, a look at the relay process through
// /proc (descriptors, threads, memory, CPU time), incremental digests, reproducible byte streams
// and loopback clients with chosen socket buffers.
#pragma once

#include <dirent.h>
#include <nettle/sha2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"

namespace ptyrelay::stress {

using namespace e2e;

#if defined(__SANITIZE_THREAD__)
inline constexpr bool underTsan = true;
inline constexpr bool underAsan = false;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool underTsan = false;
inline constexpr bool underAsan = true;
#else
inline constexpr bool underTsan = false;
inline constexpr bool underAsan = false;
#endif

// A size or count for this build: the sanitizers run the relay (and the test) many times
// slower, so the work shrinks to keep every test well inside its time limit.
template <typename T>
constexpr T scaled(T normal, T asan, T tsan) {
  return underTsan ? tsan : underAsan ? asan : normal;
}

// A deadline for a whole phase of a test; a hang fails the test at this point.
[[nodiscard]] inline Deadline phaseDeadline() {
  return after(scaled(60s, 80s, 90s));
}

inline constexpr std::int64_t kib = 1024;
inline constexpr std::int64_t mib = 1024 * 1024;

inline std::string mibText(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / mib);
  return buf;
}

// The relay's options for these tests. Under AddressSanitizer the relay runs with a small
// quarantine: with the default one, memory it frees is not reused for a long time, and its
// resident size would say nothing about what it holds. Options already set come after ours and
// win.
inline PeerOptions stressOptions(std::vector<std::string> args) {
  PeerOptions o = relayOptions(std::move(args));
  if (underAsan) {
    const char* given = std::getenv("ASAN_OPTIONS");
    o.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=4:thread_local_quarantine_size_kb=64" +
                            std::string(given != nullptr && *given != '\0' ? ":" : "") +
                            (given != nullptr ? given : ""));
  }
  return o;
}

// ---- the relay process, seen through /proc ----

struct ProcSample {
  int fds = -1;
  int threads = -1;
  std::int64_t rssKib = -1;
  std::int64_t hwmKib = -1;
  std::int64_t cpuTicks = -1;  // user and system time, in clock ticks
  [[nodiscard]] bool valid() const { return fds >= 0 && threads >= 0 && cpuTicks >= 0; }
};

inline int countFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

inline ProcSample sampleProc(pid_t pid) {
  ProcSample s;
  s.fds = countFds(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    std::int64_t value = 0;
    in >> key >> value;
    if (key == "Threads:") s.threads = static_cast<int>(value);
    if (key == "VmRSS:") s.rssKib = value;
    if (key == "VmHWM:") s.hwmKib = value;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold anything.
  const std::size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(all.substr(close + 2));
    std::string field;
    std::int64_t utime = -1, stime = -1;
    // state(3) ... utime(14) stime(15): 11 fields to skip after the state.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    if (utime >= 0 && stime >= 0) s.cpuTicks = utime + stime;
  }
  return s;
}

inline long ticksPerSecond() {
  return ::sysconf(_SC_CLK_TCK);
}

// Another process's threads and descriptors cannot be waited on, only looked at: polls at a
// short interval until pred holds for a sample or the deadline passes. The last sample.
template <typename Pred>
ProcSample pollProc(pid_t pid, Pred pred, Deadline deadline) {
  for (;;) {
    ProcSample s = sampleProc(pid);
    if (pred(s) || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(5ms);
  }
}

// CPU time the relay uses over `window`, in ticks.
struct CpuWindow {
  std::int64_t ticks = 0;
  std::int64_t rssBeforeKib = 0;
  std::int64_t rssAfterKib = 0;
  double seconds = 0;
};

inline CpuWindow measureCpu(pid_t pid, std::chrono::milliseconds window) {
  const ProcSample a = sampleProc(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);  // observing a stretch of time is the point here
  const ProcSample b = sampleProc(pid);
  CpuWindow w;
  w.ticks = b.cpuTicks - a.cpuTicks;
  w.rssBeforeKib = a.rssKib;
  w.rssAfterKib = b.rssKib;
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return w;
}

// Waits until the relay has come to rest: a 100 ms stretch in which it used at most one tick.
// False when it is still busy at the deadline (it spins).
inline bool waitIdle(pid_t pid, Deadline deadline) {
  while (Clock::now() < deadline) {
    if (measureCpu(pid, 100ms).ticks <= 1) return true;
  }
  return false;
}

// ---- digests and byte streams ----

class Digest {
 public:
  Digest() { sha256_init(&ctx_); }
  void update(std::span<const std::uint8_t> b) { sha256_update(&ctx_, b.size(), b.data()); }
  // The hex digest of everything so far (the running state is kept).
  [[nodiscard]] std::string hex() const {
    sha256_ctx copy = ctx_;
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, sizeof d, d);
    std::string out;
    char two[3];
    for (std::uint8_t b : d) {
      std::snprintf(two, sizeof two, "%02x", b);
      out += two;
    }
    return out;
  }

 private:
  sha256_ctx ctx_;
};

// An endless reproducible byte stream (splitmix64), produced piece by piece.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      if (left_ == 0) {
        word_ = nextWord();
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t nextWord() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// ---- clients ----

// Dials the loopback address; with rcvbuf > 0 the socket's receive buffer is set first, so
// that a client that does not read holds back only that much.
inline Dialed dialWithBuffer(int port, int rcvbuf, Deadline deadline) {
  Dialed d;
  d.fd = tcpSocket(AF_INET);
  if (rcvbuf > 0) ::setsockopt(d.fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  Endpoint e = loopback(AF_INET, port);
  if (::connect(d.fd.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) == 0) return d;
  if (errno != EINPROGRESS || waitFd(d.fd.get(), POLLOUT, deadline) != Wait::ready) {
    d.err = errno;
    d.fd.reset();
    return d;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(d.fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) {
    d.err = soErr;
    d.fd.reset();
  }
  return d;
}

// Connects one client and takes the frameOpen that announces it.
inline Client connectWithBuffer(RelayPeer& peer, int port, int rcvbuf = 0) {
  Client c;
  Dialed d = dialWithBuffer(port, rcvbuf, stepDeadline());
  if (!d.fd.valid()) return c;
  c.fd = std::move(d.fd);
  if (auto open = peer.takeEvent(frameOpen, stepDeadline())) c.id = open->id;
  return c;
}

// The relay's resting state once it is fully started, with no connection open. The dispatcher
// starts just after frameHello, so a first connection's byte is carried through it before the
// count is taken; that connection is then reset, and its two pumps and its descriptors go.
// Descriptors are all opened before frameHello, so their count is taken at once.
inline std::optional<ProcSample> restingBaseline(RelayPeer& peer, int port) {
  const pid_t pid = peer.pid();
  const int fdsAtStart = countFds(pid);
  Client probe = connectWithBuffer(peer, port);
  if (probe.id == 0) return std::nullopt;
  const Bytes one{0x2A};
  peer.sendFrame(frameData, probe.id, one);
  if (readExactly(probe.fd.get(), 1, stepDeadline()) != one) return std::nullopt;
  const int threadsWithProbe = sampleProc(pid).threads;
  peer.sendFrame(frameReset, probe.id);
  if (!readToEnd(probe.fd.get(), stepDeadline()).ended) return std::nullopt;
  constexpr int pumpsPerConnection = 2;
  const ProcSample rest = pollProc(
      pid,
      [&](const ProcSample& s) {
        return s.threads <= threadsWithProbe - pumpsPerConnection && s.fds <= fdsAtStart;
      },
      stepDeadline());
  if (rest.threads > threadsWithProbe - pumpsPerConnection || rest.fds > fdsAtStart) {
    return std::nullopt;
  }
  return rest;
}

}  // namespace ptyrelay::stress
