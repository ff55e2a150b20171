// Request-to-grant latency of the generic stream request on loopback, beside
// the raw costs it is made of, in the same run:
//   - the library: allocateAdditionalStreams (accepted by the Job Manager),
//     the grant delivered by OXD into the shared memory and the semaphore,
//     and getStreamAllocationResponse; the stream is then given back with
//     freeStreams, outside the time (its own acknowledged round trip is not
//     part of a request's way to its grant);
//   - one TCP round trip of small messages on loopback;
//   - one named semaphore created and destroyed, with one wake from another
//     thread;
//   - one System V shared-memory area of a grant's size created, attached,
//     detached and removed.
// The ratio printed is the library's time over the sum of the three raw costs.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "RatioReporter.h"
#include "jobclient/oxJobClnt.h"
#include "peers/LocalInstallation.h"
#include "peers/jobmanager/StreamPool.h"
#include "platform/EvEvent.h"
#include "platform/wire/records/StreamRecords.h"

namespace {

struct Installation {
  oxpeers::LocalInstallation local;
  oxpeers::CreatedJob job;
  OXJobClient client;
  Installation() {
    // Log lines would be most of what is measured.
    local.setSetting("Base", "nDebugLevel", "0");
    job = local.jobManager().createJob();
    oxpeers::streamPool(local.jobManager()).setStreamCount(4, 4);
    client.initialize(local.hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                      job.token.c_str());
  }
};

std::unique_ptr<Installation> gInstallation;

Installation& installation() {
  if (!gInstallation) gInstallation.reset(new Installation);
  return *gInstallation;
}

void BM_Streams_RequestToGrant(benchmark::State& state) {
  Installation& inst = installation();
  if (!inst.local.ok()) {
    state.SkipWithError(inst.local.error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!inst.client.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0)) {
      state.SkipWithError("request not accepted");
      break;
    }
    int rcId = 0;
    bool timedOut = false;
    if (!inst.client.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, -1) || timedOut) {
      state.SkipWithError("no grant");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!inst.client.freeStreams(rcId, false)) {
      state.SkipWithError("release refused");
      break;
    }
  }
}
BENCHMARK(BM_Streams_RequestToGrant)->UseManualTime();

// An echo server on loopback for the raw round trip.
class Echo {
 public:
  Echo() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(listen_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[64];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    });
  }
  uint16_t port() const { return port_; }

 private:
  int listen_;
  uint16_t port_;
  std::thread thread_;
};

// The echo serves one connection, so every run of the benchmark uses it.
int echoConnection() {
  static Echo* echo = new Echo;
  static int fd = [] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo->port());
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }();
  return fd;
}

void BM_Raw_TcpRoundTrip(benchmark::State& state) {
  const int fd = echoConnection();
  char buf[16] = {};
  for (auto _ : state) {
    ::send(fd, buf, sizeof buf, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
}
BENCHMARK(BM_Raw_TcpRoundTrip)->UseRealTime();

// A thread that releases the named semaphore each time it is asked to.
class Waker {
 public:
  Waker() {
    sem_init(&go_, 0, 0);
    thread_ = std::thread([this] {
      for (;;) {
        sem_wait(&go_);
        sem_t* target = target_.load();
        if (target == nullptr) break;
        sem_post(target);
      }
    });
  }
  void wake(sem_t* target) {
    target_ = target;
    sem_post(&go_);
  }

 private:
  sem_t go_;
  std::atomic<sem_t*> target_{nullptr};
  std::thread thread_;
};

void BM_Raw_SemaphoreCreateWakeDestroy(benchmark::State& state) {
  static Waker* waker = new Waker;
  const std::string name = "/oxbench_streams_" + std::to_string(getpid());
  for (auto _ : state) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) {
      state.SkipWithError("sem_open failed");
      break;
    }
    waker->wake(sem);
    sem_wait(sem);
    sem_close(sem);
    sem_unlink(name.c_str());
  }
}
BENCHMARK(BM_Raw_SemaphoreCreateWakeDestroy)->UseRealTime();

void BM_Raw_SharedMemoryCreateDestroy(benchmark::State& state) {
  const key_t key = static_cast<key_t>(0x5EED0000 | (getpid() & 0xFFFF));
  for (auto _ : state) {
    int id = shmget(key, sizeof(JMNWAllocateStreamsResponse80), IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      state.SkipWithError("shmget failed");
      break;
    }
    void* p = shmat(id, nullptr, 0);
    benchmark::DoNotOptimize(p);
    shmdt(p);
    shmctl(id, IPC_RMID, nullptr);
  }
}
BENCHMARK(BM_Raw_SharedMemoryCreateDestroy)->UseRealTime();

void printSummary(const oxbench::RatioReporter& r) {
  const double raw = r.time("BM_Raw_TcpRoundTrip/real_time") +
                     r.time("BM_Raw_SemaphoreCreateWakeDestroy/real_time") +
                     r.time("BM_Raw_SharedMemoryCreateDestroy/real_time");
  oxbench::RatioReporter::printRatio(
      "request to grant, library / (round trip + semaphore + shared memory)",
      r.time("BM_Streams_RequestToGrant/manual_time"), raw, "aim <= 2x");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  OXJobClient::terminateAllSessions();
  gInstallation.reset();  // stops the peers and removes the instance folder
  return 0;
}
