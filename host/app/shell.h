// Talking to a guest's shell on a console before the relay runs: typing command lines and
// reading their answers, pushing the relay binary through it, and typing the line that starts
// the relay on a raw terminal.
//
// The shell's terminal is in its usual (canonical) mode with echo: everything typed comes back,
// with prompts, banners and kernel messages in between. An answer is told apart from the echo of
// the command that asks for it by a marker the shell builds at run time ("printf '%s%s' AB
// TOKEN" prints ABTOKEN, which the echoed command does not contain) and a token new for each
// run.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/core/status.h"
#include "host/relay/channel.h"
#include "host/wire/frame.h"

namespace ptyrelay::host {

class ShellDialog {
 public:
  explicit ShellDialog(Channel& channel);

  // Writes text as it is.
  asio::awaitable<Status> write(std::string text);
  // Writes a command line (a newline is added).
  asio::awaitable<Status> type(const std::string& line) { return write(line + "\n"); }
  // Waits for a line of output that holds `marker`; `rest` gets what follows the marker on that
  // line. Fails at the deadline (timedOut set) or when the channel ends.
  asio::awaitable<Status> expect(const std::string& marker, std::chrono::milliseconds timeout,
                                 std::string& rest, bool* timedOut = nullptr);
  // Reads and drops what comes for a while (a console waking up).
  asio::awaitable<void> settle(std::chrono::milliseconds d);

  // Bytes read and not used by an answer: the relay's first frames may be among them.
  [[nodiscard]] Bytes takeLeftover();
  // The last bytes seen, for messages.
  [[nodiscard]] std::span<const std::uint8_t> recent() const;
  // A marker prefix, new for each dialog.
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  Channel& channel_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;  // of the read the timer may cancel
  Bytes buf_;                     // read, not yet used
  Bytes recent_;                  // the tail of everything read
  std::string token_;
};

// What the upload needs and says.
struct UploadJob {
  std::string file;  // on the host
  std::string to;    // in the guest; empty: a temporary name
  // Progress: bytes of the encoded file acknowledged, of total, each time a chunk is.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::function<void(const std::string&)> note;  // lines worth a log entry
};

// Pushes the file into the guest through its shell: base64 text, compressed when the guest can
// decompress it (xz, else gzip), in lines well under the terminal's 4095-byte limit, each
// acknowledged with its POSIX cksum before the next goes (so an unpaced line cannot overrun the
// guest's input), sent again when damaged or lost; checked by SHA-256 in the guest before it is
// made executable and renamed into place. A file already there with the same SHA-256 is kept.
// `installed` gets the path in the guest.
asio::awaitable<Status> uploadFile(ShellDialog& shell, const UploadJob& job,
                                   std::string& installed);

// The line typed to start the relay: the terminal goes raw without echo, PROGRAM runs with its
// arguments, and the terminal's usual settings come back when it ends.
[[nodiscard]] std::string startLine(const std::string& program,
                                    const std::vector<std::string>& args);

// A reading, for a person, of what a console said instead of the relay's hello.
[[nodiscard]] std::string explainConsole(std::span<const std::uint8_t> seen,
                                         const std::string& typedLine);

// The upload's status line: a bar, the share and bytes done, the rate and the time left.
[[nodiscard]] std::string uploadProgress(std::uint64_t done, std::uint64_t total,
                                         std::chrono::steady_clock::duration elapsed);

// POSIX cksum of data: the CRC and the length as `cksum` prints them ("CRC LEN").
[[nodiscard]] std::string posixCksum(std::span<const std::uint8_t> data);
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> data);
// Single-quoted for the shell.
[[nodiscard]] std::string shellQuote(const std::string& s);

}  // namespace ptyrelay::host
