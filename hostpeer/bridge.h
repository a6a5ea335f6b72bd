// Joins one relay connection to a connected local socket, both ways, with the relay's credit
// rules: the socket's bytes go out as frameData within the credit given, the relay's data is
// written to the socket and credited back piece by piece, half-closes travel as frameFin and
// shutdown(SHUT_WR), and a reset on either side resets the other.
//
// Two threads, one per direction. The socket is closed by whichever finishes last, so neither
// uses a closed descriptor; after a reset from the relay the close is abortive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host/sys/fd.h"
#include "hostpeer/relay_peer.h"

namespace ptyrelay::hostpeer {

class Bridge {
 public:
  // Starts relaying connection `id` of `peer` to `socket`, which it takes over.
  Bridge(RelayPeer& peer, std::uint32_t id, UniqueFd socket);
  // Stops both directions (if not already done) and closes the socket.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits until both directions have ended; false at the deadline.
  bool waitDone(Deadline deadline);
  // Whether the connection ended through a reset from either side.
  [[nodiscard]] bool wasReset();

 private:
  void upLoop();    // socket to relay
  void downLoop();  // relay to socket
  void finish(bool abortive);

  RelayPeer& peer_;
  const std::uint32_t id_;
  UniqueFd socket_;  // closed by the last direction to finish (under mu_)
  WakeFd wake_;      // signalled when a direction gives up on the whole connection
  std::atomic<bool> cancel_{false};

  std::mutex mu_;
  std::condition_variable doneCv_;
  int active_ = 2;         // guarded by mu_; directions still running
  bool abortive_ = false;  // guarded by mu_; close with a reset
  bool reset_ = false;     // guarded by mu_

  std::thread up_;
  std::thread down_;
};

}  // namespace ptyrelay::hostpeer
