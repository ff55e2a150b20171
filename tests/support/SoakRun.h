#pragma once
// A soak of many agents against the reference peers of one installation: each
// agent thread has its own job and client and, until the time is up, sends
// periodic progress (one-way), pending causes (acknowledged), running checks
// (own session), asks for a stream and gives it back; a stopper thread stops
// running jobs through OXD now and then. The client side counts every call
// that reported success, the peers count what they received: nothing may be
// lost. Descriptors and resident memory are taken before and after.
//
// Header only: the soak benchmark (bench/) and its short CI form (tests/)
// both run it.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobclient/oxJobClnt.h"
#include "peers/LocalInstallation.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/jobmanager/StreamPool.h"
#include "platform/wire/records/CoreRecords.h"
#include "peers/records/PeerControlRecords.h"
#include "platform/wire/records/StreamRecords.h"

namespace oxtest {

struct SoakOptions {
  int agents = 200;
  int seconds = 60;
  int streamsPerJobType = 64;  // fewer than agents: some requests are refused
};

struct SoakCount {
  const char* what;
  uint64_t client = 0;  // calls that reported success
  uint64_t peer = 0;    // messages the peer received of that type
};

struct SoakResult {
  std::vector<SoakCount> counts;
  uint64_t failedCalls = 0;     // calls that reported failure (refused streams aside)
  uint64_t refusedStreams = 0;  // stream requests the pool could not answer
  uint64_t stops = 0;           // stops OXD answered
  size_t descriptorsBefore = 0, descriptorsAfter = 0;
  long rssKbBefore = 0, rssKbAfter = 0;
  bool lossless() const {
    for (const SoakCount& c : counts)
      if (c.client != c.peer) return false;
    return true;
  }
};

inline size_t soakDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

inline long soakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

inline SoakResult runSoak(oxpeers::LocalInstallation& inst, const SoakOptions& opt) {
  constexpr int32_t kBackupJobType = 4;
  oxpeers::JobManagerPeer& jm = inst.jobManager();
  oxpeers::streamPool(jm).setStreamCount(kBackupJobType, opt.streamsPerJobType);

  std::vector<oxpeers::CreatedJob> jobs;
  for (int i = 0; i < opt.agents; ++i) jobs.push_back(jm.createJob());

  SoakResult result;
  // One warm-up round so that what stays open for good (pooled sessions,
  // log files, the Job Manager's session to OXD) is in the "before" figures.
  {
    OXJobClient warm;
    warm.initialize(inst.hubmasterName().c_str(), jobs[0].jobId, OXS_PLATFORMTYPE_CLIENT,
                    jobs[0].token.c_str());
    warm.updateJobProgress(0);
    // The Job Manager keeps its sessions to OXD open from the first stop and
    // the first direct stream request on.
    oxpeers::agentRegisteredWithOxd(jm.impl(), jobs[0].jobId, nullptr);
    oxpeers::stopJob(jm, jobs[0].jobId, OXJOB_CNTL_OP_KILL, 100);
  }
  result.descriptorsBefore = soakDescriptors();
  result.rssKbBefore = soakRssKb();
  const uint64_t progressBefore = jm.receivedCount(JMNWJobProgressUpdate::kType);
  const uint64_t stopsBefore = inst.oxd().receivedCount(JMNWPeerStopJob::kType);

  std::atomic<uint64_t> progress{1}, causes{0}, checks{0}, grants{0}, frees{0}, failed{0},
      refused{0};
  std::atomic<bool> done{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opt.seconds);

  std::vector<std::thread> agents;
  for (int i = 0; i < opt.agents; ++i) {
    agents.emplace_back([&, i] {
      OXJobClient client;
      if (!client.initialize(inst.hubmasterName().c_str(), jobs[i].jobId, OXS_PLATFORMTYPE_CLIENT,
                             jobs[i].token.c_str())) {
        ++failed;
        return;
      }
      // Registered with OXD, as a running agent is (registration only: the
      // stops below find no process to signal), so that its direct stream
      // requests are taken.
      OXJobCtrlClient registration(OXJobCtrlClient::VERBOSE_DETAIL);
      registration.Init(jobs[i].jobId, inst.hubmasterName().c_str(), static_cast<ControlFlags>(0),
                        OXS_PLATFORMTYPE_CLIENT, false, true, jobs[i].token.c_str(), "client1",
                        false);
      for (int round = 1; std::chrono::steady_clock::now() < until; ++round) {
        (client.updateJobProgress(round % 100) ? progress : failed)++;
        // A new message id each time: the same one within a second is a
        // duplicate the client drops on purpose.
        (client.setPendingCause(1000 + round) ? causes : failed)++;
        (client.isJobRunningToJM() ? checks : failed)++;
        if (client.allocateStreams(1, OXA_DATATYPE_DATA)) {
          ++grants;
          (client.freeStreams(0, false) ? frees : failed)++;
        } else {
          ++refused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      registration.finishedWorkWithoutExit();
    });
  }
  std::thread stopper([&] {
    // Stops go to OXD, which has no process registered for these jobs and
    // answers at once; the jobs keep running.
    for (size_t k = 0; !done; ++k) {
      const oxpeers::JobStopResult r =
          oxpeers::stopJob(jm, jobs[k % jobs.size()].jobId, OXJOB_CNTL_OP_KILL, 100);
      if (r.delivered) ++result.stops;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (std::thread& t : agents) t.join();
  done = true;
  stopper.join();
  OXJobClient::terminateAllSessions();

  // One-way progress may still be on its way to the peer.
  jm.waitForReceived(JMNWJobProgressUpdate::kType, progressBefore + progress.load() - 1, 10000);
  result.counts = {
      {"progress updates", progress - 1,
       jm.receivedCount(JMNWJobProgressUpdate::kType) - progressBefore},
      {"pending causes", causes, jm.receivedCount(JMNWUpdatePendingCauseLoc70::kType)},
      {"running checks", checks, jm.receivedCount(JMNWIsJobRunningToJM61::kType)},
      {"stream requests granted", grants,
       jm.receivedCount(JMNWAllocateStreams_31GSP::kType) - refused.load()},
      {"stream releases", frees, jm.receivedCount(JMNWFreeStreams61::kType)},
      {"stops", result.stops, inst.oxd().receivedCount(JMNWPeerStopJob::kType) - stopsBefore},
  };
  result.failedCalls = failed;
  result.refusedStreams = refused;
  // Connection threads of the peers end a moment after their clients.
  for (int i = 0; i < 100 && soakDescriptors() > result.descriptorsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  result.descriptorsAfter = soakDescriptors();
  result.rssKbAfter = soakRssKb();
  return result;
}

}  // namespace oxtest
