/*
 * Runs a command whose standard input and output, a pipe or pty pair, carry the frames, and reads
 * its standard error line by line; alternatively it adopts an existing pair of descriptors. The
 * exit is watched through a duplicated pidfd. onExit waiters run only once the child has been
 * reaped and standard error is finished. Every callback holds a weak_ptr to alive_ and returns if
 * it has expired, so none touches a destroyed Channel. terminate() sends SIGTERM and, after the
 * grace, SIGKILL.
 */
#include "host/relay/channel.h"

#include <fcntl.h>
#include <signal.h>

#include <utility>

namespace ptyrelay::host {

namespace {

constexpr std::size_t pipeCapacity = 1 << 20;          // bytes: room for a burst of frames each way
constexpr std::size_t maxStderrLine = 4096;            // bytes kept of one line; the rest is cut
constexpr std::chrono::milliseconds stderrDrain{300};  // after the exit, for the last lines

}  // namespace

Channel::Channel(asio::io_context& io)
    : in_(io), out_(io), err_(io), pidfd_(io), killTimer_(io) {}

Channel::~Channel() {
  close();
  // child_ kills and reaps a command still running.
}

Status Channel::spawn(const std::vector<std::string>& argv, ChannelKind kind,
                      LineSink stderrLines) {
  kind_ = kind;
  ChannelFds ch;
  if (Status s = openChannel(kind, ch, pipeCapacity)) return s;
  UniqueFd errRead, errWrite;
  if (Status s = pipePair(errRead, errWrite)) return s;
  if (Status s = child_.spawn(argv, {ch.guestIn.get(), ch.guestOut.get(), errWrite.get()})) {
    return s;
  }
  // The host drops its copies of the guest ends, including the stderr write end, so reads see end
  // of file once the command and its descendants close them.
  ch.closeGuest();
  errWrite.reset();
  for (int fd : {ch.hostIn.get(), ch.hostOut.get(), errRead.get()}) {
    if (Status s = setNonBlocking(fd)) return s;
  }
  in_.assign(ch.hostIn.release());
  out_.assign(ch.hostOut.release());
  err_.assign(errRead.release());
  stderrLines_ = std::move(stderrLines);
  stderrDone_ = false;
  readStderr();
  // A duplicate is given to pidfd_, so closing it leaves child_'s own descriptor open.
  const int pidfd = ::fcntl(child_.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (pidfd < 0) return Status::fromErrno("dup", errno);
  pidfd_.assign(pidfd);
  watchExit();
  return {};
}

Status Channel::adopt(UniqueFd readFd, UniqueFd writeFd) {
  for (int fd : {readFd.get(), writeFd.get()}) {
    if (Status s = setNonBlocking(fd)) return s;
  }
  in_.assign(readFd.release());
  out_.assign(writeFd.release());
  return {};
}

void Channel::closeOutput() {
  asio::error_code ignored;
  out_.close(ignored);
}

void Channel::close() {
  asio::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
}

void Channel::readStderr() {
  err_.async_read_some(asio::buffer(errBuf_), [this, alive = std::weak_ptr<int>(alive_)](
                                                  asio::error_code ec, std::size_t n) {
    if (alive.expired()) return;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = errBuf_[i];
      if (c == '\n') {
        // A trailing CR is dropped so a pty's CRLF lines read as plain lines. Empty lines still
        // reach the sink but never replace lastLine_.
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        if (!partial_.empty()) lastLine_ = partial_;
        if (stderrLines_) stderrLines_(partial_);
        partial_.clear();
      } else if (partial_.size() < maxStderrLine) {
        partial_ += c;
      }
    }
    // On end of file or any error, an unterminated tail is delivered as a last line before
    // standard error is marked done.
    if (ec) {
      if (!partial_.empty()) {
        lastLine_ = partial_;
        if (stderrLines_) stderrLines_(partial_);
        partial_.clear();
      }
      asio::error_code ignored;
      err_.close(ignored);
      stderrDone_ = true;
      checkExited();
      return;
    }
    readStderr();
  });
}

void Channel::watchExit() {
  pidfd_.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [this, alive = std::weak_ptr<int>(alive_)](asio::error_code ec) {
        if (alive.expired()) return;
        if (ec == asio::error::operation_aborted) return;
        // Woken without a reapable exit: the wait is re-armed unless the wait itself failed.
        if (!child_.tryReap()) {
          if (!ec) watchExit();
          return;
        }
        exit_ = child_.exitStatus();
        // Cancelling here keeps a pending SIGKILL from terminate() away from the reaped pid; the
        // timer is then reused for the stderr drain.
        killTimer_.cancel();
        asio::error_code ignored;
        pidfd_.close(ignored);
        if (!stderrDone_) {
          // A process the command left behind may hold its standard error open: read what is
          // there now, and stop waiting for the rest after a moment.
          killTimer_.expires_after(stderrDrain);
          killTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](asio::error_code ec2) {
            if (ec2 || alive.expired()) return;
            asio::error_code ignored2;
            err_.close(ignored2);  // the pending read ends with operation_aborted
          });
        }
        checkExited();
      });
}

void Channel::checkExited() {
  if (!exited() || !stderrDone_) return;
  // The list is emptied before the calls, so each waiter runs once and a waiter added meanwhile
  // waits for a later call.
  auto waiters = std::exchange(exitWaiters_, {});
  for (auto& w : waiters) w();
}

void Channel::onExit(std::function<void()> done) {
  // A waiter added after the exit and stderr are both done runs at once.
  exitWaiters_.push_back(std::move(done));
  checkExited();
}

std::string Channel::describeExit() const {
  if (!exit_) return {};
  std::string text = exit_->signaled ? "command killed by signal " + std::to_string(exit_->signal)
                                     : "command exited with status " + std::to_string(exit_->code);
  if (!lastLine_.empty()) text += ": " + lastLine_;
  return text;
}

void Channel::terminate(std::chrono::milliseconds grace) {
  // An exited command is left alone; otherwise it gets SIGTERM now and SIGKILL if it is still
  // running after the grace.
  if (exited()) return;
  (void)child_.signal(SIGTERM);
  killTimer_.expires_after(grace);
  killTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](asio::error_code ec) {
    if (ec || alive.expired() || exited()) return;
    (void)child_.signal(SIGKILL);
  });
}

}  // namespace ptyrelay::host
