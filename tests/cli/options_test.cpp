/*
 * Tests the relay's command-line layer. parseOptions turns an argument list into either Options or
 * an ExitRequest that holds an exit status and the text to print, and usageText renders the help
 * block. Beside them, parseIntLiteral reads integer literals, validListener judges a port and bind
 * pair, and quoteText escapes text for display. The option cases run through the shared parse
 * helper with one fixed program name, so every expected exit text can be rebuilt from usageText of
 * that same name. Tables of parameterised cases pin down exact behaviour: flag syntax, where
 * parsing stops, integer bases and digit separators, and which Unicode code points count as
 * printable.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace ptyrelay {
namespace {

// The name that parse passes to parseOptions; ExitTest builds its expected text from
// usageText(program), so both sides change together if it changes.
constexpr std::string_view program = "ptyrelay";

// Every option test goes through here so that the program name cannot differ between the parse and
// the expected usage text.
ParseOutcome parse(const std::vector<std::string_view>& args) {
  return parseOptions(program, args);
}

// The program name is copied verbatim, spaces and path included. Flags are listed by name, each
// non-boolean is followed by its type word, and a default is shown only for -bind.
TEST(UsageText, IsExact) {
  EXPECT_EQ(usageText("/usr/bin/relay x"),
            "Usage of /usr/bin/relay x:\n"
            "  -bind string\n"
            "    \tguest bind address (default \"127.0.0.1\")\n"
            "  -forward\n"
            "    \tdial guest loopback port instead of listening\n"
            "  -packets\n"
            "    \tresumable PTY input packets\n"
            "  -port int\n"
            "    \tguest listener port\n");
}

// One accepted command line and the four Options fields it must produce.
struct AcceptCase {
  const char* name;
  std::vector<std::string_view> args;
  std::int64_t port;
  std::string bind;
  bool packets;
  bool forward;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << c.name;
}

class AcceptTest : public ::testing::TestWithParam<AcceptCase> {};

// When parsing does not yield Options, the ExitRequest's text is printed, so the failure shows the
// parser's own complaint.
TEST_P(AcceptTest, Options) {
  const AcceptCase& c = GetParam();
  const ParseOutcome got = parse(c.args);
  const auto* opts = std::get_if<Options>(&got);
  ASSERT_NE(opts, nullptr) << std::get<ExitRequest>(got).text;
  EXPECT_EQ(opts->port, c.port);
  EXPECT_EQ(opts->bind, c.bind);
  EXPECT_EQ(opts->packets, c.packets);
  EXPECT_EQ(opts->forward, c.forward);
}

// Worked traces: a flag that takes a value consumes the next argument even if it starts with a
// dash, so "-bind -forward" sets bind to "-forward". A bare boolean never consumes the next
// argument, so the "false" in FalseWordEndsOptions is a positional word that ends parsing, and the
// later -port 8080 is never read. In LastValueWins, -packets=false overrides -packets, and
// -forward=T overrides -forward=f. Each instance's test name is taken from the case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptTest,
    ::testing::Values(
        AcceptCase{"Defaults", {}, 0, "127.0.0.1", false, false},
        AcceptCase{
            "SeparateValue", {"-port", "8080", "-bind", "0.0.0.0"}, 8080, "0.0.0.0", false, false},
        AcceptCase{"DoubleDash", {"--port", "8080", "--forward"}, 8080, "127.0.0.1", false, true},
        AcceptCase{"EqualsValue", {"-port=8080", "--bind=0.0.0.0"}, 8080, "0.0.0.0", false, false},
        AcceptCase{"EmptyValueAfterEquals", {"-bind="}, 0, "", false, false},
        AcceptCase{"ValueKeepsLaterEquals", {"-bind=a=b"}, 0, "a=b", false, false},
        AcceptCase{"DashValueIsTaken", {"-bind", "-forward"}, 0, "-forward", false, false},
        AcceptCase{"DoubleDashValueIsTaken", {"-bind", "--", "-port", "1"}, 1, "--", false, false},
        AcceptCase{"EmptySeparateValue", {"-bind", "", "-packets"}, 0, "", true, false},
        AcceptCase{"NegativeSeparateValue", {"-port", "-5"}, -5, "127.0.0.1", false, false},
        AcceptCase{"BareBooleans", {"-packets", "--forward"}, 0, "127.0.0.1", true, true},
        AcceptCase{"FalseWordEndsOptions",
                   {"-packets", "false", "-port", "8080"},
                   0,
                   "127.0.0.1",
                   true,
                   false},
        AcceptCase{"DoubleDashEndsAndIsDropped",
                   {"-port", "1", "--", "-port", "2", "-x"},
                   1,
                   "127.0.0.1",
                   false,
                   false},
        AcceptCase{"LoneDashEnds", {"-port", "1", "-", "-port", "2"}, 1, "127.0.0.1", false, false},
        AcceptCase{
            "EmptyArgumentEnds", {"-port", "1", "", "-forward"}, 1, "127.0.0.1", false, false},
        AcceptCase{"TrailingWordsIgnored",
                   {"-port", "8080", "more", "words", "-h", "-x", "---"},
                   8080,
                   "127.0.0.1",
                   false,
                   false},
        AcceptCase{"LastValueWins",
                   {"-port", "1", "-port=2", "-bind", "a", "--bind=b", "-packets", "-packets=false",
                    "-forward=f", "-forward=T"},
                   2,
                   "b",
                   false,
                   true},
        AcceptCase{"PortNotation", {"-port=0x1f90"}, 8080, "127.0.0.1", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers twelve words, six that parse as true and six as false, each in its exact spelling.
TEST(BooleanWords, TwelveAcceptedWords) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    const std::string arg = "-forward=" + std::string(word);
    // Start from true for -packets so a parser that ignores the value is caught too.
    const std::string off = "-packets=" + std::string(word == "1" ? "0" : "f");
    // -packets is set first with no value, so it starts out true and only a correctly parsed false
    // word can turn it off again.
    const ParseOutcome got = parse({"-packets", arg, off});
    const auto* opts = std::get_if<Options>(&got);
    ASSERT_NE(opts, nullptr) << word;
    EXPECT_TRUE(opts->forward) << word;
    EXPECT_FALSE(opts->packets) << word;
  }
  // Each false word arrives through the double-dash form, after a bare -packets has set the flag
  // to true.
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    const std::string arg = "--packets=" + std::string(word);
    const ParseOutcome got = parse({"-packets", arg});
    const auto* opts = std::get_if<Options>(&got);
    ASSERT_NE(opts, nullptr) << word;
    EXPECT_FALSE(opts->packets) << word;
  }
}

// One command line that must end the program, with the expected status and first line of text.
struct ExitCase {
  const char* name;
  std::vector<std::string_view> args;
  int status;
  std::string message;  // the line before the usage text; empty for help
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

// Help expects status 0 and the usage text alone. A failure expects status 2, its message line, a
// newline and then the usage text.
TEST_P(ExitTest, StatusAndText) {
  const ExitCase& c = GetParam();
  const ParseOutcome got = parse(c.args);
  const auto* exit = std::get_if<ExitRequest>(&got);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, c.status);
  const std::string expected =
      c.message.empty() ? usageText(program) : c.message + "\n" + usageText(program);
  EXPECT_EQ(exit->text, expected);
}

// The first argument that ends the run decides the outcome. -h before "-x" and "-port=abc" gives
// help, while FirstFailureWins puts -nope before -h and gets a failure. A help flag is accepted
// even with a value attached, empty or not.
INSTANTIATE_TEST_SUITE_P(
    Help, ExitTest,
    ::testing::Values(ExitCase{"Short", {"-h"}, 0, ""}, ExitCase{"Long", {"-help"}, 0, ""},
                      ExitCase{"ShortDoubleDash", {"--h"}, 0, ""},
                      ExitCase{"LongDoubleDash", {"--help"}, 0, ""},
                      ExitCase{"WithValue", {"-h=1"}, 0, ""},
                      ExitCase{"LongWithEmptyValue", {"--help="}, 0, ""},
                      ExitCase{"AfterOptions", {"-port", "8080", "-forward", "-help"}, 0, ""},
                      ExitCase{"BeforeBadArguments", {"-h", "-x", "-port=abc"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure messages report the flag with one dash and without its value, even when it was
// written as --x=5. Names are case-sensitive. A name that is empty or begins with a third dash is
// bad syntax. A bad value is shown quoted and escaped, followed by the parseIntLiteral error it
// caused.
INSTANTIATE_TEST_SUITE_P(
    Failures, ExitTest,
    ::testing::Values(
        ExitCase{"Undefined", {"-x"}, 2, "flag provided but not defined: -x"},
        ExitCase{"UndefinedWithValue", {"--x=5"}, 2, "flag provided but not defined: -x"},
        ExitCase{
            "NamesAreCaseSensitive", {"-Port", "1"}, 2, "flag provided but not defined: -Port"},
        ExitCase{"FirstFailureWins",
                 {"-port=1", "-nope", "-h"},
                 2,
                 "flag provided but not defined: -nope"},
        ExitCase{"ThreeDashes", {"---port", "1"}, 2, "bad flag syntax: ---port"},
        ExitCase{"OnlyThreeDashes", {"---"}, 2, "bad flag syntax: ---"},
        ExitCase{"NameStartsWithEquals", {"-=x"}, 2, "bad flag syntax: -=x"},
        ExitCase{"DoubleDashEquals", {"--=x"}, 2, "bad flag syntax: --=x"},
        ExitCase{"LoneEquals", {"-="}, 2, "bad flag syntax: -="},
        ExitCase{"PortWithoutValue", {"-port"}, 2, "flag needs an argument: -port"},
        ExitCase{"BindWithoutValue", {"-packets", "--bind"}, 2, "flag needs an argument: -bind"},
        ExitCase{"PortNotANumber",
                 {"-port", "abc"},
                 2,
                 "invalid value \"abc\" for flag -port: parse error"},
        ExitCase{"PortEmptyAfterEquals",
                 {"-port="},
                 2,
                 "invalid value \"\" for flag -port: parse error"},
        ExitCase{"PortValueQuoted",
                 {"-port", "a\"b\\c\n"},
                 2,
                 "invalid value \"a\\\"b\\\\c\\n\" for flag -port: parse error"},
        ExitCase{"PortTooLarge",
                 {"--port", "9223372036854775808"},
                 2,
                 "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        ExitCase{"PortTooSmall",
                 {"-port=-9223372036854775809"},
                 2,
                 "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
        ExitCase{"BadBoolean",
                 {"-packets=yes"},
                 2,
                 "invalid boolean value \"yes\" for -packets: parse error"},
        ExitCase{"EmptyBoolean",
                 {"--forward="},
                 2,
                 "invalid boolean value \"\" for -forward: parse error"},
        ExitCase{"MixedCaseBoolean",
                 {"-forward=tRUE"},
                 2,
                 "invalid boolean value \"tRUE\" for -forward: parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

// One literal for parseIntLiteral and either its value or the exact error message expected.
struct IntCase {
  const char* text;
  std::int64_t value;
  const char* err;  // "" for success
};

// Prints the literal through quoteText, so cases made of raw bytes stay readable in failure
// output.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << quoteText(c.text);
}

class IntLiteralTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntLiteralTest, Parses) {
  const IntCase& c = GetParam();
  const Result<std::int64_t> got = parseIntLiteral(c.text);
  // The error message is compared even for valid input, where it must be empty; the value is
  // checked only when parsing succeeded.
  EXPECT_EQ(got.err.message(), c.err) << '"' << c.text << '"';
  if (got.err.ok()) {
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
  }
}

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// The valid cases show these rules: 0x, 0o and 0b prefixes in either case; a bare leading 0 means
// octal (017620 is 8080); single underscores between digits or right after a prefix; and an
// optional sign. "0065535" is octal, 27485, which matches the C++ octal literal 065535. The
// magnitude 0x8000000000000000 is accepted only when negative.
INSTANTIATE_TEST_SUITE_P(
    Valid, IntLiteralTest,
    ::testing::Values(IntCase{"8080", 8080, ""}, IntCase{"0x1f90", 8080, ""},
                      IntCase{"0X1F90", 8080, ""}, IntCase{"0o17620", 8080, ""},
                      IntCase{"0O17620", 8080, ""}, IntCase{"017620", 8080, ""},
                      IntCase{"8_080", 8080, ""}, IntCase{"0b1111110010000", 8080, ""},
                      IntCase{"0B1_1111_1001_0000", 8080, ""}, IntCase{"0x_1f90", 8080, ""},
                      IntCase{"0_17620", 8080, ""}, IntCase{"+8080", 8080, ""},
                      IntCase{"-8080", -8080, ""}, IntCase{"-0x1f90", -8080, ""},
                      IntCase{"0", 0, ""}, IntCase{"00", 0, ""}, IntCase{"-0", 0, ""},
                      IntCase{"0065535", 065535, ""}, IntCase{"9223372036854775807", int64Max, ""},
                      IntCase{"0x7fffffffffffffff", int64Max, ""},
                      IntCase{"-9223372036854775808", int64Min, ""},
                      IntCase{"-0x8000000000000000", int64Min, ""}));

// The invalid cases reject surrounding whitespace, two signs, prefixes with no digits, digits
// outside the base ("08", "0o8", "0b102"), and underscores that are doubled, leading, trailing or
// placed right after a sign. Values outside int64_t give "value out of range" rather than "parse
// error".
INSTANTIATE_TEST_SUITE_P(
    Invalid, IntLiteralTest,
    ::testing::Values(IntCase{"", 0, "parse error"}, IntCase{"+", 0, "parse error"},
                      IntCase{"-", 0, "parse error"}, IntCase{"abc", 0, "parse error"},
                      IntCase{"0x", 0, "parse error"}, IntCase{"0b", 0, "parse error"},
                      IntCase{"0o", 0, "parse error"}, IntCase{"0x1g", 0, "parse error"},
                      IntCase{"08", 0, "parse error"}, IntCase{"0b102", 0, "parse error"},
                      IntCase{"0o8", 0, "parse error"}, IntCase{"+-1", 0, "parse error"},
                      IntCase{"--1", 0, "parse error"}, IntCase{" 1", 0, "parse error"},
                      IntCase{"1 ", 0, "parse error"}, IntCase{"1.0", 0, "parse error"},
                      IntCase{"1e3", 0, "parse error"}, IntCase{"\xef\xbc\x98", 0, "parse error"},
                      IntCase{"8__080", 0, "parse error"}, IntCase{"_8080", 0, "parse error"},
                      IntCase{"8080_", 0, "parse error"}, IntCase{"-_8080", 0, "parse error"},
                      IntCase{"0x__1f90", 0, "parse error"}, IntCase{"0x_", 0, "parse error"},
                      IntCase{"0_", 0, "parse error"}, IntCase{"_", 0, "parse error"},
                      IntCase{"9223372036854775808", 0, "value out of range"},
                      IntCase{"-9223372036854775809", 0, "value out of range"},
                      IntCase{"0x8000000000000000", 0, "value out of range"},
                      IntCase{"18446744073709551615", 0, "value out of range"},
                      IntCase{"-18446744073709551616", 0, "value out of range"},
                      // Overflow is found while reading digits, before a later bad character.
                      IntCase{"99999999999999999999x", 0, "value out of range"},
                      IntCase{"99999999999999999999_", 0, "value out of range"}));

TEST(ValidListener, PortRangeAndBindAddress) {
  struct Case {
    std::int64_t port;
    std::string_view bind;
    bool valid;
  };
  // The last case is an 8-byte view with a trailing NUL, so a check that compared only up to the
  // first NUL, as C strings do, would wrongly accept it.
  const Case cases[] = {
      {1, "127.0.0.1", true},
      {8080, "0.0.0.0", true},
      {65535, "127.0.0.1", true},
      {65536, "127.0.0.1", false},
      {0, "127.0.0.1", false},
      {-1, "127.0.0.1", false},
      {int64Min, "127.0.0.1", false},
      {int64Max, "0.0.0.0", false},
      {-65535, "0.0.0.0", false},
      {8080, "localhost", false},
      {8080, "::1", false},
      {8080, "127.0.0.2", false},
      {8080, " 127.0.0.1", false},
      {8080, "127.0.0.1 ", false},
      {8080, "", false},
      {8080, std::string_view("0.0.0.0\0", 8), false},
  };
  for (const Case& c : cases) {
    // The message shows the port and the quoted bind address, so a failing row can be found in the
    // table.
    EXPECT_EQ(validListener(c.port, c.bind), c.valid) << c.port << " \"" << c.bind << '"';
  }
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 1-2", R"("abc 1-2")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\x80", R"("\xff\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xe2\x82x", R"("\xe2\x82x")"},
      // Not printable beyond C0, DEL and C1: format characters, separators other than the ASCII
      // space, private use, unassigned; four hex digits, or eight above U+FFFF.
      {"\xc2\xad", R"("\u00ad")"},                      // U+00AD soft hyphen (Cf)
      {"\xc2\xa0", R"("\u00a0")"},                      // U+00A0 no-break space (Zs)
      {"\xe2\x80\x8b", R"("\u200b")"},                  // U+200B zero width space (Cf)
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},              // U+2028 line separator (Zl)
      {"\xe2\x80\xa9", R"("\u2029")"},                  // U+2029 paragraph separator (Zp)
      {"\xef\xbb\xbf", R"("\ufeff")"},                  // U+FEFF byte order mark (Cf)
      {"\xe3\x80\x80", R"("\u3000")"},                  // U+3000 ideographic space (Zs)
      {"\xee\x80\x80", R"("\ue000")"},                  // U+E000 private use (Co)
      {"\xcd\xb8", R"("\u0378")"},                      // U+0378 unassigned (Cn)
      {"\xef\xbf\xbf", R"("\uffff")"},                  // U+FFFF noncharacter (Cn)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},          // U+E0001 language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},          // U+10FFFF noncharacter (Cn)
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},          // U+1D173 musical format (Cf)
      // Printable: letters, marks, numbers, punctuation, symbols, in every plane.
      {"e\xcc\x81", "\"e\xcc\x81\""},                   // U+0301 combining acute (Mn)
      {"\xd9\xa3", "\"\xd9\xa3\""},                      // U+0663 Arabic-Indic three (Nd)
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},              // U+2014 em dash (Pd)
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},      // U+20000 CJK ideograph (Lo)
  };
  // EXPECT_EQ prints both strings on a mismatch, so no per-case message is needed.
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.out);
}

}  // namespace
}  // namespace ptyrelay
