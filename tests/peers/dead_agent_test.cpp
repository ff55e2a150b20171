// An agent process that dies without unregistering: OXD notices it at its
// next check and the Job Manager ends its job, frees its streams and gives
// them to the job waiting for one; nothing of the agent stays in /dev/shm
// or among the shared-memory areas. The agents are real processes; the
// check interval runs on a test clock.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/jobmanager/JobReport.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/jobmanager/StreamPool.h"
#include "peers/oxd/OxdControl.h"
#include "peers/oxd/OxdImpl.h"
#include "peers/common/PeerAuth.h"
#include "platform/MDTime.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/OXPlatformInfo.h"
#include "platform/EvMessageIds.h"
#include "peers/records/PeerControlRecords.h"
#include "support/AgentProcess.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

constexpr uint32_t kCheckMs = 60000;  // on the test clock
constexpr int32_t kBackupJobType = 4;

// Waits in real time for something another process or thread brings about.
bool eventually(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The names in /dev/shm of the semaphores under `base` ("<job>_<pid>") and
// those starting with it and '_'.
std::vector<std::string> semaphoresOf(const std::string& base) {
  const std::string prefix = "sem." + oxplat::ipcNamePrefix();
  std::vector<std::string> out;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      if (rest == base || rest.compare(0, base.size() + 1, base + "_") == 0) out.push_back(rest);
    }
    closedir(dir);
  }
  return out;
}

// System V areas created by the process.
int areasCreatedBy(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string header;
  std::getline(in, header);
  long long key, id, perms, size, creator, rest;
  int count = 0;
  while (in >> key >> id >> perms >> size >> creator >> rest) {
    in.ignore(1 << 20, '\n');
    count += creator == pid;
  }
  return count;
}

class DeadAgentTest : public PeerFixture {
 protected:
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.oxdAgentCheckIntervalMs = kCheckMs;
    return options;
  }

  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    if (access(builtProgram("examples/backup_agent").c_str(), X_OK) != 0)
      GTEST_SKIP() << "the sample agents are not built (OXJOB_BUILD_EXAMPLES is off)";
    // The agents find the Job Manager through the instance's settings.
    setSetting("CommClient", "sHubmasterHostName", hubmasterName());
    oxpeers::streamPool(jobManager()).setStreamCount(kBackupJobType, 1);
    source_ = instanceDir() + "/src";
    ASSERT_EQ(mkdir(source_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((instanceDir() + "/media").c_str(), 0700), 0);
    for (int i = 0; i < 40; ++i) std::ofstream(source_ + "/f" + std::to_string(i)) << "data " << i;
  }

  // A backup agent with a stream, slow enough to be caught at work.
  bool startAgent(ChildProcess& agent, const oxpeers::CreatedJob& job, const std::string& name) {
    return agent.start(builtProgram("examples/backup_agent"),
                       {"-j", std::to_string(job.jobId), "-jt", job.token, "-cn", "client1", "-src",
                        source_, "-media", instanceDir() + "/media", "-stream", "-pace", "200"},
                       instanceDir() + "/" + name);
  }

  oxpeers::JobReport report(int64_t jobId) {
    oxpeers::JobReport r;
    EXPECT_TRUE(oxpeers::buildJobReport(jobManager(), jobId, &r));
    return r;
  }

  bool registered(int64_t jobId) {
    return !oxpeers::oxdControl(oxd()).registrationsOf(jobId).empty();
  }

  oxplat::FakeClock clock_;
  oxplat::ScopedClock scoped_{&clock_};
  std::string source_;
};

TEST_F(DeadAgentTest, AKilledAgentsJobEndsWithTheReasonAndItsStreamGoesToTheNextJob) {
  const oxpeers::CreatedJob a = createJob(), b = createJob();
  ChildProcess agentA, agentB;
  ASSERT_TRUE(startAgent(agentA, a, "agent-a"));
  ASSERT_TRUE(eventually([&] {
    return !report(a.jobId).heldStreams.empty() && registered(a.jobId);
  })) << agentA.errors();
  ASSERT_TRUE(startAgent(agentB, b, "agent-b"));
  ASSERT_TRUE(eventually([&] { return report(b.jobId).waitingForStream(); })) << agentB.errors();
  const std::string base = std::to_string(a.jobId) + "_" + std::to_string(agentA.pid());
  EXPECT_FALSE(semaphoresOf(base).empty()) << "the agent's control semaphore";

  // Killed, and left unreaped for now: a zombie is as gone as a reaped one.
  ASSERT_TRUE(agentA.signal(SIGKILL));
  const uint64_t checks = oxpeers::oxdAgentCheck(oxd()).checks();
  clock_.advanceMs(kCheckMs);
  ASSERT_TRUE(eventually([&] { return oxpeers::oxdAgentCheck(oxd()).checks() > checks; }));
  clock_.advanceMs(kCheckMs);

  // Within the two intervals the job has ended with the reason.
  ASSERT_TRUE(eventually([&] { return !report(a.jobId).running; }));
  const oxpeers::JobReport ended = report(a.jobId);
  EXPECT_EQ(oxpeers::jobStateText(ended), "failure");
  ASSERT_EQ(ended.events.size(), 1u);
  EXPECT_EQ(ended.events[0].messageId, kEvAgentProcessGone);
  EXPECT_NE(ended.events[0].text.find("backup_agent"), std::string::npos) << ended.events[0].text;
  EXPECT_NE(ended.events[0].text.find(std::to_string(agentA.pid())), std::string::npos)
      << ended.events[0].text;
  EXPECT_TRUE(ended.heldStreams.empty());
  // The stream went to the job that waited for it.
  EXPECT_TRUE(eventually([&] { return !report(b.jobId).heldStreams.empty(); }));
  // Nothing of the agent is left behind.
  EXPECT_FALSE(registered(a.jobId));
  EXPECT_EQ(semaphoresOf(base), std::vector<std::string>());
  EXPECT_EQ(areasCreatedBy(agentA.pid()), 0);
  EXPECT_EQ(agentA.wait(), -1);  // killed
  EXPECT_EQ(oxpeers::oxdAgentCheck(oxd()).pendingNotices(), 0u);

  // The other agent is killed as well, and OXD takes what it left: killed
  // at the end of the test, it would leave its control semaphore in
  // /dev/shm.
  const std::string baseB = std::to_string(b.jobId) + "_" + std::to_string(agentB.pid());
  ASSERT_TRUE(agentB.signal(SIGKILL));
  EXPECT_EQ(agentB.wait(), -1);
  // OXD's own check, due since the clock's second step, may have dropped
  // it already and still be removing what it left.
  oxpeers::oxdControl(oxd()).dropGoneProcesses(b.jobId);
  EXPECT_FALSE(registered(b.jobId));
  EXPECT_TRUE(eventually([&] { return semaphoresOf(baseB).empty(); })) << baseB;
}

TEST_F(DeadAgentTest, AStopOfAJobWhoseAgentIsGoneDoesNotWaitForIt) {
  const oxpeers::CreatedJob a = createJob();
  ChildProcess agent;
  ASSERT_TRUE(startAgent(agent, a, "agent"));
  ASSERT_TRUE(eventually([&] { return registered(a.jobId); })) << agent.errors();
  ASSERT_TRUE(agent.signal(SIGKILL));
  EXPECT_EQ(agent.wait(), -1);
  // No check interval has passed: the stop itself finds the process gone
  // and answers that no process runs for the job, instead of 110 after the
  // whole wait; the Job Manager hears of the gone agent as well.
  const oxpeers::JobStopResult stop = oxpeers::stopJob(jobManager(), a.jobId, 2, 600000);
  ASSERT_TRUE(stop.delivered) << stop.text;
  EXPECT_EQ(stop.errorCode, oxpeers::kOxdErrNoProcess);
  EXPECT_TRUE(eventually([&] { return !report(a.jobId).running; }));
  EXPECT_EQ(report(a.jobId).events.at(0).messageId, kEvAgentProcessGone);
}

TEST_F(DeadAgentTest, ANoticeTheJobManagerMissedIsSentWhenItIsBack) {
  const oxpeers::CreatedJob a = createJob();
  ChildProcess agent;
  ASSERT_TRUE(startAgent(agent, a, "agent"));
  ASSERT_TRUE(eventually([&] { return registered(a.jobId); })) << agent.errors();
  jobManager().stop();
  ASSERT_TRUE(agent.signal(SIGKILL));
  EXPECT_EQ(agent.wait(), -1);
  oxpeers::OxdAgentCheck& check = oxpeers::oxdAgentCheck(oxd());
  const uint64_t checks = check.checks();
  clock_.advanceMs(kCheckMs);
  ASSERT_TRUE(eventually([&] { return check.checks() > checks; }));
  EXPECT_FALSE(registered(a.jobId));
  EXPECT_EQ(check.pendingNotices(), 1u);
  EXPECT_TRUE(jobManager().getJob(a.jobId)->running);

  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  clock_.advanceMs(kCheckMs);
  EXPECT_TRUE(eventually([&] { return !jobManager().getJob(a.jobId)->running; }));
  EXPECT_EQ(report(a.jobId).events.at(0).messageId, kEvAgentProcessGone);
  EXPECT_TRUE(eventually([&] { return check.pendingNotices() == 0; }));
}

// The Job Manager's side of the notice, as OXD sends it on a proved session.
class AgentGoneNoticeTest : public PeerFixture {
 protected:
  int32_t notify(int64_t jobId, const std::string& token) {
    COxNetwork session;
    bool failed = true;
    EXPECT_FALSE(
        session.Attach_RemoteService(hubmasterName().c_str(), "JobManager", "OXD", 5, failed)
            .IsError());
    std::string why;
    EXPECT_TRUE(oxpeers::provePeerSession(session, oxpeers::instancePeerKey(nullptr), 5, &why))
        << why;
    JMNWPeerAgentGone notice{};
    notice.jobId = jobId;
    notice.processId = 4242;
    std::strncpy(notice.jobToken, token.c_str(), sizeof notice.jobToken - 1);
    std::strncpy(notice.processName, "agent_x", sizeof notice.processName - 1);
    oxsDatabuf_v2 out(&notice, sizeof notice);
    EXPECT_FALSE(session.SendXDRMessage(JMNWPeerAgentGone::kType, out, 0, 5, failed).IsError());
    JMNWAck ack{};
    ack.errorCode = -1;
    oxsDatabuf_v2 in(&ack, sizeof ack);
    unsigned long type = 0;
    bool timedOut = false;
    EXPECT_FALSE(session.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(type, JMNWAck::kType);
    return ack.errorCode;
  }
};

TEST_F(AgentGoneNoticeTest, EndsARunningJobWhoseTokenItCarriesAndNothingElse) {
  const oxpeers::CreatedJob job = createJob(), other = createJob();
  EXPECT_EQ(notify(job.jobId, other.token), kJmErrBadToken);
  EXPECT_EQ(notify(999, job.token), kJmErrUnknownJob);
  EXPECT_TRUE(readJob(job.jobId)->running);
  EXPECT_TRUE(readJob(job.jobId)->pendingCauses.empty());

  EXPECT_EQ(notify(job.jobId, job.token), 0);
  const oxpeers::JobView ended = *readJob(job.jobId);
  EXPECT_FALSE(ended.running);
  ASSERT_EQ(ended.completions.size(), 1u);
  EXPECT_EQ(ended.completions[0].jobStatus, 2);  // failure
  EXPECT_EQ(ended.completions[0].statusFor, 2);  // the whole job
  ASSERT_EQ(ended.pendingCauses.size(), 1u);
  EXPECT_EQ(ended.pendingCauses[0].messageId, static_cast<int32_t>(kEvAgentProcessGone));
  EXPECT_EQ(ended.pendingCauses[0].arguments, (std::vector<std::string>{"agent_x", "4242"}));
  // Told again (a notice sent twice), the job is not ended twice.
  EXPECT_EQ(notify(job.jobId, job.token), kJmErrJobNotRunning);
  EXPECT_EQ(readJob(job.jobId)->pendingCauses.size(), 1u);
  EXPECT_TRUE(readJob(other.jobId)->running);
}

}  // namespace
}  // namespace oxtest
