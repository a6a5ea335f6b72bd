/*
 * Creates an anonymous memory-backed file and reads its content back with pread from offset zero,
 * leaving untouched the file offset that writers share.
 */
#include "host/sys/memfile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ptyrelay::host {

Result<MemoryFile> MemoryFile::create(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd.valid()) return Status::fromErrno("memfd_create", errno);
  return MemoryFile(std::move(fd));
}

std::string MemoryFile::text() const {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // Ends at end of file or on any error other than an interrupted read.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace ptyrelay::host
