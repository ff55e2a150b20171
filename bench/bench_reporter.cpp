// The worker's side of the reporter: what one call costs the thread that
// makes it. Beside it, in the same run: a plain in-process queue push (a
// mutex, a deque of closures, a consumer thread), which is the least any
// hand-off to another thread costs, and the direct one-way send that the
// reporter takes off the worker. With the Job Manager away the reporter's
// call must cost what it costs with it there; the program also prints the
// slowest single call it saw in that state.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXJobReporter.h"
#include "peers/LocalInstallation.h"
#include "platform/wire/records/BackupRecords.h"

namespace {

struct Setup {
  oxpeers::LocalInstallation installation;
  oxpeers::CreatedJob job;
  OXBkpJobClient client;
  bool ok = false;

  Setup() {
    if (!installation.ok()) {
      std::fprintf(stderr, "installation: %s\n", installation.error().c_str());
      return;
    }
    // Lines on every message would measure the log file, not the hand-off.
    EvDebug::SetDebugLevelOverride(0);
    job = installation.jobManager().createJob();
    ok = client.init(installation.hubmasterName().c_str(), job.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                     false, job.token.c_str());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Updates the Job Manager was sent, so that each run waits until it has
// taken them: a run's one-way records must not be left to the next one (nor
// to the Job Manager's stop at the end). Bounded: on a machine so loaded
// that the server drops a slow connection, the count is never reached.
uint64_t gSent = 0;
void drain() {
  if (!setup().installation.jobManager().waitForReceived(JMNWBkpJobUpdate111::kType, gSent, 10000))
    std::fprintf(stderr, "bench_reporter: the Job Manager took %llu of the %llu updates sent\n",
                 static_cast<unsigned long long>(
                     setup().installation.jobManager().receivedCount(JMNWBkpJobUpdate111::kType)),
                 static_cast<unsigned long long>(gSent));
}

OXJobReporterOptions benchOptions() {
  OXJobReporterOptions options;
  options.durability = OXReportDurability::kNone;
  options.maxQueued = size_t(1) << 18;
  options.shutdownWaitMs = 0;  // what the Job Manager-away run leaves is not waited for
  return options;
}

// The baseline: the plainest hand-off of a closure to a consumer thread.
class PlainQueue {
 public:
  explicit PlainQueue(OXBkpJobClient& client) : client_(client), thread_([this] { drain(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void push(std::function<void(OXBkpJobClient&)> f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(f));
    }
    wake_.notify_one();
  }

 private:
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f(client_);
      lock.lock();
    }
  }
  OXBkpJobClient& client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(OXBkpJobClient&)>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_Queue_Push(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no installation");
  PlainQueue queue(s.client);
  for (auto _ : state) queue.push([](OXBkpJobClient& c) { c.addFilesXferred(1); });
}

void BM_Reporter_Set(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no installation");
  OXBkpJobReporter reporter(s.client, benchOptions());
  for (auto _ : state) reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(1); });
  reporter.flush(60000);
  gSent += reporter.counters().sent;
  drain();
}

// A setter and a periodic update each time: the updates coalesce while one
// is on the wire.
void BM_Reporter_SetAndUpdate(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no installation");
  OXBkpJobReporter reporter(s.client, benchOptions());
  for (auto _ : state) {
    reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(1); });
    reporter.updateInfo();
  }
  reporter.flush(60000);
  gSent += reporter.counters().sent;
  drain();
}

void BM_Direct_UpdateInfo(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no installation");
  for (auto _ : state) {
    s.client.addFilesXferred(1);
    if (s.client.updateInfo(false)) ++gSent;
  }
  drain();
}

// With the Job Manager away the reporter's thread sits in its retry wait
// behind a pending cause; the worker's calls only queue. "Away" is a client
// of the same job whose Job Manager address nobody listens on, so the
// running one is not stopped under the other benchmarks' traffic.
void BM_Reporter_SetWhileAway(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no installation");
  OXBkpJobClient away;
  if (!away.init("127.0.0.1*hubmaster1*1*3", s.job.jobId, 1, OXS_PLATFORMTYPE_CLIENT, false,
                 s.job.token.c_str()))
    return state.SkipWithError("no client");
  double slowestUs = 0;
  {
    OXBkpJobReporter reporter(away, benchOptions());
    reporter.setPendingCause(0x13000abc);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(1); });
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      slowestUs = std::max(slowestUs, took.count());
    }
  }
  std::printf("figure away_slowest_call_us %.1f\n", slowestUs);
}

BENCHMARK(BM_Queue_Push);
BENCHMARK(BM_Reporter_Set);
BENCHMARK(BM_Reporter_SetAndUpdate);
BENCHMARK(BM_Direct_UpdateInfo);
BENCHMARK(BM_Reporter_SetWhileAway)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
