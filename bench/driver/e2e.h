// The whole path measured end to end: a TCP client, ptyrelay-host, the channel, ptyrelay and a
// TCP server, side by side with what a person would use instead (ssh -L through a private sshd
// on loopback, a socat pair) and with the bare channel as the limit. Every byte is checked at the
// server; the CPU time of each side is read from /proc over the measured interval only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sys/channel.h"
#include "host/sys/memfile.h"
#include "host/sys/process.h"
#include "report.h"
#include "sys.h"

namespace ptyrelay::bench::e2e {

using host::ChannelKind;

enum class Scenario {
  up,         // bulk, one connection, guest client -> host server (ptyrelay-host -R)
  down,       // bulk, one connection, host client -> guest server (ptyrelay-host -L)
  roundTrip,  // 64-byte messages from a guest client, echoed by a host server (-R)
  many,       // 128 connections at once, guest clients -> host server (-R)
};

enum class Path {
  tool,   // ptyrelay-host with ptyrelay at the far end of the channel
  ssh,    // ssh -L through a private sshd on 127.0.0.1 (aes128-gcm)
  socat,  // socat TCP-LISTEN:P,fork EXEC:'socat -b65536 STDIO TCP:127.0.0.1:Q'
  raw,    // the bytes straight through the channel: the limit
};

[[nodiscard]] const char* scenarioKey(Scenario s);
[[nodiscard]] const char* pathKey(Path p);

struct Config {
  std::string hostTool;  // ptyrelay-host
  std::string relay;     // ptyrelay
  std::string socat = "socat";
  std::string ssh = "ssh";
  std::string sshd = "/usr/sbin/sshd";  // absolute: sshd re-executes itself
  std::string sshKeygen = "ssh-keygen";
  std::uint64_t pipeBytes = 256ull << 20;
  std::uint64_t ptyBytes = 64ull << 20;
  int roundTrips = 5000;  // over pipes; half of it over the PTY
  int warmup = 200;
  int conns = 128;
  std::size_t messageSize = 64;
};

// A private sshd on 127.0.0.1 run as the current user: a host key and a client key generated
// into a temporary directory, public-key login only, aes128-gcm@openssh.com only. It runs under
// a shell that ends it when this object goes (or when the benchmark dies), and the directory is
// removed.
class Sshd {
 public:
  // Starts one and checks that a login works; the error says why it cannot run.
  [[nodiscard]] static Result<std::unique_ptr<Sshd>> start(const Config& cfg);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // The arguments of an ssh client for this server, before the forward and the destination.
  [[nodiscard]] std::vector<std::string> clientArgs(const Config& cfg) const;
  [[nodiscard]] std::string destination() const { return user_ + "@127.0.0.1"; }
  // The root of sshd's process tree (its shell), for its CPU time.
  [[nodiscard]] pid_t root() const { return proc_.pid(); }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Sshd(Key /*only start() makes one*/) {}

 private:

  std::string dir_;  // the temporary directory, removed by the destructor
  std::string user_;
  int port_ = 0;
  UniqueFd stop_;  // the shell's standard input: closing it ends sshd
  host::MemoryFile err_;
  host::ChildProcess proc_;
};

struct RunResult {
  double seconds = 0;
  std::uint64_t bytes = 0;
  double hostCpu = -1;   // CPU seconds of the host side over the measured interval; -1: none
  double guestCpu = -1;  // the same for the guest side (the relay, sshd, the inner socat)
  std::vector<double> connRates;  // bytes per second of each connection
  std::vector<double> rttMicros;
  double hostRssMib = -1;  // peak resident set of the host-side process (VmHWM); -1: none
};

// One measured run. A failure (a wrong byte, a missing end of stream, an unexpected exit) ends
// the benchmark through the watchdog: a broken path never yields a number. sshd is needed for
// Path::ssh only.
[[nodiscard]] RunResult runOnce(const Config& cfg, Watchdog& dog, Scenario s, Path p,
                                ChannelKind kind, const Sshd* sshd);

struct E2eInfo {
  ReportInfo base;
  std::string sshNote;  // empty when ssh ran; otherwise why its rows are empty
  int conns = 0;        // connections of the many-connection runs
};
// The tables of e2e.md: figures, ratios within each repetition, the targets.
[[nodiscard]] std::string e2eMarkdown(const Samples& s, const E2eInfo& info);
// Bulk rows for bench/driver/e2e.gp: one block per channel, label then median min max of the
// host tool, ssh -L, the socat pair and the raw channel ("-" for none).
[[nodiscard]] std::string e2ePlotData(const Samples& s);

}  // namespace ptyrelay::bench::e2e
