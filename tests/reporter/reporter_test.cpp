// The asynchronous reporter against the real peers on loopback: a Job
// Manager outage in the middle of a job, the limits, the client's own
// results, and the outbox surviving an agent killed with SIGKILL.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXJobReporter.h"
#include "jobtypes/oxRstJobClnt.h"
#include "peers/jobmanager/BackupView.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/StreamRecords.h"
#include "reporter/ReporterFixture.h"

namespace oxtest {
namespace {

constexpr int kCause1 = 0x13000abc;
constexpr int kCause2 = 0x13000abd;
constexpr int kCause3 = 0x13000abe;
constexpr uint32_t kPendingCauseType = JMNWUpdatePendingCauseLoc70::kType;
constexpr uint32_t kStreamCompleteType = JMNWStreamCompleteToJM61::kType;
constexpr uint32_t kCompleteType = JMNWJobCompleteToJM61::kType;

class ReporterTest : public ReporterFixture {
 protected:
  struct Job {
    oxpeers::CreatedJob created;
    OXBkpJobClient client;
  };
  std::unique_ptr<Job> newJob() {
    auto job = std::make_unique<Job>();
    job->created = createJob();
    EXPECT_TRUE(job->client.init(hubmasterName().c_str(), job->created.jobId, 1,
                                 OXS_PLATFORMTYPE_CLIENT, false, job->created.token.c_str()));
    return job;
  }

  // What the peer stored of the records that must arrive once each, in
  // arrival order.
  std::vector<uint32_t> durableArrivals(int64_t jobId) {
    std::vector<uint32_t> types;
    const oxpeers::JobView view = readJob(jobId).value_or(oxpeers::JobView{});
    for (uint32_t type : view.arrivals)
      if (type == kPendingCauseType || type == kStreamCompleteType || type == kCompleteType)
        types.push_back(type);
    return types;
  }
};

// The first part of the job: some progress, a warning, a checkpoint.
void reportFirstPart(OXBkpJobReporter& reporter) {
  EXPECT_TRUE(reporter.set([](OXBkpJobClient& c) {
    c.setFilesToXfer(10);
    c.addFilesXferred(3);
    c.setUnCompBytesToAdd(3000);
  }));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_TRUE(reporter.setPendingCause(kCause1, {"first"}));
  EXPECT_TRUE(reporter.setRestartString("file-3"));
}

// The rest of it, up to the job's completion.
void reportSecondPart(OXBkpJobReporter& reporter) {
  EXPECT_TRUE(reporter.set([](OXBkpJobClient& c) {
    c.addFilesXferred(4);
    c.setUnCompBytesToAdd(4000);
  }));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_TRUE(reporter.setPendingCause(kCause2, {"second"}));
  EXPECT_TRUE(reporter.set([](OXBkpJobClient& c) {
    c.addFilesXferred(3);
    c.setUnCompBytesToAdd(3000);
  }));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_TRUE(reporter.setRestartString("file-10"));
  EXPECT_TRUE(reporter.streamComplete(1, static_cast<OXStreamStatus>(1), true));
  EXPECT_TRUE(reporter.setPendingCause(kCause3, {"third"}));
  EXPECT_TRUE(reporter.updateInfo(true));
  EXPECT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
}

TEST_F(ReporterTest, AJobManagerOutageLosesNothingAndRepeatsNothing) {
  // The same job without an outage gives the totals to compare with.
  std::unique_ptr<Job> calm = newJob();
  {
    OXBkpJobReporter reporter(calm->client);
    reportFirstPart(reporter);
    reportSecondPart(reporter);
    ASSERT_TRUE(reporter.flush(60000));
  }

  std::unique_ptr<Job> job = newJob();
  const int64_t id = job->created.jobId;
  OXBkpJobReporter reporter(job->client);
  reportFirstPart(reporter);
  ASSERT_TRUE(reporter.flush(60000));

  jobManager().stop();
  reportSecondPart(reporter);  // every call returns although nobody listens

  // Held in the first wait (30 s), then past it with the Job Manager still
  // away, into the second (3 min).
  ASSERT_TRUE(stepClock_.waitForSleeper());
  EXPECT_EQ(reporter.counters().retried, 1u);
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(stepClock_.waitForSleeper());
  EXPECT_EQ(reporter.counters().retried, 2u);
  EXPECT_GE(reporter.counters().oldestUnsentAgeSeconds, 30);

  ASSERT_TRUE(jobManager().start());
  EXPECT_EQ(causeIds(id), std::vector<int32_t>{kCause1}) << "nothing sent before the wait ends";
  stepClock_.advanceMs(180000);
  ASSERT_TRUE(reporter.flush(60000));

  ASSERT_TRUE(jobManager().waitForReceived(kCompleteType, 2));
  const std::vector<uint32_t> expected = {kPendingCauseType, kPendingCauseType, kStreamCompleteType,
                                          kPendingCauseType, kCompleteType};
  EXPECT_EQ(durableArrivals(id), expected);
  EXPECT_EQ(durableArrivals(calm->created.jobId), expected);
  EXPECT_EQ(causeIds(id), (std::vector<int32_t>{kCause1, kCause2, kCause3}));
  EXPECT_EQ(readJob(id)->pendingCauses[1].arguments, std::vector<std::string>{"second"});
  EXPECT_FALSE(readJob(id)->running);

  const oxpeers::BackupJobView after = oxpeers::backupView(jobManager(), id).value();
  const oxpeers::BackupJobView baseline =
      oxpeers::backupView(jobManager(), calm->created.jobId).value();
  EXPECT_EQ(after.restartString, "file-10");
  EXPECT_EQ(after.criticalUpdates, baseline.criticalUpdates);
  EXPECT_EQ(after.totals.filesXferred, 10);
  EXPECT_EQ(after.totals.filesXferred, baseline.totals.filesXferred);
  EXPECT_EQ(after.totals.uncompBytes, baseline.totals.uncompBytes);
  EXPECT_EQ(after.totals.filesToXfer, baseline.totals.filesToXfer);

  const OXJobReporterCounters counters = reporter.counters();
  EXPECT_EQ(counters.pending, 0u);
  EXPECT_EQ(counters.refused, 0u);
  EXPECT_EQ(counters.dropped, 0u);
  EXPECT_EQ(counters.replayed, 0u);
  EXPECT_TRUE(debugLogContains("OXJobReporter: job completed: queued "));
}

// At the queue's limit a progress update still coalesces; anything else is
// refused with a false result and a log line, and what was accepted still
// arrives.
TEST_F(ReporterTest, AtTheLimitProgressCoalescesAndOtherReportsAreRefused) {
  std::unique_ptr<Job> job = newJob();
  const int64_t id = job->created.jobId;
  jobManager().stop();
  OXJobReporterOptions options;
  options.maxQueued = 4;  // the one on its way and three more
  OXBkpJobReporter reporter(job->client, options);

  ASSERT_TRUE(reporter.setPendingCause(kCause1));
  ASSERT_TRUE(stepClock_.waitForSleeper());  // the thread holds it, waiting
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_TRUE(reporter.setPendingCause(kCause2));
  EXPECT_TRUE(reporter.setPendingCause(kCause3));
  EXPECT_FALSE(reporter.setPendingCause(0x13000abf));
  EXPECT_FALSE(reporter.setRestartString("refused"));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_EQ(reporter.counters().refused, 2u);
  EXPECT_EQ(reporter.counters().coalesced, 1u);
  EXPECT_TRUE(debugLogContains("OXJobReporter: pending cause refused: the queue is full"));

  ASSERT_TRUE(jobManager().start());
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(reporter.flush(60000));
  ASSERT_TRUE(jobManager().waitForReceived(kPendingCauseType, 3));
  EXPECT_EQ(causeIds(id), (std::vector<int32_t>{kCause1, kCause2, kCause3}));
  EXPECT_EQ(oxpeers::backupView(jobManager(), id)->restartString, "");
}

// With the Job Manager away an acknowledged report waits on the reporter's
// schedule alone: the client's own (which would hold the thread for its
// 30 s, 3 min and 10 min before the reporter's first wait) is not entered.
TEST_F(ReporterTest, AnAcknowledgedReportIsNotStartedWhileTheJobManagerIsAway) {
  std::unique_ptr<Job> job = newJob();
  jobManager().stop();
  OXBkpJobReporter reporter(job->client);
  ASSERT_TRUE(reporter.setRestartString("file-1"));
  ASSERT_TRUE(stepClock_.waitForSleeper());
  EXPECT_TRUE(debugLogContains(
      "OXJobReporter: the Job Manager cannot be reached; restart string tried again in 30.0 s"));
  EXPECT_FALSE(debugLogContains("Failed to get session pool object on retry"));

  ASSERT_TRUE(jobManager().start());
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(reporter.flush(60000));
  EXPECT_EQ(oxpeers::backupView(jobManager(), job->created.jobId)->restartString, "file-1");
}

// While a report waits for the Job Manager, the worker's setters are applied
// as they come: a busy worker never runs into the queue's limit with its
// counters, and every amount arrives once the Job Manager is back.
TEST_F(ReporterTest, SettersBehindAWaitingReportAreAppliedAndNeverRefused) {
  std::unique_ptr<Job> job = newJob();
  jobManager().stop();
  OXJobReporterOptions options;
  options.maxQueued = 8;
  OXBkpJobReporter reporter(job->client, options);
  ASSERT_TRUE(reporter.setPendingCause(kCause1));
  ASSERT_TRUE(stepClock_.waitForSleeper());
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(1); })) << round;
    stepClock_.advanceMs(20);  // one slice of the reporter's wait
    for (int spin = 0; spin < 10000 && reporter.counters().depth > 1; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(reporter.counters().depth, 1u) << "only the waiting pending cause is left";
    ASSERT_TRUE(stepClock_.waitForSleeper());
  }
  ASSERT_TRUE(jobManager().start());
  ASSERT_TRUE(reporter.updateInfo(true));
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(reporter.flush(60000));
  EXPECT_EQ(reporter.counters().refused, 0u);
  EXPECT_EQ(oxpeers::backupView(jobManager(), job->created.jobId)->totals.filesXferred, 100);
}

// Progress that did not get through is not left behind: a critical update
// waits for the Job Manager like a report that must not be lost, and what a
// failed periodic update left in the client goes before the job's end.
TEST_F(ReporterTest, ProgressThatFailedArrivesBeforeTheEnd) {
  std::unique_ptr<Job> job = newJob();
  const int64_t id = job->created.jobId;
  OXBkpJobReporter reporter(job->client);

  jobManager().stop();
  ASSERT_TRUE(reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(3); }));
  ASSERT_TRUE(reporter.updateInfo(true));
  ASSERT_TRUE(stepClock_.waitForSleeper());
  ASSERT_TRUE(jobManager().start());
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(reporter.flush(60000));
  EXPECT_EQ(oxpeers::backupView(jobManager(), id)->totals.filesXferred, 3);
  EXPECT_EQ(oxpeers::backupView(jobManager(), id)->criticalUpdates, 1u);

  jobManager().stop();
  ASSERT_TRUE(reporter.set([](OXBkpJobClient& c) { c.addFilesXferred(5); }));
  ASSERT_TRUE(reporter.updateInfo());
  ASSERT_TRUE(reporter.flush(60000));  // the periodic update failed, and is not waited for
  ASSERT_TRUE(jobManager().start());
  ASSERT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
  ASSERT_TRUE(reporter.flush(60000));
  EXPECT_EQ(oxpeers::backupView(jobManager(), id)->totals.filesXferred, 8);
  EXPECT_FALSE(readJob(id)->running);
}

// The outbox has its limit too: a report that must not be lost is refused
// once the outbox is full, while progress still goes into the queue.
TEST_F(ReporterTest, AFullOutboxRefusesWhatMustNotBeLost) {
  std::unique_ptr<Job> job = newJob();
  jobManager().stop();
  OXJobReporterOptions options;
  options.maxOutbox = 2;
  OXBkpJobReporter reporter(job->client, options);
  EXPECT_TRUE(reporter.setPendingCause(kCause1));
  EXPECT_TRUE(reporter.setPendingCause(kCause2));
  EXPECT_FALSE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
  EXPECT_TRUE(reporter.updateInfo());
  EXPECT_EQ(reporter.counters().refused, 1u);
  EXPECT_TRUE(debugLogContains("OXJobReporter: completion refused: the outbox is full"));
  ASSERT_TRUE(stepClock_.waitForSleeper());
  ASSERT_TRUE(jobManager().start());
  stepClock_.advanceMs(30000);
  ASSERT_TRUE(reporter.flush(60000));
  ASSERT_TRUE(jobManager().waitForReceived(kPendingCauseType, 2));
  EXPECT_EQ(causeIds(job->created.jobId), (std::vector<int32_t>{kCause1, kCause2}));
}

// The restore client goes through the same seam: its completion carries the
// restore's operation type and is acknowledged; without durability no
// outbox file is made.
TEST_F(ReporterTest, ARestoreJobReportsThroughTheSameSeamAndKeepsNoFileWithoutDurability) {
  oxpeers::NewJob restore;
  restore.jobType = OXOP_RESTORE;
  const oxpeers::CreatedJob created = createJob(restore);
  OXRstJobClient client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), created.jobId, OXS_PLATFORMTYPE_CLIENT, false,
                          created.token.c_str()));
  OXJobReporterOptions options;
  options.durability = OXReportDurability::kNone;
  {
    OXRstJobReporter reporter(client, options);
    EXPECT_TRUE(reporter.set([](OXRstJobClient& c) { c.setRestartString("restored-3"); }));
    EXPECT_TRUE(reporter.updateInfo(true));
    EXPECT_TRUE(reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB));
    ASSERT_TRUE(reporter.flush(60000));
    EXPECT_NE(access((instanceDir() + "/reports").c_str(), F_OK), 0);
  }
  const oxpeers::JobView view = readJob(created.jobId).value();
  ASSERT_EQ(view.completions.size(), 1u);
  EXPECT_EQ(view.completions[0].opType, OXOP_RESTORE);
  EXPECT_EQ(view.completions[0].completionMode, 1);
  EXPECT_FALSE(view.running);
}

// Two reporters of one job and stream would replay each other's reports:
// the second keeps its reports in memory and says why.
TEST_F(ReporterTest, ASecondReporterOfTheSameOutboxRunsWithoutIt) {
  std::unique_ptr<Job> job = newJob();
  OXBkpJobClient other;
  ASSERT_TRUE(other.init(hubmasterName().c_str(), job->created.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                         false, job->created.token.c_str()));
  OXBkpJobReporter first(job->client);
  OXBkpJobReporter second(other);
  EXPECT_TRUE(first.ok());
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(debugLogContains("-stream1.outbox is in use by another reporter"));
}

// A false result from a Job Manager that could be reached is the report's
// result: the client drops a pending cause repeated within its window, and
// the reporter does not send it again later.
TEST_F(ReporterTest, AClientsDropIsAResultNotARetry) {
  std::unique_ptr<Job> job = newJob();
  OXBkpJobReporter reporter(job->client);
  EXPECT_TRUE(reporter.setPendingCause(kCause1));
  EXPECT_TRUE(reporter.setPendingCause(kCause1));
  ASSERT_TRUE(reporter.flush(60000));
  const OXJobReporterCounters counters = reporter.counters();
  EXPECT_EQ(counters.sent, 1u);
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(counters.retried, 0u);
  ASSERT_TRUE(jobManager().waitForReceived(kPendingCauseType, 1));
  EXPECT_EQ(causeIds(job->created.jobId), std::vector<int32_t>{kCause1});
}

// A completion sent again under the key it first carried is acknowledged
// and held once; the direct calls' completions (value 0) are all held.
TEST_F(ReporterTest, TheJobManagerHoldsAKeyedCompletionOnce) {
  std::unique_ptr<Job> job = newJob();
  OXBkpJobClient& c = job->client;
  const OXJobStatusFor phase = OXJOB_STATUS_FOR_PHASE;
  EXPECT_TRUE(c.sendCompleteToJM(OXJOB_STATUS_SUCCESS, phase, OXOP_BACKUP, 0, false, 1, 77,
                                 OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(c.sendCompleteToJM(OXJOB_STATUS_SUCCESS, phase, OXOP_BACKUP, 0, false, 1, 77,
                                 OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(c.sendCompleteToJM(OXJOB_STATUS_SUCCESS, phase, OXOP_BACKUP, 0, false, 1, 78,
                                 OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(c.sendCompleteToJM(OXJOB_STATUS_SUCCESS, phase, OXOP_BACKUP, 0, false, 1, 0,
                                 OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(c.sendCompleteToJM(OXJOB_STATUS_SUCCESS, phase, OXOP_BACKUP, 0, false, 1, 0,
                                 OXPENDING_CAUSE_NONE));
  const std::vector<oxpeers::CompletionView> held = readJob(job->created.jobId)->completions;
  std::vector<int32_t> values;
  for (const oxpeers::CompletionView& v : held) values.push_back(v.completeValue);
  EXPECT_EQ(values, (std::vector<int32_t>{77, 78, 0, 0}));
}

// ---- An agent killed with reports in its outbox ------------------------------

class ReporterRestartTest : public PeerFixture {};

TEST_F(ReporterRestartTest, AnAgentKilledWithReportsInItsOutboxReplaysThemWhenStartedAgain) {
  const oxpeers::CreatedJob job = createJob();
  const std::vector<std::string> args = {hubmasterName(), std::to_string(job.jobId), job.token};
  jobManager().stop();

  std::vector<std::string> queueArgs = args;
  queueArgs.insert(queueArgs.begin(), "queue");
  int out = -1;
  const pid_t first = spawnAgent(queueArgs, &out);
  ASSERT_GT(first, 0);
  const bool queued = readUntil(out, "queued");
  close(out);
  const std::string outbox =
      instanceDir() + "/reports/job" + std::to_string(job.jobId) + "-stream1.outbox";
  struct stat st {};
  const bool present = stat(outbox.c_str(), &st) == 0;
  kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(present);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(outboxRows(outbox), 4);

  ASSERT_TRUE(jobManager().start());
  std::vector<std::string> replayArgs = args;
  replayArgs.insert(replayArgs.begin(), "replay");
  const pid_t second = spawnAgent(replayArgs, &out);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(readUntil(out, "replayed 4"));
  close(out);
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(jobManager().waitForReceived(kCompleteType, 1));
  const oxpeers::JobView view = readJob(job.jobId).value();
  ASSERT_EQ(view.pendingCauses.size(), 2u);
  EXPECT_EQ(view.pendingCauses[0].messageId, kCause1);
  EXPECT_EQ(view.pendingCauses[0].arguments, std::vector<std::string>{"before the kill"});
  EXPECT_EQ(view.pendingCauses[1].messageId, kCause2);
  ASSERT_EQ(view.completions.size(), 1u);
  EXPECT_EQ(view.completions[0].statusFor, OXJOB_STATUS_FOR_JOB);
  EXPECT_FALSE(view.running);
  EXPECT_EQ(oxpeers::backupView(jobManager(), job.jobId)->restartString, "file-7");
  EXPECT_NE(access(outbox.c_str(), F_OK), 0) << "an emptied outbox is removed";
}

}  // namespace
}  // namespace oxtest
