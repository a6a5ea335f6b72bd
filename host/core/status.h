// The outcome of a host-side operation: ok, or a short lower-case message saying what failed.
#pragma once

#include <string>
#include <utility>

namespace ptyrelay::host {

class [[nodiscard]] Status {
 public:
  Status() = default;
  [[nodiscard]] static Status fail(std::string message) { return Status(std::move(message)); }
  // "<context>: <system description of errnum>".
  [[nodiscard]] static Status fromErrno(const std::string& context, int errnum);

  [[nodiscard]] bool ok() const { return !failed_; }
  [[nodiscard]] explicit operator bool() const { return failed_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)), failed_(true) {}
  std::string message_;
  bool failed_ = false;
};

}  // namespace ptyrelay::host
