/*
 * Starts a program with chosen standard descriptors through posix_spawnp and keeps a pidfd for it,
 * used both to signal the process and to wait for its exit. tryReap caches the exit status once
 * collected, and the destructor kills and reaps a child still running.
 */
#include "hostpeer/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace ptyrelay::hostpeer {

std::string ExitStatus::describe() const {
  // Gives, for example, "signal 9" or "status 0".
  return signaled ? "signal " + std::to_string(signal) : "status " + std::to_string(code);
}

namespace {

// RAII for the two spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status ChildProcess::spawn(const std::vector<std::string>& argv, std::array<int, 3> stdio) {
  if (started()) return Status::fail("spawn: already started");
  if (argv.empty()) return Status::fail("spawn: no program");
  SpawnSetup s;
  for (int target = 0; target < 3; ++target) {
    const int from = stdio[static_cast<std::size_t>(target)];
    // A negative entry gives the child /dev/null for that descriptor.
    if (from < 0) {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&s.actions, from, target);
    }
  }
  // Every descriptor from 3 up is closed in the child, so only the three standard ones are passed
  // on.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these four are set back to their default
  // action, and the child starts with no signals blocked.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno.
  const int rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return Status::fromErrno("spawn " + argv[0], rc);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // errno is saved before kill and waitpid can change it; the child is killed and reaped so it
    // neither keeps running nor stays unreaped.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Status::fromErrno("pidfd_open", err);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  pid_ = pid;
  pidfd_ = UniqueFd(pidfd);
  return {};
}

Status ChildProcess::signal(int sig) const {
  if (!started()) return Status::fail("signal: not started");
  // The pidfd refers to this process itself, so the signal cannot reach another process that later
  // takes the same pid.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
    return Status::fromErrno("signal", errno);
  }
  return {};
}

std::optional<ExitStatus> ChildProcess::tryReap() {
  if (status_ || !started()) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0 means still running; then, as on error, nothing is recorded.
  if (r != pid_) return std::nullopt;
  ExitStatus st;
  st.signaled = WIFSIGNALED(raw);
  // code is set only for a normal exit, and signal only for a death by signal.
  st.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
  st.signal = st.signaled ? WTERMSIG(raw) : 0;
  status_ = st;
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait(Deadline deadline) {
  while (!tryReap()) {
    // The pidfd turns readable when the process ends; on timeout, one last tryReap decides.
    if (!started() || waitFd(pidfd_.get(), POLLIN, deadline) == Wait::timedOut) {
      return tryReap();
    }
  }
  return status_;
}

ChildProcess::~ChildProcess() {
  if (!started() || tryReap()) return;
  (void)signal(SIGKILL);
  (void)wait(noDeadline);
}

}  // namespace ptyrelay::hostpeer
