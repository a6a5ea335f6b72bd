// The one error type of ptyrelay: either none, or a short lower-case message that may wrap a
// cause. The end of the input stream is an error value of its own (Error::eof()) that callers
// recognise anywhere in a chain of wrapped causes; it counts as a clean end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ptyrelay {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error whose text is exactly `message`.
  [[nodiscard]] static Error make(std::string message);
  // The end-of-input condition. Its text is "EOF".
  [[nodiscard]] static Error eof();
  // An operating-system error: "<context>: <lower-case system description>", remembering errnum.
  // With an empty context the text is the description alone.
  [[nodiscard]] static Error fromErrno(std::string_view context, int errnum);
  // "<context>: <cause's text>", keeping `cause` in the chain. A none cause gives none.
  [[nodiscard]] static Error wrap(std::string_view context, const Error& cause);

  [[nodiscard]] explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] bool ok() const { return impl_ == nullptr; }
  // The whole text; empty for none.
  [[nodiscard]] const std::string& message() const;
  // True when this error or any cause it wraps is the end-of-input condition.
  [[nodiscard]] bool isEof() const;
  // The system errno of this error or the nearest cause that carries one; 0 if none does.
  [[nodiscard]] int sysErrno() const;

 private:
  struct Impl {
    std::string text;
    int errnum = 0;
    bool eof = false;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// The system's description of errnum in lower case, e.g. "connection refused".
[[nodiscard]] std::string systemDescription(int errnum);

}  // namespace ptyrelay
