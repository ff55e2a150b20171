// The job client's one-way progress report and its acknowledged round trip,
// each beside a raw TCP baseline of the same bytes, against the reference Job
// Manager running in this process:
//   - updateJobProgress on an idle client (own session from the pool, send,
//     hand back) against writing the same frame on an open socket, and against
//     connecting (with the hello), writing and closing for every message;
//   - the same send and write to a reader that never sleeps, so that both pay
//     for the same delivery whatever the peer's pace;
//   - isJobRunningToJM against a raw ping-pong of the same request and reply.
// The ratios are printed after the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "jobclient/oxJobClnt.h"
#include "RawWire.h"
#include "peers/LocalInstallation.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

struct Setup {
  oxpeers::LocalInstallation installation;
  oxpeers::CreatedJob job;
  OXJobClient client;
  bool ok = false;

  Setup() {
    if (!installation.ok()) {
      std::fprintf(stderr, "installation: %s\n", installation.error().c_str());
      return;
    }
    job = installation.jobManager().createJob();
    ok = client.initialize(installation.hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                           job.token.c_str());
  }
};

// A reader that never sleeps: it answers the hello, then reads without
// blocking in a loop while `active`. A write to a reader asleep in the kernel
// pays for waking it (on this machine 4-5 µs of the writer's CPU instead of
// 0.5-1 µs), and whether the Job Manager peer is asleep between two sends
// depends on whether it has caught up, which differs from run to run and
// between a faster and a slower sender. Against this reader the library's
// send and the raw write pay for the same delivery and no wake-up.
struct SpinningReader {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> frames{0};
  std::vector<std::thread> threads;

  SpinningReader() {
    listener = oxbench::listenOnLoopback(16, &port);
    if (listener < 0) return;
    threads.emplace_back([this] {
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        threads.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~SpinningReader() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    for (std::thread& t : threads) t.join();
  }
  void serve(int fd) {
    if (!oxbench::answerHello(fd)) return ::close(fd), void();
    std::vector<uint8_t> buffer;
    size_t begin = 0;
    uint8_t chunk[65536];
    while (!stopping) {
      if (!active) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) continue;
      buffer.insert(buffer.end(), chunk, chunk + n);
      // Whole frames are counted: a 4-byte length, then that many bytes.
      while (buffer.size() - begin >= 4) {
        const uint32_t length = uint32_t(buffer[begin]) << 24 | uint32_t(buffer[begin + 1]) << 16 |
                                uint32_t(buffer[begin + 2]) << 8 | buffer[begin + 3];
        if (buffer.size() - begin < 4 + size_t(length)) break;
        begin += 4 + size_t(length);
        frames.fetch_add(1, std::memory_order_relaxed);
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(begin));
      begin = 0;
    }
    ::close(fd);
  }
  // Waits until `count` frames have come, at most 60 s.
  void waitFor(uint64_t count) {
    for (int i = 0; i < 300000 && frames.load() < count; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

std::unique_ptr<Setup> gSetup;
std::unique_ptr<SpinningReader> gReader;

SpinningReader& reader() {
  if (!gReader) gReader.reset(new SpinningReader());
  return *gReader;
}

Setup& setup() {
  if (!gSetup) gSetup.reset(new Setup());
  return *gSetup;
}

using oxbench::frameOf;
using oxbench::writeAll;

std::vector<uint8_t> recordFrame(uint32_t type, const void* record, size_t length) {
  std::vector<uint8_t> payload;
  std::string why;
  if (!oxwire::encodeRecord(*oxwire::findRecord(type), record, length, payload, &why)) {
    std::fprintf(stderr, "encode: %s\n", why.c_str());
  }
  return frameOf(oxwire::kFrameRecord, type, payload);
}

// Reads one frame and returns its payload size, or -1.
long readFrame(int fd, std::vector<uint8_t>& buffer) {
  return oxbench::readFrame(fd, buffer) ? static_cast<long>(buffer.size()) : -1;
}

// A raw connection to the Job Manager that has done the hello.
int rawConnect() { return oxbench::connectToJobManager(setup().installation.jobManager().port()); }

JMNWJobProgressUpdate progressRecord(int progress) {
  JMNWJobProgressUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = setup().job.jobId;
  std::strncpy(r.jobToken, setup().job.token.c_str(), sizeof(r.jobToken) - 1);
  r.progress = progress;
  return r;
}

// Waits until the Job Manager has taken every progress record sent so far,
// so that a run is not timed while the peer still works off the previous one.
void drain(uint64_t sent) {
  setup().installation.jobManager().waitForReceived(JMNWJobProgressUpdate::kType, sent, 60000);
}

uint64_t gProgressSent = 0;

void BM_Library_UpdateJobProgress(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  int i = 0;
  for (auto _ : state) {
    if (!setup().client.updateJobProgress(++i)) return state.SkipWithError("send failed");
  }
  gProgressSent += state.iterations();
  drain(gProgressSent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_UpdateJobProgress)->UseRealTime();

void BM_Raw_WriteOnOpenSocket(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  int fd = rawConnect();
  if (fd < 0) return state.SkipWithError("connect failed");
  JMNWJobProgressUpdate record = progressRecord(1);
  const std::vector<uint8_t> frame =
      recordFrame(JMNWJobProgressUpdate::kType, &record, sizeof(record));
  for (auto _ : state) {
    if (!writeAll(fd, frame.data(), frame.size())) return state.SkipWithError("write failed");
  }
  gProgressSent += state.iterations();
  drain(gProgressSent);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_WriteOnOpenSocket)->UseRealTime();

// The two above against a reader that never sleeps (see SpinningReader):
// what the client's CPU per send is judged on.
void BM_Library_UpdateJobProgressToSpinningReader(benchmark::State& state) {
  if (!setup().ok || reader().port == 0) return state.SkipWithError("no installation");
  static OXJobClient client;
  static const bool ready = client.initialize(
      MangleHostName("127.0.0.1", "bench-reader", reader().port, reader().port).c_str(),
      setup().job.jobId, OXS_PLATFORMTYPE_CLIENT, setup().job.token.c_str());
  if (!ready) return state.SkipWithError("no client");
  const uint64_t before = reader().frames.load();
  reader().active = true;
  int i = 0;
  for (auto _ : state) {
    if (!client.updateJobProgress(++i)) return state.SkipWithError("send failed");
  }
  reader().waitFor(before + state.iterations());
  reader().active = false;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_UpdateJobProgressToSpinningReader)->UseRealTime();

void BM_Raw_WriteToSpinningReader(benchmark::State& state) {
  if (!setup().ok || reader().port == 0) return state.SkipWithError("no installation");
  const int fd = oxbench::connectToJobManager(reader().port);
  if (fd < 0) return state.SkipWithError("connect failed");
  JMNWJobProgressUpdate record = progressRecord(1);
  const std::vector<uint8_t> frame =
      recordFrame(JMNWJobProgressUpdate::kType, &record, sizeof(record));
  // The first frame counted has come: the reader is spinning on this socket.
  const uint64_t before = reader().frames.load();
  reader().active = true;
  for (auto _ : state) {
    if (!writeAll(fd, frame.data(), frame.size())) return state.SkipWithError("write failed");
  }
  reader().waitFor(before + state.iterations());
  reader().active = false;
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_WriteToSpinningReader)->UseRealTime();

void BM_Raw_ConnectWriteClose(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  JMNWJobProgressUpdate record = progressRecord(1);
  const std::vector<uint8_t> frame =
      recordFrame(JMNWJobProgressUpdate::kType, &record, sizeof(record));
  for (auto _ : state) {
    int fd = rawConnect();
    if (fd < 0) return state.SkipWithError("connect failed");
    if (!writeAll(fd, frame.data(), frame.size())) return state.SkipWithError("write failed");
    ::close(fd);
  }
  gProgressSent += state.iterations();
  drain(gProgressSent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_ConnectWriteClose)->UseRealTime();

// What deciding whether to talk to the Job Manager costs on each message
// (two settings reads, each checking the settings file for changes).
void BM_Library_ShouldSendMsgToJM(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  for (auto _ : state) benchmark::DoNotOptimize(setup().client.ShouldSendMsgToJM());
}
BENCHMARK(BM_Library_ShouldSendMsgToJM);

void BM_Library_IsJobRunning(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  for (auto _ : state) {
    if (!setup().client.isJobRunningToJM()) return state.SkipWithError("not acknowledged");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_IsJobRunning)->UseRealTime();

void BM_Raw_PingPong(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  int fd = rawConnect();
  if (fd < 0) return state.SkipWithError("connect failed");
  JMNWIsJobRunningToJM61 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = setup().job.jobId;
  std::strncpy(record.jobToken, setup().job.token.c_str(), sizeof(record.jobToken) - 1);
  const std::vector<uint8_t> frame =
      recordFrame(JMNWIsJobRunningToJM61::kType, &record, sizeof(record));
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (!writeAll(fd, frame.data(), frame.size()) || readFrame(fd, reply) != 4) {
      return state.SkipWithError("ping-pong failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_PingPong)->UseRealTime();

void printSummary(const oxbench::RatioReporter& r) {
  const double lib = r.time("BM_Library_UpdateJobProgress/real_time");
  oxbench::RatioReporter::printRatio("updateJobProgress / raw write on an open socket", lib,
                                     r.time("BM_Raw_WriteOnOpenSocket/real_time"), "aim <= 1.5x");
  oxbench::RatioReporter::printRatio(
      "updateJobProgress / raw write, to a reader that never sleeps (CPU)",
      r.cpu("BM_Library_UpdateJobProgressToSpinningReader/real_time"),
      r.cpu("BM_Raw_WriteToSpinningReader/real_time"), "CPU ratio");
  oxbench::RatioReporter::printRatio("connect-write-close per message / updateJobProgress",
                                     r.time("BM_Raw_ConnectWriteClose/real_time"), lib,
                                     "aim >= 5x");
  oxbench::RatioReporter::printRatio("isJobRunningToJM / raw ping-pong",
                                     r.time("BM_Library_IsJobRunning/real_time"),
                                     r.time("BM_Raw_PingPong/real_time"), "time ratio");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  OXJobClient::terminateAllSessions();
  gReader.reset();
  gSetup.reset();  // stops the peers and removes the instance folder
  return 0;
}
