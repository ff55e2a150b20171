// The job client's one-way progress report and its acknowledged round trip,
// each beside a raw TCP baseline of the same bytes, against the reference Job
// Manager running in this process:
//   - updateJobProgress on an idle client (own session from the pool, send,
//     hand back) against writing the same frame on an open socket, and against
//     connecting (with the hello), writing and closing for every message;
//   - isJobRunningToJM against a raw ping-pong of the same request and reply.
// The ratios are printed after the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "jobclient/oxJobClnt.h"
#include "RawWire.h"
#include "peers/LocalInstallation.h"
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

std::unique_ptr<Setup> gSetup;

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
  gSetup.reset();  // stops the peers and removes the instance folder
  return 0;
}
