// Delivery of SIGINT and SIGTERM to a one-slot queue instead of their default action.
#pragma once

#include <csignal>
#include <thread>

#include "base/sync.h"

namespace ptyrelay {

// While it exists, SIGINT and SIGTERM are taken by a thread of its own and put into `queue`
// (a signal that finds the queue full is dropped). It blocks the two signals in the creating
// thread, so it must be made before the threads that should not see them. Destroying it cancels
// the subscription.
class SignalSubscription {
 public:
  explicit SignalSubscription(OneSlot<int>& queue);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  sigset_t previous_{};
  std::atomic<bool> cancelled_{false};
  std::thread taker_;
};

}  // namespace ptyrelay
