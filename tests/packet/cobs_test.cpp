/*
 * Checks cobsDecode against a table of encoded inputs, each paired with its decoded bytes or the
 * "invalid COBS packet" error. It then checks that output of the test support's encoder
 * round-trips through the decoder. The encoder is run with its trailing flag both set and unset.
 * Each code byte n covers n-1 data bytes. Those bytes are followed by an implied zero, except at
 * the end or after a full 0xFF block.
 */
#include "packet/cobs.h"

#include <gtest/gtest.h>

#include "support/fake_streams.h"
#include "support/packet_builder.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::concat;

Bytes repeated(std::size_t n, std::uint8_t b) {
  return Bytes(n, b);
}

// One table row. When ok is false, decoded is ignored: the result must carry the error and no
// bytes.
struct DecodeCase {
  const char* name;
  Bytes encoded;
  bool ok;
  Bytes decoded;
};

class CobsDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CobsDecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  CobsResult res = cobsDecode(c.encoded);
  if (c.ok) {
    EXPECT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.bytes, c.decoded);
    // Decoding drops one code byte per block and adds at most one zero in its place, so the output
    // never outgrows the input.
    EXPECT_LE(res.bytes.size(), c.encoded.size());
  } else {
    EXPECT_EQ(res.err.message(), "invalid COBS packet");
    EXPECT_TRUE(res.bytes.empty());
  }
}

// 254 non-zero bytes fill one block exactly, coded 0xFF, with no implied zero after it.
const Bytes k254 = repeated(254, 0x41);

// For example, {0x02,0x41,0x02,0x42} decodes to 0x41, 0x00, 0x42. After a full block, {0x01} is an
// empty last block that adds nothing, while {0x01,0x01} adds one zero. A code reaching past the
// end fails: 0x05 claims four bytes where two follow, and 0xFF followed by 253 bytes is one short.
// A code of zero also fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CobsDecodeTest,
    ::testing::Values(
        DecodeCase{"empty", {}, true, {}},
        DecodeCase{"oneBlock", bytesOf({0x03, 0x41, 0x42}), true, bytesOf({0x41, 0x42})},
        DecodeCase{"zeroBetweenBlocks", bytesOf({0x02, 0x41, 0x02, 0x42}), true,
                   bytesOf({0x41, 0x00, 0x42})},
        DecodeCase{"singleZero", bytesOf({0x01, 0x01}), true, bytesOf({0x00})},
        DecodeCase{"threeZeros", bytesOf({0x01, 0x01, 0x01, 0x01}), true,
                   bytesOf({0x00, 0x00, 0x00})},
        DecodeCase{"lastCodePastEnd", bytesOf({0x05, 0x41, 0x42}), false, {}},
        DecodeCase{"laterCodePastEnd", bytesOf({0x02, 0x41, 0x04, 0x42}), false, {}},
        DecodeCase{"codeZeroFirst", bytesOf({0x00, 0x41}), false, {}},
        DecodeCase{"codeZeroLater", bytesOf({0x02, 0x41, 0x00}), false, {}},
        DecodeCase{"fullBlock", concat({bytesOf({0xFF}), k254}), true, k254},
        DecodeCase{"fullBlockTrailing01", concat({bytesOf({0xFF}), k254, bytesOf({0x01})}), true,
                   k254},
        DecodeCase{"fullBlockThenBlock", concat({bytesOf({0xFF}), k254, bytesOf({0x02, 0x43})}),
                   true, concat({k254, bytesOf({0x43})})},
        DecodeCase{"fullBlockThenZero", concat({bytesOf({0xFF}), k254, bytesOf({0x01, 0x01})}),
                   true, concat({k254, bytesOf({0x00})})},
        DecodeCase{"fullBlockShort", concat({bytesOf({0xFF}), repeated(253, 0x41)}), false, {}}),
    [](const auto& info) { return info.param.name; });

// Whatever a standard encoder produces, in either form after a full block, decodes back.
TEST(CobsDecode, RoundTripsEncoderOutput) {
  // Lengths sit around block boundaries: 253/254/255 around one full block, 508/509 around two,
  // plus long zero runs and a 70000-byte payload.
  std::vector<Bytes> inputs = {
      bytesOf({0x00}),
      repeated(300, 0x00),
      repeated(253, 0x07),
      repeated(254, 0x07),
      repeated(255, 0x07),
      repeated(508, 0x07),
      repeated(509, 0x07),
      concat({k254, bytesOf({0x00})}),
      testing::payloadBytes(70000, 3),
  };
  // Adds sizes 1, 38, 75 and so on up to 593.
  for (std::size_t n = 1; n < 600; n += 37) inputs.push_back(testing::payloadBytes(n, 9));
  for (const Bytes& in : inputs) {
    for (bool trailing : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "size " << in.size() << " trailing " << trailing);
      Bytes enc = testing::cobsEncode(in, trailing);
      // The encoded form must hold no zero, since zero is the delimiter between packets.
      ASSERT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
      CobsResult res = cobsDecode(enc);
      ASSERT_FALSE(res.err);
      EXPECT_EQ(res.bytes, in);
    }
  }
}

}  // namespace
}  // namespace ptyrelay
