// A child process started with chosen standard descriptors, watched through a pidfd so that
// signalling it can never hit a recycled process id. Not thread-safe except signal(), which any
// thread may call while the object lives. The destructor kills and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/sys/fd.h"
#include "host/core/status.h"

namespace ptyrelay::host {

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit status when !signaled
  int signal = 0;  // terminating signal when signaled
  // "status 1" or "signal 15".
  [[nodiscard]] std::string describe() const;
};

// CPU time a process used, as the kernel accounts it when the process is reaped.
struct CpuTime {
  double userSeconds = 0;
  double systemSeconds = 0;
  [[nodiscard]] double totalSeconds() const { return userSeconds + systemSeconds; }
};

struct SpawnExtras {
  // The child's descriptor limit (RLIMIT_NOFILE, soft and hard), set before the program is
  // executed.
  std::optional<std::uint64_t> maxOpenFiles;
  // "NAME=value" entries that replace or add to the inherited environment.
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  ~ChildProcess();

  // Starts argv[0] (searched in PATH when it has no slash) with descriptors 0, 1 and 2 of the
  // child taken from `stdio` (-1: /dev/null). No other descriptor reaches the child; its signal
  // mask is empty and SIGPIPE, SIGINT, SIGTERM and SIGHUP have their default actions. It gets
  // this process's environment with `extras` applied.
  [[nodiscard]] Status spawn(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                             const SpawnExtras& extras = {});

  [[nodiscard]] bool started() const { return pidfd_.valid(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Readable once the child has exited.
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }
  // Sends sig; fails with "no such process" once the child is gone.
  Status signal(int sig) const;
  // Reaps the child if it has exited; its status, now or from an earlier reap.
  std::optional<ExitStatus> tryReap();
  // Waits for the exit until the deadline.
  std::optional<ExitStatus> wait(Deadline deadline);
  [[nodiscard]] const std::optional<ExitStatus>& exitStatus() const { return status_; }
  // The child's CPU time (with that of the descendants it reaped itself), known from the reap.
  [[nodiscard]] const std::optional<CpuTime>& cpuTime() const { return cpuTime_; }

 private:
  // fork and exec, for what posix_spawn cannot set up (the descriptor limit).
  [[nodiscard]] Status forkExec(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                                std::uint64_t maxOpenFiles, char* const* envp, pid_t& pid);
  // Watches a freshly started child through a pidfd.
  [[nodiscard]] Status adopt(pid_t pid);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  std::optional<CpuTime> cpuTime_;
};

}  // namespace ptyrelay::host
