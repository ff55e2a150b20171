// The index restore client against the real Job Manager on loopback: the
// request it sends, each kind of reply, the completion, and its failures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peers/jobmanager/IndexRestoreView.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/OXPlatformInfo.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"
#include "registration/OXIndexRestoreClnt.h"
#include "support/PeerFixture.h"

namespace {

// Waits less for a Job Manager that does not answer.
class QuickIndexRestoreClnt : public OXIndexRestoreClnt {
 public:
  // Set at construction, so the shorter limit is in place before any request can be sent.
  explicit QuickIndexRestoreClnt(long seconds) { replyTimeoutSeconds = seconds; }
};

}  // namespace

class IndexRestoreTest : public oxtest::PeerFixture {
 protected:
  static oxpeers::PeerScript script(oxpeers::ScriptAction action) {
    oxpeers::PeerScript s;
    s.action = action;
    return s;
  }

  // The event line of a raised event carries its id and the streamed arguments.
};

struct AcceptanceCase {
  uint32_t replyType;
};

class IndexRestoreAcceptance : public IndexRestoreTest,
                               public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(IndexRestoreAcceptance, JobCreatedNumberedAndCompleted) {
  // Has to come before getJobID, since that call sends the request this reply answers.
  oxpeers::setIndexRestoreReplyType(jobManager(), GetParam().replyType);
  OXIndexRestoreClnt client;
  client.getEvEvent().setApplicationName("IndexRestoreAgent");
  // The values probe the widths: a negative int, the largest 32-bit int, and -2^40, which does not
  // fit in 32 bits.
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 7, -2, 2147483647, -(1LL << 40)));
  EXPECT_TRUE(client.isAttached());

  // init only attaches. This call sends the request and waits for the id.
  const long long jobId = client.getJobID();
  ASSERT_GT(jobId, 0);
  EXPECT_FALSE(client.isAttached()) << "the request's session is closed after the reply";

  std::optional<oxpeers::IndexRestoreView> view = oxpeers::indexRestoreView(jobManager(), jobId);
  ASSERT_TRUE(view);
  EXPECT_EQ(GetParam().replyType, view->replyType);
  EXPECT_EQ(7, view->arg1);
  EXPECT_EQ(-2, view->arg2) << "widened with its sign";
  EXPECT_EQ(2147483647, view->arg3);
  EXPECT_EQ(-(1LL << 40), view->arg4);
  // A role of the machine knows its central server: this machine is the media agent.
  EXPECT_EQ(OXPlatformInfo(OXPI_Focus::getFocus()).getPhysicalMachine(), view->mediaAgent);

  // The session was closed after the reply, so completion has to make a connection of its own. The
  // status arrives at the peer as 3.
  ASSERT_TRUE(client.complete(OXJOB_STATUS_PARTIAL_SUCCESS));
  // Waits until the peer has the completion, so the checks below do not run ahead of it.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobCompleteToJM61::kType, 1));
  EXPECT_EQ(0u, jobManager().refusedCount(JMNWJobCompleteToJM61::kType));
  std::optional<oxpeers::JobView> job = readJob(jobId);
  ASSERT_TRUE(job);
  EXPECT_EQ(12, job->jobType);
  ASSERT_EQ(1u, job->completions.size());
  EXPECT_EQ(12, job->completions[0].opType);
  EXPECT_EQ(3, job->completions[0].jobStatus);
  EXPECT_EQ(0, job->completions[0].statusFor);
  EXPECT_EQ("IndexRestoreAgent", job->completions[0].applicationName);
  EXPECT_FALSE(client.isAttached());
}

INSTANTIATE_TEST_SUITE_P(ReplyKinds, IndexRestoreAcceptance,
                         ::testing::Values(AcceptanceCase{oxpeers::kIndexRestoreReplyAccepted},
                                           AcceptanceCase{oxpeers::kIndexRestoreReplyAssigned}));

TEST_F(IndexRestoreTest, AcceptanceWithoutJobIdSucceedsAndLeavesTheIdAlone) {
  // The peer accepts but gives no id. allocateJobID then returns true while the id stays 0, so a
  // true result does not promise a usable id.
  scriptJobManager(JMNWIndRstRequest70::kType, script(oxpeers::ScriptAction::kJobIdReset));
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_TRUE(client.allocateJobID());
  EXPECT_EQ(0, client.GetJobID());
  EXPECT_FALSE(client.isAttached());
}

TEST_F(IndexRestoreTest, SecondGetJobIdCannotSendAndReturnsTheIdHeld) {
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  const long long jobId = client.getJobID();
  ASSERT_GT(jobId, 0);
  EXPECT_EQ(jobId, client.getJobID());
  EXPECT_TRUE(debugLogContains(
      "IndexRestoreRequest: SendMessage to JobManager Failed.MessageType[318767304]"));
  EXPECT_TRUE(eventRaised(kEvRequestNotSent, hubmasterName()));
  EXPECT_FALSE(eventRaised(kEvNoJobId));
  EXPECT_EQ(1u, jobManager().receivedCount(JMNWIndRstRequest70::kType));
}

TEST_F(IndexRestoreTest, RefusalIsAnUnexpectedReply) {
  oxpeers::PeerScript refuse;
  refuse.action = oxpeers::ScriptAction::kRefuse;
  refuse.code = 2;
  scriptJobManager(JMNWIndRstRequest70::kType, refuse);
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_EQ(0, client.getJobID());
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply, hubmasterName()));
  EXPECT_TRUE(eventRaised(kEvNoJobId, hubmasterName()));
  EXPECT_FALSE(client.isAttached());
}

TEST_F(IndexRestoreTest, NoAnswerInTimeIsNoJobIdAndTheSessionIsClosed) {
  scriptJobManager(JMNWIndRstRequest70::kType, script(oxpeers::ScriptAction::kNoReply));
  QuickIndexRestoreClnt client(1);
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_FALSE(client.allocateJobID());
  EXPECT_TRUE(debugLogContains("IndexRestoreReq: No response from JobManager"));
  EXPECT_TRUE(eventRaised(kEvNoJobId, hubmasterName()));
  EXPECT_FALSE(client.isAttached());
}

TEST_F(IndexRestoreTest, ClosedConnectionIsAReceiveFailure) {
  scriptJobManager(JMNWIndRstRequest70::kType, script(oxpeers::ScriptAction::kCloseConnection));
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_FALSE(client.allocateJobID());
  EXPECT_TRUE(
      debugLogContains("IndexRestore: ReceiveMessage from JobManager Failed.SessionError["));
  EXPECT_TRUE(eventRaised(kEvNoJobId, hubmasterName()));
}

TEST_F(IndexRestoreTest, MediaAgentRule) {
  // Given before init, the name gives way to this machine's when a role knows the server.
  OXIndexRestoreClnt before;
  before.setMediaAgent("ma-before");
  ASSERT_TRUE(before.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_STREQ(OXPlatformInfo(OXPI_Focus::getFocus()).getPhysicalMachine().c_str(),
               before.getMediaAgent());

  OXIndexRestoreClnt after;
  ASSERT_TRUE(after.init(hubmasterName().c_str(), 1, 2, 3, 4));
  after.setMediaAgent("ma-after");
  const long long jobId = after.getJobID();
  ASSERT_GT(jobId, 0);
  EXPECT_EQ("ma-after", oxpeers::indexRestoreView(jobManager(), jobId)->mediaAgent);

  // Too long for the field: cut to 259 characters.
  after.setMediaAgent(std::string(400, 'm').c_str());
  EXPECT_EQ(std::string(259, 'm'), after.getMediaAgent());
}

TEST_F(IndexRestoreTest, NoRoleKnowsTheServer) {
  installation().removeSetting("CommClient", "sHubmasterHostName");
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_STREQ("Not Specified", client.getMediaAgent());
  EXPECT_TRUE(eventRaised(kEvNoCentralServer));
  const long long jobId = client.getJobID();
  ASSERT_GT(jobId, 0);
  EXPECT_EQ("Not Specified", oxpeers::indexRestoreView(jobManager(), jobId)->mediaAgent);
}

TEST_F(IndexRestoreTest, InitFailures) {
  OXIndexRestoreClnt noName;
  EXPECT_FALSE(noName.init(nullptr, 1, 2, 3, 4));
  EXPECT_TRUE(debugLogContains("OXIndexRestoreClnt:init - No server name specified"));
  EXPECT_FALSE(noName.complete(OXJOB_STATUS_SUCCESS)) << "nothing to complete without a server";

  jobManager().stop();
  OXIndexRestoreClnt down;
  EXPECT_FALSE(down.init(hubmasterName().c_str(), 1, 2, 3, 4));
  EXPECT_TRUE(eventRaised(kEvAttachFailed, hubmasterName()));
  EXPECT_TRUE(
      debugLogContains("Failed to attach to JobMgr. Either OXD or JobManager on the Hubmaster is "
                       "down. Also check the DNS from "
                       "this machine.SessionError["));
  EXPECT_TRUE(debugLogContains("timedOut[TRUE]"));
}

TEST_F(IndexRestoreTest, CompletionWithTheJobManagerGone) {
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), 1, 2, 3, 4));
  const long long jobId = client.getJobID();
  ASSERT_GT(jobId, 0);
  jobManager().stop();
  EXPECT_FALSE(client.complete(OXJOB_STATUS_SUCCESS));
  EXPECT_TRUE(debugLogContains("this machine.Server [" + hubmasterName() + "], SessionError["));
  bool withJobId = false;
  for (const std::string& line : eventLogLines())
    if (line.find("\t0x13000206\t") != std::string::npos &&
        line.find("\t" + std::to_string(jobId) + "\t") != std::string::npos)
      withJobId = true;
  EXPECT_TRUE(withJobId) << "complete raises its events with the job id";
}

// A server name without ports means the Job Manager's standard ports.
TEST_F(IndexRestoreTest, BareServerNameUsesTheStandardPorts) {
  oxpeers::JobManagerOptions options;
  // A second peer on the standard port runs beside the fixture's own, which listens elsewhere.
  options.port = 8400;
  oxpeers::JobManagerPeer standard(options);
  std::string why;
  // The port is fixed and may be in use on the machine, so a failed start skips the test and does
  // not fail it.
  if (!standard.start(&why)) GTEST_SKIP() << "port 8400 is taken here: " << why;
  OXIndexRestoreClnt client;
  ASSERT_TRUE(client.init("127.0.0.1", 1, 2, 3, 4));
  const long long jobId = client.getJobID();
  ASSERT_GT(jobId, 0);
  EXPECT_TRUE(oxpeers::indexRestoreView(standard, jobId));
  // The fixture's peer received nothing, so the bare name led to the standard port and not to the
  // port in the fixture's server name.
  EXPECT_EQ(0u, jobManager().receivedCount(JMNWIndRstRequest70::kType));
}
