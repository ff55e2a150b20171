// The Job Manager's ceiling: records per second that the reference Job
// Manager takes on its default file database, from 1, 10 and 100 clients
// sending backup progress records side by side, one-way, acknowledged, and
// nine one-way to one acknowledged. Beside it, the same clients against a
// raw TCP sink (a thread per connection that reads the frames and answers
// the acknowledged ones, storing nothing): the ratio says what the server
// and its store cost over the wire itself.
//
// An iteration is every client sending its share of the records; it ends
// when the server has taken them all (one-way ones are counted once their
// handler returned, acknowledged ones once their answer came). After the run
// the program prints the library's rates as "figure ceiling_<clients>_<mix>
// <records per second>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawWire.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/EvEvent.h"
#include "platform/wire/records/BackupRecords.h"

namespace {

constexpr int kMaxClients = 100;
constexpr uint64_t kCritical = 0x100;          // flagsEx: the update waits for its answer
constexpr uint32_t kSinkAckType = 0x7EEEEEEE;  // the sink answers frames of this type only

// How long an iteration waits for the server to take what was sent: 30 s
// in polls of 200 us, well inside the suite's time for one program.
constexpr int kDrainPolls = 150000;

enum Mix { kOneWay = 0, kAcknowledged = 1, kNineToOne = 2 };
const char* const kMixNames[] = {"oneway", "acked", "mixed"};

// Records each client sends per iteration: enough for a steady rate, few
// enough for the run to end in time. Acknowledged ones each wait for a flush
// of the database's log to disk.
int recordsPerClient(int clients, Mix mix) {
  if (mix == kOneWay) return 20000 / clients;
  return mix == kNineToOne ? 100 : 20;
}

bool isAcknowledged(Mix mix, int i) {
  return mix == kAcknowledged || (mix == kNineToOne && i % 10 == 9);
}

struct Frames {
  std::vector<uint8_t> oneWay, acknowledged;
};

Frames backupFrames(int64_t jobId, const std::string& token, bool forSink) {
  JMNWBkpJobUpdate111 r;
  std::memset(&r, 0, sizeof r);
  r.jobId = jobId;
  r.streamNumber = 1;
  r.flags = 0x100 | 0x8;  // files transferred, bytes to add
  r.flagsEx = 0x2;        // active file
  r.filesXferred = 1;
  r.uncompBytes = 4096;
  std::string file = "/data/projects/archive/2024/report-final.docx";
  r.activeFile = &file[0];
  std::strncpy(r.jobToken, token.c_str(), sizeof r.jobToken - 1);
  Frames f;
  oxbench::recordFrame(JMNWBkpJobUpdate111::kType, &r, sizeof r, f.oneWay);
  r.flagsEx |= kCritical;
  oxbench::recordFrame(JMNWBkpJobUpdate111::kType, &r, sizeof r, f.acknowledged);
  if (forSink) {
    // The same bytes under a type the sink knows to answer.
    const uint32_t t = htonl(kSinkAckType);
    std::memcpy(f.acknowledged.data() + 8, &t, 4);
  }
  return f;
}

// What every client does in an iteration; false when a connection failed.
bool sendAll(const std::vector<int>& fds, const std::vector<Frames>& frames, int clients, Mix mix) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const int n = recordsPerClient(clients, mix);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<uint8_t> reply;
      for (int i = 0; i < n && ok; ++i) {
        const bool acked = isAcknowledged(mix, i);
        const std::vector<uint8_t>& frame = acked ? frames[c].acknowledged : frames[c].oneWay;
        if (!oxbench::writeAll(fds[c], frame.data(), frame.size()) ||
            (acked && !oxbench::readFrame(fds[c], reply)))
          ok = false;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return ok;
}

// ---- the Job Manager on a file database ----------------------------------

struct JobManagerSetup {
  std::string folder;
  std::unique_ptr<oxpeers::JobManagerPeer> peer;
  std::vector<int> fds;
  std::vector<Frames> frames;
  uint64_t sent = 0;
  bool ok = false;

  JobManagerSetup() {
    char name[] = "/tmp/oxceiling-XXXXXX";
    if (!mkdtemp(name)) return;
    folder = name;
    oxpeers::JobManagerOptions options;
    options.dbPath = folder + "/jobmanager.db";
    peer = std::make_unique<oxpeers::JobManagerPeer>(options);
    std::string why;
    if (!peer->start(&why)) {
      std::fprintf(stderr, "Job Manager: %s\n", why.c_str());
      return;
    }
    for (int c = 0; c < kMaxClients; ++c) {
      oxpeers::NewJob job;
      job.client = "client" + std::to_string(c);
      const oxpeers::CreatedJob created = peer->createJob(job);
      frames.push_back(backupFrames(created.jobId, created.token, false));
      const int fd = oxbench::connectToJobManager(peer->port());
      if (fd < 0) return;
      fds.push_back(fd);
    }
    ok = true;
  }
  ~JobManagerSetup() {
    for (int fd : fds) ::close(fd);
    peer.reset();
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
};

JobManagerSetup& jobManager() {
  static JobManagerSetup setup;
  return setup;
}

// ---- the raw sink ------------------------------------------------------------

struct Sink {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> frames{0};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::vector<Frames> clientFrames;
  bool ok = false;

  Sink() {
    listener = oxbench::listenOnLoopback(256, &port);
    if (listener < 0) return;
    threads.emplace_back([this] { acceptLoop(); });
    for (int c = 0; c < kMaxClients; ++c) {
      clientFrames.push_back(backupFrames(c + 1, "0123456789abcdef0123456789abcdef", true));
      const int fd = oxbench::connectToJobManager(port);
      if (fd < 0) return;
      fds.push_back(fd);
    }
    ok = true;
  }
  ~Sink() {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    for (std::thread& t : threads) t.join();
    for (int fd : fds) ::close(fd);
  }
  void acceptLoop() {
    for (int accepted = 0; accepted < kMaxClients; ++accepted) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> payload;
    if (!oxbench::answerHello(fd)) return ::close(fd), void();
    std::vector<uint8_t> ack = oxbench::frameOf(oxwire::kFrameRecord, 0x130000ac, {0, 0, 0, 0});
    uint8_t header[12];
    while (oxbench::readAll(fd, header, sizeof header)) {
      const uint32_t n = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                         uint32_t(header[2]) << 8 | header[3];
      const uint32_t type = uint32_t(header[8]) << 24 | uint32_t(header[9]) << 16 |
                            uint32_t(header[10]) << 8 | header[11];
      payload.resize(n - 8);
      if (!oxbench::readAll(fd, payload.data(), payload.size())) break;
      frames.fetch_add(1, std::memory_order_relaxed);
      if (type == kSinkAckType && !oxbench::writeAll(fd, ack.data(), ack.size())) break;
    }
    ::close(fd);
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

std::map<std::string, std::vector<double>> gRates;

void BM_Library(benchmark::State& state, int clients, Mix mix) {
  JobManagerSetup& s = jobManager();
  if (!s.ok) return state.SkipWithError("no Job Manager");
  const uint64_t perIteration = static_cast<uint64_t>(recordsPerClient(clients, mix)) * clients;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!sendAll(s.fds, s.frames, clients, mix)) return state.SkipWithError("send failed");
    s.sent += perIteration;
    // Polled: a thread waiting on the peer's count would be woken by every
    // record and take the server's time.
    for (int waited = 0; s.peer->receivedCount(JMNWBkpJobUpdate111::kType) < s.sent; ++waited) {
      if (waited > kDrainPolls) {
        std::fprintf(
            stderr, "Job Manager took %llu of %llu records\n",
            static_cast<unsigned long long>(s.peer->receivedCount(JMNWBkpJobUpdate111::kType)),
            static_cast<unsigned long long>(s.sent));
        return state.SkipWithError("records not taken");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    gRates[std::to_string(clients) + "_" + kMixNames[mix]].push_back(perIteration / seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

void BM_Raw(benchmark::State& state, int clients, Mix mix) {
  Sink& s = sink();
  if (!s.ok) return state.SkipWithError("no sink");
  const uint64_t perIteration = static_cast<uint64_t>(recordsPerClient(clients, mix)) * clients;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = s.frames.load();
    if (!sendAll(s.fds, s.clientFrames, clients, mix)) return state.SkipWithError("send failed");
    for (int waited = 0; s.frames.load() < before + perIteration; ++waited) {
      if (waited > kDrainPolls) return state.SkipWithError("frames not taken");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

}  // namespace

int main(int argc, char** argv) {
  // Lines per record would measure the log, not the store.
  EvDebug::SetDebugLevelOverride(0);
  for (int clients : {1, 10, 100}) {
    for (Mix mix : {kOneWay, kAcknowledged, kNineToOne}) {
      const std::string suffix = "_" + std::to_string(clients) + "_" + kMixNames[mix];
      benchmark::RegisterBenchmark(("BM_Library_Ceiling" + suffix).c_str(), BM_Library, clients,
                                   mix)
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Raw_Ceiling" + suffix).c_str(), BM_Raw, clients, mix)
          ->UseManualTime()
          ->Iterations(2)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& entry : gRates) {
    std::vector<double>& r = entry.second;
    std::sort(r.begin(), r.end());
    std::printf("figure ceiling_%s %.0f\n", entry.first.c_str(), r[r.size() / 2]);
  }
  return 0;
}
