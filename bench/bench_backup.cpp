// The backup client's report cycle beside raw TCP, against the reference Job
// Manager running in this process:
//   - a periodic cycle (ten setters, as an agent makes per file, and a
//     periodic updateInfo) against writing the same 560-byte record's frame
//     on an open socket;
//   - a critical updateInfo (acknowledged) against a raw ping-pong of the same
//     record and its acknowledgement.
// After the run: the ratios, the size of OXBkpJobClient, and the heap a client
// holds between updates.

#include <arpa/inet.h>
#include <malloc.h>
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
#include "jobtypes/OXBkpJobClnt.h"
#include "RawWire.h"
#include "peers/LocalInstallation.h"
#include "platform/EvEvent.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/records/BackupRecords.h"

namespace {

// Lets the figures look at the record the client builds.
class BenchClient : public OXBkpJobClient {
 public:
  using OXBkpJobClient::buildUpdateRecord;
};

struct Setup {
  oxpeers::LocalInstallation installation;
  oxpeers::CreatedJob job;
  BenchClient client;
  bool ok = false;

  Setup() {
    if (!installation.ok()) {
      std::fprintf(stderr, "installation: %s\n", installation.error().c_str());
      return;
    }
    // Lines on every update would measure the log file, not the client.
    EvDebug::SetDebugLevelOverride(0);
    job = installation.jobManager().createJob();
    ok = client.init(installation.hubmasterName().c_str(), job.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                     false, job.token.c_str());
  }
};

std::unique_ptr<Setup> gSetup;

Setup& setup() {
  if (!gSetup) gSetup.reset(new Setup());
  return *gSetup;
}

using oxbench::frameOf;
using oxbench::writeAll;

// Reads one frame and returns its payload size, or -1.
long readFrame(int fd, std::vector<uint8_t>& buffer) {
  return oxbench::readFrame(fd, buffer) ? static_cast<long>(buffer.size()) : -1;
}

// A raw connection to the Job Manager that has done the hello.
int rawConnect() { return oxbench::connectToJobManager(setup().installation.jobManager().port()); }

// The frame of the record the client would send now, with `critical` set.
std::vector<uint8_t> updateFrame(bool critical) {
  JMNWBkpJobUpdate111 record;
  setup().client.buildUpdateRecord(record);
  if (critical) record.flagsEx |= 0x100;
  std::vector<uint8_t> payload;
  std::string why;
  if (!oxwire::encodeRecord(*oxwire::findRecord(JMNWBkpJobUpdate111::kType), &record,
                            sizeof(record), payload, &why))
    std::fprintf(stderr, "encode: %s\n", why.c_str());
  return frameOf(oxwire::kFrameRecord, JMNWBkpJobUpdate111::kType, payload);
}

uint64_t gSent = 0;

void drain() {
  setup().installation.jobManager().waitForReceived(JMNWBkpJobUpdate111::kType, gSent, 120000);
}

void tenSetters(OXBkpJobClient& c, long long i) {
  c.setActiveFile("/data/projects/archive/2024/report-final.docx");
  c.addFilesXferred(1);
  c.setUnCompBytesToAdd(4096 + (i & 1023));
  c.setCompBytesToAdd(2048);
  c.setReadBytesToAdd(4096);
  c.setReadTimeToAdd(3);
  c.setPhysicalWriteBytesToAdd(2048);
  c.setNwTransBytesToAdd(2100);
  c.setNwTransTimeToAdd(2);
  c.addBackupFileFailures(0);
}

void BM_Library_PeriodicCycle(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  long long i = 0;
  for (auto _ : state) {
    tenSetters(setup().client, ++i);
    if (!setup().client.updateInfo(false)) return state.SkipWithError("update failed");
  }
  gSent += state.iterations();
  drain();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_PeriodicCycle)->UseRealTime();

void BM_Raw_Write560OnOpenSocket(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  int fd = rawConnect();
  if (fd < 0) return state.SkipWithError("connect failed");
  tenSetters(setup().client, 1);
  const std::vector<uint8_t> frame = updateFrame(false);
  for (auto _ : state) {
    if (!writeAll(fd, frame.data(), frame.size())) return state.SkipWithError("write failed");
  }
  gSent += state.iterations();
  drain();
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_Write560OnOpenSocket)->UseRealTime();

void BM_Library_CriticalUpdate(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  long long i = 0;
  for (auto _ : state) {
    tenSetters(setup().client, ++i);
    if (!setup().client.updateInfo(true)) return state.SkipWithError("not acknowledged");
  }
  gSent += state.iterations();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Library_CriticalUpdate)->UseRealTime();

void BM_Raw_PingPong560(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  int fd = rawConnect();
  if (fd < 0) return state.SkipWithError("connect failed");
  tenSetters(setup().client, 1);
  const std::vector<uint8_t> frame = updateFrame(true);
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (!writeAll(fd, frame.data(), frame.size()) || readFrame(fd, reply) != 4)
      return state.SkipWithError("ping-pong failed");
  }
  gSent += state.iterations();
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_PingPong560)->UseRealTime();

// Heap a client holds: allocated bytes after constructing, initialising and
// running one full cycle, minus before.
size_t heapHeldByAClient() {
  const size_t before = mallinfo2().uordblks;
  auto* client = new OXBkpJobClient();
  client->init(setup().installation.hubmasterName().c_str(), setup().job.jobId, 2,
               OXS_PLATFORMTYPE_CLIENT, false, setup().job.token.c_str());
  tenSetters(*client, 1);
  client->setRestartString("v1;files=100;last=/data/projects/archive/2024/report-final.docx");
  client->setMediaInfo2("ma1", "vol1", 1);
  client->updateInfo(false);
  ++gSent;
  const size_t after = mallinfo2().uordblks;
  delete client;
  return after - before;
}

void printSummary(const oxbench::RatioReporter& r) {
  oxbench::RatioReporter::printRatio("periodic cycle rate / raw 560-byte write rate",
                                     r.time("BM_Raw_Write560OnOpenSocket/real_time"),
                                     r.time("BM_Library_PeriodicCycle/real_time"), "aim >= 0.6x");
  oxbench::RatioReporter::printRatio("critical update time / raw ping-pong",
                                     r.time("BM_Library_CriticalUpdate/real_time"),
                                     r.time("BM_Raw_PingPong560/real_time"), "aim <= 1.3x");
  std::printf("%-58s %zu bytes\n", "sizeof(OXBkpJobClient)", sizeof(OXBkpJobClient));
  if (setup().ok)
    std::printf("%-58s %zu bytes\n", "heap held by a client between updates", heapHeldByAClient());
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
