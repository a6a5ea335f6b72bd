// The body of the program: parse the command line, check the listener, run one mode and turn
// its outcome into the exit status and at most one message on standard error.
#pragma once

namespace ptyrelay {

// Returns the exit status; the caller ends the process with it at once, without waiting for
// threads of the run that may still be running. Everything it prints has been written by then.
[[nodiscard]] int runMain(int argc, char** argv);

}  // namespace ptyrelay
