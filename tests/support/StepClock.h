#pragma once
// A clock whose time moves only when the test moves it, and whose sleepers
// wait until it has: a thread that sleeps 30 s on it stays asleep until the
// test advances 30 s. Unlike the FakeClock (whose sleeps return at once) it
// lets a test hold a retrying thread inside its wait, change the world (stop
// or start a peer), and then let the wait end, with nothing left to timing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/MDTime.h"

namespace oxtest {

class StepClock final : public oxplat::Clock {
 public:
  int64_t nowMicros() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return oxplat::FakeClock::kDefaultStartMicros + micros_;
  }
  int64_t monotonicMicros() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return micros_;
  }
  void sleepMs(uint64_t ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t until = micros_ + static_cast<int64_t>(ms) * 1000;
    auto entry = waking_.insert(until);
    changed_.notify_all();
    changed_.wait(lock, [&] { return micros_ >= until; });
    waking_.erase(entry);
  }

  void advanceMs(uint64_t ms) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      micros_ += static_cast<int64_t>(ms) * 1000;
    }
    changed_.notify_all();
  }
  // Waits (in real time, up to `limit`) until some thread sleeps on the
  // clock with its wake-up still ahead; one whose time has come but which
  // has not woken yet does not count. False when none did.
  bool waitForSleeper(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return !waking_.empty() && *waking_.rbegin() > micros_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t micros_ = 0;
  std::multiset<int64_t> waking_;  // when each sleeper wakes
};

}  // namespace oxtest
