// The handler table of a peer is complete before its service starts: the
// connection threads read it without a lock.

#include <gtest/gtest.h>

#include <string>

#include "jobclient/oxJobClnt.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/PeerFixture.h"

namespace {

class PeerServiceTest : public oxtest::PeerFixture {};

TEST_F(PeerServiceTest, AHandlerRegisteredAfterTheStartIsRefusedAndTheTableKept) {
  oxpeers::PeerService& service = jobManager().impl().service;
  bool called = false;
  const auto handler = [&called](oxpeers::MessageContext&) { called = true; };
  EXPECT_FALSE(service.handle(JMNWIsJobRunningToJM61::kType, handler));
  EXPECT_FALSE(service.handleRequest(JMNWIsJobRunningToJM61::kType, handler));
  bool logged = false;
  for (const std::string& line : jobManager().logLines())
    logged = logged || line.find("handler of type 0x130000c2 refused") != std::string::npos;
  EXPECT_TRUE(logged);

  // The request keeps the handler it had: a job that runs is answered so.
  const oxpeers::CreatedJob job = createJob();
  OXJobClient client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_NONE));
  EXPECT_TRUE(client.isJobRunningToJM(job.jobId, job.token.c_str()));
  EXPECT_FALSE(called);
}

}  // namespace
