// Test doubles for the tunnel's frame stream: a thread-safe output that parses every write call
// into frames (and notes any write that breaks the header-then-payload rhythm), can fail or block
// the frames of chosen types, and lets a test wait until it has seen what it expects; plus a
// frame encoder written by hand, independently of the codec under test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "io/stream.h"
#include "support/fake_streams.h"

namespace ptyrelay::testing {

struct WireFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
  bool operator==(const WireFrame&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const WireFrame& f) {
  os << "{type " << int{f.type} << ", id " << f.id << ", " << f.payload.size() << " bytes";
  if (f.payload.size() <= 8) {
    for (std::uint8_t b : f.payload) os << ' ' << int{b};
  }
  return os << '}';
}

inline Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline std::uint32_t readBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// One frame as it appears on the wire.
inline Bytes frameBytes(std::uint8_t type, std::uint32_t id, const Bytes& payload = {}) {
  Bytes out{type};
  Bytes idBytes = be32(id);
  Bytes lenBytes = be32(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), idBytes.begin(), idBytes.end());
  out.insert(out.end(), lenBytes.begin(), lenBytes.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// n bytes of a pattern that depends on `seed`, so reordered or lost pieces show.
inline Bytes patternBytes(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// The frames of one id, in output order.
inline std::vector<WireFrame> framesFor(const std::vector<WireFrame>& all, std::uint32_t id) {
  std::vector<WireFrame> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [id](const WireFrame& f) { return f.id == id; });
  return out;
}

inline std::size_t countOf(const std::vector<WireFrame>& all, std::uint8_t type, std::uint32_t id) {
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const WireFrame& f) { return f.type == type && f.id == id; }));
}

// The payloads of every frame of `type` for `id`, joined in output order.
inline Bytes payloadsOf(const std::vector<WireFrame>& all, std::uint8_t type, std::uint32_t id) {
  Bytes out;
  for (const WireFrame& f : all) {
    if (f.type == type && f.id == id) out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

// The 32-bit counts carried by the frames of `type` (credit frames) for `id`.
inline std::vector<std::uint32_t> countsOf(const std::vector<WireFrame>& all, std::uint8_t type,
                                           std::uint32_t id) {
  std::vector<std::uint32_t> out;
  for (const WireFrame& f : all) {
    if (f.type == type && f.id == id && f.payload.size() == 4) {
      out.push_back(readBe32(f.payload.data()));
    }
  }
  return out;
}

// The output stream of a tunnel under test. Every write call must be either a 9-byte header or
// the payload that the header before it announced; anything else, and any write that starts
// while another is still inside (the output lock was not held), is recorded as a fault.
class FrameRecorder final : public Writer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameRecorder(Clock::duration deadline = std::chrono::seconds(10))
      : deadline_(deadline) {}

  Error write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mu_);
    if (inside_) faults_.push_back("a write started while another was inside");
    inside_ = true;
    Error result;
    if (payloadLeft_ == 0) {
      result = headerLocked(lock, data);
    } else {
      if (data.size() != payloadLeft_) {
        faults_.push_back("payload write of " + std::to_string(data.size()) +
                          " bytes, header said " + std::to_string(payloadLeft_));
      }
      writes_.emplace_back(data.begin(), data.end());
      pending_.payload.assign(data.begin(), data.end());
      frames_.push_back(std::move(pending_));
      pending_ = {};
      payloadLeft_ = 0;
      cond_.notify_all();
    }
    inside_ = false;
    return result;
  }

  // Header writes of `type` fail from now on (the frame is not recorded).
  void failType(std::uint8_t type) {
    std::lock_guard lock(mu_);
    failing_.insert(type);
  }
  // Header writes of `type` block, holding the tunnel's output lock, until release().
  void hold(std::uint8_t type) {
    std::lock_guard lock(mu_);
    held_.insert(type);
  }
  // Lets every held write go on and ends every hold.
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cond_.notify_all();
  }
  // Waits until n writes are blocked by hold().
  bool waitHeld(std::size_t n) {
    std::unique_lock lock(mu_);
    return cond_.wait_until(lock, Clock::now() + deadline_, [&] { return blocked_ == n; });
  }

  // Waits until pred(frames so far) holds.
  bool waitUntil(const std::function<bool(const std::vector<WireFrame>&)>& pred) {
    std::unique_lock lock(mu_);
    return cond_.wait_until(lock, Clock::now() + deadline_, [&] { return pred(frames_); });
  }
  bool waitFrame(std::uint8_t type, std::uint32_t id) {
    return waitUntil([&](const std::vector<WireFrame>& fs) { return countOf(fs, type, id) > 0; });
  }
  // Waits until frameData for id adds up to at least n bytes.
  bool waitData(std::uint32_t id, std::size_t n) {
    return waitUntil([&](const std::vector<WireFrame>& fs) { return dataTotal(fs, id) >= n; });
  }
  static std::size_t dataTotal(const std::vector<WireFrame>& fs, std::uint32_t id) {
    std::size_t total = 0;
    for (const WireFrame& f : fs) {
      if (f.type == 3 && f.id == id) total += f.payload.size();
    }
    return total;
  }

  std::vector<WireFrame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<Bytes> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Header writes of `type` attempted, including failed ones.
  std::size_t attempts(std::uint8_t type) const {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(type);
    return it == attempts_.end() ? 0 : it->second;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = faults_;
    if (payloadLeft_ != 0) out.push_back("a frame's payload was never written");
    return out;
  }

  static Error failure() { return Error::make("write /dev/stdout: input/output error"); }

 private:
  Error headerLocked(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> data) {
    if (data.size() != 9) {
      faults_.push_back("write of " + std::to_string(data.size()) +
                        " bytes where a header belongs");
      writes_.emplace_back(data.begin(), data.end());
      return Error();
    }
    std::uint8_t type = data[0];
    ++attempts_[type];
    if (failing_.contains(type)) return failure();
    if (held_.contains(type)) {
      ++blocked_;
      cond_.notify_all();
      cond_.wait(lock, [&] { return !held_.contains(type); });
      --blocked_;
    }
    writes_.emplace_back(data.begin(), data.end());
    WireFrame f{type, readBe32(data.data() + 1), {}};
    std::uint32_t length = readBe32(data.data() + 5);
    if (length == 0) {
      frames_.push_back(std::move(f));
      cond_.notify_all();
    } else {
      pending_ = std::move(f);
      payloadLeft_ = length;
    }
    return Error();
  }

  const Clock::duration deadline_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  bool inside_ = false;                           // guarded by mu_
  std::vector<WireFrame> frames_;                 // guarded by mu_
  std::vector<Bytes> writes_;                     // guarded by mu_
  WireFrame pending_;                             // guarded by mu_; header seen, payload due
  std::size_t payloadLeft_ = 0;                   // guarded by mu_
  std::map<std::uint8_t, std::size_t> attempts_;  // guarded by mu_
  std::set<std::uint8_t> failing_;                // guarded by mu_
  std::set<std::uint8_t> held_;                   // guarded by mu_
  std::size_t blocked_ = 0;                       // guarded by mu_
  std::vector<std::string> faults_;               // guarded by mu_
};

}  // namespace ptyrelay::testing
