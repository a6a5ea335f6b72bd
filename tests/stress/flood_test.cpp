// Floods through the built relay: millions of one-byte frames to one connection, thousands of
// connections opened and reset, frames for ids that are not in the table, empty data frames.
// The relay's memory stays bounded, nothing leaks and the connections that should live do.
#include <gtest/gtest.h>

#include <random>

#include "traffic.h"

namespace ptyrelay::stress {
namespace {

// What the relay may use beyond its resting size that no window accounts for: stacks of the
// pump threads, allocator caches, the sanitizers' own bookkeeping.
const std::int64_t slackKib = scaled<std::int64_t>(16, 96, 96) * mib / kib;

std::string kibText(std::int64_t k) {
  return std::to_string(k) + " KiB";
}

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = startListen(stressOptions({}));
    ASSERT_NE(relay_.peer, nullptr) << relay_.error;
    pid_ = relay_.peer->pid();
    auto rest = restingBaseline(*relay_.peer, relay_.port);
    ASSERT_TRUE(rest.has_value()) << "the relay did not come to rest after its first connection";
    before_ = *rest;
  }
  RelayPeer& peer() { return *relay_.peer; }

  // A connection that lives through the flood; checked by a transfer both ways afterwards.
  Client liveConnection() { return connectClient(peer(), AF_INET, relay_.port); }
  void expectStillCarries(Client live) {
    Plan p;
    p.up = p.down = scaled<std::uint64_t>(2 * mib, 1 * mib, 256 * kib);
    p.seed = 77;
    const std::vector<Plan> plans{p};
    std::vector<Client> clients;
    clients.push_back(std::move(live));
    TrafficRig rig(peer(), std::move(clients), plans);
    rig.start();
    EXPECT_TRUE(rig.waitDone(phaseDeadline())) << "the live connection hung";
    EXPECT_EQ(checkOutcomes(plans, rig.outcomes()), "");
  }
  // Waits until the relay's threads and descriptors are back to `mark` (by default, what they
  // were at rest with no connection).
  ProcessSample expectBackTo(const ProcessSample& mark) {
    const ProcessSample s = pollProc(
        pid_,
        [&](const ProcessSample& p) { return p.threads <= mark.threads && p.fds <= mark.fds; },
        stepDeadline());
    EXPECT_LE(s.threads, mark.threads) << "threads left behind";
    EXPECT_LE(s.fds, mark.fds) << "descriptors left behind";
    return s;
  }
  ProcessSample expectBackToStart() { return expectBackTo(before_); }

  ListenRelay relay_;
  pid_t pid_ = -1;
  ProcessSample before_;
};

// ---- one-byte frames ----

// Sends a window's worth of one-byte frameData frames to one connection, within the credit the
// relay gives, then frameFin, and checks that the client reads every byte in order.
//
// clientReadsAtOnce false: the client, with a small receive buffer, starts reading only once
// the whole flood has been taken in by the relay, which then holds as much of it as the sockets
// do not. Returns the relay's VmRSS at that moment (-1 otherwise) and the bytes it held.
struct OneByteResult {
  std::int64_t heldRssKib = -1;
  std::int64_t heldBytes = -1;
};

OneByteResult oneByteFlood(RelayPeer& peer, int port, pid_t pid, bool clientReadsAtOnce) {
  OneByteResult result;
  Client c = connectClient(peer, AF_INET, port, clientReadsAtOnce ? 0 : 4096);
  EXPECT_NE(c.id, 0u);
  if (c.id == 0) return result;
  const std::uint32_t id = c.id;
  // A window's worth of frames, so that the relay may hold all of them at once.
  const std::size_t total = scaled<std::size_t>(4 << 20, 1 << 20, 256 << 10);

  WakeFd giveUp;
  std::atomic<bool> startReading = clientReadsAtOnce;
  Digest got;
  std::uint64_t gotBytes = 0;
  bool sawEnd = false;
  std::jthread reader([&] {
    Bytes buf(65536);
    const Deadline deadline = phaseDeadline();
    startReading.wait(false);
    for (;;) {
      const ssize_t n = ::read(c.fd.get(), buf.data(), buf.size());
      if (n > 0) {
        got.update(std::span(buf.data(), static_cast<std::size_t>(n)));
        gotBytes += static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        sawEnd = true;
        return;
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      } else if (waitFd(c.fd.get(), POLLIN, deadline, giveUp.get()) != Wait::ready) {
        return;
      }
    }
  });
  auto letRead = [&] {
    startReading = true;
    startReading.notify_all();
  };
  auto stopReader = [&] {
    giveUp.signal();
    letRead();
  };

  constexpr std::size_t batch = 4096;  // frames per piece of the stream
  std::vector<Frame> frames(batch, Frame{frameData, id, Bytes(1)});
  ByteStream stream(4242);
  Digest sent;
  const auto t0 = Clock::now();
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(batch, total - done);
    // Within the window: the relay never holds more than it has given credit for.
    const bool room = peer.waitUntil(
        [&](const PeerView& v) {
          const Connection& k = v.conn(id);
          return windowSize - static_cast<std::int64_t>(k.dataOut - k.creditIn) >=
                     static_cast<std::int64_t>(n) ||
                 v.outputEnded;
        },
        phaseDeadline());
    if (!room || peer.view().outputEnded) {
      stopReader();
      ADD_FAILURE() << "no credit after " << done << " frames";
      return result;
    }
    frames.resize(n);
    for (Frame& f : frames) {
      stream.fill(f.payload);
      sent.update(f.payload);
    }
    peer.sendFrames(frames);
    done += n;
  }
  if (!clientReadsAtOnce) {
    // The relay rests once it has taken in the whole flood; look at its memory then.
    if (!peer.flush(phaseDeadline()).ok() || !waitIdle(pid, phaseDeadline())) {
      stopReader();
      ADD_FAILURE() << "the relay did not come to rest holding the flood";
      return result;
    }
    result.heldRssKib = sampleProcess(pid).rssKib;
    result.heldBytes = peer.inspect([&](const PeerView& v) {
      return static_cast<std::int64_t>(v.conn(id).dataOut - v.conn(id).creditIn);
    });
    letRead();
  }
  peer.sendFrame(frameFin, id);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(gotBytes, total);
  EXPECT_EQ(got.hex(), sent.hex());
  EXPECT_TRUE(peer.waitUntil([&](const PeerView& v) { return v.conn(id).creditIn == total; },
                             stepDeadline()))
      << "credit given back: " << peer.view().conn(id).creditIn << " of " << total;
  std::printf("[ figures  ] %zu one-byte frames in %.2f s (%.0f frames/s)\n", total, seconds,
              static_cast<double>(total) / seconds);
  return result;
}

TEST_F(Flood, OneByteFramesToAReadingClientArriveInOrderWithinBoundedMemory) {
  oneByteFlood(peer(), relay_.port, pid_, true);
  const ProcessSample after = sampleProcess(pid_);
  std::printf("[ figures  ] relay VmRSS %s at rest, VmHWM %s after the flood\n",
              kibText(before_.rssKib).c_str(), kibText(after.hwmKib).c_str());
  EXPECT_LE(after.hwmKib - before_.rssKib, windowSize / kib + slackKib);
  EXPECT_TRUE(exitsCleanly(peer(), stepDeadline()));
}

// Bytes that arrive one per frame for a client that does not read must cost the relay about
// what they weigh: a queue that kept each payload as its own heap buffer (about 56 bytes per
// byte) would hold ~230 MiB for one full window instead of 4 MiB.
TEST_F(Flood, OneByteFramesHeldForASlowClientCostNoMoreThanTheirWindow) {
  const OneByteResult held = oneByteFlood(peer(), relay_.port, pid_, false);
  const ProcessSample after = sampleProcess(pid_);
  std::printf(
      "[ figures  ] relay VmRSS %s at rest, %s holding %lld bytes of one-byte frames, VmHWM %s\n",
      kibText(before_.rssKib).c_str(), kibText(held.heldRssKib).c_str(),
      static_cast<long long>(held.heldBytes), kibText(after.hwmKib).c_str());
  ASSERT_GE(held.heldRssKib, 0);
  // Twice the bytes held, plus the slack, is far more than a compact queue needs.
  EXPECT_LE(held.heldRssKib - before_.rssKib, 2 * held.heldBytes / kib + slackKib)
      << "one-byte payloads held by the relay cost far more memory than the bytes they carry";
  EXPECT_TRUE(exitsCleanly(peer(), stepDeadline()));
}

// ---- churn ----

TEST_F(Flood, ThousandsOfConnectionsOpenedAndResetLeaveNothingBehind) {
  const std::size_t rounds = scaled<std::size_t>(128, 32, 16);
  constexpr std::size_t perRound = 32;
  Client idle = liveConnection();
  ASSERT_NE(idle.id, 0u);
  // The relay with just this connection: its two pumps started.
  const ProcessSample withIdle = pollProc(
      pid_, [&](const ProcessSample& p) { return p.threads >= before_.threads + 2; },
      stepDeadline());
  ASSERT_GE(withIdle.threads, before_.threads + 2);
  // Busy connections beside the churn.
  std::vector<Plan> plans(2);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    plans[i].up = plans[i].down = scaled<std::uint64_t>(24 * mib, 8 * mib, 2 * mib);
    plans[i].seed = 300 + i;
  }
  std::vector<Client> busy;
  for (std::size_t i = 0; i < plans.size(); ++i) busy.push_back(liveConnection());
  for (const Client& b : busy) ASSERT_NE(b.id, 0u);
  TrafficRig rig(peer(), std::move(busy), plans);
  rig.start();

  std::uint32_t lastId = 0;
  std::uint64_t opened = 0;
  // One round: perRound clients connect, all are announced, then the host resets them all
  // (even rounds) or the clients do (odd rounds), and each reset is seen at the other end.
  auto churn = [&](std::size_t round) {
    const bool hostResets = round % 2 == 0;
    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < perRound; ++i) {
      Dialed d = dial(AF_INET, relay_.port, stepDeadline());
      ASSERT_TRUE(d.fd.valid()) << "dial failed in round " << round << ": errno " << d.err;
      clients.push_back(std::move(d.fd));
    }
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < perRound; ++i) {
      auto open = peer().takeEvent(frameOpen, stepDeadline());
      ASSERT_TRUE(open.has_value()) << "a connection was not announced in round " << round;
      EXPECT_GT(open->id, lastId) << "ids are handed out once, in order";
      lastId = open->id;
      ids.push_back(open->id);
      ++opened;
    }
    if (hostResets) {
      for (std::uint32_t id : ids) peer().sendFrame(frameReset, id);
      for (UniqueFd& fd : clients) {
        ReadEnd end = readToEnd(fd.get(), stepDeadline());
        ASSERT_TRUE(end.ended) << "a client was not reset in round " << round;
        EXPECT_EQ(end.err, ECONNRESET);
      }
    } else {
      for (UniqueFd& fd : clients) resetClose(fd);
      ASSERT_TRUE(peer().waitUntil(
          [&](const PeerView& v) {
            return std::all_of(ids.begin(), ids.end(),
                               [&](std::uint32_t id) { return v.conn(id).reset; });
          },
          stepDeadline()))
          << "a client's reset was not reported in round " << round;
    }
  };
  const auto t0 = Clock::now();
  // The first half beside the busy connections, which must come through unharmed.
  for (std::size_t round = 0; round < rounds / 2; ++round) {
    churn(round);
    if (testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(rig.waitDone(phaseDeadline())) << "the busy connections hung beside the churn";
  EXPECT_EQ(checkOutcomes(plans, rig.outcomes()), "");
  // The second half alone: whatever one connection leaves behind would show as growth now.
  const ProcessSample half = expectBackTo(withIdle);
  for (std::size_t round = rounds / 2; round < rounds; ++round) {
    churn(round);
    if (testing::Test::HasFatalFailure()) return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(opened, rounds * perRound);
  const ProcessSample end = expectBackTo(withIdle);

  // The idle connection outlived thousands of others, and still carries bytes.
  expectStillCarries(std::move(idle));
  expectBackToStart();
  std::printf(
      "[ figures  ] %llu connections opened and reset in %.2f s (%.0f/s); relay VmRSS %s at "
      "start, %s half way, %s at the end, VmHWM %s; %d fds / %d threads at the end\n",
      static_cast<unsigned long long>(opened), seconds, static_cast<double>(opened) / seconds,
      kibText(before_.rssKib).c_str(), kibText(half.rssKib).c_str(), kibText(end.rssKib).c_str(),
      kibText(end.hwmKib).c_str(), end.fds, end.threads);
  // Nothing accumulates per connection.
  EXPECT_LE(end.rssKib - half.rssKib, scaled<std::int64_t>(2, 16, 16) * mib / kib);
  EXPECT_TRUE(exitsCleanly(peer(), stepDeadline()));
}

// ---- frames that change nothing ----

struct NothingFlood {
  const char* name;
  std::size_t frames;  // in the normal build
  // The i-th frame of the flood; `live` is the live connection's id.
  Frame (*make)(std::size_t i, std::uint32_t live, std::mt19937_64& rng);
};

void PrintTo(const NothingFlood& f, std::ostream* os) {
  *os << f.name;
}

Frame unknownIdFrame(std::size_t i, std::uint32_t live, std::mt19937_64& rng) {
  // Every type, for ids never handed out (id 0 included) and for an id already gone.
  const std::uint32_t ids[] = {0, live - 1, live + 1000, 0x7FFFFFFF, 0xFFFFFFFF};
  Frame f;
  f.type = static_cast<std::uint8_t>(rng() % 256);
  f.id = ids[i % std::size(ids)];
  // Mostly small payloads, now and then a full one.
  const std::size_t len = rng() % 1000 == 0 ? maxFramePayload : rng() % 17;
  f.payload.assign(len, static_cast<std::uint8_t>(i));
  // The one frame that would end the run: frameExit for id 0 without payload.
  if (f.type == frameExit && f.id == 0 && f.payload.empty()) f.payload.push_back(1);
  return f;
}

Frame emptyDataFrame(std::size_t, std::uint32_t live, std::mt19937_64&) {
  return Frame{frameData, live, {}};
}

const NothingFlood nothingFloods[] = {
    {"FramesForIdsNotInTheTable", 1 << 20, unknownIdFrame},
    {"EmptyDataFramesForALiveConnection", 4 << 20, emptyDataFrame},
};

class NothingFloodTest : public Flood, public ::testing::WithParamInterface<NothingFlood> {};

TEST_P(NothingFloodTest, TheRunGoesOnAndTheLiveConnectionStillCarries) {
  const NothingFlood& flood = GetParam();
  // The connection before the live one is opened and reset, so its id is known to be gone.
  Client gone = liveConnection();
  ASSERT_NE(gone.id, 0u);
  peer().sendFrame(frameReset, gone.id);
  ASSERT_TRUE(readToEnd(gone.fd.get(), stepDeadline()).ended);
  Client live = liveConnection();
  ASSERT_NE(live.id, 0u);
  ASSERT_EQ(live.id, gone.id + 1);

  const std::size_t total = flood.frames / scaled<std::size_t>(1, 4, 16);
  std::mt19937_64 rng(99);
  constexpr std::size_t batch = 4096;
  const std::uint64_t outputBefore = peer().view().stdoutBytes;
  const auto t0 = Clock::now();
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < total; ++i) {
    frames.push_back(flood.make(i, live.id, rng));
    if (frames.size() == batch || i + 1 == total) {
      peer().sendFrames(frames);
      frames.clear();
      // Keep the host's own queue short: wait for the relay to take each piece.
      ASSERT_TRUE(peer().flush(phaseDeadline()).ok()) << peer().view().stderrText;
    }
  }
  // Everything is in the relay's input; once it rests it has gone through all of it.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(waitIdle(pid_, phaseDeadline()));
  const ProcessSample afterFlood = sampleProcess(pid_);
  EXPECT_FALSE(peer().view().exit.has_value()) << peer().view().stderrText;
  EXPECT_EQ(peer().view().stdoutBytes, outputBefore) << "the relay answered frames it must drop";

  expectStillCarries(std::move(live));
  expectBackToStart();
  std::printf(
      "[ figures  ] %zu frames (%s) in %.2f s (%.0f frames/s); relay VmRSS %s at start, %s "
      "after, VmHWM %s\n",
      total, flood.name, seconds, static_cast<double>(total) / seconds,
      kibText(before_.rssKib).c_str(), kibText(afterFlood.rssKib).c_str(),
      kibText(afterFlood.hwmKib).c_str());
  EXPECT_LE(afterFlood.hwmKib - before_.rssKib, slackKib);
  EXPECT_TRUE(exitsCleanly(peer(), stepDeadline()));
}

INSTANTIATE_TEST_SUITE_P(Floods, NothingFloodTest, ::testing::ValuesIn(nothingFloods),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ptyrelay::stress
