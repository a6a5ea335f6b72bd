// The guest-side TCP ends of the benchmark (clients that connect to the relay or socat, and the
// sink that forward mode dials) and the raw-channel ends, all checking what they receive.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pattern.h"
#include "sys.h"

namespace ptyrelay::bench {

inline constexpr std::size_t ioChunk = 256 << 10;  // bytes per read or write call of the drivers

// A port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] Result<int> freePort();
// A listening socket on 127.0.0.1 at a port the system picks; the port comes back in `port`.
[[nodiscard]] Result<UniqueFd> listenLoopback(int& port);
// Accepts one connection.
[[nodiscard]] Result<UniqueFd> acceptOne(int listener);
// Connects to 127.0.0.1:port, trying again while nothing listens there yet (the watchdog bounds
// the wait). TCP_NODELAY is set.
[[nodiscard]] Result<UniqueFd> connectRetry(int port);
// The same, asking `starting` after every refusal whether whatever should listen there is still
// on its way; its failure (the process ended, say) ends the wait with that failure.
[[nodiscard]] Result<UniqueFd> connectRetry(int port, const std::function<Status()>& starting);

// Writes `bytes` of pattern `seed` to fd in chunks of `chunk` bytes.
[[nodiscard]] Status sendPattern(int fd, std::uint32_t seed, std::uint64_t bytes,
                                 std::size_t chunk = ioChunk);
// Reads until `bytes` of pattern `seed` have arrived and been checked; returns when they had.
// With `thenEof` it also reads on to the end of the stream, which must follow at once.
[[nodiscard]] Result<Clock::time_point> receivePattern(int fd, std::uint32_t seed,
                                                       std::uint64_t bytes, bool thenEof);
// Sends back what arrives on `in` through `out` until `bytes` have gone back.
[[nodiscard]] Status echo(int in, int out, std::uint64_t bytes);
// Round trips of `size`-byte messages through a stream that sends every byte back: `warmup`
// unmeasured, then `count` measured, each checked. Returns the round-trip times in microseconds.
[[nodiscard]] Result<std::vector<double>> pingPong(int in, int out, std::size_t size, int warmup,
                                                   int count);

// Many TCP connections driven from one thread with epoll, each sending and receiving its own
// pattern stream.
struct MultiConn {
  UniqueFd sock;
  std::uint32_t txSeed = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t txSent = 0;
  bool finWhenSent = true;  // shut the sending side once txBytes have gone (at once when 0)
  StreamCheck rx;
  Clock::time_point rxDoneAt{};
};
// Runs until every connection has sent its bytes (then shut its sending side) and received and
// checked its own.
[[nodiscard]] Status driveMany(std::vector<MultiConn>& conns);

}  // namespace ptyrelay::bench
