/*
 * Builds a failed Status from an errno value: the system's description lower-cased in full, after
 * "context: " when a context is given.
 */
#include "host/core/status.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ptyrelay::host {

Status Status::fromErrno(const std::string& context, int errnum) {
  std::string text = std::strerror(errnum);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fail(context.empty() ? text : context + ": " + text);
}

}  // namespace ptyrelay::host
