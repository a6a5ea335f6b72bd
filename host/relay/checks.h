// What a relay promises about the frames it writes, checked frame by frame. One checker serves
// the tool (a breach ends its session) and the tests' peer (a breach is recorded).
//
// The promises: a hello first and once; ids opened once and only then used; no empty data, no
// data after the connection's fin, no data beyond the credit the host has handed back; one fin
// and one reset at most per connection; credit of 1 to 65536 bytes and never for more than the
// host has sent; an exit only in forward mode and once; acknowledgements only with packets, never
// going back and never beyond what was sent. Control frames carry exactly their payload.
//
// A connection the host side has finished with can be forgotten; frames for it are then dropped
// without a check, since the relay may still have some under way (after a reset, or credit for
// the host's last bytes). Its state is gone, so a long run does not grow with its connections.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "host/core/status.h"

namespace ptyrelay::host {

class RelayChecks {
 public:
  struct Options {
    bool packets = false;  // the host sends packets: the relay acknowledges them
    bool forward = false;  // the relay runs in forward mode: one connection, then an exit frame
  };

  enum class Verdict { apply, drop };
  struct Outcome {
    Status breach;  // set: the relay broke a promise
    Verdict verdict = Verdict::apply;
  };

  explicit RelayChecks(Options options) : opts_(options) {}

  // The host's own frames, which bound the relay's answers.
  void sentData(std::uint32_t id, std::uint64_t bytes);
  void sentCredit(std::uint32_t id, std::uint64_t bytes);
  // With packets: stream bytes put on the wire so far (no acknowledgement can pass them).
  void sentStream(std::uint64_t end) { streamEnd_ = end; }
  // The host is done with id: later frames for it are dropped unchecked.
  void forget(std::uint32_t id) { conns_.erase(id); }

  // A piece of a data frame from the relay; `last` ends the frame. Pieces of one frame come
  // together: frames never interleave.
  [[nodiscard]] Outcome dataPiece(std::uint32_t id, std::size_t bytes, bool last);
  // Any other frame, with its payload.
  [[nodiscard]] Outcome control(std::uint8_t type, std::uint32_t id,
                                std::span<const std::uint8_t> payload);

  [[nodiscard]] bool helloSeen() const { return hello_; }
  [[nodiscard]] bool exitSeen() const { return exit_; }
  [[nodiscard]] std::uint64_t ackedOffset() const { return acked_; }

 private:
  struct Conn {
    bool fin = false;
    bool reset = false;
    std::uint64_t dataIn = 0;     // data the relay has sent
    std::uint64_t creditOut = 0;  // credit the host has given back
    std::uint64_t dataOut = 0;    // data the host has sent
    std::uint64_t creditIn = 0;   // credit the relay has given
  };

  [[nodiscard]] bool wasOpened(std::uint32_t id) const;
  void noteOpened(std::uint32_t id);

  const Options opts_;
  bool hello_ = false;
  bool exit_ = false;
  std::uint64_t acked_ = 0;
  std::uint64_t streamEnd_ = 0;
  std::uint64_t frameBytes_ = 0;  // of the data frame being received
  // Ids the relay has opened: every id up to openedBelow_, and those in openedAbove_. Ids are
  // handed out in order and their opens come nearly in order, so the set stays small.
  std::uint32_t openedBelow_ = 0;
  std::set<std::uint32_t> openedAbove_;
  std::unordered_map<std::uint32_t, Conn> conns_;  // opened and not forgotten
};

}  // namespace ptyrelay::host
