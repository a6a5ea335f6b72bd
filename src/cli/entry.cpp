#include "cli/entry.h"

#include <fcntl.h>
#include <malloc.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "io/stream.h"
#include "run/modes.h"

namespace ptyrelay {
namespace {

// One write call per message where the system allows it. A failure to report is not reported.
void writeStderr(std::string_view text) {
  FdWriter err(2, "/dev/stderr");
  (void)err.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A larger pipe lets a whole frame or more travel per wake-up of the process at the other end.
// Standard input and output need not be pipes (a PTY is usual); failures are ignored.
void enlargePipe(int fd) {
  constexpr int pipeBytes = 1 << 20;
  (void)fcntl(fd, F_SETPIPE_SZ, pipeBytes);
}

// Frame payloads are allocated on the dispatcher's thread and freed on a writer pump's, 64 KiB at
// a time. Keeping freed memory in the heap instead of handing it back to the system after every
// burst spares a page fault per page of every payload.
void tuneAllocator() {
  constexpr int keepBytes = 16 << 20;
  constexpr int mmapAbove = 1 << 20;  // payloads are at most 64 KiB: never give them own mappings
  mallopt(M_TRIM_THRESHOLD, keepBytes);
  mallopt(M_MMAP_THRESHOLD, mmapAbove);
}

}  // namespace

int runMain(int argc, char** argv) {
  const std::string_view programName = argc > 0 ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParseOutcome parsed = parseOptions(programName, args);
  if (const auto* exit = std::get_if<ExitRequest>(&parsed)) {
    writeStderr(exit->text);
    return exit->status;
  }
  const Options& options = std::get<Options>(parsed);
  if (!validListener(options.port, options.bind)) {
    writeStderr("invalid listener\n");
    return exitBadUsage;
  }

  // Threads of the run may still hold the streams when the mode returns and the process ends,
  // so they live as long as the process.
  tuneAllocator();
  enlargePipe(0);
  enlargePipe(1);
  static FdReader in(0, "/dev/stdin");
  static FdWriter out(1, "/dev/stdout");
  const Error err = options.forward
                        ? runForward(options.port, in, out, options.packets)
                        : runTransport(options.bind, options.port, in, out, options.packets);
  if (!err || err.isEof()) return exitClean;
  writeStderr(err.message() + "\n");
  return exitFailed;
}

}  // namespace ptyrelay
