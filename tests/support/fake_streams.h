// Test doubles for the byte-stream interfaces: a reader that hands out a script of bytes in
// chosen pieces and can end with any error, and a writer that records every write call and can
// fail chosen calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "io/stream.h"

namespace ptyrelay::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Hands out `data` in pieces of at most `piece` bytes per read (0: as much as fits), then
// returns `end` (Error::eof() unless set otherwise). Counts read calls.
class ScriptedReader final : public Reader {
 public:
  explicit ScriptedReader(Bytes data, std::size_t piece = 0, Error end = Error::eof())
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}

  ReadResult read(std::span<std::uint8_t> buf) override {
    ++calls_;
    if (buf.empty()) return {};
    if (pos_ == data_.size()) return {0, end_};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Error()};
  }

  std::size_t calls() const { return calls_; }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t piece_;
  Error end_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

// Records every write call as one entry. Thread-safe. Calls numbered in `failAt` (1-based)
// and every call once failAllFrom is reached (when non-zero) fail with `failure`.
class RecordingWriter final : public Writer {
 public:
  Error write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if ((failAllFrom_ != 0 && calls_ >= failAllFrom_) ||
        std::find(failAt_.begin(), failAt_.end(), calls_) != failAt_.end()) {
      return failure_;
    }
    writes_.emplace_back(data.begin(), data.end());
    return Error();
  }

  void failCall(std::size_t n) {
    std::lock_guard lock(mu_);
    failAt_.push_back(n);
  }
  void failFrom(std::size_t n) {
    std::lock_guard lock(mu_);
    failAllFrom_ = n;
  }
  std::vector<Bytes> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  Bytes all() const {
    std::lock_guard lock(mu_);
    Bytes out;
    for (const Bytes& w : writes_) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> writes_;
  std::vector<std::size_t> failAt_;
  std::size_t failAllFrom_ = 0;
  std::size_t calls_ = 0;
  Error failure_ = Error::make("write /dev/stdout: input/output error");
};

}  // namespace ptyrelay::testing
