// Moving bytes between descriptors without passing them through memory: a pipe of the relay's
// own that a payload goes through on its way from a socket to standard output, when that is a
// pipe too.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace ptyrelay {

// A pipe pair, closed when it goes away.
class SplicePipe {
 public:
  // Opens one; the error reads "pipe: <system description>".
  static Result<SplicePipe> open();

  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  [[nodiscard]] bool valid() const { return readFd_ >= 0; }
  [[nodiscard]] int readFd() const { return readFd_; }
  [[nodiscard]] int writeFd() const { return writeFd_; }

 private:
  SplicePipe(int r, int w) : readFd_(r), writeFd_(w) {}
  void reset();

  int readFd_ = -1;
  int writeFd_ = -1;
};

// Moves exactly n bytes that are waiting in the pipe `from` into the pipe `to`, waiting for room
// in `to` as a write would (in poll() when `to` is non-blocking). Errors read
// "write <name>: <system description>", like a failed write to `to`.
Error moveAll(int from, int to, std::size_t n, const std::string& name);

}  // namespace ptyrelay
