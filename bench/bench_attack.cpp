// The peers under attack beside a legitimate agent.
//
//   bench_attack [--seconds=N] [--only=a,b]
//
// N defaults to $OXBENCH_ATTACK_SECONDS, else 3; --only (or
// $OXBENCH_ATTACKS) runs the attacks named, in their usual order.
//
// The Job Manager and OXD run in a process of their own (forked before any
// thread starts, the peers' own code as the programs run it). This process
// is one legitimate agent making a critical (acknowledged) backup update
// every 20 ms the whole time, and the attacker. Each attack runs for N
// seconds against the Job Manager (the full figure is 30 s; the
// default is shorter so that `make bench` stays short):
//
//   silent   3000 connections that never say hello, reopened when dropped
//   idle     1500 sessions to the Job Manager and 1100 to OXD that say hello
//            and nothing more; a new OXD session is tried every 200 ms
//   slow     1000 sessions that begin a 1 MiB frame and send a byte a second
//   large    40 sessions that each send one 16 MiB record, then stay
//   flood    200 sessions sending one-way records as fast as they can
//
// Per attack: the critical update's p99 in the 3 s before it (unloaded,
// what its ratios divide by), during it and after it (from 1 s to 4 s after
// its end, the aim; the first second is shown beside it), the
// peer process's largest resident memory, and its descriptors and threads
// before and once the attack has ended (and how long that took); what the
// kernel still held on the Job Manager's connections when the attack ended,
// and the peer's memory once settled. At the end,
// every acknowledged update is looked for at the Job Manager. Lines
// "figure attack_<name>_<key> <value>" carry the figures.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jobtypes/OXBkpJobClnt.h"
#include "peers/LocalInstallation.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/EvEvent.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/FrameChannel.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// ---- the peers' process ---------------------------------------------------

[[noreturn]] void peerProcess(int commands, int answers) {
  raiseDescriptorLimit();
  EvDebug::SetDebugLevelOverride(0);
  auto owned = std::make_unique<oxpeers::LocalInstallation>();
  oxpeers::LocalInstallation& installation = *owned;
  if (!installation.ok()) _exit(2);
  const oxpeers::CreatedJob job = installation.jobManager().createJob({});
  std::ostringstream hello;
  hello << installation.hubmasterName() << ' ' << installation.instanceDir() << ' '
        << installation.oxd().port() << ' ' << job.jobId << ' ' << job.token << '\n';
  const std::string line = hello.str();
  if (write(answers, line.data(), line.size()) < 0) _exit(3);
  char c = 0;
  // Every byte asks for the count of backup updates the Job Manager took.
  while (read(commands, &c, 1) == 1) {
    const std::string n =
        std::to_string(installation.jobManager().receivedCount(JMNWBkpJobUpdate111::kType)) + "\n";
    if (write(answers, n.data(), n.size()) < 0) break;
  }
  owned.reset();  // stops the peers and removes the instance folder
  _exit(0);
}

long statusOf(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

long descriptorsOf(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

// Bytes the kernel holds on connections to `port`: not yet read by the
// server, and not yet sent by the clients (closed ones included).
void tcpQueues(uint16_t port, long long* unread, long long* unsent) {
  *unread = *unsent = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%x %*x %x:%x", &local, &remote, &tx, &rx) !=
        4)
      continue;
    if (local == port) *unread += rx;
    if (remote == port) *unsent += tx;
  }
}

// ---- the legitimate agent -------------------------------------------------

struct Sample {
  double atMs;
  double latencyMs;
  bool acked;
};

class Agent {
 public:
  Agent(const std::string& hub, int64_t jobId, const std::string& token) {
    ok_ = client_.init(hub.c_str(), jobId, 1, OXS_PLATFORMTYPE_CLIENT, false, token.c_str());
  }
  bool ok() const { return ok_; }
  void start(Clock::time_point origin) {
    thread_ = std::thread([this, origin] {
      for (long long i = 0; !stop_; ++i) {
        client_.setActiveFile("/data/projects/report.docx");
        client_.addFilesXferred(1);
        client_.setUnCompBytesToAdd(4096 + (i & 1023));
        const auto t0 = Clock::now();
        const bool acked = client_.updateInfo(true);
        const auto t1 = Clock::now();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          samples_.push_back({msSince(origin, t0), msSince(t0, t1), acked});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // p99 of the updates begun in [fromMs, toMs).
  double p99(double fromMs, double toMs) {
    std::vector<double> v;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Sample& s : samples_)
      if (s.atMs >= fromMs && s.atMs < toMs) v.push_back(s.latencyMs);
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
  }
  long acked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(samples_.begin(), samples_.end(), [](const Sample& s) { return s.acked; });
  }

 private:
  OXBkpJobClient client_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// ---- the attacks ----------------------------------------------------------

struct Target {
  std::string host = "127.0.0.1";
  uint16_t jmPort = 0;
  uint16_t oxdPort = 0;
  std::string jmAddress;
  int64_t jobId = 0;
};

bool sayHello(oxnet::FrameChannel& c, uint16_t port, const char* service) {
  if (!c.connectTo("127.0.0.1", port, 1000).ok()) return false;
  std::vector<uint8_t> hello;
  oxnet::encodeHello(oxnet::Hello{1, service, "attacker"}, hello);
  if (!c.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 1000).ok()) return false;
  oxwire::FrameHeader h{};
  const uint8_t* p = nullptr;
  return c.receiveFrame(2000, &h, &p).ok();
}

using Channels = std::vector<std::unique_ptr<oxnet::FrameChannel>>;

// Runs `body` on `threads` threads until `stop`, then joins them.
class Attack {
 public:
  std::atomic<bool> stop{false};
  void run(int threads, const std::function<void(int)>& body) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, body, i] { body(i); });
  }
  void end() {
    stop = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

void silent(Attack& a, const Target& t) {
  a.run(8, [&a, t](int) {
    Channels open(375);
    while (!a.stop) {
      for (auto& c : open) {
        if (a.stop) break;
        if (!c || c->peerHasGone()) {
          c = std::make_unique<oxnet::FrameChannel>();
          c->connectTo(t.host, t.jmPort, 500);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void idle(Attack& a, const Target& t, std::atomic<int>* oxdTried, std::atomic<int>* oxdOk) {
  a.run(8, [&a, t](int) {
    Channels held;
    for (int i = 0; i < 187 && !a.stop; ++i) {
      held.push_back(std::make_unique<oxnet::FrameChannel>());
      sayHello(*held.back(), t.jmPort, "JobManager");
    }
    for (int i = 0; i < 138 && !a.stop; ++i) {
      held.push_back(std::make_unique<oxnet::FrameChannel>());
      sayHello(*held.back(), t.oxdPort, "JobControlOXD");
    }
    while (!a.stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  a.run(1, [&a, t, oxdTried, oxdOk](int) {
    const std::string oxd = "127.0.0.1*oxd*" + std::to_string(t.oxdPort) + "*0";
    while (!a.stop) {
      COxNetwork s;
      bool failed = true;
      ++*oxdTried;
      if (!s.Attach_RemoteService(oxd.c_str(), "JobControlOXD", "agent", 5, failed).IsError())
        ++*oxdOk;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

void slow(Attack& a, const Target& t) {
  a.run(8, [&a, t](int) {
    Channels held;
    for (int i = 0; i < 125 && !a.stop; ++i) {
      auto c = std::make_unique<oxnet::FrameChannel>();
      const uint8_t begin[4] = {0, 0x10, 0, 8};  // a frame of 1 MiB + 8
      if (sayHello(*c, t.jmPort, "JobManager") && c->sendRaw(begin, sizeof begin, 500).ok())
        held.push_back(std::move(c));
    }
    const uint8_t one = 0;
    while (!a.stop) {
      for (auto& c : held)
        if (c->isOpen()) c->sendRaw(&one, 1, 10);
      for (int i = 0; i < 20 && !a.stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void large(Attack& a, const Target& t) {
  a.run(4, [&a, t](int) {
    std::vector<uint8_t> payload(16u << 20, 0x41);
    Channels held;
    for (int i = 0; i < 10 && !a.stop; ++i) {
      auto c = std::make_unique<oxnet::FrameChannel>();
      if (sayHello(*c, t.jmPort, "JobManager") &&
          c->sendFrame(oxwire::kFrameRecord, 0x13fffff0, payload.data(), payload.size(), 10000)
              .ok())
        held.push_back(std::move(c));
    }
    while (!a.stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
}

void flood(Attack& a, const Target& t) {
  a.run(50, [&a, t](int) {
    std::vector<std::unique_ptr<COxNetwork>> sessions;
    for (int i = 0; i < 4; ++i) {
      sessions.push_back(std::make_unique<COxNetwork>());
      bool failed = true;
      sessions.back()->Attach_RemoteService(t.jmAddress.c_str(), "JobManager", "flood", 5, failed);
    }
    std::string name = "flooding-media-agent";
    JMNWMediaAgentUpdate r{};
    r.jobId = t.jobId;
    r.mediaAgentName = &name[0];
    oxsDatabuf_v2 buf(&r, sizeof r);
    for (size_t i = 0; !a.stop; ++i) {
      bool failed = true;
      sessions[i % sessions.size()]->SendXDRMessage(JMNWMediaAgentUpdate::kType, buf, 0, 5, failed);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  if (const char* env = std::getenv("OXBENCH_ATTACK_SECONDS")) seconds = std::atoi(env);
  std::string only;
  if (const char* env = std::getenv("OXBENCH_ATTACKS")) only = env;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  }
  if (seconds < 1) seconds = 1;

  int commands[2], answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0) return 2;
  const pid_t peers = fork();
  if (peers == 0) {
    close(commands[1]);
    close(answers[0]);
    peerProcess(commands[0], answers[1]);
  }
  close(commands[0]);
  close(answers[1]);
  raiseDescriptorLimit();
  FILE* from = fdopen(answers[0], "r");
  char hub[512], dir[512], token[128];
  unsigned oxdPort = 0;
  long long jobId = 0;
  if (std::fscanf(from, "%511s %511s %u %lld %127s", hub, dir, &oxdPort, &jobId, token) != 5) {
    std::fprintf(stderr, "the peers did not start\n");
    return 2;
  }
  setenv("OX_INSTANCE_DIR", dir, 1);
  EvDebug::SetDebugLevelOverride(0);

  Target target;
  target.jmAddress = hub;
  target.jobId = jobId;
  target.oxdPort = static_cast<uint16_t>(oxdPort);
  {
    std::string h = hub;  // host*name*port*port
    const size_t a = h.find('*', h.find('*') + 1);
    target.jmPort = static_cast<uint16_t>(std::atoi(h.c_str() + a + 1));
  }

  Agent agent(hub, jobId, token);
  if (!agent.ok()) {
    std::fprintf(stderr, "the agent could not start\n");
    return 2;
  }
  const auto origin = Clock::now();
  agent.start(origin);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double unloaded = agent.p99(0, msSince(origin, Clock::now()));
  std::printf("attack seconds %d; unloaded critical update p99 %.2f ms\n", seconds, unloaded);
  std::printf("figure attack_unloaded_p99_ms %.3f\n", unloaded);
  std::printf("%-7s %10s %10s %11s %11s %8s %8s %9s %9s %s\n", "attack", "p99 before", "p99 during",
              "0-1 s after", "1-4 s after", "x during", "x after", "peer MB", "fds", "threads");

  struct Named {
    const char* name;
    std::function<void(Attack&)> start;
  };
  std::atomic<int> oxdTried{0}, oxdOk{0};
  const std::vector<Named> attacks = {
      {"silent", [&](Attack& a) { silent(a, target); }},
      {"idle", [&](Attack& a) { idle(a, target, &oxdTried, &oxdOk); }},
      {"slow", [&](Attack& a) { slow(a, target); }},
      {"large", [&](Attack& a) { large(a, target); }},
      {"flood", [&](Attack& a) { flood(a, target); }},
  };
  bool allMet = true;
  for (const Named& n : attacks) {
    if (!only.empty() &&
        ("," + only + ",").find(std::string(",") + n.name + ",") == std::string::npos)
      continue;
    // Each attack is paired with the unloaded figure of the seconds just
    // before it: the machine's own load moves over a run of minutes.
    const double quietFrom = msSince(origin, Clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double base = agent.p99(quietFrom, msSince(origin, Clock::now()));
    const long fdsBefore = descriptorsOf(peers), threadsBefore = statusOf(peers, "Threads:");
    Attack attack;
    const double from = msSince(origin, Clock::now());
    n.start(attack);
    long peakKb = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      peakKb = std::max(peakKb, statusOf(peers, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double to = msSince(origin, Clock::now());
    attack.end();
    long long unread = 0, unsent = 0;
    tcpQueues(target.jmPort, &unread, &unsent);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double during = agent.p99(from, to);
    // "Back one second after": the updates begun from 1 s to 4 s after the
    // end (about 140 of them). The first second is shown beside it; its p99
    // is the largest or second largest of about 45 updates.
    const double firstSecond = agent.p99(to, to + 1000);
    const double after = agent.p99(to + 1000, to + 4000);
    // The peer lets go of what the attack held within its own deadlines
    // (the wait is reported).
    long fdsAfter = -1, threadsAfter = -1;
    const auto settling = Clock::now();
    for (int i = 0; i < 600; ++i) {
      fdsAfter = descriptorsOf(peers);
      threadsAfter = statusOf(peers, "Threads:");
      if (fdsAfter <= fdsBefore && threadsAfter <= threadsBefore) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double settledS = msSince(settling, Clock::now()) / 1000.0;
    const double xDuring = during / base, xAfter = after / base;
    const bool met = xDuring <= 10 && xAfter <= 2 && peakKb < 256 * 1024 && fdsAfter <= fdsBefore &&
                     threadsAfter <= threadsBefore;
    allMet = allMet && met;
    std::printf(
        "%-7s %7.2f ms %7.2f ms %8.2f ms %8.2f ms %7.1fx %7.1fx %9.1f %4ld>%-4ld %ld>%ld (%.1f "
        "s)%s\n",
        n.name, base, during, firstSecond, after, xDuring, xAfter, peakKb / 1024.0, fdsBefore,
        fdsAfter, threadsBefore, threadsAfter, settledS, met ? "" : "  (aim missed)");
    std::printf(
        "        at its end %.1f MB unread by the Job Manager, %.1f MB unsent by clients;"
        " peer MB once settled %.1f\n",
        unread / 1048576.0, unsent / 1048576.0, statusOf(peers, "VmRSS:") / 1024.0);
    std::printf("figure attack_%s_p99_unloaded_ms %.3f\n", n.name, base);
    std::printf("figure attack_%s_p99_during_ms %.3f\n", n.name, during);
    std::printf("figure attack_%s_p99_first_second_ms %.3f\n", n.name, firstSecond);
    std::printf("figure attack_%s_p99_after_ms %.3f\n", n.name, after);
    std::printf("figure attack_%s_peer_rss_mb %.1f\n", n.name, peakKb / 1024.0);
    std::printf("figure attack_%s_settled_s %.1f\n", n.name, settledS);
  }
  std::printf("OXD sessions attempted during the idle attack: %d, made: %d\n", oxdTried.load(),
              oxdOk.load());
  agent.stop();
  const long acked = agent.acked();
  long stored = -1;
  if (write(commands[1], "c", 1) == 1) std::fscanf(from, "%ld", &stored);
  std::printf("acknowledged critical updates %ld, taken by the Job Manager %ld: %s\n", acked,
              stored, stored >= acked ? "none lost" : "LOST");
  std::printf("figure attack_acknowledged_lost %ld\n", stored >= acked ? 0 : acked - stored);
  close(commands[1]);
  int status = 0;
  waitpid(peers, &status, 0);
  OXJobClient::terminateAllSessions();
  std::printf("%s\n", allMet ? "every aim met" : "some aims missed (see the table)");
  return 0;
}
