// The byte channel between the host side and the guest side (a pair of pipes, or a PTY in raw
// mode), and the processes that sit on its guest end: the relay, or socat as the reference.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys.h"

namespace ptyrelay::bench {

enum class ChannelKind { pipe, pty };

[[nodiscard]] const char* channelName(ChannelKind k);

// Both ends of one channel. The host reads what the guest end writes and the other way round.
// For a PTY the host end is the master and the guest end the slave, each held twice so that
// either direction can be handed out or closed on its own.
struct Channel {
  ChannelKind kind = ChannelKind::pipe;
  Fd hostIn;    // the host reads here what the guest end writes
  Fd hostOut;   // the host writes here what the guest end reads
  Fd guestIn;   // the guest end reads here (a relay's standard input)
  Fd guestOut;  // the guest end writes here (a relay's standard output)

  // Pipes get a capacity of 1 MiB; a PTY is set to raw mode.
  [[nodiscard]] static Result<Channel> open(ChannelKind kind);
  // Drops the driver's copies of the guest end once a process has its own.
  void closeGuest() {
    guestIn.reset();
    guestOut.reset();
  }
};

// What /proc tells of a running process.
struct ProcStatus {
  std::int64_t hwmKiB = 0;  // peak resident set (VmHWM)
  std::int64_t rssKiB = 0;  // resident set now (VmRSS)
  std::int64_t threads = 0;
};

// A child process on the guest end of a channel. Its standard error goes to a memory file that
// stderrText() reads; a child still running when this goes away is killed.
class Child {
 public:
  struct Exit {
    int status = 0;         // as wait4 reports it
    double cpuSeconds = 0;  // user + system
  };

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts argv[0] (a path) with the given standard input and output. SIGPIPE has its default
  // action in the child whatever the driver does with it.
  [[nodiscard]] static Result<Child> spawn(const std::vector<std::string>& argv, int stdinFd,
                                           int stdoutFd);

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] ProcStatus status() const;
  void signal(int sig) const;
  // Waits for the end of the process and reports its status and CPU time.
  [[nodiscard]] Result<Exit> wait();
  [[nodiscard]] std::string stderrText() const;

 private:
  // Kills and waits for a process that is still running.
  void reap();

  pid_t pid_ = 0;
  Fd stderr_;
};

// "exit status N" or "killed by signal N".
[[nodiscard]] std::string describeStatus(int status);

}  // namespace ptyrelay::bench
