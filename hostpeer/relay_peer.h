// The host-side counterpart of a relay: starts the relay binary with its standard input and
// output on pipes (or on a raw PTY), writes the inbound frame stream to it, raw or cut into
// resumable packets (optionally through a lossy channel), and reads the frames it writes back.
//
// Threads: the caller's; a reader thread that parses the relay's output and standard error and
// reaps it; a writer thread that alone writes the relay's standard input. Calls that send only
// queue bytes for the writer and never block, so the reader can queue credit as it parses.
// Lock: one mutex, mu_, guards all shared state; no I/O is done while it is held.
//
// Every frame the relay writes is checked against the relay's promises by the host library's
// checker (the one ptyrelay-host uses); breaches are listed in view().violations.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/core/status.h"
#include "host/sys/channel.h"
#include "host/sys/fd.h"
#include "host/relay/checks.h"
#include "host/sys/process.h"
#include "host/wire/frame.h"
#include "host/wire/packet.h"
#include "hostpeer/lossy.h"

namespace ptyrelay::hostpeer {

// The host library's pieces, under the names the tests have always used.
using host::after;
using host::appendFrame;
using host::Bytes;
using host::ChildProcess;
using host::Clock;
using host::cobsEncode;
using host::creditPayload;
using host::Deadline;
using host::encodeFrame;
using host::encodePacket;
using host::encodeProbe;
using host::ExitStatus;
using host::Frame;
using host::frameAck;
using host::frameCredit;
using host::frameData;
using host::frameExit;
using host::frameFin;
using host::frameHeaderLen;
using host::frameHello;
using host::frameOpen;
using host::FrameParser;
using host::frameReset;
using host::ignoreSigpipe;
using host::maxFramePayload;
using host::maxPacketPayload;
using host::noDeadline;
using host::PacketSender;
using host::packetLayout;
using host::setNonBlocking;
using host::SpawnExtras;
using host::Status;
using host::UniqueFd;
using host::Wait;
using host::waitFd;
using host::WakeFd;
using host::windowSize;
using host::writeAll;

struct PeerOptions {
  std::string program;            // the relay binary
  std::vector<std::string> args;  // its arguments, after the program name
  bool pty = false;               // standard input and output on one raw PTY instead of pipes
  bool packets = false;           // cut the outbound stream into packets (for the relay's -packets)
  bool autoCredit = false;        // give credit back for every frameData as it arrives
  std::optional<FaultConfig> faults;     // packet mode: the channel drops, repeats, reorders, flips
  std::size_t packetPayload = 16 << 10;  // bytes; largest payload of one packet
  // Unacknowledged bytes in flight. Small against the 256 packets the relay remembers, so a
  // resend always arrives while its original is still remembered.
  std::size_t packetWindow = 256 << 10;
  // No acknowledged progress for this long with packets in flight: probe, doubling up to 1 s.
  std::chrono::milliseconds retransmitAfter{40};
  std::optional<std::uint64_t> maxOpenFiles;  // the relay's descriptor limit (RLIMIT_NOFILE)
  std::vector<std::string> environment;       // "NAME=value": added to the relay's environment
};

// One connection as seen from the host side.
struct Connection {
  bool opened = false;
  bool fin = false;             // the relay sent frameFin
  bool reset = false;           // the relay sent frameReset
  Bytes pending;                // data received and not yet taken
  std::uint64_t dataIn = 0;     // frameData bytes received
  std::uint64_t creditIn = 0;   // credit received: our bytes the relay has written to its socket
  std::uint64_t dataOut = 0;    // frameData bytes sent
  std::uint64_t creditOut = 0;  // credit given back
  bool finOut = false;
  bool resetOut = false;
};

// Everything the peer has learnt from the relay.
struct PeerView {
  std::map<std::uint32_t, Connection> conns;
  // Frames other than frameData, frameCredit and frameAck, in the order they arrived.
  std::deque<Frame> events;
  std::array<std::uint64_t, 256> typeCount{};  // frames received, by type
  std::uint8_t lastType = 0;                   // type of the latest frame received
  std::uint64_t ackedOffset = 0;               // the latest frameAck
  std::uint64_t stdoutBytes = 0;
  Bytes stdoutPrefix;  // the first bytes of the output, up to prefixLimit
  std::string stderrText;
  std::string outputError;  // the output stopped being a frame stream
  // The output ended with part of a frame: the relay ends without waiting for its threads, so
  // a frame that was being written when it ended can be cut short.
  bool endedInsideFrame = false;
  std::vector<std::string> violations;
  bool outputEnded = false;  // standard output and standard error closed, the relay reaped
  std::optional<ExitStatus> exit;

  static constexpr std::size_t prefixLimit = 4096;

  // The connection with this id; an unopened one when the relay never named it.
  [[nodiscard]] const Connection& conn(std::uint32_t id) const {
    static const Connection none;
    auto it = conns.find(id);
    return it == conns.end() ? none : it->second;
  }
};

class RelayPeer {
 public:
  explicit RelayPeer(PeerOptions options);
  // Stops both threads; kills and reaps the relay if it still runs.
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  Status start();

  // Outbound. All of these queue and return at once; bytes go out in the order queued.
  void sendFrame(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload = {});
  // Several whole frames as one piece of the stream, each accounted like sendFrame: a flood of
  // small frames without a queue entry per frame.
  void sendFrames(std::span<const Frame> frames);
  // Frame-stream bytes cut anywhere (a partial header, say).
  void sendStream(std::span<const std::uint8_t> bytes);
  // Bytes for the relay's standard input itself, past the packet encoder (a forged packet);
  // in packet mode they go once everything queued before has been on the wire.
  void sendWire(std::span<const std::uint8_t> bytes);
  // Sends data for id as frameData within the credit the relay has given. Waits for credit
  // until the deadline; fails when the relay resets the connection or ends, or on `cancel`.
  Status sendData(std::uint32_t id, std::span<const std::uint8_t> bytes, Deadline deadline,
                  const std::atomic<bool>* cancel = nullptr);
  // Closes the relay's standard input once everything queued is written (in packet mode:
  // acknowledged). A PTY has no half-close: there it fails.
  Status closeInput();
  // Stops or resumes reading the relay's standard output; while stopped, the relay's writes
  // fill the channel and then block. Its standard error and its exit are still watched.
  void pauseOutput(bool paused);
  // Stops reading the relay's standard output for good and closes this end of it. On pipes the
  // relay's next write then finds no reader.
  void closeOutput();
  // PTY only: hangs the terminal up by closing both descriptors of its master side, the
  // writer's once everything queued before has been written.
  Status hangUp();
  // Waits until everything queued is written (in packet mode: acknowledged).
  Status flush(Deadline deadline);
  Status signal(int sig);

  // Inbound.
  // Waits until pred(view) holds; false at the deadline or on `cancel`.
  bool waitUntil(const std::function<bool(const PeerView&)>& pred, Deadline deadline,
                 const std::atomic<bool>* cancel = nullptr);
  template <typename F>
  auto inspect(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(view_));
  }
  [[nodiscard]] PeerView view() {
    return inspect([](const PeerView& v) { return v; });
  }
  // Takes the first event of `type` (any type when 0), waiting for it until the deadline.
  std::optional<Frame> takeEvent(std::uint8_t type, Deadline deadline);
  // Takes up to n bytes of id's data, waiting until n are there or no more can come (fin,
  // reset, end of output).
  Bytes takeData(std::uint32_t id, std::size_t n, Deadline deadline);
  struct Taken {
    Bytes data;
    bool fin = false;    // the relay's side has ended and every byte has been taken
    bool reset = false;  // the relay reset the connection
    bool ended = false;  // the relay's output ended
  };
  // Waits until id has data, a fin, a reset or the output ends; takes up to max bytes.
  Taken takeSome(std::uint32_t id, std::size_t max, Deadline deadline,
                 const std::atomic<bool>* cancel = nullptr);
  // Waits until the relay has exited and its output has ended.
  std::optional<ExitStatus> waitExit(Deadline deadline);
  // Wakes every waiter so it re-tests its cancel flag.
  void wakeWaiters();

  // The relay's process id, for looking at it in /proc while it runs.
  [[nodiscard]] pid_t pid() const { return child_.pid(); }

  [[nodiscard]] FaultStats faultStats();
  [[nodiscard]] std::uint64_t packetsResent();
  [[nodiscard]] std::uint64_t bytesAcked();

 private:
  struct OutItem {
    enum class Kind { stream, wire, close };
    Kind kind;
    Bytes bytes;
  };

  void enqueueLocked(OutItem item);
  void noteOutboundFrameLocked(std::uint8_t type, std::uint32_t id,
                               std::span<const std::uint8_t> payload);
  void violationLocked(std::string what);
  void onFrameLocked(Frame f);
  [[nodiscard]] bool outboundIdleLocked() const;
  void readerLoop();
  void rawWriterLoop();
  void packetWriterLoop();
  // Writes wire packets, or fails; called without mu_.
  Status writeOut(const std::vector<Bytes>& wire);

  const PeerOptions opts_;
  ChildProcess child_;  // reaped by the reader thread, killed by the destructor
  UniqueFd in_;         // the relay's standard input; written and closed by the writer only
  UniqueFd out_;        // the relay's standard output; read by the reader only
  UniqueFd err_;        // the relay's standard error; read by the reader only
  WakeFd wake_;         // signalled once, when stopping
  UniqueFd control_;    // eventfd: the output controls below changed; drained by the reader
  FrameParser parser_;  // reader thread only

  std::mutex mu_;
  std::condition_variable changed_;     // view_ or the outbound progress changed
  std::condition_variable outbound_;    // the writer has something to look at
  PeerView view_;                       // guarded by mu_
  host::RelayChecks checks_;            // guarded by mu_; the relay's promises
  std::deque<OutItem> queue_;           // guarded by mu_
  std::optional<PacketSender> sender_;  // guarded by mu_; packet mode
  std::optional<LossyChannel> lossy_;   // guarded by mu_; packet mode with faults
  std::uint64_t ackProgress_ = 0;       // guarded by mu_; acknowledgements that moved the offset
  bool writing_ = false;                // guarded by mu_; the writer is inside a write
  bool inputClosed_ = false;            // guarded by mu_
  bool writerDone_ = false;             // guarded by mu_
  Status writeError_;                   // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  bool outputPaused_ = false;           // guarded by mu_
  bool outputClosing_ = false;          // guarded by mu_

  std::thread reader_;
  std::thread writer_;
};

}  // namespace ptyrelay::hostpeer
