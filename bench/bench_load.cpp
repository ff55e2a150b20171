// Load, memory and scale of the backup job client against one Job Manager.
//
//   bench_load [--processes=50] [--clients=1000] [--seconds=30] [--periodic=4]
//              [--only=load,memory,scale]
//
// load    The Job Manager runs in this process; agent processes (this program
//         again, with --agent) share the clients among them. Every second each
//         client makes `periodic` periodic updates (setters + updateInfo(false))
//         and one critical update (updateInfo(true), acknowledged). The
//         messages the agents sent are checked against what the peer counted;
//         the critical updates' p50/p99 are quoted beside a raw ping-pong of the
//         same record made during the load on its own connection; the peer
//         process's CPU and resident memory over the run are reported.
// memory  Heap held by one client object of each job type between updates, and
//         the most it holds during an update, counted through operator new on
//         the calling thread (the peer's threads do not count).
// scale   The cost of one periodic update with 1, 10, 100 and 1000 client
//         objects in this process, driven by up to 8 threads (one object per
//         worker at a time, as the library expects), all sharing sessionLock.
//
// Results are printed for people and as "figure <key> <value>" lines that
// scripts/bench_table.py gathers into the suite's table.

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawWire.h"
#include "jobclient/oxJobClnt.h"
#include "jobtypes/OXBLROperationClnt.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXFDCClnt.h"
#include "jobtypes/OXSelectiveDeleteClnt.h"
#include "jobtypes/OXSendLogFileClnt.h"
#include "jobtypes/OXVMManagementClnt.h"
#include "jobtypes/oxRstJobClnt.h"
#include "peers/LocalInstallation.h"
#include "platform/EvEvent.h"
#include "platform/wire/records/BackupRecords.h"

// POSIX leaves this declaration to the program. runLoad hands it to posix_spawn, which is how the
// agents receive OXBENCH_HUBMASTER.
extern char** environ;

// ---- Heap counted per thread --------------------------------------------------

namespace {
// Signed, because a block may be allocated on one thread and freed on another, which takes the
// freeing thread's count below zero. Only differences taken on one thread mean anything.
thread_local long long tHeapNow = 0;
// Highest value of tHeapNow since the last reset; runMemory sets it back to the current count just
// before the update it measures.
thread_local long long tHeapPeak = 0;

void* counted(size_t n) {
  // operator new must return a non-null pointer even for zero bytes, so such a request becomes one
  // byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size rather than the requested one, since that is the size uncounted can ask
  // for later. If a request for 25 bytes gets a 40-byte block, 40 is added here and 40 is taken
  // off on delete.
  tHeapNow += static_cast<long long>(malloc_usable_size(p));
  if (tHeapNow > tHeapPeak) tHeapPeak = tHeapNow;
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  // The size has to be read before free, after which the pointer may no longer be used.
  tHeapNow -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// These replacements are global, so they also count what the client library allocates through new.
// Memory taken directly with malloc is not counted.
void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // The nothrow forms must report failure as null, so the bad_alloc from counted stops here;
  // letting it leave a noexcept function would end the program.
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The size passed by the compiler is not needed, as uncounted gets the block's size from the
// allocator.
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

// ---- Small tools ---------------------------------------------------------------

int64_t monoNs() {
  timespec ts;
  // The monotonic clock is shared by the processes of one machine and is not moved by changes to
  // the wall time. That lets runLoad pass a start time to its agents as a plain number.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps to an absolute time, so delays do not add up over a loop: a deadline already past returns
// at once and the caller catches up. The loop resumes after a signal; clock_nanosleep returns the
// error code itself instead of setting errno.
void sleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Takes its own copy because it sorts. The rank is rounded to the nearest element: for 100 values
// and p = 99 it is 0.99 * 99 + 0.5 = 98.51, so index 98. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `field` includes the colon, as in "VmRSS:", so a longer name with the same beginning cannot
// match. The number after it is in kB; a field that is not found gives 0.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return 0;
}

// User plus system time of all threads in this process. Child processes are left out, so the
// agents' work does not enter the figure in runLoad.
double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Six significant digits are printed: 150000 stays 150000, while 1234567 becomes 1.23457e+06.
void figure(const char* key, double value) { std::printf("figure %s %.6g\n", key, value); }

// With these defaults each agent has 20 clients, and the load is 1000 * 30 * (4 + 1) = 150000
// updates.
struct Options {
  int processes = 50;
  int clients = 1000;
  int seconds = 30;
  int periodic = 4;
  std::string only = "load,memory,scale";
};

// A plain substring search, so the separator in --only does not matter and an unknown word selects
// nothing.
bool wants(const Options& o, const char* part) { return o.only.find(part) != std::string::npos; }

// What an agent does per file: the counters an update carries, varied so that
// no two updates are alike.
void fileDone(OXBkpJobClient& c, long long i) {
  c.setActiveFile("/data/projects/archive/2024/report-final.docx");
  c.addFilesXferred(1);
  // Adds 0 to 1023, so the value runs from 4096 to 5119 and starts over when i reaches a multiple
  // of 1024.
  c.setUnCompBytesToAdd(4096 + (i & 1023));
  c.setCompBytesToAdd(2048);
  c.setReadBytesToAdd(4096);
  c.setReadTimeToAdd(3);
  c.setPhysicalWriteBytesToAdd(2048);
  c.setNwTransBytesToAdd(2100);
  c.setNwTransTimeToAdd(2);
}

struct Job {
  long long id = 0;
  std::string token;
};

// ---- The agent process ---------------------------------------------------------

// --agent JOBS_FILE FIRST COUNT START_NS SECONDS PERIODIC OFFSET_NS RESULT_FILE
int agentMain(char** argv) {
  // main passes argv + 2, so index 0 is the jobs file. The order of these eight values must match
  // the list runLoad builds.
  const std::string jobsFile = argv[0];
  const int first = std::atoi(argv[1]), count = std::atoi(argv[2]);
  const int64_t startNs = std::atoll(argv[3]);
  const int seconds = std::atoi(argv[4]), periodic = std::atoi(argv[5]);
  const int64_t offsetNs = std::atoll(argv[6]);
  const std::string resultFile = argv[7];
  const char* hubmaster = std::getenv("OXBENCH_HUBMASTER");
  // runLoad sees this exit code as an agent that ended badly.
  if (!hubmaster) return 2;
  EvDebug::SetDebugLevelOverride(0);

  std::vector<Job> jobs;
  {
    std::ifstream in(jobsFile);
    Job j;
    for (int line = 0; in >> j.id >> j.token; ++line)
      if (line >= first && line < first + count) jobs.push_back(j);
  }
  std::vector<std::unique_ptr<OXBkpJobClient>> clients;
  long long failed = 0;
  for (const Job& j : jobs) {
    clients.emplace_back(new OXBkpJobClient());
    // A client that fails to initialise stays in the list and is still driven below; the failure
    // count alone makes runLoad return false.
    if (!clients.back()->init(hubmaster, j.id, 1, OXS_PLATFORMTYPE_CLIENT, false, j.token.c_str()))
      ++failed;
  }
  long long sentPeriodic = 0, sentCritical = 0;
  std::vector<double> latencyUs;
  // One critical update per client and second, so 30 s with 20 clients reserves 600 entries and
  // the vector does not grow during the run.
  latencyUs.reserve(static_cast<size_t>(seconds) * clients.size());
  long long file = 0;
  for (int s = 0; s < seconds; ++s) {
    // Each second is computed from the common start, not from the previous round, so a slow round
    // does not shift the later ones.
    const int64_t tick = startNs + offsetNs + static_cast<int64_t>(s) * 1000000000;
    // Splits the second into periodic + 1 slots. With periodic = 4 they begin at 0, 200, 400, 600
    // and 800 ms, and the last one is critical; with periodic = 0 only the critical slot is left.
    for (int k = 0; k <= periodic; ++k) {
      sleepUntil(tick + static_cast<int64_t>(k) * 1000000000 / (periodic + 1));
      const bool critical = k == periodic;
      for (auto& c : clients) {
        fileDone(*c, ++file);
        // The clock starts after the setters, so the latency covers updateInfo alone. Clients take
        // turns on this one thread, so a slow call delays those after it but is not added to their
        // latency.
        const int64_t t0 = monoNs();
        const bool ok = c->updateInfo(critical);
        const int64_t t1 = monoNs();
        if (!ok) {
          ++failed;
        } else if (critical) {
          ++sentCritical;
          latencyUs.push_back(static_cast<double>(t1 - t0) / 1e3);
        } else {
          // Success here is only what the call returned; runLoad later compares these totals with
          // the Job Manager's count.
          ++sentPeriodic;
        }
      }
    }
  }
  std::ofstream out(resultFile);
  // The three totals come first, then one latency per line; runLoad reads them back in this order.
  out << sentPeriodic << ' ' << sentCritical << ' ' << failed << '\n';
  for (double l : latencyUs) out << l << '\n';
  clients.clear();
  OXJobClient::terminateAllSessions();
  // Returning destroys the stream and so writes out its last buffered lines. Leaving through _exit
  // would lose them.
  return 0;
}

// ---- A raw ping-pong of the same record, for the baseline under load ------------

class RecordClient : public OXBkpJobClient {
 public:
  using OXBkpJobClient::buildUpdateRecord;
};

class RawProbe {
 public:
  bool open(uint16_t port, const std::string& hubmaster, const Job& job) {
    fd_ = oxbench::connectToJobManager(port);
    if (fd_ < 0) return false;
    RecordClient c;
    if (!c.init(hubmaster.c_str(), job.id, 1, OXS_PLATFORMTYPE_CLIENT, false, job.token.c_str()))
      return false;
    fileDone(c, 1);
    JMNWBkpJobUpdate111 record;
    c.buildUpdateRecord(record);
    record.flagsEx |= 0x100;  // critical: acknowledged
    return oxbench::recordFrame(JMNWBkpJobUpdate111::kType, &record, sizeof record, frame_);
  }
  ~RawProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One round trip in microseconds, or a negative number.
  double pingPong() {
    const int64_t t0 = monoNs();
    if (!oxbench::writeAll(fd_, frame_.data(), frame_.size()) || !oxbench::readFrame(fd_, reply_))
      return -1;
    ++sent_;
    return static_cast<double>(monoNs() - t0) / 1e3;
  }
  uint64_t sent() const { return sent_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> frame_, reply_;
  uint64_t sent_ = 0;
};

// ---- The load run --------------------------------------------------------------

bool runLoad(const Options& o, oxpeers::LocalInstallation& inst, const char* self) {
  auto& jm = inst.jobManager();
  const int processes = std::max(1, std::min(o.processes, o.clients));
  std::printf(
      "load: %d clients in %d agent processes, %d periodic + 1 critical update per client per "
      "second, %d s\n",
      o.clients, processes, o.periodic, o.seconds);
  const std::string jobsFile = inst.instanceDir() + "/bench-jobs.txt";
  {
    std::ofstream out(jobsFile);
    for (int i = 0; i < o.clients; ++i) {
      oxpeers::CreatedJob j = jm.createJob();
      out << j.jobId << ' ' << j.token << '\n';
    }
  }
  Job probeJob;
  {
    oxpeers::CreatedJob j = jm.createJob();
    probeJob.id = j.jobId;
    probeJob.token = j.token;
  }
  const std::string hubmaster = inst.hubmasterName();
  setenv("OXBENCH_HUBMASTER", hubmaster.c_str(), 1);
  const uint64_t receivedBefore = jm.receivedCount(JMNWBkpJobUpdate111::kType);
  const uint64_t refusedBefore = jm.refusedCount(JMNWBkpJobUpdate111::kType);

  // Agents start together, a moment after all have been spawned and set up.
  const int64_t startNs = monoNs() + 3000000000LL + static_cast<int64_t>(o.clients) * 2000000;
  std::vector<pid_t> pids;
  std::vector<std::string> results;
  for (int p = 0; p < processes; ++p) {
    const int first = o.clients * p / processes, next = o.clients * (p + 1) / processes;
    results.push_back(inst.instanceDir() + "/bench-agent-" + std::to_string(p) + ".txt");
    const std::vector<std::string> args = {self,
                                           "--agent",
                                           jobsFile,
                                           std::to_string(first),
                                           std::to_string(next - first),
                                           std::to_string(startNs),
                                           std::to_string(o.seconds),
                                           std::to_string(o.periodic),
                                           std::to_string(1000000000LL * p / processes),
                                           results.back()};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "load: cannot start agent %d\n", p);
      for (pid_t q : pids) kill(q, SIGKILL);
      for (pid_t q : pids) waitpid(q, nullptr, 0);
      return false;
    }
    pids.push_back(pid);
  }

  RawProbe probe;
  const bool probing = probe.open(jm.port(), hubmaster, probeJob);
  sleepUntil(startNs);
  const double cpu0 = cpuSeconds();
  const int64_t wall0 = monoNs();
  long peakRssKb = statusKb("VmRSS:");
  const long rssBeforeKb = peakRssKb;
  std::vector<double> rawUs;
  const int64_t endNs = startNs + static_cast<int64_t>(o.seconds) * 1000000000;
  for (int64_t next = startNs; monoNs() < endNs; next += 10000000) {
    sleepUntil(next);
    if (probing) {
      const double us = probe.pingPong();
      if (us >= 0) rawUs.push_back(us);
    }
    if ((next - startNs) % 200000000 == 0) peakRssKb = std::max(peakRssKb, statusKb("VmRSS:"));
  }
  int exitedBadly = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++exitedBadly;
  }
  const double wall = static_cast<double>(monoNs() - wall0) / 1e9;
  const double cpu = cpuSeconds() - cpu0;

  long long periodic = 0, critical = 0, failed = 0;
  std::vector<double> latencyUs;
  for (const std::string& r : results) {
    std::ifstream in(r);
    long long p = 0, c = 0, f = 0;
    if (!(in >> p >> c >> f)) {
      ++exitedBadly;
      continue;
    }
    periodic += p;
    critical += c;
    failed += f;
    for (double l; in >> l;) latencyUs.push_back(l);
  }
  const uint64_t sent = static_cast<uint64_t>(periodic + critical) + probe.sent();
  jm.waitForReceived(JMNWBkpJobUpdate111::kType, receivedBefore + sent, 30000);
  const uint64_t counted = jm.receivedCount(JMNWBkpJobUpdate111::kType) - receivedBefore;
  const uint64_t refused = jm.refusedCount(JMNWBkpJobUpdate111::kType) - refusedBefore;

  const double p50 = percentile(latencyUs, 50), p99 = percentile(latencyUs, 99);
  const double raw50 = percentile(rawUs, 50), raw99 = percentile(rawUs, 99);
  std::printf(
      "  sent by the agents: %lld periodic, %lld critical, %lld failed calls; raw probe %llu\n",
      periodic, critical, failed, static_cast<unsigned long long>(probe.sent()));
  std::printf("  counted by the Job Manager: %llu (%s), refused %llu\n",
              static_cast<unsigned long long>(counted),
              counted == sent ? "nothing lost" : "MISMATCH",
              static_cast<unsigned long long>(refused));
  std::printf(
      "  critical update p50 %.0f us, p99 %.0f us; raw ping-pong under the same load p50 %.0f us, "
      "p99 %.0f us\n",
      p50, p99, raw50, raw99);
  std::printf(
      "  Job Manager process: CPU %.1f%% of one core over %.1f s, resident %ld kB before, peak %ld "
      "kB\n",
      100.0 * cpu / wall, wall, rssBeforeKb, peakRssKb);
  figure("clients_sent", static_cast<double>(sent));
  figure("peer_counted", static_cast<double>(counted));
  figure("failed_calls", static_cast<double>(failed));
  figure("critical_p50_us", p50);
  figure("critical_p99_us", p99);
  figure("raw_p50_us", raw50);
  figure("raw_p99_us", raw99);
  figure("peer_cpu_percent", 100.0 * cpu / wall);
  figure("peer_rss_peak_kb", static_cast<double>(peakRssKb));
  return exitedBadly == 0 && failed == 0 && counted == sent && refused == 0;
}

// ---- Memory per client object ---------------------------------------------------

struct MemoryCase {
  // Becomes part of the figure key, so it must not contain spaces.
  const char* name;
  // Makes and initialises a client; `update` runs one update on it.
  std::function<OXJobClient*(const std::string& hm, const Job& job)> make;
  std::function<bool(OXJobClient*)> update;
};

void runMemory(oxpeers::LocalInstallation& inst) {
  const std::string hm = inst.hubmasterName();
  auto newJob = [&] {
    oxpeers::CreatedJob j = inst.jobManager().createJob();
    return Job{j.jobId, j.token};
  };
  const std::vector<MemoryCase> cases = {
      {"OXJobClient",
       [](const std::string& h, const Job& j) {
         auto* c = new OXJobClient();
         c->initialize(h.c_str(), j.id, OXS_PLATFORMTYPE_CLIENT, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return c->updateJobProgress(50); }},
      {"OXJobClient_pendingCause",  // the event area of a pending cause is transient
       [](const std::string& h, const Job& j) {
         auto* c = new OXJobClient();
         c->initialize(h.c_str(), j.id, OXS_PLATFORMTYPE_CLIENT, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) {
         *c << "volume C:" << 7 << "/data/projects/archive";
         return c->setPendingCause(0x13000abc, nullptr, true, EvMessageType(301), 11, 22, 33);
       }},
      {"OXBkpJobClient",
       [](const std::string& h, const Job& j) {
         auto* c = new OXBkpJobClient();
         c->init(h.c_str(), j.id, 1, OXS_PLATFORMTYPE_CLIENT, false, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) {
         auto* b = static_cast<OXBkpJobClient*>(c);
         fileDone(*b, 7);
         return b->updateInfo(false);
       }},
      {"OXRstJobClient",
       [](const std::string& h, const Job& j) {
         auto* c = new OXRstJobClient();
         c->init(h.c_str(), j.id, OXS_PLATFORMTYPE_CLIENT, false, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXRstJobClient*>(c)->updateInfo(false); }},
      {"OXFDCClient",
       [](const std::string& h, const Job& j) {
         auto* c = new OXFDCClient();
         c->init(h.c_str(), j.id, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXFDCClient*>(c)->updateInfo(false); }},
      {"OXBLROperationClnt",
       [](const std::string& h, const Job& j) {
         auto* c = new OXBLROperationClnt();
         c->init(h.c_str(), j.id, j.token.c_str(), OXOP_BACKUP);
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXBLROperationClnt*>(c)->updateInfo(); }},
      {"OXSendLogFileClnt",
       [](const std::string& h, const Job& j) {
         auto* c = new OXSendLogFileClnt();
         c->init(h.c_str(), j.id, j.token.c_str(), OXOP_LOG_COLLECTION);
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXSendLogFileClnt*>(c)->updateInfo(); }},
      {"OXVMManagementClnt",
       [](const std::string& h, const Job& j) {
         auto* c = new OXVMManagementClnt();
         c->init(h.c_str(), j.id, j.token.c_str(), OXOP_BACKUP);
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXVMManagementClnt*>(c)->updateInfo(); }},
      {"OXSelectiveDeleteClient",
       [](const std::string& h, const Job& j) {
         auto* c = new OXSelectiveDeleteClient();
         c->init(h.c_str(), j.id, OXS_PLATFORMTYPE_CLIENT, j.token.c_str());
         return static_cast<OXJobClient*>(c);
       },
       [](OXJobClient* c) { return static_cast<OXSelectiveDeleteClient*>(c)->sendUpdate(); }},
  };
  std::printf("memory: heap per client object (operator new on the calling thread)\n");
  std::printf("  %-26s %14s %16s\n", "job type", "held between", "peak in update");
  for (const MemoryCase& mc : cases) {
    const Job job = newJob();
    // A first object warms the process-wide parts (session pool, settings,
    // log), which every later object shares.
    OXJobClient* warm = mc.make(hm, job);
    mc.update(warm);
    mc.update(warm);
    delete warm;
    const long long before = tHeapNow;
    OXJobClient* c = mc.make(hm, job);
    mc.update(c);  // the first update sizes what the object keeps
    const long long held = tHeapNow - before;
    tHeapPeak = tHeapNow;
    const bool ok = mc.update(c);
    const long long peak = tHeapPeak - before;
    delete c;
    std::printf("  %-26s %14lld %16lld%s\n", mc.name, held, peak, ok ? "" : "  (update failed)");
    std::printf("figure memory.%s_held %lld\nfigure memory.%s_peak %lld\n", mc.name, held, mc.name,
                peak);
  }
}

// ---- Scale with client objects in one process ----------------------------------

void runScale(oxpeers::LocalInstallation& inst) {
  const std::string hm = inst.hubmasterName();
  std::printf(
      "scale: one periodic update with N client objects in this process, up to 8 threads\n");
  std::printf("  %6s %8s %12s %12s %14s\n", "N", "threads", "p50 us", "p99 us", "updates/s");
  double baseP50 = 0;
  for (int n : {1, 10, 100, 1000}) {
    std::vector<std::unique_ptr<OXBkpJobClient>> clients;
    for (int i = 0; i < n; ++i) {
      oxpeers::CreatedJob j = inst.jobManager().createJob();
      clients.emplace_back(new OXBkpJobClient());
      clients.back()->init(hm.c_str(), j.jobId, 1, OXS_PLATFORMTYPE_CLIENT, false, j.token.c_str());
    }
    const int threads = std::min(n, 8);
    std::vector<std::vector<double>> samples(static_cast<size_t>(threads));
    std::atomic<long long> updates{0};
    const uint64_t before = inst.jobManager().receivedCount(JMNWBkpJobUpdate111::kType);
    const int64_t end = monoNs() + 1500000000LL;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        long long i = 0;
        while (monoNs() < end) {
          for (int k = t; k < n; k += threads) {
            OXBkpJobClient& c = *clients[static_cast<size_t>(k)];
            fileDone(c, ++i);
            const int64_t t0 = monoNs();
            if (c.updateInfo(false)) ++updates;
            samples[static_cast<size_t>(t)].push_back(static_cast<double>(monoNs() - t0) / 1e3);
          }
        }
      });
    for (auto& w : workers) w.join();
    inst.jobManager().waitForReceived(JMNWBkpJobUpdate111::kType,
                                      before + static_cast<uint64_t>(updates.load()), 30000);
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    const double p50 = percentile(all, 50), p99 = percentile(all, 99);
    if (n == 1) baseP50 = p50;
    std::printf("  %6d %8d %12.1f %12.1f %14.0f\n", n, threads, p50, p99,
                static_cast<double>(updates) / 1.5);
    std::printf(
        "figure scale.n%d_p50_us %.3f\nfigure scale.n%d_p99_us %.3f\nfigure scale.n%d_rate %.0f\n",
        n, p50, n, p99, n, static_cast<double>(updates) / 1.5);
    if (baseP50 > 0) std::printf("figure scale.n%d_p50_over_n1 %.3f\n", n, p50 / baseP50);
    clients.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 10 && std::strcmp(argv[1], "--agent") == 0) return agentMain(argv + 2);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--processes="))
      o.processes = std::atoi(v);
    else if (const char* v = value("--clients="))
      o.clients = std::atoi(v);
    else if (const char* v = value("--seconds="))
      o.seconds = std::atoi(v);
    else if (const char* v = value("--periodic="))
      o.periodic = std::atoi(v);
    else if (const char* v = value("--only="))
      o.only = v;
    else if (a.compare(0, 2, "--") == 0)
      continue;  // options meant for Google Benchmark programs
  }
  if (o.processes < 1 || o.clients < 1 || o.seconds < 1 || o.periodic < 0) {
    std::fprintf(stderr,
                 "usage: %s [--processes=50] [--clients=1000] [--seconds=30] [--periodic=4]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  oxpeers::LocalInstallation inst;
  if (!inst.ok()) {
    std::fprintf(stderr, "installation: %s\n", inst.error().c_str());
    return 1;
  }
  // A line per update would measure the log file, not the client.
  EvDebug::SetDebugLevelOverride(0);
  bool ok = true;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  if (wants(o, "memory")) runMemory(inst);
  if (wants(o, "scale")) runScale(inst);
  if (wants(o, "load")) ok = runLoad(o, inst, self) && ok;
  OXJobClient::terminateAllSessions();
  return ok ? 0 : 1;
}
