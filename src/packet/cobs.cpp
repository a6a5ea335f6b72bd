#include "packet/cobs.h"

namespace ptyrelay {

CobsResult cobsDecode(std::span<const std::uint8_t> encoded) {
  CobsResult res;
  res.bytes.reserve(encoded.size());
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    const std::size_t code = encoded[pos];
    const std::size_t remaining = encoded.size() - pos;  // code byte included
    if (code == 0 || code > remaining) {
      return {{}, Error::make("invalid COBS packet")};
    }
    // The block's bytes are copied unchecked: the delimiting already guarantees they are not 0.
    const auto block = encoded.subspan(pos + 1, code - 1);
    res.bytes.insert(res.bytes.end(), block.begin(), block.end());
    pos += code;
    // Every block but a full one (254 data bytes) and the last stands for a zero byte after it;
    // the last block's zero is the delimiter itself.
    if (code != 0xFF && pos < encoded.size()) res.bytes.push_back(0);
  }
  return res;
}

}  // namespace ptyrelay
