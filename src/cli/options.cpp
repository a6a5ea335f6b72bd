#include "cli/options.h"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "cli/printable.h"

namespace ptyrelay {
namespace {

enum class OptionId { bind, forward, packets, port };
enum class Kind { text, integer, boolean };

struct OptionSpec {
  OptionId id;
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // shown in the usage text unless empty (a zero default)
};

// In alphabetical order of the names: the usage text lists them this way.
constexpr std::array<OptionSpec, 4> optionSpecs{{
    {OptionId::bind, "bind", Kind::text, "guest bind address", defaultBind},
    {OptionId::forward, "forward", Kind::boolean, "dial guest loopback port instead of listening",
     ""},
    {OptionId::packets, "packets", Kind::boolean, "resumable PTY input packets", ""},
    {OptionId::port, "port", Kind::integer, "guest listener port", ""},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : optionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::optional<bool> parseBoolWord(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of c as a digit in bases up to 36, or 36 when it is no digit at all.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lowerAscii(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a') + 10;
  return 36;
}

// `body` holds only digits of its base and underscores. Each underscore must sit between two
// digits; a base prefix before the body counts as a digit.
bool underscoresBetweenDigits(std::string_view body, bool afterPrefix) {
  bool afterDigit = afterPrefix;
  for (char c : body) {
    if (c == '_') {
      if (!afterDigit) return false;
      afterDigit = false;
    } else {
      afterDigit = true;
    }
  }
  return afterDigit;
}

void appendHex(std::string& out, unsigned value, int digits) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// Length of the well-formed UTF-8 sequence of two to four bytes at the start of s (shortest
// form, no surrogates, at most U+10FFFF), or 0. Stores its code point in cp.
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // shorter forms are overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  cp = static_cast<char32_t>(b0 & (0x7f >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(i) & 0x3f);
  return len;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = utf8Sequence(text.substr(i), cp);
      if (len == 0) {
        out += "\\x";
        appendHex(out, c, 2);
        ++i;
      } else if (!isPrintable(cp)) {
        // \u with four hex digits, \U with eight above U+FFFF.
        out += cp > 0xffff ? "\\U" : "\\u";
        appendHex(out, static_cast<unsigned>(cp), cp > 0xffff ? 8 : 4);
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          appendHex(out, c, 2);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::int64_t> parseIntLiteral(std::string_view text) {
  const auto parseError = [] { return Result<std::int64_t>{0, Error::make("parse error")}; };
  const auto outOfRange = [] { return Result<std::int64_t>{0, Error::make("value out of range")}; };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError();

  unsigned base = 10;
  bool prefixed = false;
  std::string_view body = s;
  if (s[0] == '0') {
    // "0x" alone is no prefix: it reads as octal and fails on the 'x'.
    const char marker = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    prefixed = marker == 'b' || marker == 'o' || marker == 'x';
    base = marker == 'b' ? 2 : marker == 'x' ? 16 : 8;
    body = s.substr(prefixed ? 2 : 1);
  }

  constexpr std::uint64_t maxMagnitude = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const unsigned d = digitValue(c);
    if (d >= base) return parseError();
    if (n > (maxMagnitude - d) / base) return outOfRange();
    n = n * base + d;
  }
  // A leading octal 0 is a digit of the body itself.
  if (underscores && !underscoresBetweenDigits(prefixed ? body : s, prefixed)) {
    return parseError();
  }

  constexpr std::uint64_t minMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (negative ? n > minMagnitude : n >= minMagnitude) return outOfRange();
  if (negative) {
    return {n == minMagnitude ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(n),
            Error()};
  }
  return {static_cast<std::int64_t>(n), Error()};
}

std::string usageText(std::string_view programName) {
  std::string out = "Usage of ";
  out.append(programName);
  out += ":\n";
  for (const OptionSpec& spec : optionSpecs) {
    out += "  -";
    out.append(spec.name);
    if (spec.kind == Kind::text) out += " string";
    if (spec.kind == Kind::integer) out += " int";
    out += "\n    \t";
    out.append(spec.help);
    if (!spec.defaultText.empty()) {
      out += " (default ";
      out += quoteText(spec.defaultText);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParseOutcome parseOptions(std::string_view programName, std::span<const std::string_view> args) {
  Options options;
  const auto failure = [programName](std::string line) {
    line += '\n';
    line += usageText(programName);
    return ExitRequest{exitBadUsage, std::move(line)};
  };

  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // The options end at the first argument that is no option, and at "--", which is dropped.
    // What follows is ignored.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++i;

    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") return ExitRequest{exitClean, usageText(programName)};
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (spec->kind == Kind::boolean) {
      // Only "=value" gives a boolean a value; a bare name sets it.
      bool on = true;
      if (value) {
        const std::optional<bool> word = parseBoolWord(*value);
        if (!word) {
          return failure("invalid boolean value " + quoteText(*value) + " for -" +
                         std::string(name) + ": parse error");
        }
        on = *word;
      }
      (spec->id == OptionId::packets ? options.packets : options.forward) = on;
      continue;
    }

    // A valued option takes the next argument whatever it looks like.
    if (!value) {
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (spec->id == OptionId::port) {
      const Result<std::int64_t> parsed = parseIntLiteral(*value);
      if (parsed.err) {
        return failure("invalid value " + quoteText(*value) + " for flag -" + std::string(name) +
                       ": " + parsed.err.message());
      }
      options.port = parsed.value;
    } else {
      options.bind = std::string(*value);
    }
  }
  return options;
}

bool validListener(std::int64_t port, std::string_view bind) {
  // One unsigned comparison rejects 0, every negative port and everything above 65535.
  if (static_cast<std::uint64_t>(port) - 1 > 65534) return false;
  return bind == "127.0.0.1" || bind == "0.0.0.0";
}

}  // namespace ptyrelay
