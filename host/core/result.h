// A value, or the Status that says why there is none.
#pragma once

#include <optional>
#include <utility>

#include "host/core/status.h"

namespace ptyrelay::host {

template <typename T>
class [[nodiscard]] Result {
 public:
  // No value yet: a failure until a value is assigned.
  Result() : status_(Status::fail("no value")) {}
  // A value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, so `return value;` works
  // A failure; an ok Status here is a caller's mistake and reads as "no value".
  Result(Status failure) : status_(std::move(failure)) {  // NOLINT: implicit, as above
    if (status_.ok()) status_ = Status::fail("no value");
  }

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  // Ok when there is a value.
  [[nodiscard]] const Status& status() const { return status_; }
  // The value; only when ok().
  [[nodiscard]] T& value() & { return *value_; }
  [[nodiscard]] const T& value() const& { return *value_; }
  [[nodiscard]] T&& value() && { return std::move(*value_); }
  [[nodiscard]] T* operator->() { return &*value_; }
  [[nodiscard]] const T* operator->() const { return &*value_; }
  [[nodiscard]] T& operator*() & { return *value_; }
  [[nodiscard]] const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace ptyrelay::host
