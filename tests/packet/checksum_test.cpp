/*
 * Checks crc32Ieee and sha256 against fixed expected digests, including empty input and a million
 * 'a' bytes. crc32Ieee is also compared with testing::referenceCrc32, the bitwise CRC the packet
 * builder uses, over payloads of several sizes.
 */
#include "packet/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/fake_streams.h"
#include "support/packet_builder.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::bytesOf;

// Lowercase, two hex digits per byte; buf holds two digits plus the terminator snprintf writes.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  char buf[3];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    out += buf;
  }
  return out;
}

TEST(Crc32, KnownVectors) {
  EXPECT_EQ(crc32Ieee(bytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32Ieee({}), 0u);
  EXPECT_EQ(crc32Ieee(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  // The test side's bitwise CRC that the packet builder uses.
  EXPECT_EQ(testing::referenceCrc32(bytesOf("123456789")), 0xCBF43926u);
}

TEST(Crc32, MatchesBitwiseReference) {
  // Sizes on both sides of 16 and one just past 65536, each with its own payload seed.
  for (std::size_t n : {1u, 15u, 16u, 1000u, 65552u}) {
    Bytes data = testing::payloadBytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(crc32Ieee(data), testing::referenceCrc32(data)) << n;
  }
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(sha256(bytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha256(Bytes(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace ptyrelay
