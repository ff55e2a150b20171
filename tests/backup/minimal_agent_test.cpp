// The one-file minimal agent (examples/minimal_agent.cpp), run as its own
// process against the peers: it takes a stream and gives it back, reports
// its items and a restart string, completes and unregisters.

#include <string>
#include <vector>

#include "backup/BackupTestSupport.h"
#include "peers/jobmanager/JobReport.h"
#include "peers/oxd/OxdControl.h"
#include "peers/oxd/OxdImpl.h"
#include "platform/wire/records/ControlRecords.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

class MinimalAgentTest : public BackupClientTest {
 protected:
  void SetUp() override {
    BackupClientTest::SetUp();
    if (HasFatalFailure()) return;
    setSetting("CommClient", "sHubmasterHostName", hubmasterName());
  }
};

TEST_F(MinimalAgentTest, RunsAWholeJobWithAStream) {
  ASSERT_EQ(runSampleAgent("minimal_agent", {"-j", std::to_string(job_.jobId), "-jt", job_.token,
                                             "-cn", "client1", "-items", "12"}),
            0);

  oxpeers::JobReport report;
  ASSERT_TRUE(oxpeers::buildJobReport(jobManager(), job_.jobId, &report));
  EXPECT_EQ(report.streamGrants, 1u);
  EXPECT_EQ(report.streamReleases, 1u);
  EXPECT_TRUE(report.heldStreams.empty());
  EXPECT_EQ(report.filesToXfer, 12);
  EXPECT_EQ(report.filesXferred, 12);
  EXPECT_EQ(report.restartString, "done=12");
  EXPECT_FALSE(report.running);
  ASSERT_FALSE(report.completions.empty());
  EXPECT_EQ(report.completions.back().statusFor, OXJOB_STATUS_FOR_JOB);
  EXPECT_EQ(report.completions.back().status, OXJOB_STATUS_SUCCESS);

  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  const std::vector<oxpeers::OxdRegistration> gone = oxd().impl().control->unregistrations();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].jobId, job_.jobId);
}

}  // namespace
}  // namespace oxtest
