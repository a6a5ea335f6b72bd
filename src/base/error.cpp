/*
 * Builds each Error as a shared, immutable Impl node. wrap links a new node to its cause, and
 * isEof and sysErrno walk that chain from the outermost node inward. eof() hands out one node that
 * every call shares.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace ptyrelay {

Error Error::make(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(message);
  return Error(std::move(impl));
}

Error Error::eof() {
  // The static is built once, with thread-safe initialisation, so every eof() shares the same
  // node.
  static const auto impl = [] {
    auto i = std::make_shared<Impl>();
    i->text = "EOF";
    i->eof = true;
    return std::shared_ptr<const Impl>(std::move(i));
  }();
  return Error(impl);
}

Error Error::fromErrno(std::string_view context, int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->text = context.empty() ? systemDescription(errnum)
                               : std::string(context) + ": " + systemDescription(errnum);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

Error Error::wrap(std::string_view context, const Error& cause) {
  // Wrapping none gives none, so callers can wrap a result without testing it first.
  if (!cause) return Error();
  auto impl = std::make_shared<Impl>();
  // wrap("open", Error::eof()) gives "open: EOF", and isEof() on it is still true through the
  // cause link.
  impl->text = std::string(context) + ": " + cause.message();
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

bool Error::isEof() const {
  for (const Impl* i = impl_.get(); i != nullptr; i = i->cause.get()) {
    if (i->eof) return true;
  }
  return false;
}

int Error::sysErrno() const {
  // The outermost nonzero errno wins, so a wrapper with its own errno hides the errno of its
  // cause.
  for (const Impl* i = impl_.get(); i != nullptr; i = i->cause.get()) {
    if (i->errnum != 0) return i->errnum;
  }
  return 0;
}

std::string systemDescription(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace ptyrelay
