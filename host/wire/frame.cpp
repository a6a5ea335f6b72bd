/*
 * Encodes frames as a 9-byte big-endian header followed by the payload, and decodes a byte stream
 * incrementally. FrameDecoder is a state machine: it keeps a partial header across feed calls,
 * passes data payloads to the handler piece by piece, and buffers control payloads until they are
 * whole. FrameParser wraps it with a Collector that joins data pieces into Frame values, keeping
 * an unfinished data frame in the parser's data_ between feeds.
 */
#include "host/wire/frame.h"

#include <algorithm>
#include <cstring>

#include "host/core/bytes.h"

namespace ptyrelay::host {

std::string frameTypeName(std::uint8_t type) {
  static constexpr const char* names[] = {nullptr, "hello",  "open", "data", "fin",
                                          "reset", "credit", "exit", "ack"};
  // Slot 0 is unused so the type indexes the table directly; 0 and 9 upward become "type N".
  if (type >= 1 && type <= 8) return names[type];
  return "type " + std::to_string(type);
}

FrameHeader frameHeader(std::uint8_t type, std::uint32_t id, std::uint32_t len) {
  FrameHeader h;
  h[0] = type;
  // Byte 0 holds the type, bytes 1–4 the id and bytes 5–8 the length. For example, type 3, id 1,
  // length 2 gives 03 00 00 00 01 00 00 00 02.
  storeBe32(h.data() + 1, id);
  storeBe32(h.data() + 5, len);
  return h;
}

Bytes encodeFrame(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(frameHeaderLen + payload.size());
  appendFrame(out, type, id, payload);
  return out;
}

void appendFrame(Bytes& out, std::uint8_t type, std::uint32_t id,
                 std::span<const std::uint8_t> payload) {
  const FrameHeader h = frameHeader(type, id, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

void appendCredit(Bytes& out, std::uint32_t id, std::uint32_t count) {
  std::uint8_t c[4];
  storeBe32(c, count);
  // The payload is the count as 4 big-endian bytes; the array converts to a 4-byte span.
  appendFrame(out, frameCredit, id, c);
}

Bytes creditPayload(std::uint32_t count) {
  Bytes out(4);
  storeBe32(out.data(), count);
  return out;
}

std::size_t FrameDecoder::pending() const {
  if (!inPayload_) return headerHave_;
  // Inside a payload: the whole header plus the payload bytes consumed so far. For example, len_
  // 100 with left_ 40 gives 9 + 60 = 69.
  return frameHeaderLen + (len_ - left_);
}

Status FrameDecoder::feed(std::span<const std::uint8_t> bytes, FrameHandler& h) {
  // After a failed length check the frame boundaries are lost, so every later feed fails.
  if (failed_) return Status::fail("frame stream already broken");
  while (!bytes.empty()) {
    if (!inPayload_) {
      // Copies only what the header still lacks, so a header split across reads resumes at
      // headerHave_.
      const std::size_t n = std::min(bytes.size(), frameHeaderLen - headerHave_);
      std::memcpy(header_.data() + headerHave_, bytes.data(), n);
      headerHave_ += n;
      bytes = bytes.subspan(n);
      if (headerHave_ < frameHeaderLen) break;
      headerHave_ = 0;
      type_ = header_[0];
      id_ = loadBe32(header_.data() + 1);
      len_ = left_ = loadBe32(header_.data() + 5);
      if (len_ > maxFramePayload) {
        failed_ = true;
        return Status::fail("oversized frame: " + frameTypeName(type_) + " with a length of " +
                            std::to_string(len_) + " bytes");
      }
      // A control payload must fit control_, which bounds the memcpy below.
      if (type_ != frameData && len_ > maxControlPayload) {
        failed_ = true;
        return Status::fail("bad " + frameTypeName(type_) + " frame: " + std::to_string(len_) +
                            " payload bytes");
      }
      controlHave_ = 0;
      // An empty payload is delivered at once, as an empty last data piece or an empty control
      // payload, and the loop moves on to the next header.
      if (len_ == 0) {
        Status s = type_ == frameData ? h.onData(id_, {}, true) : h.onControl(type_, id_, {});
        if (s) return s;
        continue;
      }
      inPayload_ = true;
    }
    // Takes what this read holds of the payload, up to left_. For example, with len_ 10 and 4
    // bytes available, the piece is 4 bytes, left_ becomes 6, and it is not the last.
    const std::size_t n = std::min<std::size_t>(bytes.size(), left_);
    left_ -= static_cast<std::uint32_t>(n);
    const bool last = left_ == 0;
    // The decoder goes back to reading headers before the handler is called.
    if (last) inPayload_ = false;
    if (type_ == frameData) {
      // The piece points into the caller's bytes and is valid only during the call.
      if (Status s = h.onData(id_, bytes.first(n), last)) return s;
    } else {
      std::memcpy(control_.data() + controlHave_, bytes.data(), n);
      controlHave_ += n;
      if (last) {
        if (Status s = h.onControl(type_, id_, std::span(control_.data(), controlHave_))) {
          return s;
        }
      }
    }
    bytes = bytes.subspan(n);
  }
  return {};
}

namespace {

// Collects the decoder's pieces into whole frames.
class Collector final : public FrameHandler {
 public:
  Collector(Bytes& data, std::vector<Frame>& out) : data_(data), out_(out) {}
  Status onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) override {
    // Pieces accumulate in the parser's data_, which outlives this Collector across feed calls.
    data_.insert(data_.end(), piece.begin(), piece.end());
    if (last) {
      out_.push_back({frameData, id, std::move(data_)});
      // Clearing after the move leaves data_ in a known empty state for the next frame.
      data_.clear();
    }
    return {};
  }
  Status onControl(std::uint8_t type, std::uint32_t id,
                   std::span<const std::uint8_t> payload) override {
    out_.push_back({type, id, Bytes(payload.begin(), payload.end())});
    return {};
  }

 private:
  Bytes& data_;
  std::vector<Frame>& out_;
};

}  // namespace

Status FrameParser::feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
  // A fresh Collector on each call is enough, since the unfinished data frame lives in data_.
  Collector c(data_, out);
  return decoder_.feed(bytes, c);
}

}  // namespace ptyrelay::host
