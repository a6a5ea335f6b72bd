// The byte channel one relay speaks over, as the event loop sees it: a descriptor to read the
// relay's frames from and one to write the host's frames to, and, when the tool started the
// channel itself, the command on its far end with its standard error and its exit.
//
// A spawned command gets the channel as its standard input and output: two pipes, or one raw PTY
// (8-bit clean). Its standard error comes back through a pipe: every line goes to the tool's
// standard error (prefixed with the forward it serves) and the last one is kept for the message
// that reports how the command ended. Everything here runs on the loop's thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/status.h"
#include "host/sys/channel.h"
#include "host/sys/process.h"

namespace ptyrelay::host {

class Channel {
 public:
  // A line of the command's standard error, without its newline.
  using LineSink = std::function<void(const std::string& line)>;

  explicit Channel(asio::io_context& io);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts argv with the channel (pipes, or a raw PTY) as its standard input and output.
  [[nodiscard]] Status spawn(const std::vector<std::string>& argv, ChannelKind kind,
                             LineSink stderrLines);

  // Channels the tool did not start (a device, a socket) hand in their descriptors.
  [[nodiscard]] Status adopt(UniqueFd readFd, UniqueFd writeFd);

  asio::posix::stream_descriptor& input() { return in_; }    // the relay's frames
  asio::posix::stream_descriptor& output() { return out_; }  // the host's frames
  [[nodiscard]] bool isTerminal() const { return kind_ == ChannelKind::pty; }

  // Closes the write side: over pipes the relay then reads the end of its input.
  void closeOutput();
  // Stops reading and writing; pending operations finish with operation_aborted.
  void close();

  // Calls done once the command has exited and its standard error has been read to the end (at
  // once when there is no command).
  void onExit(std::function<void()> done);
  [[nodiscard]] bool exited() const { return exit_.has_value() || !child_.started(); }
  [[nodiscard]] const std::optional<ExitStatus>& exitStatus() const { return exit_; }
  [[nodiscard]] const std::string& lastStderrLine() const { return lastLine_; }
  // "command exited with status 1: <its last stderr line>" and the like; empty without one.
  [[nodiscard]] std::string describeExit() const;
  // Asks the command to end: SIGTERM now, SIGKILL after `grace` if it is still there.
  void terminate(std::chrono::milliseconds grace);

 private:
  void readStderr();
  void watchExit();
  void checkExited();

  ChannelKind kind_ = ChannelKind::pipe;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer killTimer_;
  ChildProcess child_;
  LineSink stderrLines_;
  std::string partial_;   // a stderr line still without its newline
  std::string lastLine_;  // the last non-empty stderr line
  std::vector<char> errBuf_ = std::vector<char>(4096);
  bool stderrDone_ = true;
  std::optional<ExitStatus> exit_;
  std::vector<std::function<void()>> exitWaiters_;
  // Handlers still queued when the channel goes find it expired and do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ptyrelay::host
