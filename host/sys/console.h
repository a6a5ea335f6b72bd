// Opening the consoles a relay is reached through when no command is started for it: a terminal
// device (a serial port, a USB adapter, a PTY path such as the one QEMU's -serial pty prints), a
// UNIX stream socket or a raw TCP byte stream.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "host/core/status.h"
#include "host/sys/fd.h"

namespace ptyrelay::host {

// A terminal device taken for the run: exclusive (TIOCEXCL and an advisory lock), in raw mode
// (8 bits, no parity, no echo, no line editing, no signal characters, no CR/LF rewriting, no
// software flow control) at the chosen speed. Its earlier settings come back when this goes,
// on every way out that runs destructors; the tool turns SIGINT, SIGTERM and SIGHUP into one.
class TerminalDevice {
 public:
  TerminalDevice() = default;
  TerminalDevice(TerminalDevice&& other) noexcept;
  TerminalDevice& operator=(TerminalDevice&& other) noexcept;
  TerminalDevice(const TerminalDevice&) = delete;
  TerminalDevice& operator=(const TerminalDevice&) = delete;
  ~TerminalDevice();

  // baud: the line speed (none: as it is).
  [[nodiscard]] static Status open(const std::string& path, std::optional<unsigned> baud,
                                   TerminalDevice& out);

  [[nodiscard]] int fd() const { return fd_.get(); }
  // The slave side of a pseudo-terminal (what QEMU's pty backend hands out), not a real line.
  [[nodiscard]] bool isPty() const { return pty_; }
  // Puts the earlier settings back and lets the device go.
  void restore();

 private:
  UniqueFd fd_;
  std::optional<termios> saved_;
  bool pty_ = false;
};

// Whether speed is one the system can set.
[[nodiscard]] bool validBaud(unsigned baud);

// A connected UNIX stream socket.
[[nodiscard]] Status connectUnix(const std::string& path, UniqueFd& out);
// A connected TCP socket to host:port (names resolved, IPv4 and IPv6, the first that answers).
[[nodiscard]] Status connectTcp(const std::string& host, const std::string& port, UniqueFd& out);

}  // namespace ptyrelay::host
