// How a system test checks that a relay run ended cleanly: exit status 0, nothing on standard
// error, no broken promise recorded by the host peer, and an output that was a frame stream to
// its end. Every discrepancy is named in the failure, not only the first.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/sys/fd.h"
#include "hostpeer/relay_peer.h"

namespace ptyrelay::support {

// Waits until the deadline for the relay to end, then checks the end.
inline ::testing::AssertionResult endedCleanly(hostpeer::RelayPeer& peer, host::Deadline deadline) {
  const std::optional<host::ExitStatus> st = peer.waitExit(deadline);
  if (!st) return ::testing::AssertionFailure() << "the relay did not end";
  const hostpeer::PeerView v = peer.view();
  std::string wrong;
  if (st->signaled || st->code != 0) wrong += "; ended with " + st->describe();
  if (!v.stderrText.empty()) wrong += "; standard error: " + v.stderrText;
  for (const std::string& breach : v.violations) wrong += "; broken promise: " + breach;
  if (!v.outputError.empty()) wrong += "; output: " + v.outputError;
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the run did not end cleanly" << wrong;
}

// Asks the relay to end the run (frameExit) and checks that it ended cleanly.
inline ::testing::AssertionResult exitsCleanly(hostpeer::RelayPeer& peer, host::Deadline deadline) {
  peer.sendFrame(hostpeer::frameExit, 0);
  return endedCleanly(peer, deadline);
}

}  // namespace ptyrelay::support
