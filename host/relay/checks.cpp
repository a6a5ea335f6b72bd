/*
 * Checks each frame from the relay against per-connection byte counters and a compact record of
 * opened ids. The host reports its own sends through sentData, sentCredit and sentStream, and
 * these set the limits that dataPiece and control enforce. Every check returns an Outcome. An
 * empty Outcome means the frame is applied. A breach carries a failure together with the drop
 * verdict. A frame for an id that was opened but has since been forgotten gets drop with no
 * failure.
 */
#include "host/relay/checks.h"

#include "host/core/bytes.h"
#include "host/wire/frame.h"

namespace ptyrelay::host {

namespace {

std::string connText(std::uint32_t id) {
  return "conn " + std::to_string(id);
}

// Each breach also carries drop, so a caller never applies a frame that broke a promise.
RelayChecks::Outcome breach(std::string what) {
  return {Status::fail(std::move(what)), RelayChecks::Verdict::drop};
}

}  // namespace

// Bytes are counted only for live connections, so sends on forgotten or unknown ids never raise a
// later credit limit.
void RelayChecks::sentData(std::uint32_t id, std::uint64_t bytes) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.dataOut += bytes;
}

void RelayChecks::sentCredit(std::uint32_t id, std::uint64_t bytes) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.creditOut += bytes;
}

// Id 0 never counts as opened: the range starts at 1, and noteOpened is only reached with nonzero
// ids.
bool RelayChecks::wasOpened(std::uint32_t id) const {
  return (id != 0 && id <= openedBelow_) || openedAbove_.count(id) != 0;
}

// Example: with openedBelow_ 3, an open of 5 leaves the set as {5}; a following open of 4
// collapses both, giving openedBelow_ 5 and an empty set.
void RelayChecks::noteOpened(std::uint32_t id) {
  openedAbove_.insert(id);
  while (!openedAbove_.empty() && *openedAbove_.begin() == openedBelow_ + 1) {
    openedAbove_.erase(openedAbove_.begin());
    ++openedBelow_;
  }
}

RelayChecks::Outcome RelayChecks::dataPiece(std::uint32_t id, std::size_t bytes, bool last) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    if (wasOpened(id)) return {{}, Verdict::drop};
    return breach("data for " + connText(id) + ", which the relay never opened");
  }
  Conn& c = it->second;
  if (c.fin) return breach("data for " + connText(id) + " after its fin");
  // The piece is added before the test, so dataIn includes it. With creditOut 1000, reaching
  // windowSize + 1001 reports 1 byte over.
  c.dataIn += bytes;
  if (c.dataIn > c.creditOut + static_cast<std::uint64_t>(windowSize)) {
    return breach("data for " + connText(id) + " beyond the credit given (" +
                  std::to_string(c.dataIn - c.creditOut - windowSize) + " bytes over)");
  }
  // frameBytes_ is shared by all connections and relies on pieces of one frame arriving together;
  // it resets on the piece marked last.
  frameBytes_ += bytes;
  if (last) {
    const bool empty = frameBytes_ == 0;
    frameBytes_ = 0;
    if (empty) return breach("empty data frame for " + connText(id));
  }
  return {};
}

RelayChecks::Outcome RelayChecks::control(std::uint8_t type, std::uint32_t id,
                                          std::span<const std::uint8_t> payload) {
  // Only hello, exit and acknowledgement frames may use id 0.
  if (id == 0) {
    switch (type) {
      case frameHello:
        if (hello_) return breach("a second hello");
        if (!payload.empty()) return breach("a hello with a payload");
        hello_ = true;
        return {};
      case frameExit:
        if (!opts_.forward) return breach("an exit frame from a relay in listen mode");
        if (!payload.empty()) return breach("an exit frame with a payload");
        if (exit_) return breach("a second exit frame");
        exit_ = true;
        return {};
      case frameAck: {
        if (!opts_.packets) return breach("an acknowledgement, but no packets were sent");
        if (payload.size() != 8) {
          return breach("an acknowledgement of " + std::to_string(payload.size()) + " bytes");
        }
        const std::uint64_t offset = loadBe64(payload.data());
        // An acknowledgement equal to acked_ passes. streamEnd_ is whatever sentStream last set.
        if (offset < acked_) {
          return breach("an acknowledgement that went back from offset " + std::to_string(acked_) +
                        " to " + std::to_string(offset));
        }
        if (offset > streamEnd_) {
          return breach("an acknowledgement of offset " + std::to_string(offset) + ", beyond the " +
                        std::to_string(streamEnd_) + " bytes sent");
        }
        acked_ = offset;
        return {};
      }
      default:
        return breach(frameTypeName(type) + " frame for conn 0");
    }
  }
  if (type == frameOpen) {
    if (!payload.empty()) return breach("an open frame with a payload");
    if (wasOpened(id)) return breach("a second open for " + connText(id));
    // Forward mode allows only id 1. Recording it in noteOpened makes a second open of it a
    // breach.
    if (opts_.forward && id != 1) return breach("forward mode opened " + connText(id));
    noteOpened(id);
    conns_.emplace(id, Conn{});
    return {};
  }
  // Types outside the frameFin to frameCredit range are rejected. The switch below treats every
  // passing type other than fin and reset as credit.
  if (type < frameFin || type > frameCredit) {
    return breach(frameTypeName(type) + " frame for " + connText(id));
  }
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    if (wasOpened(id)) return {{}, Verdict::drop};
    return breach(frameTypeName(type) + " frame for " + connText(id) +
                  ", which the relay never opened");
  }
  Conn& c = it->second;
  switch (type) {
    case frameFin:
      if (!payload.empty()) return breach("a fin frame with a payload");
      if (c.fin) return breach("second fin for " + connText(id));
      c.fin = true;
      return {};
    case frameReset:
      if (!payload.empty()) return breach("a reset frame with a payload");
      if (c.reset) return breach("second reset for " + connText(id));
      c.reset = true;
      return {};
    default: {  // frameCredit
      if (payload.size() != 4) {
        return breach("a credit frame of " + std::to_string(payload.size()) + " bytes");
      }
      const std::uint32_t count = loadBe32(payload.data());
      // Example: with dataOut 100 and creditIn 60, a credit of 50 makes creditIn 110 and reports
      // 10 bytes over. creditIn stays raised after the breach.
      if (count == 0) return breach("zero credit for " + connText(id));
      if (count > maxFramePayload) {
        return breach("credit of " + std::to_string(count) + " bytes for " + connText(id) +
                      ", more than one write of the relay");
      }
      c.creditIn += count;
      if (c.creditIn > c.dataOut) {
        return breach("credit for " + connText(id) + " beyond the bytes sent (" +
                      std::to_string(c.creditIn - c.dataOut) + " bytes over)");
      }
      return {};
    }
  }
}

}  // namespace ptyrelay::host
