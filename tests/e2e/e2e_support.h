// Relay start-up and clients for the end-to-end tests, on the shared test support (loopback
// sockets, test data and digests, the clean-end check). Every wait has a deadline, so a relay
// that hangs fails the test instead of the run.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sys/fd.h"
#include "hostpeer/relay_peer.h"
#include "support/data.h"
#include "support/net.h"
#include "support/relay_end.h"

namespace ptyrelay::e2e {

using namespace hostpeer;
using namespace support;
using namespace std::chrono_literals;

// How long any single step may take before the test calls the relay hung. Generous, because
// the sanitizer builds run the relay many times slower; a passing step takes milliseconds.
inline constexpr auto stepTime = 8s;

[[nodiscard]] inline Deadline stepDeadline() {
  return after(stepTime);
}

// ---- the relay ----

inline PeerOptions relayOptions(std::vector<std::string> args) {
  PeerOptions o;
  o.program = PTYRELAY_BIN;
  o.args = std::move(args);
  return o;
}

// A listen-mode relay on a free port. A port taken by someone else between the pick and the
// relay's bind is retried with another.
struct ListenRelay {
  std::unique_ptr<RelayPeer> peer;
  int port = 0;
  std::string error;  // why it could not be started
};

inline ListenRelay startListen(PeerOptions opts, std::vector<std::string> extraArgs = {}) {
  ListenRelay r;
  const std::vector<std::string> base = opts.args;
  for (int attempt = 0; attempt < 5; ++attempt) {
    r.port = freePort();
    opts.args = base;
    opts.args.insert(opts.args.end(), {"-port", std::to_string(r.port)});
    opts.args.insert(opts.args.end(), extraArgs.begin(), extraArgs.end());
    r.peer = std::make_unique<RelayPeer>(opts);
    if (Status s = r.peer->start()) {
      r.error = s.message();
      return r;
    }
    const bool hello = r.peer->waitUntil(
        [](const PeerView& v) { return v.typeCount[frameHello] > 0 || v.outputEnded; },
        stepDeadline());
    const PeerView v = r.peer->view();
    if (hello && v.typeCount[frameHello] > 0) return r;
    r.error = v.outputEnded ? "relay ended at start-up: " + v.stderrText : "no frameHello";
    if (v.stderrText.find("address already in use") == std::string::npos) break;
  }
  r.peer.reset();
  return r;
}

// A client connected to the relay and the connection id the relay announced for it.
struct Client {
  UniqueFd fd;
  std::uint32_t id = 0;
};

// With rcvbuf > 0 the client's receive buffer is set first (see dial).
inline Client connectClient(RelayPeer& peer, int family, int port, int rcvbuf = 0) {
  Client c;
  Dialed d = dial(family, port, stepDeadline(), rcvbuf);
  if (!d.fd.valid()) return c;
  c.fd = std::move(d.fd);
  if (auto open = peer.takeEvent(frameOpen, stepDeadline())) c.id = open->id;
  return c;
}

}  // namespace ptyrelay::e2e
