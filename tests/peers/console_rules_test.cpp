// The console's cancel and resume against the real peers: which jobs each
// takes, and the code and text of a refusal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobEnd.h"
#include "peers/jobmanager/JobReport.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/oxd/OxdControl.h"
#include "platform/EvMessageIds.h"
#include "peers/records/PeerControlRecords.h"
#include "support/AgentProcess.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

using oxpeers::ConsoleAnswer;

// Asks the Job Manager's console to cancel and resume jobs, and compares each answer with the
// job's report read directly from the peer. ask() goes through the console's port, while report()
// and endWith() reach the Job Manager in this process, so an answer is checked against state it
// did not supply itself. SetUp fills endpoint_ before a test may call ask(). Two of the tests put
// a real sample agent to work and skip when it is not built.
class ConsoleRulesTest : public PeerFixture {
 protected:
  // The key has to be the same string that SetUp puts in endpoint_; change both together.
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.consoleKey = "key";
    return options;
  }

  void SetUp() override {
    PeerFixture::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is looked for here
    // before the Job Manager is used.
    if (HasFatalFailure()) return;
    endpoint_.port = jobManager().port();
    endpoint_.key = "key";
  }

  // Expects the exchange itself to succeed, whatever the console decides: a refusal is a delivered
  // answer, with its code in errorCode and its reason in text. Callers therefore check errorCode
  // themselves.
  ConsoleAnswer ask(oxpeers::ConsoleOperation op, int64_t jobId) {
    ConsoleAnswer answer;
    std::string why;
    EXPECT_TRUE(oxpeers::consoleRequest(endpoint_, op, jobId, 0, "", &answer, &why)) << why;
    return answer;
  }

  oxpeers::JobReport report(int64_t jobId) {
    oxpeers::JobReport r;
    EXPECT_TRUE(oxpeers::buildJobReport(jobManager(), jobId, &r));
    return r;
  }

  // Ends a job as if its agent had reported `status` for the whole job.
  void endWith(int64_t jobId, int32_t status) {
    // Only a job that was still running gives kEnded. A failure here leaves just this helper; the
    // calling test goes on.
    ASSERT_EQ(oxpeers::endJob(jobManager().impl(), jobId, status, kEvJobCancelled, {}, "test"),
              oxpeers::JobEndResult::kEnded);
  }

  oxpeers::ConsoleEndpoint endpoint_;
};

TEST_F(ConsoleRulesTest, OnlyAKilledOrSuspendedJobResumes) {
  const struct {
    int32_t status;  // 0: still running
    int32_t code;
    const char* said;
  } cases[] = {
      {0, oxpeers::kConsoleErrBadRequest, "is running"},
      {1, oxpeers::kConsoleErrBadRequest, "ended in success; only a killed or suspended job"},
      {2, oxpeers::kConsoleErrBadRequest, "ended in failure"},
      {3, oxpeers::kConsoleErrBadRequest, "ended in partial success"},
      {14, oxpeers::kConsoleErrBadRequest, "ended in success with warnings"},
      {4, 0, ""},
      {5, 0, ""},
  };
  // Each case has a job of its own, so the attempt count starts at 1 every time.
  for (const auto& c : cases) {
    const int64_t job = createJob().jobId;
    if (c.status != 0) endWith(job, c.status);
    const ConsoleAnswer answer = ask(oxpeers::kConsoleResume, job);
    EXPECT_EQ(answer.errorCode, c.code) << c.status << " " << answer.text;
    EXPECT_NE(answer.text.find(c.said), std::string::npos) << answer.text;
    // A refused resume leaves the job as it was; a resume starts a new attempt.
    EXPECT_EQ(report(job).running, c.status == 0 || c.code == 0) << c.status;
    // Status 4 is accepted after an end, so the attempt goes from 1 to 2. Status 2 is refused and
    // stays at 1, as does the job that never ended.
    EXPECT_EQ(report(job).attempt, c.code == 0 && c.status != 0 ? 2u : 1u) << c.status;
  }
  // A number that belongs to no job has its own code, distinct from the one for a job in the wrong
  // state.
  EXPECT_EQ(ask(oxpeers::kConsoleResume, 999).errorCode, kJmErrUnknownJob);
}

// With no agent started for the job, the cancel ends it at once, and the report shows the end as
// soon as the answer is back, without polling.
TEST_F(ConsoleRulesTest, CancelEndsAJobNoAgentRuns) {
  const int64_t job = createJob().jobId;
  const ConsoleAnswer answer = ask(oxpeers::kConsoleCancel, job);
  ASSERT_EQ(answer.errorCode, 0) << answer.text;
  const oxpeers::JobReport r = report(job);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(oxpeers::jobStateText(r), "killed");
  // Fatal, because the lines below index the first event.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].messageId, kEvJobCancelled);
  EXPECT_NE(r.events[0].text.find("cancelled"), std::string::npos) << r.events[0].text;

  // The second cancel finds a job that has already ended, which is told apart from a job that does
  // not exist.
  EXPECT_EQ(ask(oxpeers::kConsoleCancel, job).errorCode, kJmErrJobNotRunning);
  EXPECT_EQ(ask(oxpeers::kConsoleCancel, 999).errorCode, kJmErrUnknownJob);
  // A cancelled job was killed: it may run again.
  EXPECT_EQ(ask(oxpeers::kConsoleResume, job).errorCode, 0);
}

// Cancel is refused in two situations with different codes: OXD knows an agent of the job, or OXD
// cannot be asked at all. In both the job must go on running.
TEST_F(ConsoleRulesTest, CancelRefusesAJobWhoseAgentRunsOrWhoseOxdIsNotReached) {
  if (access(builtProgram("examples/backup_agent").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the sample agents are not built (OXJOB_BUILD_EXAMPLES is off)";
  // The agent finds the Job Manager through this setting, so it is written before the agent
  // starts.
  setSetting("CommClient", "sHubmasterHostName", hubmasterName());
  const std::string source = instanceDir() + "/src";
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  // Enough files, together with the pace given below, to keep the agent busy while the cancel is
  // asked. Each temporary stream closes at the end of its statement, so the files are complete
  // before the agent reads them.
  for (int i = 0; i < 40; ++i) std::ofstream(source + "/f" + std::to_string(i)) << i;
  const oxpeers::CreatedJob job = createJob();
  ChildProcess agent;
  ASSERT_TRUE(agent.start(builtProgram("examples/backup_agent"),
                          {"-j", std::to_string(job.jobId), "-jt", job.token, "-cn", "client1",
                           "-src", source, "-media", instanceDir(), "-pace", "200"},
                          instanceDir() + "/agent"));
  // The agent registers with OXD some time after its process starts, and a cancel asked earlier
  // could find no agent. Running out of time is not reported here; it shows in the answer's code
  // below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (oxpeers::oxdControl(oxd()).registrationsOf(job.jobId).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ConsoleAnswer answer = ask(oxpeers::kConsoleCancel, job.jobId);
  EXPECT_EQ(answer.errorCode, oxpeers::kConsoleErrAgentRuns) << answer.text;
  EXPECT_NE(answer.text.find("stop it instead"), std::string::npos) << answer.text;
  EXPECT_TRUE(report(job.jobId).running);

  // Its OXD gone, nobody can tell whether a job's agent runs.
  ASSERT_TRUE(agent.signal(SIGKILL));
  // -1 means ended by a signal and not by an exit code. Waiting first makes sure the process is
  // gone when OXD is told to look for such processes.
  EXPECT_EQ(agent.wait(), -1);
  oxpeers::oxdControl(oxd()).dropGoneProcesses();  // nothing of it stays behind
  oxd().stop();
  // This job has no agent, just like the one that CancelEndsAJobNoAgentRuns cancels with success;
  // the stopped OXD alone makes the difference.
  const int64_t other = createJob().jobId;
  answer = ask(oxpeers::kConsoleCancel, other);
  EXPECT_EQ(answer.errorCode, oxpeers::kConsoleErrNotDelivered) << answer.text;
  EXPECT_TRUE(report(other).running);
}

TEST_F(ConsoleRulesTest, AStopShowsAsStoppingThenKilledBeforeAResumedAttempt) {
  if (access(builtProgram("examples/backup_agent").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the sample agents are not built (OXJOB_BUILD_EXAMPLES is off)";
  setSetting("CommClient", "sHubmasterHostName", hubmasterName());
  const std::string source = instanceDir() + "/src";
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  for (int i = 0; i < 20; ++i) std::ofstream(source + "/f" + std::to_string(i)) << i;
  const oxpeers::CreatedJob job = createJob();
  ChildProcess agent;
  ASSERT_TRUE(agent.start(builtProgram("examples/backup_agent"),
                          {"-j", std::to_string(job.jobId), "-jt", job.token, "-cn", "client1",
                           "-src", source, "-media", instanceDir(), "-pace", "200"},
                          instanceDir() + "/agent"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (oxpeers::oxdControl(oxd()).registrationsOf(job.jobId).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Shows that the word is absent before the stop, so finding it later is due to the stop.
  ASSERT_EQ(oxpeers::jobStateText(report(job.jobId)).find("stopping"), std::string::npos);

  // Held still, the agent cannot answer the stop: the job shows stopping
  // for as long as OXD waits for it.
  ASSERT_TRUE(agent.signal(SIGSTOP));
  // Written by the thread below and read only after the join.
  oxpeers::JobStopResult stop;
  // stopJob does not return while it waits for the agent, so it runs beside the loop that watches
  // the job's state.
  std::thread stopping([&] { stop = oxpeers::stopJob(jobManager(), job.jobId, 2, 20000); });
  std::string seen;
  const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Ends at the first sight of "stopping" or after 15 seconds. In the second case `seen` keeps the
  // last state read, and the comparison after the join reports it.
  while (seen != "stopping" && std::chrono::steady_clock::now() < stopDeadline) {
    seen = oxpeers::jobStateText(report(job.jobId));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The table `list` prints, built without the reports, shows it so too.
  const std::string table = oxpeers::jobTableText(jobManager());
  // The state and the table have both been read by now. Once the agent goes on it can answer the
  // stop, and the stopping state passes.
  ASSERT_TRUE(agent.signal(SIGCONT));
  stopping.join();
  EXPECT_EQ(seen, "stopping");
  // The blanks on both sides make the word stand as a column of its own.
  EXPECT_NE(table.find(" stopping "), std::string::npos) << table;
  EXPECT_EQ(stop.errorCode, 0) << stop.text;
  EXPECT_EQ(agent.wait(), 3);  // stopped
  EXPECT_EQ(oxpeers::jobStateText(report(job.jobId)), "killed");

  ASSERT_EQ(ask(oxpeers::kConsoleResume, job.jobId).errorCode, 0);
  const oxpeers::JobReport resumed = report(job.jobId);
  EXPECT_EQ(resumed.attempt, 2u);
  EXPECT_TRUE(resumed.running);
  // The mark of the earlier stop must not carry over to the new attempt, neither in the report nor
  // in the table.
  EXPECT_NE(oxpeers::jobStateText(resumed), "stopping");
  EXPECT_EQ(oxpeers::jobTableText(jobManager()).find("stopping"), std::string::npos);
}

}  // namespace
}  // namespace oxtest
