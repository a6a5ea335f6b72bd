/*
 * Turns raw bytes and numbers into text for messages: escapes, a lower-cased first letter, and
 * sizes, rates and durations scaled by powers of 1000.
 */
#include "host/core/text.h"

#include <cctype>
#include <cstdio>

namespace ptyrelay::host {

std::string escapeBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          // Room for a backslash, "x", two hex digits and the terminating null.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", b);
          out += hex;
        }
    }
  }
  return out;
}

std::string lowerFirst(std::string text) {
  // Only a capital that starts an ordinary word: "EOF" and the like stay as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace {

std::string scaled(double v, const char* unit) {
  static constexpr const char* prefixes[] = {"", "k", "M", "G", "T"};
  int p = 0;
  // Dividing from 999.5 up moves values that would print as "1000" to the next prefix: 999.6
  // becomes "1.0 kB". T is the largest prefix.
  while (v >= 999.5 && p < 4) {
    v /= 1000;
    ++p;
  }
  char buf[32];
  if (p == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
  } else {
    // Below 9.95 one decimal is shown: 1234567 gives "1.2 MB", and 12345678 gives "12 MB".
    std::snprintf(buf, sizeof buf, v < 9.95 ? "%.1f %s%s" : "%.0f %s%s", v, prefixes[p], unit);
  }
  return buf;
}

}  // namespace

std::string formatBytes(std::uint64_t bytes) {
  return scaled(static_cast<double>(bytes), "B");
}

std::string formatRate(double bytesPerSecond) {
  return scaled(bytesPerSecond < 0 ? 0 : bytesPerSecond, "B/s");
}

std::string formatSeconds(std::chrono::duration<double> d) {
  const double s = d.count();
  char buf[32];
  // Under a second the value is shown in ms (0.25 gives "250 ms"), under ten seconds with one
  // decimal, and above that whole seconds.
  if (s < 1) {
    std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
  } else if (s < 10) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  }
  return buf;
}

}  // namespace ptyrelay::host
