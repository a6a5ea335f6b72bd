// A relay on a console: a terminal device, a UNIX socket or a TCP byte stream, with the guest's
// shell on the far end, and no command of the tool's own in between.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "host/app/shell.h"
#include "host/app/tool.h"
#include "host/core/text.h"

namespace ptyrelay::host {

namespace {

// The pause starts at 1 s and doubles after each wait, up to 30 s: 1, 2, 4, 8, 16, 30, 30 s,
// before jitter.
constexpr std::chrono::seconds firstBackoff{1};
constexpr std::chrono::seconds maxBackoff{30};
// A session that lasted this long was a good one: the next failure starts the backoff afresh.
constexpr std::chrono::seconds stableAfter{30};
// QEMU's pty backend drops output while nothing is attached and looks again once a second.
constexpr std::chrono::milliseconds ptyWakeUp{1100};

}  // namespace

// Builds one progress line from the byte counts and time so far, for example done 6 of total 24
// gives 6 '#' then 18 '.' and 25%.
std::string uploadProgress(std::uint64_t done, std::uint64_t total,
                           std::chrono::steady_clock::duration elapsed) {
  constexpr int width = 24;  // characters of the bar
  // Clamping total to 1 keeps the divisions below from dividing by zero on an empty upload.
  total = std::max<std::uint64_t>(total, 1);
  const int filled = static_cast<int>(done * width / total);
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string line = "upload [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(width - filled), '.') + "] " +
                     std::to_string(done * 100 / total) + "% " + formatBytes(done) + " of " +
                     formatBytes(total) + ", " + formatRate(rate);
  // Time left is shown only while the rate is known and the upload is unfinished, so there is
  // never a division by a zero rate.
  if (rate > 0 && done < total) {
    line += ", " +
            formatSeconds(std::chrono::duration<double>(static_cast<double>(total - done) / rate)) +
            " left";
  }
  return line;
}

// A non-empty Status means failure; on success the channel either runs the command, with its
// output lines logged under the first forward's label, or owns two descriptors for one console.
Status Tool::openConsole(std::unique_ptr<Channel>& channel) {
  const Console& c = cfg_.console;
  channel = std::make_unique<Channel>(io_);
  if (c.kind == Console::Kind::command) {
    const std::string who = cfg_.forwards.front().label();
    Status s = channel->spawn(cfg_.command, cfg_.pty ? ChannelKind::pty : ChannelKind::pipe,
                              [this, who](const std::string& line) {
                                if (!line.empty()) log_.passthrough(who + ": " + line);
                              });
    if (s) return Status::fail("cannot start " + cfg_.command.front() + ": " + s.message());
    return {};
  }
  UniqueFd fd;
  switch (c.kind) {
    case Console::Kind::device: {
      if (Status s = TerminalDevice::open(c.path, c.baud, device_)) return s;
      // Whatever waited in the input is from before this run.
      ::tcflush(device_.fd(), TCIFLUSH);
      // The channel gets a close-on-exec duplicate, so device_ keeps its own descriptor to the
      // device.
      fd = UniqueFd(::fcntl(device_.fd(), F_DUPFD_CLOEXEC, 0));
      break;
    }
    case Console::Kind::unixSocket:
      if (Status s = connectUnix(c.path, fd)) return s;
      break;
    case Console::Kind::tcp:
      if (Status s = connectTcp(c.host, c.port, fd)) return s;
      break;
    // The command kind returned above; listing it with none keeps the switch covering every kind.
    case Console::Kind::command:
    case Console::Kind::none:
      return Status::fail("no console");
  }
  // Checks the duplicate made in the device branch; errno is still the one fcntl set.
  if (!fd.valid()) return Status::fromErrno("dup", errno);
  // A second duplicate gives the channel separate read and write descriptors for the same console.
  UniqueFd writeFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!writeFd.valid()) return Status::fromErrno("dup", errno);
  return channel->adopt(std::move(fd), std::move(writeFd));
}

// Each pass opens the console, wakes the prompt, optionally uploads a file, types the start line,
// then runs a session until it ends; any failure ends the tool unless the console reconnects, in
// which case it pauses and starts over.
asio::awaitable<void> Tool::runConsole(Forward f) {
  using asio::use_awaitable;
  constexpr auto asTuple = asio::experimental::as_tuple(use_awaitable);
  const Console& con = cfg_.console;
  const std::string who = f.label() + " " + con.label();
  std::mt19937 jitterRng(std::random_device{}());
  auto backoff = std::chrono::milliseconds(firstBackoff);
  bool wasUp = false;

  // Waits out the backoff; false when the tool is stopping.
  auto pause = [&](const std::string& why) -> asio::awaitable<bool> {
    // Up to a quarter either way, so consoles of many guests do not come back in step.
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    // With a backoff of 4000 ms and a jitter draw of 1.1 the wait is 4400 ms.
    const auto wait = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(backoff.count()) * jitter(jitterRng)));
    log_.passthrough(who + ": down (" + why + "); trying again in " + formatSeconds(wait));
    consoleWait_.expires_after(wait);
    // The outcome goes into a tuple, so a cancelled wait does not throw and just ends the pause
    // early.
    co_await consoleWait_.async_wait(asTuple);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(maxBackoff));
    co_return !stopping_;
  };

  for (;;) {
    if (stopping_) co_return;
    std::unique_ptr<Channel> channel;
    if (Status s = openConsole(channel)) {
      if (!con.reconnect) {
        fail(who + ": " + s.message());
        co_return;
      }
      if (!co_await pause(s.message())) co_return;
      continue;
    }
    if (wasUp) log_.passthrough(who + ": up again");
    ShellDialog shell(*channel);
    // The channel is exposed only while the shell dialog owns it and is cleared on every path
    // before the session takes it over.
    consoleChannel_ = channel.get();
    // A terminal device that is a pty gets a newline and a settle of ptyWakeUp every time, because
    // QEMU drops output until it notices a reader.
    if (device_.fd() >= 0 && device_.isPty() && con.kind == Console::Kind::device) {
      (void)co_await shell.write("\n");
      co_await shell.settle(ptyWakeUp);
    } else if (wasUp) {
      // After a reboot or a replug: a fresh line, and a moment for the prompt to come.
      (void)co_await shell.write("\n");
      co_await shell.settle(ptyWakeUp);
    }
    if (stopping_) co_return;

    std::string program = con.start;
    if (!con.upload.empty()) {
      UploadJob job;
      job.file = con.upload;
      job.to = con.uploadTo;
      const auto began = std::chrono::steady_clock::now();
      job.progress = [this, began](std::uint64_t done, std::uint64_t total) {
        log_.status(uploadProgress(done, total, std::chrono::steady_clock::now() - began));
      };
      job.note = [this](const std::string& line) { log_.info(line); };
      Status s = co_await uploadFile(shell, job, program);
      if (s) {
        consoleChannel_ = nullptr;
        if (stopping_) co_return;
        if (!con.reconnect) {
          fail(who + ": " + s.message());
          co_return;
        }
        if (!co_await pause(s.message())) co_return;
        continue;
      }
    }
    std::string typed;
    if (!program.empty()) {
      typed =
          startLine(program, cfg_.asIs ? std::vector<std::string>{} : f.relayArgs(cfg_.packets));
      if (Status s = co_await shell.type(typed)) {
        consoleChannel_ = nullptr;
        if (!con.reconnect) {
          fail(who + ": " + s.message());
          co_return;
        }
        if (!co_await pause(s.message())) co_return;
        continue;
      }
    }
    consoleChannel_ = nullptr;
    if (stopping_) co_return;

    SessionOptions o;
    o.label = who;
    o.packets = cfg_.packets;
    o.helloTimeout = cfg_.helloTimeout;
    o.console = true;
    // With nothing typed the session assumes the relay on the far end is already running.
    o.assumeStarted = program.empty();
    // Captures a copy of the typed line, so the explanation does not depend on this pass's locals.
    o.explainNoHello = [typed](std::span<const std::uint8_t> seen) {
      return explainConsole(seen, typed);
    };
    auto s = std::make_shared<Session>(io_, std::move(channel), o, Session::Hooks{});
    Status ended;
    bool over = false;
    // The hook records how the session ended and cancels consoleWait_ to wake the loop below.
    s->setHooks(remoteHooks(s, f, [this, &ended, &over](const Status& st) {
      ended = st;
      over = true;
      consoleWait_.cancel();
    }));
    sessions_.insert(s);
    const auto began = std::chrono::steady_clock::now();
    // Bytes the shell dialog read past the prompt are handed to the session, so none of the
    // relay's output is lost.
    s->start(shell.takeLeftover());
    // The timer is re-armed to never expire, so only the hook's cancel, once over is set, leaves
    // this loop.
    while (!over) {
      consoleWait_.expires_at(asio::steady_timer::time_point::max());
      co_await consoleWait_.async_wait(asTuple);
    }
    if (stopping_) co_return;
    wasUp = true;
    const std::string why = ended ? ended.message() : "the relay ended";
    if (!con.reconnect) {
      fail(who + ": " + why);
      co_return;
    }
    // A session that lasted over 30 s resets the backoff, so this pause waits about 1 s again.
    if (std::chrono::steady_clock::now() - began > stableAfter) backoff = firstBackoff;
    if (!co_await pause(why)) co_return;
  }
}

}  // namespace ptyrelay::host
