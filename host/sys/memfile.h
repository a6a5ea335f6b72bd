// A file that lives in memory (memfd): handed to a child as, say, its standard error, it takes
// whatever the child writes without a reader thread, and text() reads it back at any time.
#pragma once

#include <string>
#include <utility>

#include "host/core/result.h"
#include "host/sys/fd.h"

namespace ptyrelay::host {

class MemoryFile {
 public:
  MemoryFile() = default;  // none: fd() is -1 and text() empty
  // name shows in /proc only. The descriptor is close-on-exec.
  [[nodiscard]] static Result<MemoryFile> create(const char* name);

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Everything written so far.
  [[nodiscard]] std::string text() const;

 private:
  explicit MemoryFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace ptyrelay::host
