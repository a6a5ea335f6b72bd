// The descriptors of a byte channel between the host side and a command on its guest end: a pair
// of pipes, or a PTY whose two sides are both in raw mode (8-bit clean: no echo, no line editing,
// no signal characters, no CR/LF rewriting, no flow control).
#pragma once

#include <cstddef>

#include "host/core/status.h"
#include "host/sys/fd.h"

namespace ptyrelay::host {

enum class ChannelKind { pipe, pty };

[[nodiscard]] const char* channelName(ChannelKind k);

// Both ends. For a PTY the host end is the master and the guest end the slave, each held twice so
// that either direction can be handed out or closed on its own. Every descriptor is close-on-exec.
struct ChannelFds {
  ChannelKind kind = ChannelKind::pipe;
  UniqueFd hostIn;    // the host reads here what the guest end writes
  UniqueFd hostOut;   // the host writes here what the guest end reads
  UniqueFd guestIn;   // the guest end reads here (its standard input)
  UniqueFd guestOut;  // the guest end writes here (its standard output)

  // Drops the host's copies of the guest end once a child holds its own.
  void closeGuest() {
    guestIn.reset();
    guestOut.reset();
  }
};

// pipeCapacity: bytes each pipe is asked to hold (0: the system's default); a refusal is ignored,
// since only speed depends on it.
[[nodiscard]] Status openChannel(ChannelKind kind, ChannelFds& out, std::size_t pipeCapacity = 0);

// The capacity of the pipe fd belongs to, in bytes; 0 when it is not a pipe. For callers whose
// results depend on the capacity openChannel could get (a benchmark, say).
[[nodiscard]] std::size_t pipeSize(int fd);

// A pipe, both ends close-on-exec.
[[nodiscard]] Status pipePair(UniqueFd& readEnd, UniqueFd& writeEnd);

// Puts a terminal into raw mode.
[[nodiscard]] Status makeRaw(int fd);

}  // namespace ptyrelay::host
