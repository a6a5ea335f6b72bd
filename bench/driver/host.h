// The host side of the tunnel as the benchmark needs it: it reads the relay's frames on one
// thread and writes its own on another, grants credit as data arrives, sends bulk data within
// the credit the relay returns, echoes, and with -packets wraps its whole output in packets and
// checks the relay's acknowledgements. Every byte in either direction is checked against the
// pattern. The frame codec and the packet format are the host library's.
//
// Locks: mu_ guards the connection table and everything the two threads share; writeMu_
// serialises writes to the channel. mu_ may be taken while writeMu_ is held, never the other way
// round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/wire/frame.h"
#include "pattern.h"
#include "sys.h"

namespace ptyrelay::bench {

using host::Bytes;
using host::FrameHeader;
using host::windowSize;

// Cuts the host's frame stream into packets of the library's format (host::appendPacket): a full
// packet as soon as its bytes are there, a shorter one only on flush(). Remembers where each
// packet ends, so that every acknowledgement can be checked against the cuts.
class PacketCutter {
 public:
  // Adds frame-stream bytes; every full packet is encoded into the output at once.
  void append(std::span<const std::uint8_t> bytes);
  // Encodes what is staged as a shorter packet.
  void flush();
  // Encoded bytes ready for the channel; the caller writes them and clears them.
  [[nodiscard]] Bytes& output() { return out_; }
  // The stream offsets at which the packets encoded so far end, oldest first; the caller takes
  // them.
  [[nodiscard]] std::vector<std::uint64_t>& packetEnds() { return ends_; }
  // Frame-stream bytes taken so far, staged ones included.
  [[nodiscard]] std::uint64_t offset() const { return offset_ + staged_.size(); }

 private:
  void emit();

  std::uint64_t offset_ = 0;  // stream offset of the first staged byte
  Bytes staged_;              // payload of the packet being filled
  Bytes out_;
  std::vector<std::uint64_t> ends_;
};

// What one connection carries.
struct ConnPlan {
  std::uint32_t rxSeed = 0;
  std::uint64_t rxBytes = 0;  // the guest side sends this many bytes, then its fin
  std::uint32_t txSeed = 0;
  std::uint64_t txBytes = 0;  // the host sends this many, then frameFin
  bool echo = false;          // every byte received goes straight back, unchecked by pattern
};

class Host final : private host::FrameHandler {
 public:
  // in: where the relay's frames arrive; out: where the host's frames go. Neither is owned.
  Host(int in, int out, bool packets);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void start();

  // Each wait returns early with the first error of either thread.
  [[nodiscard]] Status waitHello();
  // The plan of the next connection the relay opens; plans are taken in the order of the opens.
  void expect(const ConnPlan& plan);
  // The id of the next connection the relay opens.
  [[nodiscard]] Result<std::uint32_t> waitOpen();
  // Lets the host's bulk data go, for every connection opened so far and later.
  void go();
  // Waits until the relay has sent the connection's fin after all its bytes.
  [[nodiscard]] Status waitRxDone(std::uint32_t id);
  // When the last planned byte of the connection arrived and was checked (the fin, which comes
  // later, for a connection with none planned): the same end point as the rows that read the
  // bytes straight off a socket or the channel, which see no fin.
  [[nodiscard]] Result<Clock::time_point> rxDoneAt(std::uint32_t id);
  // Sends frameExit; write errors after it are expected and ignored.
  void sendExit();
  // Waits for the end of the relay's output, stops the writer and reports the first error of
  // the run; with packets also that every packet has been acknowledged.
  [[nodiscard]] Status finish();
  [[nodiscard]] bool exitReceived();

 private:
  struct Conn {
    bool configured = false;
    ConnPlan plan;
    StreamCheck rx;
    std::int64_t rxWindow = windowSize;  // bytes the relay may still send before more credit
    std::uint32_t creditOwed = 0;        // bytes received and not yet credited
    bool finReceived = false;
    Clock::time_point finAt;
    Clock::time_point lastByteAt;        // set when rx completes
    std::int64_t txCredit = windowSize;  // bytes the host may still send
    std::uint64_t txSent = 0;
    bool finSent = false;
    std::vector<std::uint8_t> echo;  // received, to go back
    bool dirty = false;              // listed in dirty_
  };

  // A batch of writes: control bytes first, then data frames in place.
  struct Batch {
    std::vector<std::uint8_t> control;
    std::vector<FrameHeader> headers;
    std::vector<iovec> iov;
  };

  Status onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) override;
  Status onControl(std::uint8_t type, std::uint32_t id,
                   std::span<const std::uint8_t> payload) override;

  void readLoop();
  void writeLoop();
  // Credit and echo frames due after one read; written directly or handed to the writer.
  void afterRead();
  [[nodiscard]] bool sendableLocked() const;
  void buildLocked(Batch& b);
  [[nodiscard]] Status writeBatch(Batch& b, bool more);
  [[nodiscard]] Status writeDirect(std::span<const std::uint8_t> bytes);
  void failLocked(Status err);
  void fail(Status err);
  // Waits until pred holds, the run has failed, or the relay's output has ended.
  template <typename Pred>
  [[nodiscard]] Status waitLocked(std::unique_lock<std::mutex>& lock, const char* what, Pred pred);

  static constexpr std::uint32_t creditBatch = 256 << 10;  // bytes received before credit goes
  static constexpr std::size_t batchBytes = 256 << 10;     // data bytes per write batch
  static constexpr std::size_t batchFrames = 32;

  const int in_;
  const int out_;
  const bool packets_;
  host::FrameDecoder decoder_;  // reader thread only

  std::mutex mu_;
  std::condition_variable writerCond_;             // the writer waits for work
  std::condition_variable stateCond_;              // the scenario waits for progress
  std::unordered_map<std::uint32_t, Conn> conns_;  // guarded by mu_
  std::vector<std::uint32_t> txIds_;               // guarded by mu_; connections with bulk data
  std::size_t rr_ = 0;                             // guarded by mu_; round-robin position
  std::deque<std::uint32_t> opened_;               // guarded by mu_; ids not yet waited for
  std::deque<ConnPlan> plans_;                     // guarded by mu_; for connections to come
  std::vector<std::uint32_t> dirty_;               // guarded by mu_; credit or echo due
  std::vector<std::uint8_t> control_;              // guarded by mu_; frames for the writer
  bool echoing_ = false;                           // guarded by mu_; some connection echoes
  bool going_ = false;                             // guarded by mu_
  bool hello_ = false;                             // guarded by mu_
  bool exitReceived_ = false;                      // guarded by mu_
  bool exitSent_ = false;                          // guarded by mu_
  bool readerDone_ = false;                        // guarded by mu_
  bool stateChanged_ = false;                      // guarded by mu_; a hello, open, fin or exit
  bool stopping_ = false;                          // guarded by mu_
  Status err_;                                     // guarded by mu_; the first failure
  std::deque<std::uint64_t> ackEnds_;              // guarded by mu_; packet ends not yet acked
  std::uint64_t lastAck_ = 0;                      // guarded by mu_
  std::uint64_t streamEnd_ = 0;                    // guarded by mu_; frame-stream bytes packed

  std::mutex writeMu_;
  PacketCutter packer_;  // guarded by writeMu_

  std::thread reader_;
  std::thread writer_;
};

}  // namespace ptyrelay::bench
