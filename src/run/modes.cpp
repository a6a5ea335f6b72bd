#include "run/modes.h"

#include <cerrno>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "io/buffered_input.h"
#include "packet/packet_reader.h"
#include "run/signals.h"
#include "tunnel/tunnel.h"

namespace ptyrelay {
namespace {

// Runs the tunnel's stop() when the mode function returns, whatever the path.
class StopOnExit {
 public:
  explicit StopOnExit(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {}
  ~StopOnExit() { t_->stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  std::shared_ptr<Tunnel> t_;
};

using ResultQueue = OneSlot<Error>;

// Starts the dispatcher on its own thread; its result goes to the queue without ever blocking.
Error startDispatcher(const std::shared_ptr<Tunnel>& tunnel, std::shared_ptr<Reader> reader,
                      const std::shared_ptr<ResultQueue>& results) {
  return spawnDetached([tunnel, reader, results] { results->tryPut(tunnel->input(*reader)); });
}

// The dispatcher's reader: the raw input behind a read buffer, or the packet reader (which
// buffers on its own) around it.
std::shared_ptr<Reader> chooseReader(Reader& in, const std::shared_ptr<Tunnel>& tunnel,
                                     bool usePackets) {
  if (usePackets) return packets(in, tunnel);
  return std::make_shared<BufferedInput>(in);
}

// Waits for done or the dispatcher's result, whichever comes first.
Error awaitEnd(Tunnel& tunnel, ResultQueue& results) {
  std::optional<Error> result = waitFirst(tunnel.done(), results);
  return result ? *result : Error();
}

void acceptLoop(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<TcpListener> listener) {
  for (;;) {
    Result<std::shared_ptr<TcpConn>> a = listener->accept();
    if (a.err) return;  // the listener stays unserved from here on
    tunnel->accepted(std::move(a.value));
  }
}

}  // namespace

std::string ipv6Twin(const std::string& bind) { return bind == "0.0.0.0" ? "::" : "::1"; }

std::shared_ptr<Reader> packets(Reader& raw, std::shared_ptr<Tunnel> tunnel) {
  return std::make_shared<PacketReader>(raw, [tunnel](std::uint64_t offset) {
    auto payload = ackPayload(offset);
    return tunnel->send(frameAck, 0, payload);
  });
}

Error runTransport(const std::string& bind, std::int64_t port, Reader& in, Writer& out,
                   bool usePackets) {
  auto v4 = listenTcp(Family::v4, bind, port);
  if (v4.err) return v4.err;
  std::vector<std::shared_ptr<TcpListener>> listeners{v4.value};
  auto v6 = listenTcp(Family::v6, ipv6Twin(bind), port);
  if (!v6.err) listeners.push_back(v6.value);  // without IPv6 the run goes on with IPv4

  auto tunnel = Tunnel::create(out, listeners, false);
  OneSlot<int> signals;
  // On the way out the signal subscription is cancelled first, then the tunnel stops, which also
  // ends the signal watcher.
  struct Closing {
    std::shared_ptr<Tunnel> tunnel;
    std::unique_ptr<SignalSubscription> subscription;
    std::thread watcher;
    ~Closing() {
      subscription.reset();
      tunnel->stop();
      if (watcher.joinable()) watcher.join();
    }
  } closing{tunnel, nullptr, {}};
  closing.subscription = std::make_unique<SignalSubscription>(signals);
  closing.watcher = std::thread([&tunnel = *tunnel, &signals] {
    if (waitFirst(tunnel.done(), signals)) tunnel.stop();
  });

  for (const auto& l : listeners) {
    if (Error err = spawnDetached([tunnel, l] { acceptLoop(tunnel, l); })) return err;
  }

  if (Error err = tunnel->send(frameHello, 0, {})) return err;

  auto results = std::make_shared<ResultQueue>();
  if (Error err = startDispatcher(tunnel, chooseReader(in, tunnel, usePackets), results)) {
    return err;
  }
  return awaitEnd(*tunnel, *results);
}

Result<std::shared_ptr<TcpConn>> dialLoopback(std::int64_t port) {
  auto v4 = dialTcp(Family::v4, "127.0.0.1", port, connectTimeout);
  if (!v4.err || v4.err.sysErrno() != ECONNREFUSED) return v4;
  auto v6 = dialTcp(Family::v6, "::1", port, connectTimeout);
  if (!v6.err) return v6;
  return v4;
}

Error runForward(std::int64_t port, Reader& in, Writer& out, bool usePackets) {
  auto dial = dialLoopback(port);
  if (dial.err) return dial.err;

  auto tunnel = Tunnel::create(out, {}, true);
  StopOnExit stopOnExit(tunnel);

  if (Error err = tunnel->send(frameHello, 0, {})) {
    dial.value->close();
    return err;
  }
  tunnel->accepted(std::move(dial.value));

  auto results = std::make_shared<ResultQueue>();
  if (Error err = startDispatcher(tunnel, chooseReader(in, tunnel, usePackets), results)) {
    return err;
  }
  return awaitEnd(*tunnel, *results);
}

}  // namespace ptyrelay
