// The command line of ptyrelay-host: forwards as ssh writes them, the channel's command after
// "--", and the switches that shape a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/status.h"

namespace ptyrelay::host {

struct Forward {
  enum class Kind { remote, local };  // -R: the guest listens; -L: the host listens
  Kind kind = Kind::remote;
  std::string spec;  // as written, without the flag: "8080:db:5432"

  // -R: the relay listens on guestBind:guestPort and every connection is dialled to
  // host:hostPort from the host.
  std::string guestBind = "127.0.0.1";  // "127.0.0.1" or "0.0.0.0"
  std::string host;                     // a name, an IPv4 or an IPv6 address (no brackets)
  std::string hostPort;                 // a number or a service name

  // -L: the host listens on bind:port; every client gets its own relay in forward mode.
  std::string bind = "127.0.0.1";  // an address, "localhost" (both loopbacks) or "*" (all)
  std::uint16_t port = 0;          // 0: a free port, which is printed

  std::uint16_t guestPort = 0;

  // "-R 8080:db:5432": how messages name the forward.
  [[nodiscard]] std::string label() const;
  // The relay's arguments for this forward.
  [[nodiscard]] std::vector<std::string> relayArgs(bool packets) const;
};

// A console the relay is reached through: a device or socket, or a command whose standard input
// and output are a guest's console (a VMM's own, say) when --start or --upload goes with it.
struct Console {
  enum class Kind { none, device, unixSocket, tcp, command };
  Kind kind = Kind::none;
  std::string path;  // device or socket path
  std::string host;  // tcp
  std::string port;  // tcp
  std::optional<unsigned> baud;
  std::string start;     // --start PROGRAM: typed into the guest's shell
  std::string upload;    // --upload FILE: pushed into the guest first
  std::string uploadTo;  // --upload-to PATH (empty: a temporary name in the guest)
  bool reconnect = false;

  // "--device /dev/ttyUSB0" and the like, for messages.
  [[nodiscard]] std::string label() const;
};

struct Config {
  std::vector<Forward> forwards;
  Console console;
  std::vector<std::string> command;  // the channel's command and its own arguments
  bool pty = false;
  bool packets = false;
  bool asIs = false;
  int verbosity = 1;  // 0: errors only (-q); 1: the default; 2: a line per connection (-v)
  std::chrono::milliseconds helloTimeout{30000};
};

// Parses one forward spec; the error says what is wrong with it.
[[nodiscard]] Status parseForward(Forward::Kind kind, const std::string& spec, Forward& out);

// The outcome of reading the command line.
struct ParsedCommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Config config;
  std::string message;  // help: the usage text; error: the one-line reason
  std::string usage;    // the usage text, for an error to follow with
};

[[nodiscard]] ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace ptyrelay::host
