// A pending cause with three streamed arguments (setPendingCause on an idle
// client: the event blob, the record, its own session from the pool), beside
// the same record built and written by hand on a connection held open: the
// blob as the Job Manager received it from the library, the record filled,
// encoded and written. Both run against the reference Job Manager in this
// process, and each run waits until the peer has taken every record.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "RawWire.h"
#include "jobclient/oxJobClnt.h"
#include "peers/LocalInstallation.h"
#include "platform/EvEvent.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

constexpr int kMessageId = 0x13000abc;

struct Setup {
  oxpeers::LocalInstallation installation;
  oxpeers::CreatedJob job;
  OXJobClient client;
  std::vector<uint8_t> blob;  // the event blob of one pending cause, as received
  uint64_t sent = 0;
  bool ok = false;

  Setup() {
    if (!installation.ok()) {
      std::fprintf(stderr, "installation: %s\n", installation.error().c_str());
      return;
    }
    // Lines on every message would measure the log file, not the client.
    EvDebug::SetDebugLevelOverride(0);
    job = installation.jobManager().createJob();
    if (!client.initialize(installation.hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                           job.token.c_str()))
      return;
    if (!send()) return;
    drain();
    auto view = installation.jobManager().getJob(job.jobId);
    if (!view || view->pendingCauses.empty()) return;
    blob = view->pendingCauses.back().eventBlob;
    ok = !blob.empty();
  }

  // The library's way. The first flag exempts it from the one-second window
  // in which a repeated pending cause is dropped.
  bool send() {
    client << "volume C:" << 7 << "/data/projects/archive";
    if (!client.setPendingCause(kMessageId, nullptr, true, EvMessageType(301), 11, 22, 33))
      return false;
    ++sent;
    return true;
  }

  void drain() {
    installation.jobManager().waitForReceived(JMNWUpdatePendingCauseLoc70::kType, sent, 120000);
  }
};

std::unique_ptr<Setup> gSetup;

Setup& setup() {
  if (!gSetup) gSetup.reset(new Setup());
  return *gSetup;
}

void BM_Library_PendingCause3(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  for (auto _ : state) {
    if (!setup().send()) return state.SkipWithError("send failed");
  }
  setup().drain();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_PendingCause3)->UseRealTime();

void BM_Raw_PendingCause3(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  const int fd = oxbench::connectToJobManager(setup().installation.jobManager().port());
  if (fd < 0) return state.SkipWithError("connect failed");
  int64_t jobId = setup().job.jobId;
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    JMNWUpdatePendingCauseLoc70 record;
    std::memset(&record, 0, sizeof record);
    record.jobCount = 1;
    record.jobIds = &jobId;
    record.pendingValue1 = 11;
    record.pendingValue2 = 22;
    record.pendingValue3 = 33;
    record.messageType = 301;
    record.pendingFlag1 = 1;
    std::strncpy(record.jobToken, setup().job.token.c_str(), sizeof record.jobToken - 1);
    record.eventLength = static_cast<uint32_t>(setup().blob.size());
    record.eventBlob = reinterpret_cast<char*>(setup().blob.data());
    if (!oxbench::recordFrame(JMNWUpdatePendingCauseLoc70::kType, &record, sizeof record, frame) ||
        !oxbench::writeAll(fd, frame.data(), frame.size()))
      return state.SkipWithError("write failed");
    ++setup().sent;
  }
  setup().drain();
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_PendingCause3)->UseRealTime();

void printSummary(const oxbench::RatioReporter& r) {
  oxbench::RatioReporter::printRatio("pending cause with three arguments / the record by hand",
                                     r.time("BM_Library_PendingCause3/real_time"),
                                     r.time("BM_Raw_PendingCause3/real_time"), "aim <= 1.2x");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  OXJobClient::terminateAllSessions();
  gSetup.reset();
  return 0;
}
