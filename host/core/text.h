// Text for people: escaped bytes, sizes, rates and durations in the tool's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace ptyrelay::host {

// Bytes as one line of printable ASCII: \n, \r, \t, \\, \" and \xHH for the rest.
[[nodiscard]] std::string escapeBytes(std::span<const std::uint8_t> bytes);
// A system message with its first letter in lower case ("Connection refused" -> "connection
// refused"), as the tool's messages read.
[[nodiscard]] std::string lowerFirst(std::string text);
// 1234567 -> "1.2 MB", 999 -> "999 B" (powers of 1000).
[[nodiscard]] std::string formatBytes(std::uint64_t bytes);
// Bytes per second: "38 MB/s".
[[nodiscard]] std::string formatRate(double bytesPerSecond);
// "2.1 s", "30 s", "250 ms".
[[nodiscard]] std::string formatSeconds(std::chrono::duration<double> d);

}  // namespace ptyrelay::host
