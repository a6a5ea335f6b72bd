// Drives many relay connections at once, in both directions, and keeps digests of every byte at
// both ends. Three threads: the clients (one epoll loop over all their sockets), the host's
// sender (frameData within the credit the relay gives, then frameFin) and the host's receiver
// (takes the relay's data and gives credit back at its own pace).
//
// Each connection follows its Plan: how much goes each way, in what pieces, when each side
// starts (one side may wait until the other has delivered some bytes, so half-closes happen
// in every order), and how the host paces its credit. A stalled connection's client never
// reads, writes or closes, and the host keeps its window full; it never finishes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"

namespace ptyrelay::stress {

struct Plan {
  std::uint64_t up = 0;    // bytes from the client to the host
  std::uint64_t down = 0;  // bytes from the host to the client
  // The client starts sending (or, with nothing to send, shuts its side) once it has received
  // this many bytes; the host starts once it has received downAfterUp bytes.
  std::uint64_t upAfterDown = 0;
  std::uint64_t downAfterUp = 0;
  std::size_t clientChunk = 65536;  // largest client read or write call, at most 1 MiB
  std::size_t hostFrame = 65536;    // largest frameData payload the host sends
  // The host gives credit back once this many received bytes are uncredited, in creditPieces
  // frames. At most half the window, so the relay always has credit left to go on with.
  std::int64_t creditEvery = 65536;
  int creditPieces = 1;
  bool stalled = false;
  std::uint64_t seed = 1;
};

// One connection after the run; digests are SHA-256 in hex.
struct Outcome {
  std::uint64_t upSent = 0;
  std::uint64_t upReceived = 0;
  std::uint64_t downSent = 0;
  std::uint64_t downReceived = 0;
  std::string upSentDigest, upReceivedDigest, downSentDigest, downReceivedDigest;
  bool clientSawEnd = false;  // the client read the end of the host's data
  bool hostSawFin = false;    // the host received frameFin after the client's data
  std::string error;          // what went wrong, if anything
};

class TrafficRig {
 public:
  // clients[i] is relayed as clients[i].id and follows plans[i]. The host keeps at most
  // maxOutstanding bytes sent and not yet credited, over all connections together (each one
  // is held to its window as well), which bounds what it queues for the relay.
  TrafficRig(RelayPeer& peer, std::vector<Client> clients, std::vector<Plan> plans,
             std::int64_t maxOutstanding = 64 << 20);
  // Cancels whatever still runs and joins the threads.
  ~TrafficRig();
  TrafficRig(const TrafficRig&) = delete;
  TrafficRig& operator=(const TrafficRig&) = delete;

  void start();
  // Waits until every connection that is not stalled has finished both ways; false at the
  // deadline. The threads end with them.
  bool waitDone(Deadline deadline);
  // Ends the threads wherever they are (the relay may be gone).
  void cancel();
  // Bytes delivered so far, both ways together, over the connections that are not stalled.
  [[nodiscard]] std::uint64_t bytesDelivered() const;
  // After waitDone or cancel.
  [[nodiscard]] std::vector<Outcome> outcomes();

 private:
  struct Conn;
  void clientLoop();
  void hostSendLoop();
  void hostReceiveLoop();
  void threadEnded();

  RelayPeer& peer_;
  const std::int64_t maxOutstanding_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> cancel_{false};
  WakeFd wake_;  // releases the client loop on cancel

  std::mutex mu_;
  std::condition_variable cond_;
  int running_ = 0;  // guarded by mu_; threads still running

  std::thread client_;
  std::thread sender_;
  std::thread receiver_;
};

// Every connection that is not stalled finished cleanly with every byte in both directions.
// Returns the first failure as text, or "" when all is well.
std::string checkOutcomes(const std::vector<Plan>& plans, const std::vector<Outcome>& outcomes);

}  // namespace ptyrelay::stress
