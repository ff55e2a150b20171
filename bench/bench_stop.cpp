// Stop latency: from the Job Manager's stop request to checkQuitFlag
// answering true in an agent process, beside a raw cross-process semaphore
// wake and a raw TCP round trip on loopback, in the same run. Both process
// figures include the same pipe write that tells the parent the agent woke.
// p50 and p99 of each, and the ratio of the stop's p50 to the sum of the two
// baselines' p50, are printed after the run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "peers/LocalInstallation.h"
#include "peers/jobmanager/StopJob.h"
#include "platform/OXPlatformInfo.h"

namespace {

using Clock = std::chrono::steady_clock;
// The descriptor on which an agent reports to its parent. Child puts the pipe's write end at this
// fixed number, so the program started by exec finds it without being told.
constexpr int kReportFd = 3;

// Times in microseconds under "stop", "semaphore" and "tcp". Each benchmark appends to its own
// list, and main reads them after the run.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the count,
// rounded down: for 300 samples and p = 0.5 it is 150. The clamp keeps p = 1 inside the vector,
// and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void tell(char c) {
  // _exit ends the agent at once, without running exit handlers or static destructors.
  if (write(kReportFd, &c, 1) != 1) _exit(3);
}

// ---- the agent processes --------------------------------------------------------

[[noreturn]] void stopAgent() {
  // Each round registers a new client, reports 'r', waits for the quit flag, reports 'q' and
  // finishes the work. BM_StopToQuitFlag reads the two letters in that order once per iteration,
  // so both sides must change together.
  const long long job = atoll(getenv("OXBENCH_JOB"));
  for (;;) {
    OXJobCtrlClient client;
    if (!client.Init(job, getenv("OXBENCH_SERVER"), CONTROL_FLAG_CONTROL, OXS_PLATFORMTYPE_CLIENT,
                     false, false, getenv("OXBENCH_TOKEN"), "client1", false))
      _exit(2);
    tell('r');
    // The loop adds no sleep of its own, which would otherwise show up in the measured latency.
    while (!client.checkQuitFlag()) {
    }
    tell('q');
    // Comes after the 'q', so the agent's finishing work does not delay the report that ends the
    // measurement.
    client.finishedWorkWithoutExit();
  }
}

[[noreturn]] void semAgent() {
  // Opens an existing semaphore and creates none, so the parent has to make it before it starts
  // this agent.
  sem_t* s = sem_open(getenv("OXBENCH_SEM"), 0);
  if (s == SEM_FAILED) _exit(2);
  tell('r');
  for (;;) {
    // sem_wait also returns when a signal interrupts it; it is then tried again, so 'q' is sent
    // only for a real post.
    while (sem_wait(s) != 0) {
    }
    tell('q');
  }
}

class Child {
 public:
  // Starts this same program again as an agent. The variables are set after the fork, in the child
  // alone, so the parent's environment never carries OXBENCH_AGENT. The exec gives the agent a
  // fresh process instead of a copy of a parent that may have other threads running.
  explicit Child(const std::vector<std::pair<std::string, std::string>>& vars) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], kReportFd);
      for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
      execl("/proc/self/exe", "bench_stop", static_cast<char*>(nullptr));
      // Reached only when the exec failed; it keeps the child from going on as a second copy of
      // the benchmark.
      _exit(127);
    }
    // With the parent's write end closed, the death of the agent shows up as end of file, and
    // next() returns at once instead of waiting out its timeout.
    close(fds[1]);
    in_ = fds[0];
  }
  // The agents loop forever, so they have to be killed; waitpid then collects the process so that
  // no zombie is left.
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(in_);
  }
  // Returns the agent's next letter, or 0 after ten seconds without one, at end of file or on an
  // error. Callers compare with the letter they expect, so all of these count as failure.
  char next() {
    char c = 0;
    pollfd p{in_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || read(in_, &c, 1) != 1) return 0;
    return c;
  }

 private:
  pid_t pid_;
  int in_;
};

// The Job Manager's side: one thread that stops the job each time it is
// asked, as the Job Manager's own threads do. The clock starts in that thread
// right before the stop, so that starting a thread is not counted.
class Stopper {
 public:
  Stopper(oxpeers::JobManagerPeer& jm, int64_t jobId)
      : jm_(jm), jobId_(jobId), thread_([this] { loop(); }) {}
  ~Stopper() {
    {
      // The flag is set under the lock, so the thread cannot miss the wake-up between testing its
      // condition and going to sleep. A stop already in progress is finished before the join
      // returns.
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Asks for one stop; the time it started comes back through started().
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++asked_;
    }
    changed_.notify_all();
  }
  // Meaningful once the agent has reported 'q': the thread stores the time before it sends the
  // stop, so by then the value belongs to that stop.
  Clock::time_point started() const { return Clock::time_point(Clock::duration(started_.load())); }
  // Waits until the stop asked for last has its answer.
  bool answered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ == asked_; });
    return lastOk_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Both directions share one condition variable: this thread waits for work while answered()
      // waits for the result. Hence notify_all everywhere, and a test of the state on each
      // wake-up.
      changed_.wait(lock, [&] { return quit_ || done_ < asked_; });
      if (quit_) return;
      // The lock is released during the stop, so that stop() and answered() can take the mutex
      // meanwhile.
      lock.unlock();
      started_.store(Clock::now().time_since_epoch().count());
      const oxpeers::JobStopResult r = oxpeers::stopJob(jm_, jobId_, 5, 10000);
      lock.lock();
      // The result and the count change under the same lock, so when answered() sees done_ reach
      // asked_, lastOk_ is that of the last stop.
      lastOk_ = r.delivered && r.errorCode == 0;
      ++done_;
      changed_.notify_all();
    }
  }

  oxpeers::JobManagerPeer& jm_;
  const int64_t jobId_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Stops requested so far. done_ follows it, and the thread has work as long as done_ is smaller.
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  bool quit_ = false;
  bool lastOk_ = false;
  // Written while the mutex is not held, hence atomic. It holds the clock's raw tick count, which
  // started() turns back into a time point.
  std::atomic<Clock::rep> started_{0};
  // Declared last so that the mutex, the condition variable and the counters exist before loop()
  // starts using them.
  std::thread thread_;
};

// A killed agent leaves the control semaphore it made; take the instance's
// names away.
void removeInstanceSemaphores() {
  // On Linux a named semaphore appears as a file in /dev/shm with "sem." before its name, so
  // matching this prefix limits the removal to one instance's names.
  const std::string start = "sem." + oxplat::ipcNamePrefix();
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, start.size(), start) == 0) unlink(("/dev/shm/" + name).c_str());
    }
    closedir(d);
  }
}

// ---- the figures ------------------------------------------------------------------

void BM_StopToQuitFlag(benchmark::State& state) {
  oxpeers::LocalInstallation inst;
  if (!inst.ok()) {
    state.SkipWithError(inst.error().c_str());
    return;
  }
  oxpeers::CreatedJob job = inst.jobManager().createJob();
  {
    // The inner scope ends before the semaphores are removed. The stopper, declared second, goes
    // first and joins its thread; then the agent is killed.
    Child agent({{"OXBENCH_AGENT", "stop"},
                 {"OXBENCH_JOB", std::to_string(job.jobId)},
                 {"OXBENCH_SERVER", inst.hubmasterName()},
                 {"OXBENCH_TOKEN", job.token}});
    Stopper stopper(inst.jobManager(), job.jobId);
    auto& out = samples()["stop"];
    for (auto _ : state) {
      if (agent.next() != 'r') {
        state.SkipWithError("agent did not register");
        break;
      }
      stopper.stop();
      if (agent.next() != 'q') {
        state.SkipWithError("agent did not see the stop");
        break;
      }
      // Both times come from this process's steady clock. The interval ends when the parent has
      // read the letter, so it includes the pipe transfer.
      const double us =
          std::chrono::duration<double, std::micro>(Clock::now() - stopper.started()).count();
      state.SetIterationTime(us / 1e6);
      out.push_back(us);
      // Waited for only after the time is taken, so the confirmation is not measured. It also
      // ensures that a stop is complete before the next one is requested.
      if (!stopper.answered()) {
        state.SkipWithError("OXD did not confirm the stop");
        break;
      }
    }
  }
  removeInstanceSemaphores();
}
// With a fixed count the library makes no trial runs to find one, so a single agent process serves
// all 300 stops.
BENCHMARK(BM_StopToQuitFlag)->UseManualTime()->Iterations(300);

void BM_RawSemaphoreWake(benchmark::State& state) {
  const std::string name = "/oxbench_stop_" + std::to_string(getpid());
  // The count starts at 0, so the agent sleeps until the first post. The process id in the name
  // keeps concurrent runs apart, and O_EXCL refuses a leftover name.
  sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (s == SEM_FAILED) {
    state.SkipWithError("sem_open");
    return;
  }
  {
    Child agent({{"OXBENCH_AGENT", "sem"}, {"OXBENCH_SEM", name}});
    if (agent.next() != 'r') state.SkipWithError("agent did not start");
    auto& out = samples()["semaphore"];
    for (auto _ : state) {
      const auto t0 = Clock::now();
      sem_post(s);
      if (agent.next() != 'q') break;
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      state.SetIterationTime(us / 1e6);
      out.push_back(us);
    }
  }
  sem_close(s);
  sem_unlink(name.c_str());
}
BENCHMARK(BM_RawSemaphoreWake)->UseManualTime()->Iterations(2000);

void BM_RawTcpRoundTrip(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Serves a single connection and sends 40 bytes after each read, until the client closes its
  // end.
  std::thread server([listener] {
    const int c = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[96];
    while (read(c, buf, sizeof buf) > 0) {
      if (write(c, buf, 40) != 40) break;
    }
    close(c);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The stop request and its answer are about this size on the wire.
  char request[96] = {0};
  char reply[40];
  auto& out = samples()["tcp"];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (write(fd, request, sizeof request) != sizeof request) break;
    size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us / 1e6);
    out.push_back(us);
  }
  // Must come before the join: the server thread sits in read and leaves its loop only when this
  // end is closed.
  close(fd);
  server.join();
  close(listener);
}
BENCHMARK(BM_RawTcpRoundTrip)->UseManualTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so that a child started by Child becomes an agent and never runs
  // the benchmarks, which would start children of their own.
  if (const char* mode = getenv("OXBENCH_AGENT")) {
    if (strcmp(mode, "stop") == 0) stopAgent();
    if (strcmp(mode, "sem") == 0) semAgent();
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = samples();
  for (const char* k : {"stop", "semaphore", "tcp"})
    std::printf("%-10s p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", k, percentile(s[k], 0.5),
                percentile(s[k], 0.99), s[k].size());
  // The stop is set against one semaphore wake plus one TCP round trip. With medians of 10 and 20
  // us, a stop median of 60 us prints 2.00. Without samples for either baseline the sum is 0 and
  // the line is left out.
  const double base = percentile(s["semaphore"], 0.5) + percentile(s["tcp"], 0.5);
  if (base > 0)
    std::printf("stop p50 / (semaphore p50 + tcp p50) = %.2f\n", percentile(s["stop"], 0.5) / base);
  return 0;
}
