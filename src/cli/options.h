// The command line: the four options, their parser, the usage text and the listener check.
//
// The parser never prints and never exits. Help and parse failures come back as an exit request
// carrying the status and the exact text for standard error, so the caller decides how to end
// the process and tests can check every byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/result.h"

namespace ptyrelay {

// Exit statuses of the process.
inline constexpr int exitClean = 0;     // clean end of a run, or help
inline constexpr int exitFailed = 1;    // the run ended with an error
inline constexpr int exitBadUsage = 2;  // the command line is unusable

inline constexpr std::string_view defaultBind = "127.0.0.1";

struct Options {
  std::int64_t port = 0;          // -port; 0 is never a valid port
  std::string bind{defaultBind};  // -bind; checked in both modes, used by listen mode only
  bool packets = false;           // -packets: standard input carries resumable packets
  bool forward = false;           // -forward: dial the loopback port instead of listening
};

// The parser wants the process to end now with `status`, after writing `text` to standard error.
struct ExitRequest {
  int status = exitBadUsage;
  std::string text;
};

using ParseOutcome = std::variant<Options, ExitRequest>;

// Parses the arguments after the program name. Help gives status 0 and the usage text; a parse
// failure gives status 2, its message line and then the usage text. Arguments after the end of
// the options are ignored.
[[nodiscard]] ParseOutcome parseOptions(std::string_view programName,
                                        std::span<const std::string_view> args);

// "Usage of <programName>:" and two lines per option, in alphabetical order of the names.
[[nodiscard]] std::string usageText(std::string_view programName);

// True when 1 <= port <= 65535 and bind is exactly "127.0.0.1" or "0.0.0.0".
[[nodiscard]] bool validListener(std::int64_t port, std::string_view bind);

// A signed 64-bit integer literal: optional sign, then decimal digits, 0x/0X hexadecimal, 0o/0O
// or a leading 0 octal, 0b/0B binary; single underscores between digits (the base prefix counts
// as a digit, so 0x_1f90 is allowed). On failure err is "parse error" or "value out of range";
// overflow found while reading the digits is reported even if a bad character comes later.
[[nodiscard]] Result<std::int64_t> parseIntLiteral(std::string_view text);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for
// other ASCII control bytes, DEL and bytes that are not valid UTF-8; every other character that
// is not printable (see isPrintable: C1 controls, format characters such as U+00AD and U+FEFF,
// separators such as U+00A0 and U+2028, private use, unassigned) as \uNNNN, or \UNNNNNNNN above
// U+FFFF, in lower-case hex. Printable characters are copied unchanged, so the result is one
// line whatever the text.
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace ptyrelay
