// The reporters of the replication, administrative and archive-check
// clients against the real peers on loopback: the worker's calls return at
// once, what the Job Manager ends up holding equals a direct run, a Job
// Manager outage loses nothing, and an agent killed with reports in its
// outbox sends them when started again.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "jobtypes/OXArchCheckClnt.h"
#include "jobtypes/OXCdrJobClnt.h"
#include "jobtypes/OXFDCClnt.h"
#include "jobtypes/OXHMDRBkpClnt.h"
#include "jobtypes/OXJobReporter.h"
#include "jobtypes/OXPatchUpdateClnt.h"
#include "jobtypes/OXSendLogFileClnt.h"
#include "jobtypes/OXVMManagementClnt.h"
#include "peers/jobmanager/JobTypeViews.h"
#include "platform/wire/records/CoreRecords.h"
#include "reporter/ReporterFixture.h"

namespace oxtest {
namespace {

constexpr uint32_t kCompleteType = JMNWJobCompleteToJM61::kType;
constexpr OXOpType kArchCheckOpType = static_cast<OXOpType>(31);
const OXStreamStatus kStreamOk = static_cast<OXStreamStatus>(1);

class JobTypeReporterTest : public ReporterFixture {
 protected:
  // Holds the reporter thread in its first retry wait with the Job Manager
  // away, runs `worker`, then brings the Job Manager back and lets the wait
  // end.
  template <typename Reporter, typename Worker>
  void throughAnOutage(Reporter& reporter, Worker worker) {
    ASSERT_TRUE(stepClock_.waitForSleeper());
    ASSERT_EQ(reporter.counters().retried, 1u);
    worker();
    ASSERT_TRUE(jobManager().start());
    stepClock_.advanceMs(30000);
    ASSERT_TRUE(reporter.flush(60000));
  }
};

// ---- Continuous replication ------------------------------------------------------

void replicate(OXCdrJobReporter& reporter) {
  EXPECT_TRUE(reporter.startReplication(CdrJobState(2), CdrPhases(5)));
  EXPECT_TRUE(reporter.set([](OXCdrJobClient& c) {
    c.setDataToTransfer(900);
    c.setDataTransfered(300);
  }));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_TRUE(reporter.stopStartAttempt(CdrJobState(2), CdrPhases(6), CdrJobState(1)));
  EXPECT_TRUE(reporter.set([](OXCdrJobClient& c) {
    c.setDataTransfered(900);
    c.setCurrentFile("log-9");
  }));
  EXPECT_TRUE(reporter.updateInfo(true));
}

TEST_F(JobTypeReporterTest, ReplicationStartsWaitOutAnOutageAndMoveTheStateInOrder) {
  struct Run {
    OXCdrJobClient client;
    oxpeers::CdrJobView view;
  };
  Run calm{OXCdrJobClient(51), {}};
  Run outage{OXCdrJobClient(52), {}};
  for (Run* run : {&calm, &outage}) {
    ASSERT_TRUE(run->client.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
    const bool away = run == &outage;
    if (away) jobManager().stop();
    {
      OXCdrJobReporter reporter(run->client);
      // No restart string and no completion of its own.
      EXPECT_FALSE(reporter.setRestartString("x"));
      EXPECT_FALSE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
      if (away) {
        replicate(reporter);  // every call returns although nobody listens
        throughAnOutage(reporter, [] {});
      } else {
        replicate(reporter);
        ASSERT_TRUE(reporter.flush(60000));
      }
      const OXJobReporterCounters counters = reporter.counters();
      EXPECT_EQ(counters.dropped, 0u);
      EXPECT_EQ(counters.refused, 0u);
    }
    ASSERT_GT(run->client.GetJobID(), 0) << "the reporter found the pair's job";
    EXPECT_EQ(run->client.getCurrentState(), 1);
    EXPECT_EQ(run->client.getCurrentPhase(), 6);
    run->view = oxpeers::cdrView(jobManager(), run->client.GetJobID()).value();
  }
  for (const Run* run : {&calm, &outage}) {
    const oxpeers::CdrJobView& v = run->view;
    ASSERT_EQ(v.requests.size(), 2u);
    EXPECT_EQ(v.requests[0].requestKind, 1u);
    EXPECT_EQ(v.requests[0].newStatus, 2u);
    EXPECT_EQ(v.requests[0].newPhase, 5u);
    EXPECT_EQ(v.requests[1].requestKind, 0u);
    EXPECT_EQ(v.requests[1].id, run->client.GetJobID());
    EXPECT_EQ(v.requests[1].oldStatus, 2u);
    EXPECT_EQ(v.requests[1].newStatus, 1u);
    EXPECT_EQ(v.requests[1].newPhase, 6u);
    EXPECT_EQ(v.state.dataTransfered, 900);
    EXPECT_EQ(v.state.dataToTransfer, 900);
    EXPECT_STREQ(v.state.currentFile, "log-9");
  }
  EXPECT_EQ(calm.view.state.currentStatus, outage.view.state.currentStatus);
  EXPECT_EQ(calm.view.state.currentPhase, outage.view.state.currentPhase);
}

// ---- Administrative ----------------------------------------------------------------

// The file-data-collection client: the restart string waits out the outage
// in the outbox and goes in an acknowledged update; the completion carries
// the client's operation type, the flag and the reporter's key.
TEST_F(JobTypeReporterTest, AnAdministrativeRestartStringAndCompletionWaitOutAnOutage) {
  const oxpeers::CreatedJob job = createJob();
  OXFDCClient client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), job.jobId, job.token.c_str()));
  jobManager().stop();
  OXAdminJobReporter reporter(client);
  EXPECT_FALSE(reporter.setRestartString(std::string(1024, 'x').c_str()));
  EXPECT_TRUE(reporter.set<OXFDCClient>([](OXFDCClient& c) {
    c.setPercentDone(40);
    c.setChunksNumber(3);
  }));
  EXPECT_TRUE(reporter.setRestartString("chunk-3"));
  throughAnOutage(reporter, [&] {
    EXPECT_TRUE(reporter.set<OXFDCClient>([](OXFDCClient& c) { c.incrementPercentDone(60); }));
    EXPECT_TRUE(reporter.updateInfo(true));
    EXPECT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, true));
  });

  const oxpeers::AdminJobView v = oxpeers::adminView(jobManager(), job.jobId).value();
  ASSERT_EQ(v.fdcUpdates.size(), 2u);
  EXPECT_EQ(v.criticalFdcUpdates, 2u);
  EXPECT_EQ(v.fdcUpdates[0].restartString, "chunk-3");
  EXPECT_EQ(v.fdcUpdates[0].record.chunksNumber, 3);
  EXPECT_EQ(v.fdcUpdates[1].record.percentDone, 100u);
  const oxpeers::JobView view = readJob(job.jobId).value();
  ASSERT_EQ(view.completions.size(), 1u);
  EXPECT_EQ(view.completions[0].opType, OXOP_FILE_DATA_COLLECTION);
  EXPECT_EQ(view.completions[0].completeFlag, 1);
  EXPECT_EQ(view.completions[0].completionMode, 1);
  EXPECT_GT(view.completions[0].completeValue, 0);
  EXPECT_FALSE(view.running);
}

// Coalesced updates lose no amount when the setters add to the interval:
// the remainder the Job Manager ends with equals that of an update after
// each interval.
TEST_F(JobTypeReporterTest, CoalescedSoftwareUpdatesEndWithTheDirectRemainder) {
  const oxpeers::CreatedJob job = createJob();
  OXPatchUpdateClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), job.jobId, job.token.c_str()));
  jobManager().stop();
  OXAdminJobReporter reporter(client);
  ASSERT_TRUE(reporter.setPendingCause(0x13000abc));  // holds the thread
  throughAnOutage(reporter, [&] {
    for (long long interval : {30, 20, 10}) {
      EXPECT_TRUE(reporter.set<OXPatchUpdateClnt>([interval](OXPatchUpdateClnt& c) {
        c.totalAmount = 100;
        c.intervalAmount += interval;
        c.statusText = "copying";
      }));
      EXPECT_TRUE(reporter.updateInfo());
    }
    EXPECT_EQ(reporter.counters().coalesced, 2u);
  });
  ASSERT_TRUE(eventually(
      [&] { return !oxpeers::adminView(jobManager(), job.jobId).value().patchUpdates.empty(); }));
  const oxpeers::AdminJobView v = oxpeers::adminView(jobManager(), job.jobId).value();
  ASSERT_EQ(v.patchUpdates.size(), 1u);
  EXPECT_EQ(v.patchUpdates[0].record.remainingAmount, 40);
  EXPECT_EQ(v.patchUpdates[0].record.intervalAmount, 60);
  EXPECT_EQ(v.patchUpdates[0].statusText, "copying");
}

// One reporter serves the family: each class's completion carries the
// operation type its own complete would send, only the file-data
// collection takes a restart string, and a class without an update record
// sends none.
TEST_F(JobTypeReporterTest, EachAdministrativeClassCompletesWithItsOwnOperationType) {
  struct Case {
    const char* name;
    std::unique_ptr<OXBaseAdminJobClient> client;
    int initType;  // what init is given
    int opType;    // what the completion carries
    size_t records;
  };
  std::vector<Case> cases;
  cases.push_back({"virtual machines", std::make_unique<OXVMManagementClnt>(), 60, 60, 1});
  cases.push_back(
      {"log collection", std::make_unique<OXSendLogFileClnt>(), 60, OXOP_LOG_COLLECTION, 1});
  cases.push_back({"central-server backup", std::make_unique<OXHMDRBkpClient>(),
                   OXOP_HUBMASTER_DR_BACKUP, OXOP_HUBMASTER_DR_BACKUP, 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const oxpeers::CreatedJob job = createJob();
    ASSERT_TRUE(c.client->init(static_cast<OXOpType>(c.initType), hubmasterName().c_str(),
                               job.jobId, job.token.c_str()));
    {
      OXAdminJobReporter reporter(*c.client);
      EXPECT_FALSE(reporter.setRestartString("x"));
      EXPECT_FALSE(reporter.set<OXFDCClient>([](OXFDCClient& f) { f.setPercentDone(1); }))
          << "a setter of another class";
      EXPECT_TRUE(reporter.updateInfo());
      EXPECT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
      ASSERT_TRUE(reporter.flush(60000));
      EXPECT_EQ(reporter.counters().dropped, 0u);
    }
    const oxpeers::JobView view = readJob(job.jobId).value();
    ASSERT_EQ(view.completions.size(), 1u);
    EXPECT_EQ(view.completions[0].opType, c.opType);
    EXPECT_TRUE(eventually([&] {
      const oxpeers::AdminJobView v = oxpeers::adminView(jobManager(), job.jobId).value();
      return v.vmProvisioning.size() + v.sendLogFile.size() == c.records;
    }));
  }
}

// ---- Archive check -------------------------------------------------------------------

void checkFirstPart(OXArchCheckReporter& reporter) {
  EXPECT_TRUE(reporter.set([](OXArchCheckClient& c) {
    c.percentDone = 10;
    c.setStreamDataProcessed2(1, 1, 7, 100, 5);
    c.addDataProcessed2(1, 50, 3, 0);
    c.addBeginStream(7, kStreamOk);
  }));
  EXPECT_TRUE(reporter.updateInfo(1, 1, false));
  EXPECT_TRUE(reporter.sendStreamMessage());
}

// More on stream (1, 1), and the stream's end, which waits out an outage.
void checkSecondPart(OXArchCheckReporter& reporter) {
  EXPECT_TRUE(reporter.set([](OXArchCheckClient& c) {
    c.setStreamDataProcessed2(1, 1, 7, 200, 5);
    c.addDataProcessed2(1, 70, 2, 0);
  }));
  EXPECT_TRUE(reporter.updateInfo(1, 1, false));
  EXPECT_TRUE(reporter.addCompleteStream(7, kStreamOk, true));
}

// A restart string, a second stream, the reports twice, the end.
void checkLastPart(OXArchCheckReporter& reporter) {
  EXPECT_TRUE(reporter.setRestartString("chunk-2"));
  EXPECT_TRUE(reporter.set([](OXArchCheckClient& c) {
    c.percentDone = 60;
    c.setStreamDataProcessed2(1, 2, 8, 300, 1);
    c.addDataProcessed2(1, 30, 1, 0);
    c.addBeginStream(8, kStreamOk);
  }));
  EXPECT_TRUE(reporter.updateInfo(1, 2, false));
  EXPECT_TRUE(reporter.sendUpdateInfoMessage(false));
  EXPECT_TRUE(reporter.updateInfo(1, 2, false));
  EXPECT_TRUE(reporter.sendUpdateInfoMessage(false));
  EXPECT_TRUE(reporter.sendStreamMessage());
  EXPECT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
}

TEST_F(JobTypeReporterTest, AnArchiveCheckThroughAnOutageEndsWithTheTotalsOfADirectRun) {
  struct Run {
    oxpeers::CreatedJob job;
    OXArchCheckClient client;
    OXJobReporterCounters counters;
  };
  Run calm, outage;
  for (Run* run : {&calm, &outage}) {
    run->job = createJob();
    ASSERT_TRUE(run->client.init(kArchCheckOpType, hubmasterName().c_str(), run->job.jobId,
                                 run->job.token.c_str()));
    OXArchCheckReporter reporter(run->client);
    checkFirstPart(reporter);
    ASSERT_TRUE(reporter.flush(60000));
    // Read by the Job Manager before it goes away.
    ASSERT_TRUE(eventually([&] {
      const oxpeers::ArchCheckJobView v =
          oxpeers::archCheckView(jobManager(), run->job.jobId).value();
      return v.notices.size() == 1 && v.copies.count(1) == 1;
    }));
    if (run == &outage) {
      jobManager().stop();
      // The update fails and is not waited for; the stream's end waits in
      // the outbox, and the repeated reports behind it coalesce.
      checkSecondPart(reporter);
      throughAnOutage(reporter, [&] { checkLastPart(reporter); });
    } else {
      checkSecondPart(reporter);
      checkLastPart(reporter);
      ASSERT_TRUE(reporter.flush(60000));
    }
    run->counters = reporter.counters();
    EXPECT_TRUE(eventually([&] {
      const oxpeers::ArchCheckJobView v =
          oxpeers::archCheckView(jobManager(), run->job.jobId).value();
      return v.notices.size() == 3 && v.copies.count(1) == 1 &&
             v.copies.at(1).dataProcessed == 150 && v.streams.count({1, 2}) == 1 &&
             v.streams.at({1, 2}).dataProcessed == 300;
    }));
  }
  EXPECT_EQ(outage.counters.coalesced, 2u);
  EXPECT_EQ(outage.counters.dropped, 0u);

  const oxpeers::ArchCheckJobView a = oxpeers::archCheckView(jobManager(), calm.job.jobId).value();
  const oxpeers::ArchCheckJobView b =
      oxpeers::archCheckView(jobManager(), outage.job.jobId).value();
  EXPECT_EQ(b.copies.at(1).dataProcessed, 150);
  EXPECT_EQ(b.copies.at(1).mediaUsageTime, a.copies.at(1).mediaUsageTime);
  EXPECT_EQ(a.copies.at(1).dataProcessed, 150);
  for (const auto& key :
       {std::make_pair(int64_t{1}, int64_t{1}), std::make_pair(int64_t{1}, int64_t{2})}) {
    EXPECT_EQ(b.streams.at(key).dataProcessed, a.streams.at(key).dataProcessed);
    EXPECT_EQ(b.streams.at(key).rcid, a.streams.at(key).rcid);
  }
  EXPECT_EQ(b.streams.at({1, 1}).dataProcessed, 300);
  EXPECT_EQ(b.restartString, "chunk-2");
  EXPECT_EQ(b.percentDone, a.percentDone);
  // The notices arrive once each. The second stream's begin, set while the
  // first one's end waited, goes in the same stream message, which carries
  // its begins first.
  using Notices = std::vector<std::pair<bool, int64_t>>;
  const auto notices = [](const oxpeers::ArchCheckJobView& v) {
    Notices seen;
    for (const oxpeers::StreamNoticeView& n : v.notices) seen.emplace_back(n.begin, n.rcid);
    return seen;
  };
  EXPECT_EQ(notices(a), (Notices{{true, 7}, {false, 7}, {true, 8}}));
  EXPECT_EQ(notices(b), (Notices{{true, 7}, {true, 8}, {false, 7}}));
  const oxpeers::JobView view = readJob(outage.job.jobId).value();
  ASSERT_EQ(view.completions.size(), 1u);
  EXPECT_EQ(view.completions[0].opType, kArchCheckOpType);
  EXPECT_FALSE(view.running);
}

// ---- Agents killed with reports in their outbox ------------------------------------

class KilledAgentTest : public PeerFixture {
 protected:
  // Starts the agent of `kind` for `id` with the Job Manager away, kills it
  // once it queued its reports (`rows` of them in `outbox`), starts the Job
  // Manager and an agent of the same kind, which must replay them all.
  void killThenReplay(const std::string& kind, int64_t id, const std::string& token,
                      const std::string& outbox, int64_t rows) {
    std::vector<std::string> args = {"queue", hubmasterName(), std::to_string(id), token, kind};
    jobManager().stop();
    int out = -1;
    const pid_t first = spawnAgent(args, &out);
    ASSERT_GT(first, 0);
    const bool queued = readUntil(out, "queued");
    close(out);
    const int64_t held = outboxRows(instanceDir() + "/reports/" + outbox);
    kill(first, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(queued);
    EXPECT_EQ(held, rows);

    ASSERT_TRUE(jobManager().start());
    args[0] = "replay";
    const pid_t second = spawnAgent(args, &out);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(readUntil(out, "replayed " + std::to_string(rows)));
    close(out);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access((instanceDir() + "/reports/" + outbox).c_str(), F_OK), 0)
        << "an emptied outbox is removed";
  }
};

// The restart string and the stream's end go out when the agent is started
// again; the stream's begin, which the dead client held in memory, is gone
// with it.
TEST_F(KilledAgentTest, AnArchiveCheckAgentReplaysItsRestartStringStreamEndAndCompletion) {
  const oxpeers::CreatedJob job = createJob();
  killThenReplay("archcheck", job.jobId, job.token,
                 "job" + std::to_string(job.jobId) + "-archcheck.outbox", 3);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(jobManager().waitForReceived(kCompleteType, 1));
  const oxpeers::ArchCheckJobView v = oxpeers::archCheckView(jobManager(), job.jobId).value();
  EXPECT_EQ(v.restartString, "chunk-7");
  ASSERT_EQ(v.notices.size(), 1u);
  EXPECT_FALSE(v.notices[0].begin);
  EXPECT_EQ(v.notices[0].rcid, 7);
  EXPECT_EQ(v.notices[0].flag, 1);
  const oxpeers::JobView view = readJob(job.jobId).value();
  ASSERT_EQ(view.completions.size(), 1u);
  EXPECT_FALSE(view.running);
}

// The replication start and the attempt start behind it reach the Job
// Manager in order, the attempt naming the job the start made.
TEST_F(KilledAgentTest, AReplicationAgentReplaysItsStartsInOrder) {
  constexpr int kPair = 61;
  killThenReplay("replication", kPair, "", "pair61-replication.outbox", 3);
  if (HasFatalFailure()) return;
  OXCdrJobClient asker(kPair);
  ASSERT_TRUE(asker.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
  long long jobId = 0;
  ASSERT_TRUE(asker.getJobIdByPairId(kPair, jobId));
  const oxpeers::CdrJobView v = oxpeers::cdrView(jobManager(), jobId).value();
  ASSERT_EQ(v.requests.size(), 2u);
  EXPECT_EQ(v.requests[0].requestKind, 1u);
  EXPECT_EQ(v.requests[0].id, kPair);
  EXPECT_EQ(v.requests[1].requestKind, 0u);
  EXPECT_EQ(v.requests[1].id, jobId);
  EXPECT_EQ(v.requests[1].newPhase, 6u);
}

}  // namespace
}  // namespace oxtest
