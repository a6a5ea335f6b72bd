/*
 * Opens the pipe or PTY channels and manages the child processes placed on them. Channel::open
 * returns four owned descriptors, and each is closed by its Fd on every early return. Child::spawn
 * starts a process with its stdin and stdout on two of those descriptors and its stderr in a
 * memory file. A Child owns its pid until wait() collects it; one that still holds a pid kills and
 * reaps it on reassignment or destruction, so wait() must come first to get a real exit status.
 */
#include "process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace ptyrelay::bench {

const char* channelName(ChannelKind k) {
  return k == ChannelKind::pipe ? "pipe" : "pty";
}

namespace {

// The relay enlarges the pipes it is given to this size itself; every candidate gets the same.
constexpr int pipeCapacity = 1 << 20;  // bytes

// Starting the search at 3 keeps the duplicate off descriptors 0 to 2, and the new descriptor is
// close-on-exec, so it is not inherited across exec.
Result<Fd> dupCloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return {Fd(), Error::fromErrno("dup", errno)};
  return {Fd(d), Error()};
}

}  // namespace

Result<Channel> Channel::open(ChannelKind kind) {
  Channel ch;
  ch.kind = kind;
  if (kind == ChannelKind::pipe) {
    int toGuest[2];
    int toHost[2];
    // Each descriptor goes into an Fd member right after creation, so a later failure returns with
    // the earlier ones closed.
    if (::pipe2(toGuest, O_CLOEXEC) != 0) return {{}, Error::fromErrno("pipe", errno)};
    ch.guestIn = Fd(toGuest[0]);
    ch.hostOut = Fd(toGuest[1]);
    if (::pipe2(toHost, O_CLOEXEC) != 0) return {{}, Error::fromErrno("pipe", errno)};
    ch.hostIn = Fd(toHost[0]);
    ch.guestOut = Fd(toHost[1]);
    // The capacity is set through the write ends; each call resizes the whole pipe, read end
    // included.
    for (int fd : {toGuest[1], toHost[1]}) {
      if (::fcntl(fd, F_SETPIPE_SZ, pipeCapacity) < 0) {
        return {{}, Error::fromErrno("F_SETPIPE_SZ", errno)};
      }
    }
    return {std::move(ch), Error()};
  }
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return {{}, Error::fromErrno("openpty", errno)};
  }
  // Wrapped at once so that every failure below closes both PTY ends.
  Fd m(master);
  Fd s(slave);
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return {{}, Error::fromErrno("fcntl", errno)};
  }
  // Raw mode on the slave (no echo, no line editing, no output translation) applies to the whole
  // terminal, so bytes pass unchanged both ways.
  termios t{};
  if (::tcgetattr(slave, &t) != 0) return {{}, Error::fromErrno("tcgetattr", errno)};
  ::cfmakeraw(&t);
  if (::tcsetattr(slave, TCSANOW, &t) != 0) return {{}, Error::fromErrno("tcsetattr", errno)};
  Result<Fd> m2 = dupCloexec(master);
  Result<Fd> s2 = dupCloexec(slave);
  // Both duplicates are taken before either is checked; on failure, the Result still holding a
  // good descriptor closes it when it goes out of scope.
  if (m2.err) return {{}, m2.err};
  if (s2.err) return {{}, s2.err};
  ch.hostIn = std::move(m);
  ch.hostOut = std::move(m2.value);
  ch.guestIn = std::move(s);
  ch.guestOut = std::move(s2.value);
  return {std::move(ch), Error()};
}

// The moved-from Child is left with pid 0, so its destructor neither kills nor waits.
Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, 0)), stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Any process this Child still held is killed and reaped before it takes over the other one.
    reap();
    pid_ = std::exchange(o.pid_, 0);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() {
  reap();
}

void Child::reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  // Retrying only on EINTR, until waitpid collects the process, leaves no zombie behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
  Child c;
  // A memory file rather than a pipe, so the child never blocks on a full stderr and the text
  // stays readable after it exits.
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  if (err < 0) return {Child(), Error::fromErrno("memfd_create", errno)};
  c.stderr_ = Fd(err);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  // The descriptors duplicated onto 0 to 2 lose close-on-exec in the child, so it keeps them,
  // while the memfd's own descriptor, opened with MFD_CLOEXEC, closes at exec.
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask leaves no signal blocked in the child, whatever the driver's own mask is.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointers point into argv's strings, which outlive the posix_spawn call; the list ends with
  // the null entry that exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure as its return value, not through errno; c goes away with pid 0, so
  // only its memory file closes.
  if (rc != 0) return {Child(), Error::fromErrno("spawn " + argv[0], rc)};
  c.pid_ = pid;
  return {std::move(c), Error()};
}

ProcStatus Child::status() const {
  ProcStatus s;
  // If the process is gone or pid is 0, the file does not open, the loop never runs and all three
  // fields stay 0.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> s.hwmKiB;
    } else if (key == "VmRSS:") {
      in >> s.rssKiB;
    } else if (key == "Threads:") {
      in >> s.threads;
    }
    // Value lines carry more after the number (the unit kB for memory), so the rest of the line is
    // skipped before the next key; "VmRSS:   2048 kB" stores 2048.
    in.ignore(1 << 20, '\n');
  }
  return s;
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

Result<Child::Exit> Child::wait() {
  if (pid_ <= 0) return {{}, Error::make("no process to wait for")};
  int status = 0;
  rusage ru{};
  for (;;) {
    // wait4 rather than waitpid, for the rusage it fills with the child's own user and system
    // time.
    if (::wait4(pid_, &status, 0, &ru) == pid_) break;
    if (errno != EINTR) return {{}, Error::fromErrno("wait", errno)};
  }
  // Cleared so that the destructor does not signal a pid that may since have been reused.
  pid_ = 0;
  // For example, 1 s plus 500000 µs of user time and 0 s plus 250000 µs of system time give 1.75.
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return {{status, seconds(ru.ru_utime) + seconds(ru.ru_stime)}, Error()};
}

std::string Child::stderrText() const {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread at an explicit offset leaves the file offset, shared with the child's standard error,
    // where the child's writes left it; reading stops at the end of the file or on an error.
    ssize_t n = ::pread(stderr_.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  // Neither exited nor signalled (a stopped status, for instance), so the raw number is shown.
  return "status " + std::to_string(status);
}

}  // namespace ptyrelay::bench
