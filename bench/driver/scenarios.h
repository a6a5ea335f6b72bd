// One measured run of one scenario with one candidate on one kind of channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/sys/channel.h"
#include "host/sys/procfs.h"
#include "sys.h"

namespace ptyrelay::bench {

using host::ChannelKind;
using host::channelName;

enum class Scenario {
  guestToHost,      // bulk, one connection, guest client -> host
  hostToGuest,      // bulk, one connection, host -> guest sink
  both,             // bulk both ways at once on one connection
  manyGuestToHost,  // 128 connections at once, guest -> host
  manyHostToGuest,  // 128 connections at once, host -> guest
  manyBoth,         // 128 connections at once, each moving its share both ways
  roundTrip,        // 64-byte messages echoed by the host
};

enum class Candidate {
  relay,         // ptyrelay with a raw frame stream
  relayPackets,  // ptyrelay -packets
  socat,         // socat -b 65536 relaying the same bytes without framing
  raw,           // the bytes pushed straight through the channel
};

[[nodiscard]] const char* scenarioKey(Scenario s);
[[nodiscard]] const char* candidateKey(Candidate c);

struct Config {
  std::string relay;  // path of the ptyrelay binary
  std::string socat;  // path of socat
  std::uint64_t pipeBytes = 256ull << 20;
  std::uint64_t ptyBytes = 64ull << 20;
  int roundTrips = 10000;
  int warmup = 200;
  int conns = 128;               // connections of the many-connection runs
  std::size_t messageSize = 64;  // bytes per round-trip message
};

struct RunResult {
  double seconds = 0;             // first byte sent to last byte checked
  std::uint64_t bytes = 0;        // bytes moved, both directions together
  double cpuSeconds = -1;         // user + system of the process under test; -1 without one
  double driverCpuSeconds = 0;    // user + system of this driver (host side, clients, sinks)
  // CPU time of the process under test from the first byte sent to the last byte checked, without
  // its start, its connection set-up and its exit; -1 without one or where it cannot be read.
  double transferCpuSeconds = -1;
  std::vector<double> connRates;  // bytes per second of each connection
  std::vector<double> rttMicros;  // round-trip times
  host::ProcessSample idle;       // 128 connections open, nothing moving
  host::ProcessSample busy;       // peak resident set and most threads while they moved data
};

// Runs one measurement. Every failure (a wrong byte, a protocol fault, an unexpected exit
// status) ends the driver through the watchdog with a message: a broken relay never yields a
// number.
[[nodiscard]] RunResult runOnce(const Config& cfg, Watchdog& dog, Scenario s, Candidate c,
                                ChannelKind kind);

}  // namespace ptyrelay::bench
