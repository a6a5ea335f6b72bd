// One relay over one channel, driven from the event loop: finds the start of the relay's frame
// stream, checks every frame the relay sends against its promises, runs each connection with the
// relay's credit rules both ways, and writes the host's frames, raw or as resumable packets.
//
// The stream starts at the relay's hello. Whatever comes before it (a login shell's banner, a
// wrapper's notice) is skipped, up to a limit in bytes and in time, and shown when no hello
// comes. Nothing is written to the relay before its hello.
//
// Back-pressure: a connection's socket is read only while the relay has credit for it and the
// bytes waiting for the channel stay under outboxHighWater; the relay's bytes for a socket are
// held until the socket takes them, and their credit goes back only then. Nothing grows without
// a bound: at most windowSize bytes per connection each way, outboxHighWater plus one frame per
// connection toward the relay.
//
// Single-threaded: every method and handler runs on the loop's thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/core/status.h"
#include "host/relay/channel.h"
#include "host/relay/checks.h"
#include "host/wire/frame.h"
#include "host/wire/packet.h"

namespace ptyrelay::host {

class Connection;

// Totals of a session, for the status line and the summary.
struct Traffic {
  std::uint64_t up = 0;    // bytes from the guest to the host (the relay's data frames)
  std::uint64_t down = 0;  // bytes from the host to the guest
  std::uint64_t opened = 0;
  std::uint64_t open = 0;  // connections open now
  std::uint64_t resends = 0;
};

// How one connection ended, for the log.
struct ConnEnd {
  std::uint32_t id = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::chrono::steady_clock::duration lasted{};
  std::string how;  // "fin", "reset by the relay", "target reset: ...", "dial failed: ..."
};

struct SessionOptions {
  std::string label;     // the forward as the user wrote it, for messages: "-R 8080:db:5432"
  bool packets = false;  // the host's frames go as resumable packets
  bool forward = false;  // the relay runs in forward mode: one connection, then its exit frame
  std::chrono::milliseconds helloTimeout{30000};
  std::size_t helloScanLimit = 1 << 20;  // bytes skipped before the hello at most
  // With packets: no acknowledged progress for this long while packets are out: probe, doubling
  // up to a second.
  std::chrono::milliseconds retransmitAfter{100};
  // The relay is already running (started by the guest's init or by hand): no hello will come.
  bool assumeStarted = false;
  // The channel is a console: it stays open when the relay ends.
  bool console = false;
  // When no hello comes: a reading, for a person, of the last bytes seen (may be empty).
  std::function<std::string(std::span<const std::uint8_t> seen)> explainNoHello;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Hooks {
    // The relay is up.
    std::function<void()> hello;
    // The relay opened connection `id`: the owner attaches a socket (attach) or refuses it
    // (refuse).
    std::function<void(std::uint32_t id)> open;
    // A connection has ended.
    std::function<void(const ConnEnd&)> connEnded;
    // The session is over: a clean end (no error) or why not. Called once, after the channel's
    // command has exited.
    std::function<void(const Status&)> ended;
  };

  Session(asio::io_context& io, std::unique_ptr<Channel> channel, SessionOptions options,
          Hooks hooks);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets the hooks; before start().
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Starts reading the channel; `initial` holds bytes already read from it.
  void start(Bytes initial = {});
  // Gives connection `id` its socket; the relay's bytes queued for it so far go out.
  void attach(std::uint32_t id, asio::ip::tcp::socket socket);
  // The connection could not be set up: the relay gets a reset for it.
  void refuse(std::uint32_t id, const std::string& why);
  // Ends the session cleanly: the relay gets its exit frame and has `grace` to end before its
  // command is terminated.
  void exit(std::chrono::milliseconds grace);

  [[nodiscard]] const SessionOptions& options() const { return opts_; }
  [[nodiscard]] const Traffic& traffic() const { return traffic_; }
  [[nodiscard]] bool helloSeen() const { return helloSeen_; }
  [[nodiscard]] bool over() const { return ended_; }

 private:
  friend class Connection;
  class Dispatch;

  // Outbound.
  void sendControl(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload = {});
  void sendCredit(std::uint32_t id, std::uint32_t count);
  // A data frame whose buffer holds the header's room and the payload: frameHeaderLen + n bytes.
  void sendData(std::uint32_t id, Bytes frame);
  void enqueue(Bytes bytes);
  void pump();
  void pumpPackets();
  void armRetransmit();
  [[nodiscard]] bool outboxFull() const;
  void wantRoom(const std::shared_ptr<Connection>& c);
  void roomMade();

  // Inbound.
  void read();
  void onBytes(std::span<const std::uint8_t> bytes);
  void scanForHello(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status onFrameData(std::uint32_t id, std::span<const std::uint8_t> piece,
                                   bool last);
  [[nodiscard]] Status onFrameControl(std::uint8_t type, std::uint32_t id,
                                      std::span<const std::uint8_t> payload);

  void connectionDone(Connection& c, std::string how);
  // Ends the session with `why` (none: a clean end). Waits for the command to exit.
  void finish(Status why);
  void channelEnded(Status why);
  // A write to the channel failed: nothing more is written, and the end is judged when reading
  // reaches the channel's end.
  void outputFailed(const asio::error_code& ec);
  // Hands the outcome to the owner, once the command has exited.
  void report();

  asio::io_context& io_;
  std::unique_ptr<Channel> channel_;
  const SessionOptions opts_;
  Hooks hooks_;

  // Inbound.
  std::vector<std::uint8_t> readBuf_;
  bool helloSeen_ = false;
  Bytes preHello_;  // the tail of what came before the hello, for the message
  std::uint64_t preHelloBytes_ = 0;
  asio::steady_timer helloTimer_;
  FrameDecoder decoder_;
  std::unique_ptr<Dispatch> dispatch_;
  RelayChecks checks_;
  bool exitReceived_ = false;

  std::unordered_map<std::uint32_t, std::shared_ptr<Connection>> conns_;

  // Outbound.
  std::deque<Bytes> outbox_;  // frames not yet handed to a write (raw mode)
  std::size_t outboxBytes_ = 0;
  std::vector<Bytes> writing_;  // the buffers of the write in progress
  std::vector<asio::const_buffer> gather_;
  bool writeBusy_ = false;
  std::optional<PacketSender> sender_;
  Bytes wire_;  // packets of the write in progress
  asio::steady_timer retransmit_;
  std::chrono::milliseconds rto_;
  std::uint64_t ackedAtArm_ = 0;
  bool retransmitArmed_ = false;
  bool probeDue_ = false;
  std::deque<std::weak_ptr<Connection>> waitingForRoom_;

  Traffic traffic_;
  bool exiting_ = false;   // exit() was called: the channel's end is expected
  bool ended_ = false;     // finish() ran
  bool draining_ = false;  // the relay has gone; connections write out what they hold
  bool reported_ = false;
  bool explainExit_ = false;  // the channel ended unasked: the command's exit explains why
  Status endStatus_;
  asio::steady_timer exitTimer_;
  bool outputBroken_ = false;
  std::string outputError_;
  asio::steady_timer outputTimer_;
};

}  // namespace ptyrelay::host
