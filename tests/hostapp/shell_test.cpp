// The pieces of the guest-shell dialog that can go wrong quietly: the checksums and encodings the
// guest's own tools must agree with, the quoting of the start line, and the readings of a console
// that did not start the relay.
#include "host/app/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/sys/process.h"

namespace ptyrelay::host {
namespace {

// What a shell command prints for the given input (the guest's tools, run here).
std::string runFilter(const std::string& command, const std::string& input) {
  // The input goes into a unique temporary file that is redirected as the command's standard
  // input, so popen only needs its read end.
  char path[] = "/tmp/shell_test_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  std::string out;
  FILE* p = ::popen((command + " < " + path).c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  ::unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Trailing newlines and spaces are gone, so a tool's closing newline does not count against the
  // expected text.
  return out;
}

// The samples cover the empty input, lengths on each side of base64's three-byte groups, a
// 3074-byte run, and 70000 seeded pseudo-random bytes that include zero and high bytes; the fixed
// seed keeps every run the same.
std::vector<std::string> samples() {
  std::mt19937 rng(7);
  std::string random(70000, '\0');
  // Each engine value is 32 bits wide, and the cast keeps its low byte.
  for (char& c : random) c = static_cast<char>(rng());
  return {"", "a", "ab", "abc", "abcd\n", std::string(3073, 'Q') + "\n", random};
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(GuestTools, CksumAgreesWithPosixCksum) {
  for (const std::string& s : samples()) {
    // Reading standard input, cksum prints the checksum and the length with no file name, and
    // posixCksum must produce that same text.
    EXPECT_EQ(posixCksum(bytes(s)), runFilter("cksum", s)) << "length " << s.size();
  }
}

TEST(GuestTools, Base64AgreesWithBase64AndDecodesBack) {
  for (const std::string& s : samples()) {
    const std::string encoded = base64Encode(bytes(s));
    // With -w0 the tool does not wrap lines, so the 70000-byte sample encodes to one line, as
    // base64Encode gives.
    EXPECT_EQ(encoded, runFilter("base64 -w0", s)) << "length " << s.size();
    // The decoded output passes through runFilter's trimming, so the expected value is trimmed the
    // same way: "abcd\n" is compared as "abcd".
    EXPECT_EQ(runFilter("base64 -d", encoded), [&] {
      std::string t = s;
      while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
      return t;
    }());
  }
}

TEST(StartLine, QuotesWhatTheShellWouldOtherwiseRead) {
  // The console is set raw before the program runs and restored with stty sane after it, and every
  // word is single-quoted, plain ones included.
  EXPECT_EQ(startLine("/opt/relay bin/ptyrelay", {"-port", "80"}),
            "stty raw -echo -iexten cs8 -parenb -istrip; '/opt/relay bin/ptyrelay' '-port' "
            "'80'; stty sane");
  // A quote in the name cannot end the quoting early: the shell reads one word.
  const std::string line = startLine("it's; rm -rf /", {});
  // The quoted name itself contains "; ", but it lies between the first "; " (after the stty
  // flags) and the last "; stty", so the slice is the whole quoted name.
  const std::string program =
      line.substr(line.find("; ") + 2, line.rfind("; stty") - line.find("; ") - 2);
  // The eval with set -- splits the text into words; "4" means the name stayed one word ahead of
  // x, y and z.
  EXPECT_EQ(runFilter("sh -c 'eval \"set -- $(cat)\"; printf \"%s|%s\" \"$#\" \"$1\"'",
                      program + " x y z"),
            "4|it's; rm -rf /")
      << line;
  // The quote closes, an escaped quote follows, and the quoting reopens.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // Inside single quotes, $HOME and the backticks stay literal through eval.
  EXPECT_EQ(runFilter("sh -c 'eval \"printf %s $(cat)\"'", shellQuote("it's; $HOME `x`")),
            "it's; $HOME `x`");
}

TEST(ExplainConsole, ReadsWhatCameInsteadOfTheHello) {
  const std::string typed = "stty raw -echo; '/usr/bin/ptyrelay' '-port' '80'; stty sane";
  struct Case {
    std::string seen;
    std::string reading;
  };
  // The cases are blank output, a login or password prompt, the shell's not-found error in two
  // wordings, and the typed line echoed back unchanged.
  const std::vector<Case> cases = {
      {"", "nothing came back"},
      {"\r\n  \r\n", "nothing came back"},
      {"Debian GNU/Linux 12 guest ttyS0\r\n\r\nguest login: ", "log in on the console first"},
      {"Password: ", "log in on the console first"},
      {typed + "\r\nsh: 1: /usr/bin/ptyrelay: not found\r\n$ ", "missing in the guest"},
      {typed + "\r\nsh: /usr/bin/ptyrelay: No such file or directory\r\n", "missing in the guest"},
      {"$ " + typed + "\r\n", "did not go raw"},
  };
  for (const Case& c : cases) {
    const std::string r = explainConsole(bytes(c.seen), typed);
    EXPECT_NE(r.find(c.reading), std::string::npos) << "seen: " << c.seen << "\nreading: " << r;
  }
  // Text it does not recognise gives an empty reading.
  EXPECT_EQ(explainConsole(bytes("random kernel chatter"), typed), "");
}

TEST(UploadProgress, BarShareBytesRateAndTimeLeft) {
  // 250000 of 1000000 bytes is 25%, which fills 6 of the 24 cells; over 10 s that is 25 kB/s, and
  // the remaining 750000 bytes at that rate take 30 s.
  EXPECT_EQ(uploadProgress(250'000, 1'000'000, std::chrono::seconds(10)),
            "upload [######..................] 25% 250 kB of 1.0 MB, 25 kB/s, 30 s left");
  // A finished upload shows no time left.
  EXPECT_EQ(uploadProgress(1'000'000, 1'000'000, std::chrono::seconds(40)),
            "upload [########################] 100% 1.0 MB of 1.0 MB, 25 kB/s");
}

}  // namespace
}  // namespace ptyrelay::host
