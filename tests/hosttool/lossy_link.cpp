// lossy_link: a faulty link in front of a relay, used as ptyrelay-host's COMMAND with --packets.
//
//   lossy_link [--seed N] [--drop P] [--duplicate P] [--reorder P] [--corrupt P] [--truncate P]
//              [--garbage P] -- RELAY [ARG...]
//
// Starts RELAY with a pipe as its standard input, reads zero-delimited packets from its own
// standard input, passes each through hostpeer's LossyChannel and writes what comes out to the
// relay. The relay writes straight to this program's standard output and standard error. At the
// end of its input it hands over the packets still held back, closes the relay's input and exits
// with the relay's status; when the relay ends first, it ends with it. A line of fault counts
// goes to standard error on the way out, so a test can tell the faults did happen.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/sys/channel.h"
#include "host/sys/fd.h"
#include "host/sys/process.h"
#include "hostpeer/lossy.h"

namespace {

using ptyrelay::host::Bytes;
using ptyrelay::host::ChildProcess;
using ptyrelay::host::ExitStatus;
using ptyrelay::host::Status;
using ptyrelay::host::UniqueFd;
using ptyrelay::hostpeer::FaultConfig;
using ptyrelay::hostpeer::FaultStats;
using ptyrelay::hostpeer::LossyChannel;

constexpr std::size_t readSize = 64 << 10;  // bytes per read of the host's packets
constexpr auto relayEndWait = std::chrono::seconds(20);  // for the relay to end after its input

constexpr const char* usage =
    "usage: lossy_link [--seed N] [--drop P] [--duplicate P] [--reorder P] [--corrupt P]\n"
    "                  [--truncate P] [--garbage P] -- RELAY [ARG...]\n";

int badUsage(const std::string& why) {
  std::fprintf(stderr, "lossy_link: %s\n%s", why.c_str(), usage);
  return 2;
}

bool parseProbability(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0 && out <= 1;
}

void report(const FaultStats& s) {
  std::fprintf(stderr,
               "lossy_link: %llu packets, %llu dropped, %llu duplicated, %llu reordered, "
               "%llu corrupted, %llu truncated, %llu garbage runs\n",
               static_cast<unsigned long long>(s.packets),
               static_cast<unsigned long long>(s.dropped),
               static_cast<unsigned long long>(s.duplicated),
               static_cast<unsigned long long>(s.reordered),
               static_cast<unsigned long long>(s.corrupted),
               static_cast<unsigned long long>(s.truncated),
               static_cast<unsigned long long>(s.garbage));
}

// Writes every piece to the relay; false once the relay's input is gone.
bool deliver(int fd, const std::vector<Bytes>& pieces) {
  for (const Bytes& p : pieces) {
    if (ptyrelay::host::writeAll(fd, p, ptyrelay::host::noDeadline, -1, "write to the relay")) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FaultConfig faults;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return badUsage("no value for " + std::string(arg));
    const char* value = argv[++i];
    double* rate = arg == "--drop"        ? &faults.drop
                   : arg == "--duplicate" ? &faults.duplicate
                   : arg == "--reorder"   ? &faults.reorder
                   : arg == "--corrupt"   ? &faults.corrupt
                   : arg == "--truncate"  ? &faults.truncate
                   : arg == "--garbage"   ? &faults.garbage
                                          : nullptr;
    if (arg == "--seed") {
      char* end = nullptr;
      faults.seed = std::strtoull(value, &end, 10);
      if (end == value || *end != '\0') return badUsage("bad seed '" + std::string(value) + "'");
    } else if (rate == nullptr) {
      return badUsage("unknown option " + std::string(arg));
    } else if (!parseProbability(value, *rate)) {
      return badUsage(std::string(arg) + ": '" + value + "' is not a probability");
    }
  }
  const std::vector<std::string> relay(argv + i, argv + argc);
  if (relay.empty()) return badUsage("no RELAY after --");

  ptyrelay::host::ignoreSigpipe();
  UniqueFd relayIn;
  UniqueFd toRelay;
  if (Status s = ptyrelay::host::pipePair(relayIn, toRelay)) {
    std::fprintf(stderr, "lossy_link: %s\n", s.message().c_str());
    return 1;
  }
  ChildProcess child;
  if (Status s = child.spawn(relay, {relayIn.get(), STDOUT_FILENO, STDERR_FILENO})) {
    std::fprintf(stderr, "lossy_link: cannot start %s: %s\n", relay.front().c_str(),
                 s.message().c_str());
    return 1;
  }
  relayIn.reset();

  LossyChannel link(faults);
  Bytes packet;
  std::vector<std::uint8_t> buf(readSize);
  bool relayGone = false;
  while (!relayGone) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("lossy_link: poll");
      break;
    }
    if (fds[1].revents != 0) {
      relayGone = true;
      break;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end of the input (a PTY whose other side has gone reads EIO)
    for (ssize_t k = 0; k < n && !relayGone; ++k) {
      packet.push_back(buf[static_cast<std::size_t>(k)]);
      if (buf[static_cast<std::size_t>(k)] != 0) continue;
      relayGone = !deliver(toRelay.get(), link.pass(std::move(packet)));
      packet.clear();
    }
  }
  if (!relayGone) {
    std::vector<Bytes> rest = link.release();
    if (!packet.empty()) rest.push_back(std::move(packet));
    (void)deliver(toRelay.get(), rest);
  }
  toRelay.reset();
  report(link.stats());

  const std::optional<ExitStatus> status = child.wait(ptyrelay::host::after(relayEndWait));
  if (!status) {
    std::fprintf(stderr, "lossy_link: the relay did not end; killing it\n");
    return 1;
  }
  if (status->signaled) {
    // Ends the same way, so the relay's death shows through this program.
    std::signal(status->signal, SIG_DFL);
    std::raise(status->signal);
    return 128 + status->signal;
  }
  return status->code;
}
