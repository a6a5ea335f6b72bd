#include <unistd.h>

#include "cli/entry.h"

// Ends the process without waiting for threads that the run leaves behind.
int main(int argc, char** argv) {
  _exit(ptyrelay::runMain(argc, argv));
}
