// Fuzzes the command line: the input, split at NUL bytes, is the argument vector after the
// program name.
//
// Properties:
// - an exit request carries status 0 with exactly the usage text (help), or status 2 with a
//   message of the parser's six kinds followed by the usage text;
// - parsed options pass validListener exactly when 1 <= port <= 65535 and the bind address is
//   one of the two accepted texts;
// - parsed options survive a round trip through their canonical arguments, arguments after
//   "--" change nothing, and options given again before the arguments are overridden by them;
// - every argument (and whatever follows its first "="), read as a port literal, gets the value
//   or the failure that an independent reading of the notation gives;
// - every argument, quoted for a message, is valid UTF-8 without control bytes and unquotes to
//   itself.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

namespace ptyrelay::fuzz {
namespace {

constexpr std::string_view program = "ptyrelay";

bool sameOptions(const Options& a, const Options& b) {
  return a.port == b.port && a.bind == b.bind && a.packets == b.packets && a.forward == b.forward;
}

// The parser's failure messages, up to their first placeholder.
constexpr std::string_view failurePrefixes[] = {
    "flag provided but not defined: -", "bad flag syntax: ",
    "flag needs an argument: -",        "invalid value \"",
    "invalid boolean value \"",
};

void checkExitRequest(const ExitRequest& req) {
  const std::string usage = usageText(program);
  if (req.status == exitClean) {
    require(req.text == usage, "help prints exactly the usage text");
    return;
  }
  require(req.status == exitBadUsage, "an exit request has status 0 or 2");
  require(req.text.size() > usage.size() &&
              std::string_view(req.text).substr(req.text.size() - usage.size()) == usage,
          "a parse failure ends with the usage text");
  const std::string_view message(req.text.data(), req.text.size() - usage.size());
  require(message.back() == '\n', "the failure message is a line of its own");
  bool known = false;
  for (std::string_view prefix : failurePrefixes) known = known || message.starts_with(prefix);
  require(known, "the failure message is one of the parser's");
}

// --- port literals, read independently ---

enum class Literal { value, outOfRange, malformed };

struct LiteralReading {
  Literal kind;
  std::int64_t value = 0;
};

int digitIn(char c, int base) {
  int d = 99;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d < base ? d : -1;
}

// Optional sign; then 0x/0X hex, 0b/0B binary, 0o/0O octal, a leading 0 octal, or decimal;
// single underscores only between digits, where a base prefix counts as a digit.
LiteralReading readLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char m = s[1];
    if (m == 'x' || m == 'X') base = 16, prefix = true;
    if (m == 'b' || m == 'B') base = 2, prefix = true;
    if (m == 'o' || m == 'O') base = 8, prefix = true;
    if (!prefix) base = 8;  // the leading 0 stays a digit
  }
  if (prefix) s.remove_prefix(2);
  if (s.empty()) return {Literal::malformed};

  std::uint64_t magnitude = 0;
  bool tooBig = false;  // beyond 64 bits
  bool lastWasDigit = prefix;
  for (char c : s) {
    if (c == '_') {
      if (!lastWasDigit) return {Literal::malformed};
      lastWasDigit = false;
      continue;
    }
    const int d = digitIn(c, base);
    if (d < 0) return {Literal::malformed};
    lastWasDigit = true;
    const auto b = static_cast<std::uint64_t>(base);
    const auto v = static_cast<std::uint64_t>(d);
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - v) / b) tooBig = true;
    if (!tooBig) magnitude = magnitude * b + v;
  }
  if (!lastWasDigit) return {Literal::malformed};
  constexpr std::uint64_t limit = std::uint64_t{1}
                                  << 63;  // |std::numeric_limits<std::int64_t>::min()|
  if (tooBig || (negative ? magnitude > limit : magnitude >= limit)) return {Literal::outOfRange};
  return {Literal::value, negative ? static_cast<std::int64_t>(0 - magnitude)
                                   : static_cast<std::int64_t>(magnitude)};
}

void checkLiteral(std::string_view text) {
  const Result<std::int64_t> got = parseIntLiteral(text);
  const LiteralReading want = readLiteral(text);
  switch (want.kind) {
    case Literal::value:
      require(!got.err, "a well-formed port literal in range parses");
      require(got.value == want.value, "a port literal parses to its value");
      break;
    case Literal::outOfRange:
      require(got.err && got.err.message() == "value out of range",
              "a well-formed port literal beyond 64 bits is out of range");
      break;
    case Literal::malformed:
      // Which of the two reasons a malformed literal gets is the parser's own affair.
      require(got.err &&
                  (got.err.message() == "parse error" || got.err.message() == "value out of range"),
              "a malformed port literal fails");
      break;
  }
}

// --- quoting ---

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F;
    if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F;
    if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the quoting; nothing when the text is not a well-formed quoted text.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == q.size()) return std::nullopt;
    const char e = q[i++];
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    bool done = false;
    for (std::size_t k = 0; k < simple.size(); k += 2) {
      if (simple[k] == e) {
        out += simple[k + 1];
        done = true;
      }
    }
    if (done) continue;
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i < digits) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUtf8(out, v);
    }
  }
  return out;
}

void checkQuoting(std::string_view text) {
  const std::string q = quoteText(text);
  require(validUtf8(q), "a quoted text is valid UTF-8");
  for (char c : q) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && b != 0x7F, "a quoted text holds no control byte");
  }
  const std::optional<std::string> back = unquote(q);
  require(back.has_value(), "a quoted text is well formed");
  require(*back == text, "a quoted text unquotes to the original");
}

// --- the option parser ---

std::vector<std::string_view> splitArgs(std::string_view input) {
  std::vector<std::string_view> args;
  for (;;) {
    const std::size_t nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

bool acceptedListener(std::int64_t port, std::string_view bind) {
  return port >= 1 && port <= 65535 && (bind == "127.0.0.1" || bind == "0.0.0.0");
}

void checkOptions(const Options& o, std::span<const std::string_view> args) {
  // The parsed port and its neighbours, with the parsed address.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t d : {-1, 0, 1}) {
    if ((d < 0 && o.port == lowest) || (d > 0 && o.port == highest)) continue;
    require(validListener(o.port + d, o.bind) == acceptedListener(o.port + d, o.bind),
            "validListener accepts exactly ports 1 to 65535 with an accepted address");
  }

  // The same options, written out canonically, read back the same, whichever way the values
  // are attached.
  const std::string port = std::to_string(o.port);
  const std::string bind = o.bind;
  const std::string portEq = "-port=" + port;
  const std::string bindEq = "--bind=" + bind;
  const std::string packets = o.packets ? "-packets=true" : "-packets=0";
  const std::string forward = o.forward ? "--forward=T" : "--forward=False";
  const std::string_view joined[] = {portEq, bindEq, packets, forward};
  const std::string_view separate[] = {"--port", port, "-bind", bind, packets, forward};
  for (std::span<const std::string_view> canonical :
       {std::span<const std::string_view>(joined), std::span<const std::string_view>(separate)}) {
    const ParseOutcome again = parseOptions(program, canonical);
    require(std::holds_alternative<Options>(again), "canonical arguments parse");
    require(sameOptions(std::get<Options>(again), o), "canonical arguments give the same options");
  }

  // An option given more than once takes its last value: values placed before the arguments
  // survive only where the arguments do not set the option.
  std::vector<std::string_view> earlier = {"-port=4242", "-bind=earlier", "-packets", "-forward"};
  earlier.insert(earlier.end(), args.begin(), args.end());
  const ParseOutcome overridden = parseOptions(program, earlier);
  require(std::holds_alternative<Options>(overridden), "valid options before the arguments parse");
  const Options& e = std::get<Options>(overridden);
  require(e.port == o.port || (o.port == 0 && e.port == 4242), "the last -port wins");
  require(e.bind == o.bind || (o.bind == defaultBind && e.bind == "earlier"),
          "the last -bind wins");
  require(e.packets == o.packets || (!o.packets && e.packets), "the last -packets wins");
  require(e.forward == o.forward || (!o.forward && e.forward), "the last -forward wins");

  // Everything after "--" is ignored, and so is everything after an argument that ends the
  // options; either way the result stays the same.
  std::vector<std::string_view> longer(args.begin(), args.end());
  longer.push_back("--");
  longer.push_back("-port=junk");
  const ParseOutcome extended = parseOptions(program, longer);
  require(std::holds_alternative<Options>(extended), "arguments after -- are ignored");
  require(sameOptions(std::get<Options>(extended), o), "arguments after -- change nothing");
}

}  // namespace
}  // namespace ptyrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ptyrelay;
  using namespace ptyrelay::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> args = splitArgs(input);

  const ParseOutcome outcome = parseOptions(program, args);
  if (const auto* req = std::get_if<ExitRequest>(&outcome)) {
    checkExitRequest(*req);
  } else {
    checkOptions(std::get<Options>(outcome), args);
  }
  for (std::string_view a : args) {
    checkLiteral(a);
    if (const std::size_t eq = a.find('='); eq != std::string_view::npos) {
      checkLiteral(a.substr(eq + 1));
    }
    checkQuoting(a);
  }
  return 0;
}
