// Synchronisation helpers: a one-shot Event, a OneSlot queue, and a wait for the first of an
// Event and a OneSlot.
//
// Event fires at most once; once fired it stays fired, every current and later wait returns at
// once, and fired() reports it without waiting. OneSlot holds at most one value: tryPut never
// blocks and drops the value when the slot is full.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace ptyrelay {

// Wakes one waiter that watches several sources. Sources call notify() on every change.
class Selector {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    signalled_ = true;
    cond_.notify_all();
  }
  // Waits for the next notify() since the last wait returned.
  void wait() {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool signalled_ = false;  // guarded by mu_
};

// Shared part of the sources: their lock and the selectors to notify on every change.
class Watched {
 public:
  void attach(Selector* s) {
    std::lock_guard lock(mu_);
    watchers_.push_back(s);
  }
  void detach(Selector* s) {
    std::lock_guard lock(mu_);
    std::erase(watchers_, s);
  }

 protected:
  // Called with mu_ held.
  void notifyLocked() {
    for (Selector* s : watchers_) s->notify();
  }
  mutable std::mutex mu_;

 private:
  std::vector<Selector*> watchers_;  // guarded by mu_
};

class Event : public Watched {
 public:
  void fire() {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    cond_.notify_all();
    notifyLocked();
  }
  [[nodiscard]] bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [this] { return fired_; });
  }
 private:
  mutable std::condition_variable cond_;
  bool fired_ = false;  // guarded by mu_
};

template <typename T>
class OneSlot : public Watched {
 public:
  // Stores v unless the slot is full; returns whether it was stored. Never blocks.
  bool tryPut(T v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    cond_.notify_all();
    notifyLocked();
    return true;
  }
  // Takes the value if there is one, without waiting.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  T take() {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [this] { return value_.has_value(); });
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
 private:
  std::condition_variable cond_;
  std::optional<T> value_;  // guarded by mu_
};

// Waits until `event` has fired or `slot` holds a value. Returns the value when the slot was
// found full, std::nullopt when the event was seen first. Neither has priority when both are
// ready.
template <typename T>
std::optional<T> waitFirst(Event& event, OneSlot<T>& slot) {
  Selector sel;
  event.attach(&sel);
  slot.attach(&sel);
  std::optional<T> out;
  for (;;) {
    if (event.fired()) break;
    out = slot.tryTake();
    if (out) break;
    sel.wait();
  }
  slot.detach(&sel);
  event.detach(&sel);
  return out;
}

}  // namespace ptyrelay
