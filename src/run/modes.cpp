#include "run/modes.h"

namespace ptyrelay {

// Placeholders until the run modes land.
Error runTransport(const std::string&, std::int64_t, Reader&, Writer&, bool) {
  return Error::make("listen mode is not built yet");
}

Error runForward(std::int64_t, Reader&, Writer&, bool) {
  return Error::make("forward mode is not built yet");
}

}  // namespace ptyrelay
