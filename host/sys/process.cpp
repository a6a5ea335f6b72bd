/*
 * Starts a child with chosen standard descriptors by one of two paths: posix_spawnp normally, or
 * fork and execve by hand when a descriptor limit must be set. Both paths build the whole
 * environment first and hand the new pid to adopt, which opens a pidfd for it. signal, tryReap and
 * wait then work through that pidfd and pid, and the exit status and CPU time are cached at the
 * first reap. The destructor kills and waits for a started child it has not yet reaped.
 */
#include "host/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

// The process environment, walked by childEnvironment.
extern char** environ;

namespace ptyrelay::host {

std::string ExitStatus::describe() const {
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

// The signals a child gets back at their default action, whatever the parent did with them.
constexpr int defaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};

// argv[0] as execve needs it: unchanged when it has a slash, else the first match in PATH.
std::string resolveProgram(const std::string& name) {
  // A name with a slash is used as it is; otherwise each PATH entry is tried in order. For
  // example, "ls" with PATH "/usr/local/bin:/usr/bin" checks /usr/local/bin/ls, then /usr/bin/ls.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset, the search falls back to /usr/bin:/bin.
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string candidate(rest.substr(0, colon));
    candidate += "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Without a colon this was the last entry. An empty entry yields "/name", not the current
    // directory.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // With no executable match, execve gets the bare name and treats it as a path relative to the
  // current directory.
  return name;
}

// In the forked child: reports errno through errPipe and ends.
[[noreturn]] void childFailed(int errPipe) {
  // errno is taken before write can change it; the write result is ignored since the child exits
  // either way.
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(errPipe, &err, sizeof err);
  ::_exit(127);
}

// This process's environment with `extras` (NAME=value) replacing or adding entries.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extras) {
  std::vector<std::string> env;
  // The name is the text before the first '='; an entry without '=' is its own name.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Drops every inherited entry that shares a name with any extra, then appends all extras, so
    // an extra wins. For example, inherited TERM=dumb with extra TERM=xterm leaves only
    // TERM=xterm, at the end. Two extras with the same name are both kept.
    const bool replaced = std::any_of(extras.begin(), extras.end(), [&](const std::string& x) {
      return nameOf(x) == nameOf(entry);
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extras.begin(), extras.end());
  return env;
}

// In the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void execChild(const char* path, char* const* argv, std::array<int, 3> stdio,
                            std::uint64_t maxOpenFiles, char* const* envp, int errPipe) {
  auto fail = [errPipe] { childFailed(errPipe); };
  // Soft and hard limits are both maxOpenFiles; an unprivileged child cannot raise the hard limit
  // again.
  const rlimit limit{static_cast<rlim_t>(maxOpenFiles), static_cast<rlim_t>(maxOpenFiles)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail();
  // For each of 0, 1 and 2: a negative source opens /dev/null, a source equal to the target only
  // clears close-on-exec, and any other source is dup2'd, and the copy does not carry
  // close-on-exec.
  for (int target = 0; target < 3; ++target) {
    const int from = stdio[static_cast<std::size_t>(target)];
    if (from < 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) fail();
      // open returns the lowest free descriptor, so when the target is free the file lands there
      // and needs no dup2.
      if (null != target && (::dup2(null, target) < 0 || ::close(null) != 0)) fail();
    } else if (from == target) {
      // dup2 of a descriptor onto itself leaves its flags alone, hence fcntl.
      if (::fcntl(target, F_SETFD, 0) != 0) fail();  // keep it across exec
    } else if (::dup2(from, target) < 0) {
      fail();
    }
  }
  // Everything else goes, except the error pipe (close-on-exec, so exec closes it).
  if (errPipe > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(errPipe - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(errPipe + 1), ~0u, 0u);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so these four are reset to the default action
  // explicitly.
  for (int sig : defaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(path, argv, envp);
  // Reached only when execve failed; its errno is what gets reported.
  childFailed(errPipe);
}

}  // namespace

Status ChildProcess::forkExec(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                              std::uint64_t maxOpenFiles, char* const* envp, pid_t& pid) {
  // Everything the child needs is made before the fork: it may not allocate.
  const std::string path = resolveProgram(argv[0]);
  std::vector<char*> args;
  // execve takes non-const char* but does not modify the strings; the const_cast only matches its
  // signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int errPipe[2];
  // Both ends are close-on-exec: a successful exec closes the child's write end, and the parent's
  // read then sees end of file.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Status::fromErrno("pipe", errno);
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);
  // The child runs on its copy of path, args and envp, all built before the fork, so execChild
  // needs no allocation.
  pid = ::fork();
  if (pid < 0) return Status::fromErrno("fork", errno);
  if (pid == 0) {
    execChild(path.c_str(), args.data(), stdio, maxOpenFiles, envp, errWrite.get());
  }
  // The parent's own write end must close, or the read below would never see end of file after the
  // exec.
  errWrite.reset();
  // The pipe ends with the exec (close-on-exec), or carries the child's errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means the exec went through and the child is running.
  if (n <= 0) return {};
  ::waitpid(pid, nullptr, 0);
  return Status::fromErrno("spawn " + argv[0], childErr);
}

Status ChildProcess::spawn(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                           const SpawnExtras& extras) {
  // Each object runs at most one child.
  if (started()) return Status::fail("spawn: already started");
  if (argv.empty()) return Status::fail("spawn: no program");
  const std::vector<std::string> env = childEnvironment(extras.environment);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Only the fork path can set a descriptor limit, so it is taken only when a limit is asked for.
  if (extras.maxOpenFiles) {
    // A failed forkExec has already reaped its child, so nothing is adopted.
    if (Status s = forkExec(argv, stdio, *extras.maxOpenFiles, envp.data(), pid)) return s;
    return adopt(pid);
  }
  SpawnSetup s;
  for (int target = 0; target < 3; ++target) {
    const int from = stdio[static_cast<std::size_t>(target)];
    if (from < 0) {
      // Opened in the child as descriptor `target` itself.
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&s.actions, from, target);
    }
  }
  // File actions run in the order added, so this closes everything from 3 up after the descriptors
  // above are in place.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : defaultSignals) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  // SETSIGDEF resets only the listed signals and SETSIGMASK installs the empty mask; neither takes
  // effect without its flag in setflags.
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp searches PATH itself, so resolveProgram is not used on this path. It returns the
  // error number directly rather than setting errno.
  const int rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data());
  if (rc != 0) return Status::fromErrno("spawn " + argv[0], rc);
  return adopt(pid);
}

Status ChildProcess::adopt(pid_t pid) {
  // A child not yet waited for keeps its pid, so the pidfd opened here refers to exactly this
  // process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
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
  // Any failure, including one for a child that is already gone, is reported from errno.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
    return Status::fromErrno("signal", errno);
  }
  return {};
}

std::optional<ExitStatus> ChildProcess::tryReap() {
  // Returns the cached status without another wait4; a never-started object gives nullopt.
  if (status_ || !started()) return status_;
  int raw = 0;
  rusage usage{};
  pid_t r;
  do {
    // With WNOHANG, wait4 returns 0 while the child runs, so r != pid_ covers both a running child
    // and an error.
    r = ::wait4(pid_, &raw, WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  // For example, an ru_utime of 1 s and 250000 µs gives 1.25 seconds.
  cpuTime_ = CpuTime{seconds(usage.ru_utime), seconds(usage.ru_stime)};
  ExitStatus st;
  st.signaled = WIFSIGNALED(raw);
  // code is 0 for a signaled child and signal is 0 for a normal exit. Without WUNTRACED, wait4
  // reports only terminations, not stops.
  st.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : 0;
  st.signal = st.signaled ? WTERMSIG(raw) : 0;
  status_ = st;
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait(Deadline deadline) {
  while (!tryReap()) {
    // The pidfd becomes readable at exit. On timeout, one last tryReap catches an exit that raced
    // the deadline.
    if (!started() || waitFd(pidfd_.get(), POLLIN, deadline) == Wait::timedOut) {
      return tryReap();
    }
  }
  return status_;
}

ChildProcess::~ChildProcess() {
  // Nothing to do for a child that was never started or is already reaped.
  if (!started() || tryReap()) return;
  (void)signal(SIGKILL);
  (void)wait(noDeadline);
}

}  // namespace ptyrelay::host
