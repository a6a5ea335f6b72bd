/*
 * Checks the host text helpers: C-style escaping of bytes, byte sizes and rates in decimal units
 * that change at each 1000, durations shown in ms below a second, and lowering only an ordinary
 * capitalised first word.
 */
#include "host/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ptyrelay::host {
namespace {

TEST(EscapeBytes, OneLineOfPrintableAscii) {
  const std::vector<std::uint8_t> in = {'o', 'k',  '\n', '\r', '\t', '\\',
                                        '"', 0x00, 0x1b, 0x7f, 0xff, ' '};
  // Control bytes, 0x7f and 0xff come out as \x hex, while the space stays literal.
  EXPECT_EQ(escapeBytes(in), "ok\\n\\r\\t\\\\\\\"\\x00\\x1b\\x7f\\xff ");
}

TEST(Sizes, ReadLikeAPersonWouldWriteThem) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(999), "999 B");
  EXPECT_EQ(formatBytes(1000), "1.0 kB");
  EXPECT_EQ(formatBytes(1'234'567), "1.2 MB");
  // From 10 of a unit upward, no decimal is shown.
  EXPECT_EQ(formatBytes(38'000'000), "38 MB");
  // 999600 bytes would round to 1000 kB, so it moves up to the next unit as 1.0 MB.
  EXPECT_EQ(formatBytes(999'600), "1.0 MB");
  EXPECT_EQ(formatRate(2.5e9), "2.5 GB/s");
  EXPECT_EQ(formatSeconds(std::chrono::milliseconds(250)), "250 ms");
  EXPECT_EQ(formatSeconds(std::chrono::milliseconds(2100)), "2.1 s");
  EXPECT_EQ(formatSeconds(std::chrono::seconds(30)), "30 s");
}

TEST(LowerFirst, OnlyAnOrdinaryCapitalisedWord) {
  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
  // An all-capitals word is left as it is.
  EXPECT_EQ(lowerFirst("EOF"), "EOF");
  EXPECT_EQ(lowerFirst(""), "");
}

}  // namespace
}  // namespace ptyrelay::host
