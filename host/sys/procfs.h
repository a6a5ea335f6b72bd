// Another process seen through /proc: its descriptors, threads, memory and CPU time. Only
// looked at, never waited on, so callers sample it at moments of their choosing.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ptyrelay::host {

// One look at a process; -1 for what could not be read (the process is gone, say).
struct ProcessSample {
  int fds = -1;  // open descriptors
  int threads = -1;
  std::int64_t rssKib = -1;    // resident set now (VmRSS), KiB
  std::int64_t hwmKib = -1;    // peak resident set so far (VmHWM), KiB
  std::int64_t cpuTicks = -1;  // user and system time so far, in clock ticks
  [[nodiscard]] bool valid() const { return fds >= 0 && threads >= 0 && cpuTicks >= 0; }
};

[[nodiscard]] ProcessSample sampleProcess(pid_t pid);
// Open descriptors of pid; -1 when they cannot be listed.
[[nodiscard]] int countOpenFds(pid_t pid);
// Clock ticks per second, the unit of ProcessSample::cpuTicks.
[[nodiscard]] long clockTicksPerSecond();

}  // namespace ptyrelay::host
