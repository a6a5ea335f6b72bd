// The resumable packet input over a hostile channel: packets dropped, repeated, reordered,
// cut short, bit-flipped and buried in garbage between the host peer and the relay, with the
// host resending from the offset the relay acknowledges.
#include <gtest/gtest.h>

#include "traffic.h"

namespace ptyrelay::stress {
namespace {

TEST(HostileChannel, EveryByteArrivesExactlyOnceAndAForgedOldPacketStillEndsTheRun) {
  PeerOptions opts = stressOptions({"-packets"});
  opts.packets = true;
  FaultConfig faults;
  faults.drop = 0.02;
  faults.duplicate = 0.02;
  faults.reorder = 0.03;
  faults.corrupt = 0.02;
  faults.truncate = 0.02;
  faults.garbage = 0.02;
  // Long enough that some zero-free runs pass the relay's packet size cap.
  faults.garbageMax = 150000;
  faults.seed = 8675309;
  opts.faults = faults;
  // Small packets: many of them, and frames cut across them. A window of 16 of them, so that
  // going back after a loss resends little.
  opts.packetPayload = 4096;
  opts.packetWindow = 16 * opts.packetPayload;
  ListenRelay relay = startListen(opts);
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;

  constexpr std::size_t connections = 8;
  const std::uint64_t each = scaled<std::uint64_t>(1 * mib, 512 * kib, 256 * kib);
  std::vector<Plan> plans(connections);
  std::vector<Client> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    plans[i].up = plans[i].down = each;
    plans[i].hostFrame = i % 2 == 0 ? 65536 : 700;
    plans[i].creditEvery = 1 + static_cast<std::int64_t>(i) * 100'000;
    plans[i].seed = 500 + i;
    clients.push_back(connectClient(peer, AF_INET, relay.port));
    ASSERT_NE(clients.back().id, 0u);
  }
  const auto t0 = Clock::now();
  TrafficRig rig(peer, std::move(clients), plans);
  rig.start();
  const bool done = rig.waitDone(phaseDeadline());
  const std::vector<Outcome> outcomes = rig.outcomes();
  ASSERT_TRUE(done) << "transfers hung over the hostile channel: " << checkOutcomes(plans, outcomes)
                    << "; acknowledged " << peer.bytesAcked()
                    << ", relay: " << peer.view().stderrText;
  // Exact counts and digests both ways, and every client read the end right after its bytes:
  // nothing lost, nothing doubled.
  EXPECT_EQ(checkOutcomes(plans, outcomes), "");
  ASSERT_TRUE(peer.flush(phaseDeadline()).ok()) << "acknowledged " << peer.bytesAcked();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const FaultStats stats = peer.faultStats();
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
  EXPECT_GT(stats.corrupted, 0u);
  EXPECT_GT(stats.truncated, 0u);
  EXPECT_GT(stats.garbage, 0u);
  EXPECT_GT(peer.packetsResent(), 0u);
  const PeerView v = peer.view();
  EXPECT_EQ(v.ackedOffset, peer.bytesAcked());
  EXPECT_EQ(v.violations, std::vector<std::string>{});
  EXPECT_FALSE(v.exit.has_value()) << v.stderrText;
  std::printf(
      "[ figures  ] %zu connections x %s each way over the hostile channel in %.2f s: %llu "
      "packets, %llu dropped, %llu duplicated, %llu reordered, %llu bit-flipped, %llu cut "
      "short, %llu garbage runs, %llu resent; %llu stream bytes acknowledged\n",
      connections, mibText(static_cast<double>(each)).c_str(), seconds,
      static_cast<unsigned long long>(stats.packets),
      static_cast<unsigned long long>(stats.dropped),
      static_cast<unsigned long long>(stats.duplicated),
      static_cast<unsigned long long>(stats.reordered),
      static_cast<unsigned long long>(stats.corrupted),
      static_cast<unsigned long long>(stats.truncated),
      static_cast<unsigned long long>(stats.garbage),
      static_cast<unsigned long long>(peer.packetsResent()),
      static_cast<unsigned long long>(peer.bytesAcked()));

  // Far more than 256 packets have been accepted, so the one at offset 0 has left the relay's
  // history: a packet claiming that offset cannot be checked and ends the run, unanswered.
  ASSERT_GT(peer.bytesAcked(), 256 * opts.packetPayload);
  const std::uint64_t acksBefore = v.typeCount[frameAck];
  peer.sendWire(encodePacket(0, encodeFrame(frameFin, 1)));
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value()) << "the relay did not end";
  EXPECT_EQ(st->describe(), "status 1");
  EXPECT_EQ(peer.view().stderrText, "conflicting tunnel packet replay\n");
  EXPECT_EQ(peer.view().typeCount[frameAck], acksBefore);
}

}  // namespace
}  // namespace ptyrelay::stress
