// The two run modes. Each returns when its run is over, with none or the run's error.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "io/stream.h"

namespace ptyrelay {

// Listen mode: relays the connections accepted at bind:port (and its IPv6 twin) over in/out.
Error runTransport(const std::string& bind, std::int64_t port, Reader& in, Writer& out,
                   bool packets);

// Forward mode: dials the loopback port and relays that one connection over in/out.
Error runForward(std::int64_t port, Reader& in, Writer& out, bool packets);

}  // namespace ptyrelay
