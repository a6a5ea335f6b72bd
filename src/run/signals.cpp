#include "run/signals.h"

#include <pthread.h>

namespace ptyrelay {
namespace {

sigset_t subscribedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalSubscription::SignalSubscription(OneSlot<int>& queue) {
  sigset_t set = subscribedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  taker_ = std::thread([this, &queue, set] {
    for (;;) {
      int sig = sigwaitinfo(&set, nullptr);
      if (cancelled_.load()) return;
      if (sig > 0) queue.tryPut(sig);
    }
  });
}

SignalSubscription::~SignalSubscription() {
  cancelled_.store(true);
  // Wakes the taker with a signal aimed at its thread alone; it sees the cancellation and ends.
  pthread_kill(taker_.native_handle(), SIGTERM);
  taker_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace ptyrelay
