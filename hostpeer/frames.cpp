/*
 * Builds frames as a 9-byte header plus payload, and cuts an incoming byte stream back into
 * frames, keeping any unfinished tail in buf_ across calls to feed.
 */
#include "hostpeer/frames.h"

#include <algorithm>
#include <string>

#include "base/bytes.h"

namespace ptyrelay::hostpeer {

Bytes encodeFrame(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  Bytes out(frameHeaderLen + payload.size());
  out[0] = type;
  // Bytes 1 to 4 hold the id and bytes 5 to 8 the payload length, both big-endian.
  storeBe32(&out[1], id);
  storeBe32(&out[5], static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + frameHeaderLen);
  return out;
}

Bytes creditPayload(std::uint32_t count) {
  Bytes out(4);
  storeBe32(out.data(), count);
  return out;
}

Status FrameParser::feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
  if (failed_) return Status::fail("frame stream already broken");
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  Status result;
  while (buf_.size() - pos >= frameHeaderLen) {
    const std::uint8_t* h = buf_.data() + pos;
    const std::uint32_t len = loadBe32(h + 5);
    if (len > maxFramePayload) {
      failed_ = true;
      result = Status::fail("oversized frame: length " + std::to_string(len));
      break;
    }
    // For example, with 12 bytes buffered and a header giving length 5, the frame needs 14, so the
    // 12 bytes wait for the next call.
    if (buf_.size() - pos < frameHeaderLen + len) break;
    Frame f;
    f.type = h[0];
    f.id = loadBe32(h + 1);
    f.payload.assign(h + frameHeaderLen, h + frameHeaderLen + len);
    out.push_back(std::move(f));
    pos += frameHeaderLen + len;
  }
  // Consumed frames are dropped once per call; frames parsed before an oversized header stay in
  // out.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

}  // namespace ptyrelay::hostpeer
