// ptyrelay-host: carries TCP connections through a ptyrelay at the far end of a byte channel.
#include "host/app/tool.h"

int main(int argc, char** argv) {
  return ptyrelay::host::hostMain(argc, argv);
}
