// Byte-stream interfaces. The frame codec and the packet reader read through Reader and write
// through Writer, so tests can substitute streams that split reads, count writes and fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace ptyrelay {

struct ReadResult {
  std::size_t count = 0;  // bytes placed at the front of the buffer
  Error err;              // may come together with count > 0
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes. With a non-empty buffer it returns at least one byte or an
  // error; the end of the stream is Error::eof(). A zero-length buffer reads nothing.
  virtual ReadResult read(std::span<std::uint8_t> buf) = 0;
  // Bytes already taken from the source and not yet handed out: more input at hand, to be read
  // without waiting. A reader that keeps nothing back reports 0.
  [[nodiscard]] virtual std::size_t pending() const { return 0; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or reports an error. One call is one write as far as framing goes.
  virtual Error write(std::span<const std::uint8_t> data) = 0;
  // The descriptor behind this writer when it is a pipe, else -1. On a pipe a few bytes can be
  // written only when they cannot block, and a payload can be moved into it from a socket
  // without passing through memory; other outputs go through write() alone.
  [[nodiscard]] virtual int pipeDescriptor() const { return -1; }
};

// Reads until buf is full. Ends: none; Error::eof() when the stream ends before the first byte;
// "unexpected EOF" when it ends after at least one byte; any other error unchanged. An error that
// comes together with the last wanted bytes is dropped.
Error readFull(Reader& r, std::span<std::uint8_t> buf);

// Reader over a file descriptor (not owned). Retries EINTR; on a non-blocking descriptor it
// waits in poll() until there is something to read (or a hang-up or an error to report), so a
// momentarily empty input is never mistaken for a failure. Errors read
// "read <name>: <system description>".
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ReadResult read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
  std::string name_;
};

// Writer over a file descriptor (not owned). Completes short writes, retries EINTR, and on a
// non-blocking descriptor waits in poll() for room, so a write writes everything or fails.
// Errors read "write <name>: <system description>". A pipe without a reader raises SIGPIPE as
// usual; a hung-up terminal fails the write.
class FdWriter final : public Writer {
 public:
  // Looks once at what fd is: a pipe is reported by pipeDescriptor().
  FdWriter(int fd, std::string name);
  Error write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] int pipeDescriptor() const override { return pipe_ ? fd_ : -1; }

 private:
  int fd_;
  std::string name_;
  bool pipe_;
};

}  // namespace ptyrelay
