// A tunnel on a recording output, fed through its dispatcher, with real loopback clients.
//
// Every wait is for a condition, with a generous deadline. A watchdog ends a test that hangs:
// it closes the clients and the tunnel's listeners (waking any blocked client read, write or
// accept), stops the tunnel and lets held frames through, so the test fails instead of hanging;
// if even that does not free it (a deadlock), it aborts the run with a message.
// TearDown stops the tunnel and waits for every pump before the recorder goes away.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/fake_streams.h"
#include "support/frame_recorder.h"
#include "tunnel/tunnel.h"

namespace ptyrelay {

// For comparing snapshots in tests (found by argument-dependent lookup).
inline bool operator==(const PeerState& a, const PeerState& b) {
  return a.allow == b.allow && a.recvAllow == b.recvAllow && a.queued == b.queued &&
         a.closed == b.closed && a.readEnded == b.readEnded && a.writeEnded == b.writeEnded &&
         a.finReceived == b.finReceived;
}

inline std::ostream& operator<<(std::ostream& os, const PeerState& s) {
  return os << "{allow " << s.allow << ", recvAllow " << s.recvAllow << ", queued " << s.queued
            << ", closed " << s.closed << ", readEnded " << s.readEnded << ", writeEnded "
            << s.writeEnded << ", finReceived " << s.finReceived << '}';
}

}  // namespace ptyrelay

namespace ptyrelay::testing {

using namespace std::chrono_literals;

inline void append(Bytes& stream, const Bytes& more) {
  stream.insert(stream.end(), more.begin(), more.end());
}

// Appends the frameData frames that carry `bytes` for id, at most `piece` bytes each.
inline void appendData(Bytes& stream, std::uint32_t id, const Bytes& bytes,
                       std::size_t piece = 65536) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    Bytes head = frameBytes(frameData, id);
    Bytes len = be32(static_cast<std::uint32_t>(n));
    std::copy(len.begin(), len.end(), head.begin() + 5);
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

inline Bytes dataFrames(std::uint32_t id, const Bytes& bytes, std::size_t piece = 65536) {
  Bytes stream;
  appendData(stream, id, bytes, piece);
  return stream;
}

struct ReadOutcome {
  Bytes data;
  Error err;  // what ended the read; none when n bytes came
};

// Reads until n bytes have come or the connection ends or fails.
inline ReadOutcome readN(TcpConn& c, std::size_t n) {
  ReadOutcome out;
  std::vector<std::uint8_t> buf(65536);
  while (out.data.size() < n) {
    ReadResult r = c.read(std::span(buf.data(), std::min(buf.size(), n - out.data.size())));
    out.data.insert(out.data.end(), buf.begin(),
                    buf.begin() + static_cast<std::ptrdiff_t>(r.count));
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  return out;
}

// Reads until the connection ends or fails.
inline ReadOutcome readToEnd(TcpConn& c) {
  return readN(c, SIZE_MAX);
}

// A connected pair whose socket buffers are 4096 bytes (doubled by the kernel) at both ends,
// so that only about 12 KiB can be in flight: a 65536-byte write from the server side cannot
// finish until the client reads.
struct ConnPair {
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

inline ConnPair tightPair() {
  constexpr int bufferBytes = 4096;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Accepted sockets inherit the listener's buffer sizes.
  setsockopt(l, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  setsockopt(l, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(l, 4) == 0 && getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  setsockopt(c, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  ok = ok && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int s = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(l);
  EXPECT_TRUE(ok && s >= 0) << "tight loopback pair";
  return {TcpConn::adopt(c, Family::v4), s >= 0 ? TcpConn::adopt(s, Family::v4) : nullptr};
}

// How many threads of this process are blocked in poll(). The socket layer waits in poll() for
// every blocking read, write and accept, so in these tests this counts the pumps that are
// inside a socket call.
inline int threadsInPoll() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/syscall");
    long nr = -1;
    if (f >> nr) {
#ifdef SYS_poll
      if (nr == SYS_poll) ++n;
#endif
#ifdef SYS_ppoll
      if (nr == SYS_ppoll) ++n;
#endif
    }
  }
  closedir(d);
  return n;
}

// How many threads of this process, other than the caller, are runnable: a pump that should be
// waiting on its condition variable but spins instead shows here.
inline int otherThreadsRunning() {
  int n = 0;
  std::string self = std::to_string(::gettid());
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'R') ++n;
  }
  closedir(d);
  return n;
}

class TunnelTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t window = 4194304;
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    auto l = listenTcp(Family::v4, "127.0.0.1", 0);
    ASSERT_FALSE(l.err) << l.err.message();
    listener_ = l.value;
    watchdog_ = std::thread([this] { watch(); });
  }

  void TearDown() override {
    if (tunnel) tunnel->stop();
    out.release();
    closeClients();
    for (std::thread& t : background_) t.join();
    if (tunnel && !pumpsEnd()) {
      // A pump that stop() did not end: take every connection out of service so it can, and
      // never let the recorder go away under a running pump.
      ADD_FAILURE() << "pumps still running after stop";
      for (std::uint32_t id : tunnel->peerIds()) tunnel->remove(id, ResetFrame::none, Closing::abortive);
      if (!pumpsEnd()) {
        std::fprintf(stderr, "pumps still running after every connection was removed\n");
        std::abort();
      }
    }
    {
      std::lock_guard lock(watchMu_);
      finished_ = true;
      watchCond_.notify_all();
    }
    watchdog_.join();
    EXPECT_EQ(out.faults(), std::vector<std::string>{});
  }

  std::shared_ptr<Tunnel>& start(bool forward = false,
                                 std::vector<std::shared_ptr<TcpListener>> listeners = {}) {
    std::lock_guard lock(watchMu_);
    watchedListeners_ = listeners;
    tunnel = Tunnel::create(out, std::move(listeners), forward);
    watched_ = tunnel;
    return tunnel;
  }

  // A connected pair on the fixture's listener; the client is closed at the end of the test.
  ConnPair connectPair() {
    ConnPair p;
    auto d = dialTcp(Family::v4, "127.0.0.1", listener_->port(), 5s);
    EXPECT_FALSE(d.err) << d.err.message();
    auto a = listener_->accept();
    EXPECT_FALSE(a.err) << a.err.message();
    p.client = d.value;
    p.server = a.value;
    keep(p.client);
    return p;
  }

  // A new client whose server end is handed to accepted(); returns the client end.
  std::shared_ptr<TcpConn> admit() {
    ConnPair p = connectPair();
    tunnel->accepted(p.server);
    return p.client;
  }
  std::shared_ptr<TcpConn> admitTight() {
    ConnPair p = tightPair();
    keep(p.client);
    tunnel->accepted(p.server);
    return p.client;
  }

  // Runs the dispatcher over `stream` and returns its result.
  Error feed(const Bytes& stream) {
    ScriptedReader r(stream);
    return tunnel->input(r);
  }
  // The same, when every frame is meant to be applied: the result is the end of the stream.
  void feedAll(const Bytes& stream) {
    Error err = feed(stream);
    EXPECT_TRUE(err.isEof()) << err.message();
  }

  // Parks the writer pump of `id` inside its frameCredit write (the output stays blocked until
  // out.release()): one byte goes to the client, the window is whole again, and from here on
  // nothing drains the connection's queue, so its counters hold still.
  void parkWriter(std::uint32_t id) {
    out.hold(6);  // frameCredit
    feedAll(frameBytes(3, id, {0x2a}));
    ASSERT_TRUE(out.waitHeld(1));
  }

  // Runs fn on a thread that TearDown joins after the tunnel and the clients are closed.
  void background(std::function<void()> fn) { background_.emplace_back(std::move(fn)); }

  // Waits until cond holds, for state that nothing signals (the kernel's view of the pump
  // threads): it yields to the scheduler between looks and gives up at the deadline.
  static bool eventually(const std::function<bool()>& cond) {
    auto end = Clock::now() + 10s;
    while (!cond()) {
      if (Clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Waits for waitPumps() with a deadline.
  bool pumpsEnd() {
    struct Flag {
      std::mutex mu;
      std::condition_variable cond;
      bool done = false;  // guarded by mu
    };
    auto flag = std::make_shared<Flag>();
    std::thread t([tun = tunnel, flag] {
      tun->waitPumps();
      std::lock_guard lock(flag->mu);
      flag->done = true;
      flag->cond.notify_all();
    });
    std::unique_lock lock(flag->mu);
    bool ok = flag->cond.wait_for(lock, 10s, [&] { return flag->done; });
    lock.unlock();
    if (ok) {
      t.join();
    } else {
      t.detach();
    }
    return ok;
  }

  FrameRecorder out;
  std::shared_ptr<Tunnel> tunnel;

 private:
  void keep(const std::shared_ptr<TcpConn>& c) {
    std::lock_guard lock(watchMu_);
    clients_.push_back(c);
  }
  void closeClients() {
    std::lock_guard lock(watchMu_);
    for (auto& c : clients_) c->close();
  }
  void watch() {
    std::unique_lock lock(watchMu_);
    if (watchCond_.wait_for(lock, 20s, [this] { return finished_; })) return;
    std::fprintf(stderr, "test hung: closing clients, stopping the tunnel\n");
    ADD_FAILURE() << "the test did not finish in time";
    // The rescue may block itself (a deadlock), so it runs apart from the second deadline.
    std::thread rescue([this, clients = clients_, listeners = watchedListeners_, tun = watched_] {
      for (auto& c : clients) c->close();
      for (auto& l : listeners) l->close();
      out.release();
      if (tun) tun->stop();
    });
    bool freed = watchCond_.wait_for(lock, 20s, [this] { return finished_; });
    lock.unlock();
    if (!freed) {
      std::fprintf(stderr, "test deadlocked\n");
      std::abort();
    }
    rescue.join();
  }

  std::shared_ptr<TcpListener> listener_;
  std::vector<std::thread> background_;
  std::thread watchdog_;
  std::mutex watchMu_;
  std::condition_variable watchCond_;
  bool finished_ = false;                                       // guarded by watchMu_
  std::vector<std::shared_ptr<TcpConn>> clients_;               // guarded by watchMu_
  std::shared_ptr<Tunnel> watched_;                             // guarded by watchMu_
  std::vector<std::shared_ptr<TcpListener>> watchedListeners_;  // guarded by watchMu_
};

}  // namespace ptyrelay::testing
