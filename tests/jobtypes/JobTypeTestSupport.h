#pragma once
// What the job-type client tests share: a fixture with one job at the Job
// Manager peer (and OXD), and the scripted replies.

#include <gtest/gtest.h>

#include "jobclient/JobClientTestSupport.h"
#include "peers/jobmanager/JobTypeViews.h"
#include "support/PeerFixture.h"

namespace oxtest {

class JobTypeTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    job_ = createJob();
  }
  void TearDown() override {
    OXJobClient::terminateAllSessions();
    PeerFixture::TearDown();
  }
  // Waits for `count` records of `type` to have reached the Job Manager.
  void awaitRecords(uint32_t type, uint64_t count) {
    ASSERT_TRUE(jobManager().waitForReceived(type, count)) << std::hex << type;
  }

  oxpeers::CreatedJob job_;
};

}  // namespace oxtest
