/*
 * Relays one connection between a local socket and RelayPeer using two threads started in the
 * constructor. upLoop reads the socket and sends its bytes as data frames. downLoop takes the
 * relay's data for this id, writes it to the socket and returns credit. Each loop ends through
 * finish, and the second call to finish closes the socket, abortively when either side reset. The
 * destructor raises cancel_ and wakes both the socket waits and the peer's condition waits before
 * joining, so neither loop stays blocked.
 */
#include "hostpeer/bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ptyrelay::hostpeer {

namespace {

constexpr std::size_t chunkSize = 65536;  // bytes per socket read, one frame's worth

}  // namespace

Bridge::Bridge(RelayPeer& peer, std::uint32_t id, UniqueFd socket)
    : peer_(peer), id_(id), socket_(std::move(socket)) {
  (void)setNonBlocking(socket_.get());
  up_ = std::thread([this] { upLoop(); });
  down_ = std::thread([this] { downLoop(); });
}

Bridge::~Bridge() {
  cancel_ = true;
  wake_.signal();
  peer_.wakeWaiters();
  up_.join();
  down_.join();
}

bool Bridge::waitDone(Deadline deadline) {
  std::unique_lock lock(mu_);
  return doneCv_.wait_until(lock, deadline, [&] { return active_ == 0; });
}

bool Bridge::wasReset() {
  std::lock_guard lock(mu_);
  return reset_;
}

void Bridge::finish(bool abortive) {
  std::lock_guard lock(mu_);
  if (abortive) {
    abortive_ = true;
    reset_ = true;
  }
  if (--active_ > 0) return;
  if (abortive_) {
    // Linger on with a zero timeout makes the close send a reset instead of an orderly close.
    const linger l{1, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  socket_.reset();
  doneCv_.notify_all();
}

void Bridge::upLoop() {
  Bytes buf(chunkSize);
  for (;;) {
    const ssize_t n = ::read(socket_.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
      if (peer_.sendData(id_, got, noDeadline, &cancel_)) break;  // reset, ended or stopped
      continue;
    }
    if (n == 0) {
      peer_.sendFrame(frameFin, id_);
      return finish(false);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Woken means the other direction or the destructor gave up on the connection.
      if (waitFd(socket_.get(), POLLIN, noDeadline, wake_.get()) == Wait::woken) break;
      continue;
    }
    // The local side reset the connection (or it failed): the relay's side is reset too.
    peer_.sendFrame(frameReset, id_);
    cancel_ = true;
    wake_.signal();
    peer_.wakeWaiters();
    return finish(true);
  }
  finish(false);
}

void Bridge::downLoop() {
  for (;;) {
    RelayPeer::Taken t = peer_.takeSome(id_, chunkSize, noDeadline, &cancel_);
    if (!t.data.empty()) {
      if (writeAll(socket_.get(), t.data, noDeadline, wake_.get())) {
        // A failed write after cancellation is just wake_ interrupting it; otherwise the local
        // socket failed, and the relay's side is reset.
        if (cancel_) return finish(false);
        peer_.sendFrame(frameReset, id_);
        cancel_ = true;
        wake_.signal();
        peer_.wakeWaiters();
        return finish(true);
      }
      // Credit is returned only for bytes already written to the socket.
      peer_.sendFrame(frameCredit, id_, creditPayload(static_cast<std::uint32_t>(t.data.size())));
      continue;
    }
    if (t.reset) {
      cancel_ = true;
      wake_.signal();
      return finish(true);
    }
    if (t.fin) {
      ::shutdown(socket_.get(), SHUT_WR);
      return finish(false);
    }
    if (t.ended || cancel_) return finish(false);
  }
}

}  // namespace ptyrelay::hostpeer
