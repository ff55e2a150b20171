#include "platform/MDTime.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace oxplat {

Clock::~Clock() = default;

namespace {

// Whole microseconds; the rest of the nanoseconds is cut off, so 1999 ns counts as 1.
int64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

PosixClock& realClock() {
  static PosixClock* clock = new PosixClock();  // never destroyed: used until exit
  return *clock;
}

// Set up on first use, so code that runs during static initialization can already read the time.
std::atomic<Clock*>& installedClock() {
  static std::atomic<Clock*> clock{&realClock()};
  return clock;
}

}  // namespace

int64_t PosixClock::nowMicros() { return readClock(CLOCK_REALTIME); }

int64_t PosixClock::monotonicMicros() { return readClock(CLOCK_MONOTONIC); }

// Split into seconds and nanoseconds because nanosleep refuses a nanosecond part of a full second
// or more: 1500 ms becomes 1 s and 500000000 ns.
void PosixClock::sleepMs(uint64_t ms) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  // A signal must not cut the sleep short: go on with what is left.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

FakeClock::FakeClock(int64_t startMicros) : wallMicros_(startMicros), monoMicros_(0) {}

int64_t FakeClock::nowMicros() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wallMicros_;
}

int64_t FakeClock::monotonicMicros() {
  std::lock_guard<std::mutex> lock(mutex_);
  return monoMicros_;
}

void FakeClock::sleepMs(uint64_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ms);
    wallMicros_ += static_cast<int64_t>(ms) * 1000;
    monoMicros_ += static_cast<int64_t>(ms) * 1000;
  }
  // Lets other threads run, so a loop that polls with short sleeps does not
  // starve the thread it waits for.
  std::this_thread::yield();
}

void FakeClock::advanceMs(uint64_t ms) { advanceMicros(static_cast<int64_t>(ms) * 1000); }

// A negative step turns back the wall time only; the monotonic time must never go back, so it
// stays where it is.
void FakeClock::advanceMicros(int64_t micros) {
  std::lock_guard<std::mutex> lock(mutex_);
  wallMicros_ += micros;
  if (micros > 0) monoMicros_ += micros;
}

void FakeClock::setNowMicros(int64_t micros) {
  std::lock_guard<std::mutex> lock(mutex_);
  wallMicros_ = micros;
}

std::vector<uint64_t> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void FakeClock::clearSleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.clear();
}

// Null is turned into the real clock before the exchange, so the stored pointer is never null and
// clock() can dereference it unchecked.
Clock* setClock(Clock* clock) {
  Clock* next = clock ? clock : &realClock();
  Clock* previous = installedClock().exchange(next, std::memory_order_acq_rel);
  return previous;
}

Clock& clock() { return *installedClock().load(std::memory_order_acquire); }

}  // namespace oxplat

struct MDTime::Fields {
  tm local;
  int millisecond;
};

MDTime::MDTime() : micros_(0) {}

MDTime MDTime::now() { return MDTime(oxplat::nowMicros()); }

MDTime MDTime::fromEpochMicros(int64_t micros) { return MDTime(micros); }

void MDTime::init() { micros_ = oxplat::nowMicros(); }

// The division cuts towards zero: both 1.9 s and 1 s give 1, and -1.5 s gives -1.
int64_t MDTime::getSecondsSince(const MDTime& earlier) const {
  return (micros_ - earlier.micros_) / 1000000;
}

int64_t MDTime::getSecondsSince() const { return now().getSecondsSince(*this); }

MDTime::Fields MDTime::fields() const {
  Fields f{};
  // Floor division, so that times before 1970 still split into a second and
  // a non-negative fraction.
  int64_t seconds = micros_ / 1000000;
  int64_t fraction = micros_ % 1000000;
  // For -1 microsecond the division gives second 0 and fraction -1; this makes them second -1 and
  // fraction 999999, which is millisecond 999 of the second before the epoch.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  localtime_r(&t, &f.local);
  f.millisecond = static_cast<int>(fraction / 1000);
  return f;
}

// tm counts years from 1900 and months from 0, hence the offsets here and in getMonth. Each getter
// repeats the whole local-time conversion.
int MDTime::getYear() const { return fields().local.tm_year + 1900; }
int MDTime::getMonth() const { return fields().local.tm_mon + 1; }
int MDTime::getDay() const { return fields().local.tm_mday; }
int MDTime::getHour() const { return fields().local.tm_hour; }
int MDTime::getMinute() const { return fields().local.tm_min; }
int MDTime::getSecond() const { return fields().local.tm_sec; }
int MDTime::getMillisecond() const { return fields().millisecond; }
int MDTime::getDayOfWeek() const { return fields().local.tm_wday; }
int MDTime::getDayOfYear() const { return fields().local.tm_yday; }

char* MDTime::format(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return buffer;
  const Fields f = fields();
  snprintf(buffer, size, "%04d/%02d/%02d %02d:%02d:%02d", f.local.tm_year + 1900,
           f.local.tm_mon + 1, f.local.tm_mday, f.local.tm_hour, f.local.tm_min, f.local.tm_sec);
  return buffer;
}

void ZUSLEEP_InTeRnAl(unsigned long ms, const char* /*source*/, int /*line*/) {
  oxplat::sleepMs(ms);
}
