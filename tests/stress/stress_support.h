// What the stress tests share beyond the end-to-end support: sizes scaled to the build, and the
// relay process watched through the host library's /proc sampler (descriptors, threads, memory,
// CPU time) until it rests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "host/sys/procfs.h"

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

using host::clockTicksPerSecond;
using host::countOpenFds;
using host::ProcessSample;
using host::sampleProcess;

// Another process's threads and descriptors cannot be waited on, only looked at: polls at a
// short interval until pred holds for a sample or the deadline passes. The last sample.
template <typename Pred>
ProcessSample pollProc(pid_t pid, Pred pred, Deadline deadline) {
  for (;;) {
    ProcessSample s = sampleProcess(pid);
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
  const ProcessSample a = sampleProcess(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);  // observing a stretch of time is the point here
  const ProcessSample b = sampleProcess(pid);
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

// ---- the resting relay ----

// The relay's resting state once it is fully started, with no connection open. The dispatcher
// starts just after frameHello, so a first connection's byte is carried through it before the
// count is taken; that connection is then reset, and its two pumps and its descriptors go.
// Descriptors are all opened before frameHello, so their count is taken at once.
inline std::optional<ProcessSample> restingBaseline(RelayPeer& peer, int port) {
  const pid_t pid = peer.pid();
  const int fdsAtStart = countOpenFds(pid);
  Client probe = connectClient(peer, AF_INET, port);
  if (probe.id == 0) return std::nullopt;
  const Bytes one{0x2A};
  peer.sendFrame(frameData, probe.id, one);
  if (readExactly(probe.fd.get(), 1, stepDeadline()) != one) return std::nullopt;
  const int threadsWithProbe = sampleProcess(pid).threads;
  peer.sendFrame(frameReset, probe.id);
  if (!readToEnd(probe.fd.get(), stepDeadline()).ended) return std::nullopt;
  constexpr int pumpsPerConnection = 2;
  const ProcessSample rest = pollProc(
      pid,
      [&](const ProcessSample& s) {
        return s.threads <= threadsWithProbe - pumpsPerConnection && s.fds <= fdsAtStart;
      },
      stepDeadline());
  if (rest.threads > threadsWithProbe - pumpsPerConnection || rest.fds > fdsAtStart) {
    return std::nullopt;
  }
  return rest;
}

}  // namespace ptyrelay::stress
