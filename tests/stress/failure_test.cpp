// The built relay when its surroundings fail: standard output closed, hung up or no longer
// read; descriptors running out; SIGTERM while every pump is blocked somewhere.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "traffic.h"

namespace ptyrelay::stress {
namespace {

// The relay's share of one core, in ticks, that still counts as resting over a window.
std::int64_t restingTicks(const CpuWindow& w) {
  const auto perSecond = static_cast<double>(clockTicksPerSecond());
  return static_cast<std::int64_t>(0.1 * w.seconds * perSecond) + 1;
}

// n transfers of `each` bytes both ways.
std::vector<Plan> plansOf(std::size_t n, std::uint64_t each, std::uint64_t seed) {
  std::vector<Plan> plans(n);
  for (std::size_t i = 0; i < n; ++i) {
    plans[i].up = plans[i].down = each;
    plans[i].seed = seed + i;
  }
  return plans;
}

// Transfers that never finish while a test looks at the relay; it ends them.
std::vector<Plan> endlessPlans(std::size_t n, std::uint64_t seed) {
  return plansOf(n, std::uint64_t{1} << 40, seed);
}

std::vector<Client> connectMany(RelayPeer& peer, int port, std::size_t n, int rcvbuf = 0) {
  std::vector<Client> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(connectClient(peer, AF_INET, port, rcvbuf));
    if (out.back().id == 0) ADD_FAILURE() << "client " << i << " was not announced";
  }
  return out;
}

// Waits until the relay has sent at least `bytes` of its clients' data.
bool waitFlowing(RelayPeer& peer, std::uint64_t bytes) {
  return peer.waitUntil(
      [&](const PeerView& v) {
        std::uint64_t in = 0;
        for (const auto& [id, c] : v.conns) in += c.dataIn;
        return in >= bytes || v.outputEnded;
      },
      stepDeadline());
}

// ---- standard output ----

struct ClosedOutputCase {
  const char* name;
  bool midTransfer;  // false: the relay is idle until a client connects
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedOutput : public ::testing::TestWithParam<ClosedOutputCase> {};

TEST_P(ClosedOutput, TheRelayEndsBySigpipeAtItsNextWrite) {
  ListenRelay relay = startListen(stressOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  std::unique_ptr<TrafficRig> rig;
  if (GetParam().midTransfer) {
    const std::vector<Plan> plans = endlessPlans(4, 40);
    rig = std::make_unique<TrafficRig>(peer, connectMany(peer, relay.port, plans.size()), plans);
    rig->start();
    ASSERT_TRUE(waitFlowing(peer, 1 << 20));
    peer.closeOutput();
  } else {
    peer.closeOutput();
    // Nothing to write yet: the relay runs on. Its first frame is this client's frameOpen.
    Dialed d = dial(AF_INET, relay.port, stepDeadline());
    ASSERT_TRUE(d.fd.valid());
    EXPECT_TRUE(readToEnd(d.fd.get(), stepDeadline()).ended) << "the relay kept the client";
  }
  auto st = peer.waitExit(stepDeadline());
  if (rig) rig->cancel();
  ASSERT_TRUE(st.has_value()) << "the relay did not end";
  EXPECT_TRUE(st->signaled) << st->describe();
  EXPECT_EQ(st->signal, SIGPIPE) << st->describe();
  EXPECT_EQ(peer.view().stderrText, "");
}

INSTANTIATE_TEST_SUITE_P(Output, ClosedOutput,
                         ::testing::Values(ClosedOutputCase{"Idle", false},
                                           ClosedOutputCase{"MidTransfer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that send until their connection fails or the test ends.
class EndlessSenders {
 public:
  explicit EndlessSenders(std::vector<Client>& clients) {
    for (Client& c : clients) {
      threads_.emplace_back([this, fd = c.fd.get()] {
        const Bytes chunk = randomBytes(65536, static_cast<std::uint64_t>(fd));
        while (writeAll(fd, chunk, phaseDeadline(), stop_.get()).ok()) {
        }
      });
    }
  }
  ~EndlessSenders() { stop_.signal(); }

 private:
  WakeFd stop_;
  std::vector<std::jthread> threads_;  // joined before stop_ goes
};

struct HangUpCase {
  const char* name;
  // true: the host keeps sending frames up to the hang-up, which cuts the relay's input
  // wherever it is, inside a frame too. false: the host sends nothing, so the input ends at a
  // frame boundary, and only the clients' data flows (out, as frames).
  bool busyInput;
};

void PrintTo(const HangUpCase& c, std::ostream* os) {
  *os << c.name;
}

class HungUpTerminal : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(HungUpTerminal, EndsTheRunAsAFailedOutputOrAnEndedOrFailedInput) {
  // Closing the master side hangs the terminal up. From then on the relay's writes to its
  // output fail with an I/O error, which stops the tunnel (status 0, nothing said); its reads
  // of its input end, or fail with an I/O error (status 1 and that error's text). Both wake at
  // once and the first outcome taken decides. An input cut inside a frame ends with
  // "unexpected EOF" instead.
  const std::string readFailure = "read /dev/stdin: input/output error\n";
  const std::string cutShort = "unexpected EOF\n";
  const int rounds = scaled(10, 4, 3);
  std::map<std::string, int> endings;
  for (int round = 0; round < rounds; ++round) {
    PeerOptions opts = stressOptions({});
    opts.pty = true;
    ListenRelay relay = startListen(opts);
    ASSERT_NE(relay.peer, nullptr) << relay.error;
    RelayPeer& peer = *relay.peer;
    std::vector<Client> clients = connectMany(peer, relay.port, 3);
    std::unique_ptr<TrafficRig> rig;
    std::unique_ptr<EndlessSenders> senders;
    if (GetParam().busyInput) {
      const std::vector<Plan> plans = endlessPlans(clients.size(), 60);
      rig = std::make_unique<TrafficRig>(peer, std::move(clients), plans);
      rig->start();
    } else {
      senders = std::make_unique<EndlessSenders>(clients);
    }
    ASSERT_TRUE(waitFlowing(peer, 256 << 10));
    ASSERT_TRUE(peer.hangUp().ok());
    auto st = peer.waitExit(stepDeadline());
    if (rig) rig->cancel();
    senders.reset();
    ASSERT_TRUE(st.has_value()) << "the relay did not end after the hang-up";
    const std::string text = peer.view().stderrText;
    const bool stopped = !st->signaled && st->code == 0 && text.empty();
    const bool readFailed = !st->signaled && st->code == 1 && text == readFailure;
    const bool cut = GetParam().busyInput && !st->signaled && st->code == 1 && text == cutShort;
    EXPECT_TRUE(stopped || readFailed || cut) << st->describe() << ", standard error: " << text;
    ++endings[st->describe() +
              (text.empty() ? "" : " \"" + text.substr(0, text.size() - 1) + "\"")];
  }
  std::string seen;
  for (const auto& [ending, n] : endings) seen += " " + std::to_string(n) + " x " + ending + ";";
  std::printf("[ figures  ] %d hang-ups (%s):%s\n", rounds, GetParam().name, seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Input, HungUpTerminal,
                         ::testing::Values(HangUpCase{"QuietInput", false},
                                           HangUpCase{"BusyInput", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StalledOutput, EverySenderBlocksWithoutSpinningAndAllResumes) {
  ListenRelay relay = startListen(stressOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  const pid_t pid = peer.pid();
  // More than a window each way, so that the host can fill every window while it waits.
  const std::vector<Plan> plans =
      plansOf(scaled<std::size_t>(6, 4, 3), static_cast<std::uint64_t>(windowSize) + 2 * mib, 80);
  std::vector<Client> clients = connectMany(peer, relay.port, plans.size());
  std::vector<std::uint32_t> ids;
  for (const Client& c : clients) ids.push_back(c.id);
  TrafficRig rig(peer, std::move(clients), plans);
  rig.start();
  ASSERT_TRUE(waitFlowing(peer, 1 << 20));

  // The host stops reading: the relay fills its output and every pump that writes a frame
  // blocks there. No credit comes back any more, so the host fills every window and stops
  // too; the dispatcher takes in what it sent and the relay rests.
  peer.pauseOutput(true);
  ASSERT_TRUE(peer.waitUntil(
      [&](const PeerView& v) {
        return std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) {
          return static_cast<std::int64_t>(v.conn(id).dataOut - v.conn(id).creditIn) == windowSize;
        });
      },
      phaseDeadline()))
      << "the host could not fill the windows";
  ASSERT_TRUE(peer.flush(phaseDeadline()).ok());
  ASSERT_TRUE(waitIdle(pid, phaseDeadline())) << "the relay spins while its output is blocked";
  const CpuWindow w = measureCpu(pid, 1500ms);
  const std::uint64_t delivered = rig.bytesDelivered();
  peer.pauseOutput(false);
  std::printf(
      "[ figures  ] output blocked for %.2f s: relay used %lld ticks (%ld per second), VmRSS %lld "
      "-> %lld KiB\n",
      w.seconds, static_cast<long long>(w.ticks), clockTicksPerSecond(),
      static_cast<long long>(w.rssBeforeKib), static_cast<long long>(w.rssAfterKib));
  EXPECT_LE(w.ticks, restingTicks(w));
  EXPECT_LE(w.rssAfterKib - w.rssBeforeKib, 1024);

  ASSERT_TRUE(rig.waitDone(phaseDeadline()))
      << "transfers did not resume: " << delivered << " bytes before the stall";
  EXPECT_EQ(checkOutcomes(plans, rig.outcomes()), "");
  peer.sendFrame(frameExit, 0);
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "status 0");
  EXPECT_EQ(peer.view().violations, std::vector<std::string>{});
}

// ---- descriptors ----

TEST(DescriptorExhaustion, AcceptingStopsQuietlyAndTheRunGoesOnToACleanEnd) {
  PeerOptions opts = stressOptions({});
  constexpr std::uint64_t maxFiles = 32;
  opts.maxOpenFiles = maxFiles;
  ListenRelay relay = startListen(opts);
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  const pid_t pid = peer.pid();
  const auto rest = restingBaseline(peer, relay.port);
  ASSERT_TRUE(rest.has_value()) << "the relay did not come to rest after its first connection";

  // Clients one by one until one is no longer announced: the IPv4 accept loop has met the
  // limit and ended, so the relay has one thread fewer than its live connections account for.
  std::vector<Client> kept;
  bool loopEnded = false;
  std::vector<UniqueFd> refused;
  for (std::uint64_t i = 0; i < maxFiles && !loopEnded; ++i) {
    const std::uint64_t openedBefore = peer.view().typeCount[frameOpen];
    Dialed d = dial(AF_INET, relay.port, stepDeadline());
    ASSERT_TRUE(d.fd.valid()) << "errno " << d.err;
    const int threadsIfEnded = rest->threads - 1 + 2 * static_cast<int>(kept.size());
    const ProcessSample s = pollProc(
        pid,
        [&](const ProcessSample& p) {
          return peer.view().typeCount[frameOpen] > openedBefore || p.threads == threadsIfEnded;
        },
        stepDeadline());
    if (peer.view().typeCount[frameOpen] > openedBefore) {
      auto open = peer.takeEvent(frameOpen, stepDeadline());
      ASSERT_TRUE(open.has_value());
      kept.push_back(Client{std::move(d.fd), open->id});
      // Its pumps start after its frameOpen; once they run, a thread fewer can only mean
      // that the accept loop has gone.
      const int withPumps = rest->threads + 2 * static_cast<int>(kept.size());
      ASSERT_EQ(
          pollProc(
              pid, [&](const ProcessSample& p) { return p.threads == withPumps; }, stepDeadline())
              .threads,
          withPumps);
    } else {
      ASSERT_EQ(s.threads, threadsIfEnded) << "neither announced nor refused";
      loopEnded = true;
      refused.push_back(std::move(d.fd));
    }
  }
  ASSERT_TRUE(loopEnded) << "the relay accepted " << kept.size() << " connections";
  ASSERT_FALSE(kept.empty());

  // The loop has ended, not spun: the relay rests, one thread short.
  const int withoutLoop = rest->threads - 1 + 2 * static_cast<int>(kept.size());
  ASSERT_TRUE(waitIdle(pid, phaseDeadline())) << "the relay spins once descriptors run out";
  const CpuWindow w = measureCpu(pid, 1000ms);
  EXPECT_LE(w.ticks, restingTicks(w));
  EXPECT_EQ(sampleProcess(pid).threads, withoutLoop);

  // The connections it had keep working, both ways.
  std::vector<Plan> plans(kept.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    plans[i].up = plans[i].down = scaled<std::uint64_t>(1 * mib, 512 * kib, 128 * kib);
    plans[i].seed = 900 + i;
  }
  const std::size_t keptCount = kept.size();
  TrafficRig rig(peer, std::move(kept), plans);
  rig.start();
  ASSERT_TRUE(rig.waitDone(phaseDeadline()));
  EXPECT_EQ(checkOutcomes(plans, rig.outcomes()), "");
  // Their pumps go, and the accept loop does not come back.
  EXPECT_EQ(pollProc(
                pid, [&](const ProcessSample& p) { return p.threads <= rest->threads - 1; },
                stepDeadline())
                .threads,
            rest->threads - 1);
  std::printf(
      "[ figures  ] descriptor limit %llu: %zu connections accepted before accepting failed; "
      "relay used %lld ticks in %.2f s afterwards\n",
      static_cast<unsigned long long>(maxFiles), keptCount, static_cast<long long>(w.ticks),
      w.seconds);

  EXPECT_TRUE(exitsCleanly(peer, stepDeadline()));
}

// ---- shutdown ----

TEST(ShutdownUnderLoad, SigtermEndsTheRunWithStatusZeroWhereverThePumpsAreBlocked) {
  const int rounds = scaled(30, 8, 6);
  const auto limit = scaled(3s, 6s, 8s);
  double slowest = 0;
  double total = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ListenRelay relay = startListen(stressOptions({}));
    ASSERT_NE(relay.peer, nullptr) << relay.error;
    RelayPeer& peer = *relay.peer;
    const pid_t pid = peer.pid();
    // Clients that never read, with their windows kept full (writer pumps blocked in socket
    // writes); idle clients (reader pumps blocked in socket reads); busy transfers (pumps
    // blocked on the output once the host stops reading).
    std::vector<Client> clients = connectMany(peer, relay.port, 2, 4096);
    std::vector<Plan> plans(2);
    for (Plan& p : plans) p.stalled = true;
    for (const Plan& p : endlessPlans(4, 1000 + 10 * round)) plans.push_back(p);
    for (Client& c : connectMany(peer, relay.port, 4)) clients.push_back(std::move(c));
    std::vector<Client> idle = connectMany(peer, relay.port, 2);
    TrafficRig rig(peer, std::move(clients), plans);
    rig.start();
    ASSERT_TRUE(waitFlowing(peer, 256 << 10));
    if (round % 2 == 0) {
      // Every pump blocked: wait until the relay rests with its output full.
      peer.pauseOutput(true);
      ASSERT_TRUE(waitIdle(pid, phaseDeadline()));
    }
    const auto t0 = Clock::now();
    ASSERT_TRUE(peer.signal(SIGTERM).ok());
    const bool ended =
        peer.waitUntil([](const PeerView& v) { return v.exit.has_value(); }, after(limit));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    peer.pauseOutput(false);
    rig.cancel();
    ASSERT_TRUE(ended) << "no exit within " << limit.count() << " s of SIGTERM";
    const ExitStatus st = *peer.view().exit;
    EXPECT_EQ(st.describe(), "status 0");
    slowest = std::max(slowest, seconds);
    total += seconds;
    // The clients' connections are closed with the run.
    for (Client& c : idle) EXPECT_TRUE(readToEnd(c.fd.get(), stepDeadline()).ended);
  }
  std::printf(
      "[ figures  ] %d SIGTERMs under load: exit after %.1f ms on average, %.1f ms at most\n",
      rounds, 1000 * total / rounds, 1000 * slowest);
}

}  // namespace
}  // namespace ptyrelay::stress
