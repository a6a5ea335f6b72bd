// The two run modes. Each returns when its run is over, with none or the run's error; threads
// still blocked at that point (a dispatcher in a read, pumps winding down) are left to end with
// the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "io/stream.h"
#include "net/socket.h"

namespace ptyrelay {

class Tunnel;

inline constexpr std::chrono::seconds connectTimeout{10};  // per dial attempt

// The IPv6 twin of an accepted bind address: "127.0.0.1" -> "::1", "0.0.0.0" -> "::".
std::string ipv6Twin(const std::string& bind);

// Listen mode: relays the connections accepted at bind:port (and its IPv6 twin) over in/out.
Error runTransport(const std::string& bind, std::int64_t port, Reader& in, Writer& out,
                   bool packets);

// Forward mode: dials the loopback port and relays that one connection over in/out.
Error runForward(std::int64_t port, Reader& in, Writer& out, bool packets);

// Dials 127.0.0.1:port; only when that is refused, [::1]:port. When both fail, the IPv4
// refusal is returned.
Result<std::shared_ptr<TcpConn>> dialLoopback(std::int64_t port);

// The packet reader around the raw input, acknowledging through the tunnel with frameAck.
std::shared_ptr<Reader> packets(Reader& raw, std::shared_ptr<Tunnel> tunnel);

}  // namespace ptyrelay
