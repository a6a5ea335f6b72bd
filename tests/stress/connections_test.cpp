// Many connections at once through the built relay, and one client that never reads beside
// connections that keep flowing. Every byte is checked by SHA-256 at both ends.
#include <gtest/gtest.h>

#include <random>

#include "traffic.h"

namespace ptyrelay::stress {
namespace {

constexpr std::uint64_t planSeed = 20240611;

// Sizes from nothing to more than a window: a tenth empty, the rest small, middling or large.
std::uint64_t randomSize(std::mt19937_64& rng, std::uint64_t largest) {
  const std::uint64_t r = rng() % 10;
  if (r == 0) return 0;
  if (r <= 3) return 1 + (std::uint64_t{1} << (rng() % 16)) + rng() % 1000;  // up to ~64 KiB
  if (r <= 7) return 65536 + rng() % (largest / 4);
  return largest / 4 + rng() % (largest - largest / 4 + 1);
}

template <typename T, std::size_t N>
T oneOf(std::mt19937_64& rng, const T (&options)[N]) {
  return options[rng() % N];
}

std::vector<Plan> randomPlans(std::size_t n, std::uint64_t largest, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Plan> plans;
  for (std::size_t i = 0; i < n; ++i) {
    Plan p;
    p.seed = seed * 1000 + i;
    p.up = randomSize(rng, largest);
    p.down = randomSize(rng, largest);
    // Who goes first: both at once, the client after some (or all) of the host's data, or
    // the host after some (or all) of the client's. Either side may thus half-close first.
    switch (rng() % 3) {
      case 1:
        p.upAfterDown = p.down == 0 ? 0 : rng() % (p.down + 1);
        break;
      case 2:
        p.downAfterUp = p.up == 0 ? 0 : rng() % (p.up + 1);
        break;
      default:
        break;
    }
    const bool big = std::max(p.up, p.down) > std::uint64_t{1} << 20;
    const std::size_t clientChunks[] = {64, 4096, 65536, 1 << 20};
    const std::size_t hostFrames[] = {16, 512, 8192, 65536};
    p.clientChunk = std::max<std::size_t>(oneOf(rng, clientChunks), big ? 4096 : 1);
    p.hostFrame = std::max<std::size_t>(oneOf(rng, hostFrames), big ? 8192 : 1);
    const std::int64_t creditSteps[] = {1, 4096, 65536, 1 << 20, windowSize / 2};
    p.creditEvery = oneOf(rng, creditSteps);
    p.creditPieces = 1 + static_cast<int>(rng() % 4);
    plans.push_back(p);
  }
  return plans;
}

struct Totals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

Totals totalsOf(const std::vector<Plan>& plans) {
  Totals t;
  for (const Plan& p : plans) {
    if (p.stalled) continue;
    t.up += p.up;
    t.down += p.down;
  }
  return t;
}

// Connects n clients one after another, so each frameOpen names the client just connected.
std::vector<Client> connectClients(RelayPeer& peer, int port, std::size_t n, int rcvbuf = 0) {
  std::vector<Client> out;
  for (std::size_t i = 0; i < n; ++i) {
    Client c = connectClient(peer, AF_INET, port, rcvbuf);
    if (c.id == 0) break;
    out.push_back(std::move(c));
  }
  return out;
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(ManyConnections, FullTableOfRandomTransfersDeliversEveryByteAndLeavesNothingBehind) {
  ListenRelay relay = startListen(stressOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  const pid_t pid = peer.pid();
  const auto rest = restingBaseline(peer, relay.port);
  ASSERT_TRUE(rest.has_value()) << "the relay did not come to rest after its first connection";
  const ProcessSample before = *rest;

  constexpr std::size_t connections = 128;  // a full table
  const std::uint64_t largest = scaled<std::uint64_t>(6 * mib, 2 * mib, 768 * kib);
  const std::vector<Plan> plans = randomPlans(connections, largest, planSeed);
  std::vector<Client> clients = connectClients(peer, relay.port, connections);
  ASSERT_EQ(clients.size(), connections);

  const Totals totals = totalsOf(plans);
  const auto t0 = Clock::now();
  TrafficRig rig(peer, std::move(clients), plans);
  rig.start();
  const bool done = rig.waitDone(phaseDeadline());
  const double seconds = secondsSince(t0);
  const ProcessSample busy = sampleProcess(pid);
  const std::vector<Outcome> outcomes = rig.outcomes();
  ASSERT_TRUE(done) << "transfers hung: " << mibText(static_cast<double>(rig.bytesDelivered()))
                    << " delivered client to host; first failure: "
                    << checkOutcomes(plans, outcomes);
  EXPECT_EQ(checkOutcomes(plans, outcomes), "");

  // Every connection has ended both ways, so the relay lets go of its sockets and its pumps.
  const ProcessSample after = pollProc(
      pid,
      [&](const ProcessSample& s) { return s.threads <= before.threads && s.fds <= before.fds; },
      stepDeadline());
  EXPECT_LE(after.threads, before.threads) << "pump threads left behind";
  EXPECT_LE(after.fds, before.fds) << "descriptors left behind";
  EXPECT_EQ(peer.inspect([](const PeerView& v) { return v.typeCount[frameReset]; }), 0u);

  std::printf(
      "[ figures  ] %zu connections: %s client to host, %s host to client in %.2f s "
      "(%.1f MiB/s together); relay: %d fds / %d threads before, %d / %d after, "
      "VmHWM %lld KiB\n",
      connections, mibText(static_cast<double>(totals.up)).c_str(),
      mibText(static_cast<double>(totals.down)).c_str(), seconds,
      static_cast<double>(totals.up + totals.down) / mib / seconds, before.fds, before.threads,
      after.fds, after.threads, static_cast<long long>(busy.hwmKib));
  EXPECT_TRUE(exitsCleanly(peer, stepDeadline()));
}

TEST(StalledClient, ItsFullWindowHoldsBackNoOtherConnection) {
  ListenRelay relay = startListen(stressOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  const pid_t pid = peer.pid();
  const auto rest = restingBaseline(peer, relay.port);
  ASSERT_TRUE(rest.has_value()) << "the relay did not come to rest after its first connection";
  const ProcessSample before = *rest;

  constexpr std::size_t others = 4;
  const std::uint64_t each = scaled<std::uint64_t>(16 * mib, 6 * mib, 2 * mib);
  auto flowing = [&](std::uint64_t seed) {
    std::vector<Plan> plans(others);
    for (std::size_t i = 0; i < others; ++i) {
      plans[i].up = plans[i].down = each;
      plans[i].seed = seed + i;
    }
    return plans;
  };
  auto run = [&](std::vector<Client> clients, const std::vector<Plan>& plans, double& mibPerSec) {
    const auto t0 = Clock::now();
    TrafficRig rig(peer, std::move(clients), plans);
    rig.start();
    const bool done = rig.waitDone(phaseDeadline());
    mibPerSec = static_cast<double>(2 * each * others) / mib / secondsSince(t0);
    const std::vector<Outcome> outcomes = rig.outcomes();
    EXPECT_TRUE(done) << "the flowing connections hung: " << checkOutcomes(plans, outcomes);
    EXPECT_EQ(checkOutcomes(plans, outcomes), "");
  };

  // Alone first, for comparison.
  double alone = 0;
  run(connectClients(peer, relay.port, others), flowing(100), alone);
  ASSERT_FALSE(testing::Test::HasFailure());

  // Then beside a client with a small receive buffer that never reads: the host keeps its
  // window full the whole time, so the relay holds a window's worth of bytes for it.
  Client stalled = connectClient(peer, AF_INET, relay.port, 4096);
  ASSERT_NE(stalled.id, 0u);
  const std::uint32_t stalledId = stalled.id;
  std::vector<Client> clients;
  clients.push_back(std::move(stalled));
  std::vector<Client> more = connectClients(peer, relay.port, others);
  ASSERT_EQ(more.size(), others);
  for (Client& c : more) clients.push_back(std::move(c));
  std::vector<Plan> plans = flowing(200);
  Plan stall;
  stall.stalled = true;
  plans.insert(plans.begin(), stall);

  double beside = 0;
  const auto t0 = Clock::now();
  TrafficRig rig(peer, std::move(clients), plans);
  rig.start();
  const bool done = rig.waitDone(phaseDeadline());
  beside = static_cast<double>(2 * each * others) / mib / secondsSince(t0);
  const std::vector<Outcome> outcomes = rig.outcomes();
  ASSERT_TRUE(done) << "the flowing connections hung beside the stalled one: "
                    << checkOutcomes(plans, outcomes);
  EXPECT_EQ(checkOutcomes(plans, outcomes), "");

  // The stalled connection is alive, and its window stays full: credit that came back after
  // the last top-up is used once more, until the relay rests and gives none.
  auto outstanding = [&] {
    return peer.inspect([&](const PeerView& v) {
      return static_cast<std::int64_t>(v.conn(stalledId).dataOut - v.conn(stalledId).creditIn);
    });
  };
  for (const Deadline deadline = phaseDeadline(); Clock::now() < deadline;) {
    const std::int64_t room = windowSize - outstanding();
    if (room > 0) {
      ASSERT_TRUE(peer.sendData(stalledId, Bytes(static_cast<std::size_t>(room)), deadline).ok());
    }
    ASSERT_TRUE(peer.flush(deadline).ok());
    ASSERT_TRUE(waitIdle(pid, deadline));
    if (outstanding() == windowSize) break;
  }
  const PeerView v = peer.view();
  const ProcessSample held = sampleProcess(pid);
  const Connection& s = v.conn(stalledId);
  EXPECT_FALSE(s.reset);
  EXPECT_EQ(static_cast<std::int64_t>(s.dataOut - s.creditIn), windowSize);

  // The relay's memory is bounded by the windows in play: the stalled one, and one per
  // flowing connection in each direction at most.
  const std::int64_t windowsKib = (1 + 2 * others) * windowSize / kib;
  const std::int64_t slackKib = scaled<std::int64_t>(16, 64, 64) * mib / kib;
  EXPECT_LE(held.hwmKib - before.rssKib, windowsKib + slackKib);
  std::printf(
      "[ figures  ] %zu connections x %s each way: %.1f MiB/s alone, %.1f MiB/s beside a stalled "
      "client (its credit back: %llu bytes); relay VmRSS %lld KiB before, %lld KiB while "
      "holding the stalled window, VmHWM %lld KiB\n",
      others, mibText(static_cast<double>(each)).c_str(), alone, beside,
      static_cast<unsigned long long>(s.creditIn), static_cast<long long>(before.rssKib),
      static_cast<long long>(held.rssKib), static_cast<long long>(held.hwmKib));
  EXPECT_TRUE(exitsCleanly(peer, stepDeadline()));
}

}  // namespace
}  // namespace ptyrelay::stress
