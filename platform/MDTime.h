#pragma once

// Time and sleep for the whole library.
//
// Every read of the time and every sleep goes through one process-wide Clock,
// so that tests can install a FakeClock and run the retry schedules (30 s,
// 3 min, 10 min), the 20-minute keep-alive and the 1-second duplicate window
// in no real time, and assert the waits that were asked for.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/oxjob_export.h"

namespace oxplat {

// The clock and sleep seam. Implementations must be thread-safe.
class OXJOB_API Clock {
 public:
  virtual ~Clock();

  // Wall-clock time in microseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t nowMicros() = 0;
  // Time that never goes back, in microseconds from an arbitrary origin; for
  // measuring spans (keep-alive spacing, duplicate windows).
  virtual int64_t monotonicMicros() = 0;
  // Blocks the calling thread for at least `ms` milliseconds.
  virtual void sleepMs(uint64_t ms) = 0;
};

// The real clock: clock_gettime and nanosleep. The default.
class OXJOB_API PosixClock final : public Clock {
 public:
  int64_t nowMicros() override;
  int64_t monotonicMicros() override;
  void sleepMs(uint64_t ms) override;
};

// A clock for tests. Time moves only when asked to: sleepMs advances both the
// wall and the monotonic time at once and records the wait, advanceMs moves
// time without recording a wait. Thread-safe.
class OXJOB_API FakeClock final : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC: a fixed, plausible start for calendar checks.
  static constexpr int64_t kDefaultStartMicros = 1704067200LL * 1000000LL;

  explicit FakeClock(int64_t startMicros = kDefaultStartMicros);

  int64_t nowMicros() override;
  int64_t monotonicMicros() override;
  void sleepMs(uint64_t ms) override;

  void advanceMs(uint64_t ms);
  void advanceMicros(int64_t micros);
  // Sets the wall time only (a clock step); the monotonic time is unchanged.
  void setNowMicros(int64_t micros);

  // The waits asked for through sleepMs, in order.
  std::vector<uint64_t> sleeps() const;
  void clearSleeps();

 private:
  // Guards the fake times and the recorded sleeps.
  mutable std::mutex mutex_;
  int64_t wallMicros_;
  int64_t monoMicros_;
  std::vector<uint64_t> sleeps_;
};

// Installs `clock` as the process-wide clock and returns the one it replaces.
// nullptr restores the real clock. The caller keeps ownership and must keep
// the clock alive until it is replaced again; swapping is thread-safe, but a
// thread already inside a call on the old clock finishes on the old clock.
OXJOB_API Clock* setClock(Clock* clock);
// The clock in force (the real clock unless a test installed another).
OXJOB_API Clock& clock();

// Installs a clock for one scope and restores the previous one after it.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) : previous_(setClock(clock)) {}
  ~ScopedClock() { setClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

inline int64_t nowMicros() { return clock().nowMicros(); }
inline int64_t nowSeconds() { return clock().nowMicros() / 1000000; }
inline int64_t monotonicMicros() { return clock().monotonicMicros(); }
inline int64_t monotonicMs() { return clock().monotonicMicros() / 1000; }
inline void sleepMs(uint64_t ms) { clock().sleepMs(ms); }

}  // namespace oxplat

// A point in calendar time, read from the process-wide clock.
class OXJOB_API MDTime {
 public:
  // The epoch (1970-01-01 00:00:00 UTC); call init() for the current time.
  MDTime();
  static MDTime now();
  static MDTime fromEpochMicros(int64_t micros);

  // Sets this object to the current time.
  void init();

  // Whole seconds from `earlier` to this time (negative when `earlier` is
  // later).
  int64_t getSecondsSince(const MDTime& earlier) const;
  // Whole seconds from this time to now.
  int64_t getSecondsSince() const;

  int64_t getEpochSeconds() const { return micros_ / 1000000; }
  int64_t getEpochMicros() const { return micros_; }

  // Calendar fields in local time.
  int getYear() const;         // e.g. 2024
  int getMonth() const;        // 1..12
  int getDay() const;          // 1..31
  int getHour() const;         // 0..23
  int getMinute() const;       // 0..59
  int getSecond() const;       // 0..60
  int getMillisecond() const;  // 0..999
  int getDayOfWeek() const;    // 0 = Sunday
  int getDayOfYear() const;    // 0..365

  // "YYYY/MM/DD HH:MM:SS" in local time into `buffer`, always terminated when
  // `size` > 0; returns `buffer`.
  char* format(char* buffer, size_t size) const;

  bool operator==(const MDTime& other) const { return micros_ == other.micros_; }
  bool operator!=(const MDTime& other) const { return micros_ != other.micros_; }
  bool operator<(const MDTime& other) const { return micros_ < other.micros_; }

 private:
  explicit MDTime(int64_t micros) : micros_(micros) {}
  struct Fields;
  Fields fields() const;

  int64_t micros_;
};

// Sleeps `ms` milliseconds through the process-wide clock. `source` and `line`
// name the caller for traces; use ZUSLEEP.
OXJOB_API void ZUSLEEP_InTeRnAl(unsigned long ms, const char* source, int line);

#define ZUSLEEP(ms) ZUSLEEP_InTeRnAl((ms), __FILE__, __LINE__)
