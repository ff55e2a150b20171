// Stream requests against the Job Manager and OXD peers: the direct request
// and its answers, the generic request with its grant through OXD, the wait
// in slices, refusals, the name draws and the job-cache branches.

#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/MDTime.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "jobclient/LogTag.h"
#include "streams/StreamTestSupport.h"

namespace oxtest {
namespace {

using oxpeers::ScriptAction;

// A slice short enough to keep the tests quick; the waits are real kernel
// waits.
constexpr int kSliceMs = 20;
// The pool keeps its stream count per job type. Tests that need requests to be refused or queued
// set the count for this type before the first request, and it must be the type of the jobs they
// use, or the limit would not apply to them.
constexpr int kBackupJobType = 4;

// Waits in slices until the grant arrives; counts the slices that timed out.
bool waitForStream(OXJobClient& client, int& rcId, int& timedOutSlices, int maxSlices = 250) {
  // The bound turns a lost grant into a failed test instead of a hang: 250 slices of 20 ms are
  // about five seconds of waiting. The caller's slice counter is added to, not reset, so it must
  // start at zero.
  for (int i = 0; i < maxSlices; ++i) {
    bool timedOut = false;
    // A slice that runs out still returns true and only sets timedOut. A false result is therefore
    // a real failure, and waiting on would make no sense.
    if (!client.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, kSliceMs)) return false;
    if (!timedOut) return true;
    ++timedOutSlices;
  }
  return false;
}

// ---- The direct request ----------------------------------------------------

TEST_F(StreamTest, DirectRequestIsAnsweredFromThePool) {
  pool().setStreamCount(kBackupJobType, 2);

  EXPECT_TRUE(stream_.allocateStreams(2, OXA_DATATYPE_DATA));
  EXPECT_EQ(stream_.getLastError(), 0);
  EXPECT_EQ(streams(job_.jobId).heldStreams.size(), 2u);

  // Nothing left now: status 1, with the Job Manager's text.
  EXPECT_FALSE(stream_.allocateStreams(1, OXA_DATATYPE_INDEX));
  EXPECT_EQ(stream_.getLastError(), 1);
  EXPECT_NE(std::string(stream_.getLastErrorStr()).find("no resource available"),
            std::string::npos);
  EXPECT_TRUE(debugLogContains("::allocateStreams() - no resource available"));

  // More than the job type has can never be granted: status 2.
  EXPECT_FALSE(stream_.allocateStreams(3, OXA_DATATYPE_LOGS));
  EXPECT_EQ(stream_.getLastError(), 2);
  EXPECT_TRUE(debugLogContains("::allocateStreams() - could not allocate resource"));

  // lastError is reset by the next request.
  ASSERT_TRUE(stream_.freeStreams(0, false));
  pool().setDirectAnswerText("streams of the spare library");
  EXPECT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DMSQLLITE));
  EXPECT_EQ(stream_.getLastError(), 0);
  EXPECT_STREQ(stream_.getLastErrorStr(), "streams of the spare library");

  const oxpeers::StreamJobView view = streams(job_.jobId);
  ASSERT_EQ(view.directRequests.size(), 4u);
  EXPECT_EQ(view.directRequests[0].jobId, job_.jobId);
  EXPECT_EQ(view.directRequests[0].numStreams, 2);
  EXPECT_EQ(view.directRequests[0].dataType, OXA_DATATYPE_DATA);
  EXPECT_EQ(view.directRequests[3].dataType, OXA_DATATYPE_DMSQLLITE);
}

TEST_F(StreamTest, DirectRequestChecksTheDataTypeBeforeAnyTraffic) {
  // The direct request refuses OXA_DATATYPE_SNAPMETADATA, although the generic request accepts it,
  // so the two checks must not be merged into one list.
  for (int dataType : {0, 3, OXA_DATATYPE_SNAPMETADATA, 36}) {
    EXPECT_FALSE(stream_.allocateStreams(1, dataType)) << dataType;
  }
  EXPECT_EQ(jobManager().receivedCount(JMNWAllocateStreams_31GSP::kType), 0u);
  EXPECT_TRUE(debugLogContains("::allocateStreams() - please, provide a valid datatype"));
}

TEST_F(StreamTest, DirectRequestForAnUnknownJobGetsStatusTwoWithAText) {
  StreamClient stranger;
  // Neither the unknown job id nor the invented token makes initialize fail. The refusal comes
  // only with the answer to the first request.
  ASSERT_TRUE(stranger.initialize(hubmasterName().c_str(), job_.jobId + 1000,
                                  OXS_PLATFORMTYPE_CLIENT, "whatever"));
  EXPECT_FALSE(stranger.allocateStreams(1, OXA_DATATYPE_DATA));
  // Status 2 is also what a request larger than the pool gets, so the text is what tells the two
  // refusals apart.
  EXPECT_EQ(stranger.getLastError(), 2);
  EXPECT_NE(std::string(stranger.getLastErrorStr()).find("is unknown"), std::string::npos);
}

// The direct request carries no token: whoever knows a job id could send it.
// It is taken only for a job that runs and has its agent registered with OXD,
// and nothing is handed out otherwise.
TEST_F(StreamTest, DirectRequestNeedsARunningJobWhoseAgentOxdKnows) {
  const oxpeers::CreatedJob unattended = createJob();
  StreamClient stranger;
  ASSERT_TRUE(stranger.initialize(hubmasterName().c_str(), unattended.jobId,
                                  OXS_PLATFORMTYPE_CLIENT, "whatever"));
  EXPECT_FALSE(stranger.allocateStreams(1, OXA_DATATYPE_DATA));
  EXPECT_EQ(stranger.getLastError(), 2);
  EXPECT_NE(std::string(stranger.getLastErrorStr()).find("is registered with OXD"),
            std::string::npos)
      << stranger.getLastErrorStr();
  EXPECT_TRUE(streams(unattended.jobId).heldStreams.empty());

  // The fixture's job, with its agent registered, is served; once the job has
  // ended it is not, though OXD still knows the process.
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  ASSERT_TRUE(stream_.sendCompleteToJM(OXJobStatus(1), OXJobStatusFor(2), 4, 0, false, 1, 0,
                                       OXPendingCause{}));
  EXPECT_FALSE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  EXPECT_NE(std::string(stream_.getLastErrorStr()).find("no longer running"), std::string::npos)
      << stream_.getLastErrorStr();
}

TEST_F(StreamTest, DirectRequestAnsweredWithAnotherTypeRaisesTheEvent) {
  scriptJobManager(JMNWAllocateStreams_31GSP::kType,
                   script(ScriptAction::kOtherType, 0, "", 0, 0x130000ac));
  EXPECT_FALSE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  EXPECT_EQ(stream_.getLastError(), 0);
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_TRUE(hasEvent("Major", kEvUnexpectedReply, job_.jobId, stream_.serverName));
  EXPECT_EQ(stream_.jmSession, nullptr);
}

// ---- The generic request -----------------------------------------------------

TEST_F(StreamTest, ThirdAgentWaitsInSlicesUntilAReleaseGrantsItsStream) {
  // Two streams for four jobs: the first two requests use up the pool, so the last two can only be
  // granted by a release, and the order of the releases decides who gets which stream.
  pool().setStreamCount(kBackupJobType, 2);
  // Four agents of four jobs of one type; the last two wait, in order.
  struct Agent {
    oxpeers::CreatedJob job;
    StreamClient client;
  };
  // Each agent is allocated on its own, so its client keeps its address while the vector grows and
  // is never moved or copied.
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 4; ++i) {
    agents.push_back(std::make_unique<Agent>());
    agents.back()->job = createJob();
    ASSERT_TRUE(agents.back()->client.initialize(hubmasterName().c_str(), agents.back()->job.jobId,
                                                 OXS_PLATFORMTYPE_CLIENT,
                                                 agents.back()->job.token.c_str()));
  }
  // The first two are granted at once, each from its own thread.
  std::vector<int> rcIds(4, 0);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on while the thread runs. Each thread
      // writes only its own slot of rcIds, so no lock is needed as long as the vector keeps its
      // size and the slots are read after the joins.
      threads.emplace_back([&, i] {
        OXJobClient& c = agents[i]->client;
        int slices = 0;
        EXPECT_TRUE(c.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
        EXPECT_TRUE(waitForStream(c, rcIds[i], slices));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_NE(rcIds[0], 0);
  EXPECT_NE(rcIds[1], 0);
  EXPECT_NE(rcIds[0], rcIds[1]);

  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(agents[i]->client.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
    // Accepted, but only queued: the code says so, a plain request ignores it.
    EXPECT_EQ(agents[i]->client.getLastError(), 0);
    bool timedOut = false;
    // The odd start value shows that a slice that times out leaves the caller's id alone. The
    // handles stay open as well, so the same request can be waited for again.
    int rc = -7;
    EXPECT_TRUE(agents[i]->client.getStreamAllocationResponse(rc, timedOut, nullptr, 0, kSliceMs));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(rc, -7);
    EXPECT_TRUE(agents[i]->client.hasHandles());
  }
  EXPECT_EQ(pool().queuedRequests(), 2u);

  // The third agent waits in its own thread while the first gives its stream back.
  std::atomic<int> thirdSlices{0};
  std::thread third([&] {
    int slices = 0;
    EXPECT_TRUE(waitForStream(agents[2]->client, rcIds[2], slices));
    thirdSlices = slices;
  });
  // Three slices of 20 ms give the third agent time to run out at least one slice before the
  // release. The check that thirdSlices is above zero depends on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kSliceMs));
  ASSERT_TRUE(agents[0]->client.freeStreams(rcIds[0], false));
  third.join();
  // The released stream itself is handed on: the id the first agent gave back is the one the third
  // receives. The grant also closes the third agent's handles.
  EXPECT_EQ(rcIds[2], rcIds[0]);
  EXPECT_GT(thirdSlices.load(), 0);
  EXPECT_FALSE(agents[2]->client.hasHandles());

  // The fourth is still waiting: the grant went to the older request.
  bool timedOut = false;
  int rc = 0;
  EXPECT_TRUE(agents[3]->client.getStreamAllocationResponse(rc, timedOut, nullptr, 0, kSliceMs));
  EXPECT_TRUE(timedOut);
  // This release passes 0 instead of a stream id. The job holds a single stream, and the
  // comparison below shows that this one goes to the fourth agent.
  ASSERT_TRUE(agents[1]->client.freeStreams(0, false));
  int slices = 0;
  EXPECT_TRUE(waitForStream(agents[3]->client, rcIds[3], slices));
  EXPECT_EQ(rcIds[3], rcIds[1]);

  // OXD answers the Job Manager after it has released the agent's semaphore.
  ASSERT_TRUE(pool().waitForDeliveries(4, 5000));
  const oxpeers::StreamJobView view = streams(agents[3]->job.jobId);
  ASSERT_EQ(view.requests.size(), 1u);
  EXPECT_EQ(view.requests[0].numStreams, 1);
  EXPECT_EQ(view.requests[0].dataType, OXA_DATATYPE_DATA);
  EXPECT_EQ(view.requests[0].platformType, static_cast<uint64_t>(OXS_PLATFORMTYPE_CLIENT));
  EXPECT_STREQ(view.requests[0].clientName, "127.0.0.1");
  EXPECT_STREQ(view.requests[0].jobToken, agents[3]->job.token.c_str());
  ASSERT_EQ(view.grants.size(), 1u);
  EXPECT_EQ(view.grants[0].deliveryCode, 0);
  EXPECT_EQ(view.heldStreams, std::vector<int64_t>{rcIds[3]});
  // A failed EXPECT above lets the test run on with handles still open. TearDown frees only those
  // of stream_, so the agents' handles have to be dropped here, before it looks for leftovers.
  for (auto& agent : agents) agent->client.freeOpenHandles();
}

TEST_F(StreamTest, RequestIdNamesTheSemaphoreAndTheArea) {
  ASSERT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_INDEX, true, 77, 5));
  ASSERT_TRUE(stream_.hasHandles());
  const JMNWAllocateAdditionalStreams80 r = streams(job_.jobId).requests.at(0);
  const std::string id = r.requestId;
  const std::string expectedStart =
      std::to_string(job_.jobId) + "_" + std::to_string(getpid()) + "_";
  EXPECT_EQ(id.compare(0, expectedStart.size(), expectedStart), 0) << id;
  const size_t dollar = id.find("_WAIT$");
  ASSERT_NE(dollar, std::string::npos) << id;
  EXPECT_STREQ(OXSemaphorUtil::getName(stream_.resourceSemaphore),
               id.substr(0, dollar + 5).c_str());
  const key_t key = keyOf(r.requestId);
  EXPECT_GT(key, 0);
  EXPECT_TRUE(ourArea(key));
  EXPECT_EQ(r.callerFlag, 1u);
  EXPECT_EQ(r.callerValue, 77u);
  EXPECT_EQ(r.callerNumber, 5);
  EXPECT_EQ(r.requestFlags, 0u);

  int rcId = 0, slices = 0;
  EXPECT_TRUE(waitForStream(stream_, rcId, slices));
  EXPECT_FALSE(stream_.hasHandles());
  EXPECT_FALSE(ourArea(key));
}

TEST_F(StreamTest, FrontEndsFillTheirFieldsAndCheckTheirArguments) {
  EXPECT_FALSE(stream_.reserveReaderStreams(nullptr, 1, 2, false));
  EXPECT_FALSE(stream_.allocateAdditionalStreams(1, 3, false, 0, 0));
  EXPECT_EQ(jobManager().receivedCount(JMNWAllocateAdditionalStreams80::kType), 0u);
  EXPECT_TRUE(
      debugLogContains("OXJobClient::reserveStreams() - please, provide a valid media agent"));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::allocateAdditionalStreamsNew() - please, provide a valid datatype"));

  bool timedOut = false;
  ASSERT_TRUE(stream_.exchangeReserveStreams(7, 8, 9));
  EXPECT_TRUE(stream_.getExchangeReserveStreamsResponse(timedOut, nullptr, 0, 5000));
  EXPECT_FALSE(timedOut);
  const std::string agent(300, 'm');
  ASSERT_TRUE(stream_.reserveReaderStreams(agent.c_str(), 3, 4, true));
  int reservation = 0;
  EXPECT_TRUE(stream_.getReserveReaderStreamsResponse(reservation, timedOut, nullptr, 0, 5000));
  EXPECT_GT(reservation, 0);
  ASSERT_TRUE(
      stream_.allocateAdditionalStreamsWithFlag(2, OXA_DATATYPE_SNAPMETADATA, 0x40, false, 1, 2));
  stream_.freeOpenHandles();
  ASSERT_TRUE(stream_.dravoCopyReserveStreams(1, true));
  stream_.freeOpenHandles();
  ASSERT_TRUE(stream_.reserveReaderStreams("ma2", 5, 6, false));
  stream_.freeOpenHandles();
  ASSERT_TRUE(stream_.dravoCopyReserveStreams(2, false));
  stream_.freeOpenHandles();

  const oxpeers::StreamJobView view = streams(job_.jobId);
  ASSERT_EQ(view.requests.size(), 6u);
  const JMNWAllocateAdditionalStreams80& exchange = view.requests[0];
  EXPECT_EQ(exchange.resourceArg3, 7);
  EXPECT_EQ(exchange.resourceArg1, 8);
  EXPECT_EQ(exchange.resourceArg4, 9);
  EXPECT_EQ(exchange.resourceArg2, 0);
  EXPECT_EQ(exchange.requestFlags, JM_ALLOC_EXCHANGE_RESERVE);
  const JMNWAllocateAdditionalStreams80& reader = view.requests[1];
  EXPECT_EQ(reader.requestFlags, JM_ALLOC_RESERVE_READER | JM_ALLOC_ONE_ATTEMPT);
  EXPECT_EQ(std::string(reader.mediaAgent), agent.substr(0, 255));
  EXPECT_EQ(reader.resourceArg1, 3);
  EXPECT_EQ(reader.resourceArg2, 4);
  const JMNWAllocateAdditionalStreams80& flagged = view.requests[2];
  EXPECT_EQ(flagged.requestFlags, 0x40u);
  EXPECT_EQ(flagged.numStreams, 2);
  EXPECT_EQ(flagged.dataType, OXA_DATATYPE_SNAPMETADATA);
  const JMNWAllocateAdditionalStreams80& dravo = view.requests[3];
  EXPECT_EQ(dravo.requestFlags, JM_ALLOC_DRAVO_COPY | JM_ALLOC_NO_RUNNING_STREAMS);
  EXPECT_EQ(dravo.numStreams, 1);
  EXPECT_TRUE(
      debugLogContains("Request to allocate additiona streams [1], noRunningStreams[TRUE]"));
  EXPECT_TRUE(debugLogContains("reserveStreams one attempt"));
  const JMNWAllocateAdditionalStreams80& plainReader = view.requests[4];
  EXPECT_EQ(plainReader.requestFlags, JM_ALLOC_RESERVE_READER);
  EXPECT_STREQ(plainReader.mediaAgent, "ma2");
  EXPECT_EQ(plainReader.resourceArg1, 5);
  EXPECT_EQ(plainReader.resourceArg2, 6);
  const JMNWAllocateAdditionalStreams80& plainDravo = view.requests[5];
  EXPECT_EQ(plainDravo.requestFlags, JM_ALLOC_DRAVO_COPY);
  EXPECT_EQ(plainDravo.numStreams, 2);
  EXPECT_EQ(plainDravo.dataType, 0);
  EXPECT_TRUE(hasDebugLine(job_.jobId, oxjob::kJobClientLogTag, "reserveStreams"));
  EXPECT_TRUE(
      debugLogContains("Request to allocate additiona streams [2], noRunningStreams[FALSE]"));
}

// The argument checks are written under the tag without the job id, every
// other line of a request under the tag with it.
TEST_F(StreamTest, EachLineCarriesTheTagAndTheJobIdItShould) {
  EXPECT_FALSE(stream_.allocateStreams(1, 3));
  EXPECT_FALSE(stream_.allocateAdditionalStreams(1, 3, false, 0, 0));
  EXPECT_FALSE(stream_.reserveReaderStreams(nullptr, 0, 0, false));
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  ASSERT_TRUE(stream_.exchangeReserveStreams(1, 2, 3));
  stream_.freeOpenHandles();

  const std::string tag = oxjob::kJobClientLogTag;
  const struct {
    long long jobId;
    const char* text;
  } lines[] = {
      {0,
       "::allocateStreams() - please, provide a valid datatype, either OXA_DATATYPE_DATA, "
       "OXA_DATATYPE_INDEX, OXA_DATATYPE_LOGS or OXA_DATATYPE_DMSQLLITE"},
      {0,
       "OXJobClient::allocateAdditionalStreamsNew() - please, provide a valid datatype, either "
       "OXA_DATATYPE_DATA, OXA_DATATYPE_INDEX, OXA_DATATYPE_LOGS, OXA_DATATYPE_SNAPMETADATA or "
       "datatype != "},
      {0, "OXJobClient::reserveStreams() - please, provide a valid media agent"},
      {job_.jobId, "Allocating [1] stream(s)"},
      {job_.jobId, "exchangeReserveStreams"},
  };
  for (const auto& l : lines) {
    EXPECT_TRUE(hasDebugLine(l.jobId, tag.c_str(), l.text)) << l.text;
  }
}

// One object has one outstanding generic request: a new one first drops the
// semaphore and the area of the request before it.
TEST_F(StreamTest, NewRequestDropsTheHandlesOfTheOneStillWaiting) {
  // The only stream goes to the direct request, so the generic request that follows stays queued
  // and its handles are still open when the next request is made.
  pool().setStreamCount(kBackupJobType, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));  // nothing left to grant
  ASSERT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  // Name and key are saved now, because the next request closes the handle and they could no
  // longer be read from it.
  const std::string firstName = OXSemaphorUtil::getName(stream_.resourceSemaphore);
  const key_t firstKey = keyOf(streams(job_.jobId).requests.at(0).requestId);
  ASSERT_TRUE(ourArea(firstKey));

  ASSERT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_INDEX, false, 0, 0));
  EXPECT_TRUE(stream_.hasHandles());
  EXPECT_NE(OXSemaphorUtil::getName(stream_.resourceSemaphore), firstName);
  EXPECT_FALSE(ourArea(firstKey)) << "the first request's area is left behind";
  // Opening by name proves more than a closed handle would: the name itself must be gone. Error 2
  // is ENOENT, so a failure for another reason, such as missing rights, does not pass.
  OXSemaphoreHandle old = nullptr;
  int error = 0;
  EXPECT_FALSE(OXSemaphorUtil::openSemaphor(old, firstName.c_str(), error));
  EXPECT_EQ(error, 2) << "the first request's semaphore is left behind";
  stream_.freeOpenHandles();
}

TEST_F(StreamTest, RefusedRequestSetsTheCodeAndTextAndLeavesNoHandles) {
  struct Case {
    const char* name;
    int64_t jobOffset;
    const char* token;
    int32_t code;
    const char* text;
  } cases[] = {
      {"wrong token", 0, "not-the-token", kJmErrBadToken, "the job token does not match"},
      {"unknown job", 5000, "x", kJmErrUnknownJob, "is unknown"},
  };
  for (const Case& c : cases) {
    StreamClient client;
    ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job_.jobId + c.jobOffset,
                                  OXS_PLATFORMTYPE_CLIENT, c.token));
    EXPECT_FALSE(client.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0)) << c.name;
    EXPECT_EQ(client.getLastError(), c.code) << c.name;
    EXPECT_NE(std::string(client.getLastErrorStr()).find(c.text), std::string::npos) << c.name;
    EXPECT_FALSE(client.hasHandles()) << c.name;
    EXPECT_TRUE(debugLogContains("was not accepted by jobmanager")) << c.name;
  }
  EXPECT_EQ(jobManager().refusedCount(JMNWAllocateAdditionalStreams80::kType), 2u);
  // The refused token is never logged by the peer in the clear.
  for (const std::string& line : jobManager().logLines())
    EXPECT_EQ(line.find("not-the-token"), std::string::npos) << line;
}

TEST_F(StreamTest, DravoCopyTakesTheAcceptanceCodeAndAPlainRequestDoesNot) {
  pool().setStreamCount(kBackupJobType, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));  // the pool is now empty

  // A queued request is an accepted one, so the call returns true. The copy request nevertheless
  // stores the acceptance code and its text, and a caller must not take a code other than 0 for a
  // failure here.
  ASSERT_TRUE(stream_.dravoCopyReserveStreams(1, false));
  EXPECT_EQ(stream_.getLastError(), oxpeers::kStreamQueued);
  EXPECT_NE(std::string(stream_.getLastErrorStr()).find("queued"), std::string::npos);
  EXPECT_TRUE(debugLogContains("The resource allocation request for job returned ErrorCode[1]"));
  stream_.freeOpenHandles();

  // This request is queued just like the one before it, but its acceptance code is not stored. The
  // 0 also shows that the code left by the copy request has been cleared.
  ASSERT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  EXPECT_EQ(stream_.getLastError(), 0);
  stream_.freeOpenHandles();
}

TEST_F(StreamTest, FailedGrantFillsTheErrorTextCutToTheBuffer) {
  pool().setStreamCount(kBackupJobType, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  const std::string text = "no reader stream free";  // what the pool says, 21 characters

  struct Case {
    int size;
    std::string expected;
  } cases[] = {{64, text}, {10, text.substr(0, 9)}, {22, text}, {21, text.substr(0, 20)}, {1, ""}};
  for (const Case& c : cases) {
    // One attempt and nothing free: the grant comes back at once with a code.
    ASSERT_TRUE(stream_.reserveReaderStreams("ma1", 0, 0, true));
    char buffer[80];
    std::memset(buffer, 'z', sizeof buffer);
    bool timedOut = false;
    int reservation = -1;
    EXPECT_FALSE(
        stream_.getReserveReaderStreamsResponse(reservation, timedOut, buffer, c.size, 5000));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reservation, -1);  // a refused grant carries no reservation id
    EXPECT_EQ(std::string(buffer), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], 'z') << "written past a buffer of " << c.size;
  }

  // The stream response refuses the same grant and keeps the caller's id.
  ASSERT_TRUE(stream_.reserveReaderStreams("ma1", 0, 0, true));
  char buffer[8] = "unset";
  bool timedOut = false;
  int rcId = 42;
  EXPECT_FALSE(stream_.getStreamAllocationResponse(rcId, timedOut, buffer, 0, 5000));
  EXPECT_EQ(rcId, 42);
  EXPECT_STREQ(buffer, "unset");  // a size below 1 copies nothing
  EXPECT_FALSE(stream_.hasHandles());
}

// The id of a refused reservation is 0, and releasing reservation 0 frees
// every stream of the job: an agent that releases what it was told it
// reserved must not give back its own data stream.
TEST_F(StreamTest, ARefusedReaderReservationIsAFailureAndReleasesNothing) {
  pool().setStreamCount(kBackupJobType, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  ASSERT_EQ(pool().freeStreamCount(kBackupJobType), 0);
  ASSERT_TRUE(stream_.reserveReaderStreams("ma1", 0, 0, true));
  bool timedOut = false;
  int reservation = -1;
  if (stream_.getReserveReaderStreamsResponse(reservation, timedOut, nullptr, 0, 5000))
    stream_.freeStreams(reservation, true);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(reservation, -1);
  EXPECT_EQ(pool().freeStreamCount(kBackupJobType), 0) << "the job's data stream was given back";
  EXPECT_EQ(streams(job_.jobId).heldStreams.size(), 1u);
}

TEST_F(StreamTest, NegativeWaitTimeWaitsWithoutLimit) {
  pool().setStreamCount(kBackupJobType, 1);
  ASSERT_TRUE(stream_.allocateStreams(1, OXA_DATATYPE_DATA));
  ASSERT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  // The release comes from client_, a different object, because stream_ is blocked in its wait on
  // the main thread. The pause makes it likely that the wait has begun before the stream is freed.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client_.freeStreams(0, false));
  });
  // The flag starts as true so that the final check proves the call has set it to false.
  bool timedOut = true;
  int rcId = 0;
  EXPECT_TRUE(stream_.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, -5));
  releaser.join();
  EXPECT_FALSE(timedOut);
  EXPECT_GT(rcId, 0);
}

TEST_F(StreamTest, WaitWithoutARequestFails) {
  // The flag starts as true and must come back false: having nothing to wait for is an error, not
  // a time-out, so a loop over slices ends at once instead of trying again. Error 22 in the log
  // line is EINVAL.
  bool timedOut = true;
  int rcId = 3;
  EXPECT_FALSE(stream_.getStreamAllocationResponse(rcId, timedOut, nullptr, 0, 10));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(rcId, 3);
  EXPECT_TRUE(debugLogContains("Failed to wait on semaphore. Error Code = 22"));
}

// A request whose answer never comes or cannot be read keeps the catalogue
// text of the failure, naming the Job Manager, for getLastErrorStr.
TEST_F(StreamTest, NoResponseOrABrokenAnswerRecordsTheEventTextAndReleasesTheHandles) {
  installation().setSetting("Session", "nJobManagerResponseTimeout", "1");
  const std::string server = stream_.serverName;
  const std::string noResponse =
      "No response from the Job Manager [" + server + "] within the time-out.";
  const std::string receiveFailed =
      "Could not receive a reply from the Job Manager [" + server + "]. Session error [";
  struct Case {
    const char* name;
    uint32_t type;
    ScriptAction action;
    std::function<bool(OXJobClient&)> call;
    const char* line;
    const std::string& lastErrorStart;
  } cases[] = {
      {"generic, no reply", JMNWAllocateAdditionalStreams80::kType, ScriptAction::kNoReply,
       [](OXJobClient& c) {
         return c.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0);
       },
       "OXJobClient::allocateGenericResource(): No response from JobManager. Disconnecting the "
       "session to jobmanager. Err[",
       noResponse},
      {"generic, connection closed", JMNWAllocateAdditionalStreams80::kType,
       ScriptAction::kCloseConnection,
       [](OXJobClient& c) { return c.dravoCopyReserveStreams(1, false); },
       "OXJobClient::allocateGenericResource(), ReceiveMessage from JobManager Failed. Session "
       "Error = [",
       receiveFailed},
      {"direct, no reply", JMNWAllocateStreams_31GSP::kType, ScriptAction::kNoReply,
       [](OXJobClient& c) { return c.allocateStreams(1, OXA_DATATYPE_DATA); },
       "JobClient: No response from JobManager. Disconnecting the session to jobmanager. Err[",
       noResponse},
      {"direct, connection closed", JMNWAllocateStreams_31GSP::kType,
       ScriptAction::kCloseConnection,
       [](OXJobClient& c) { return c.allocateStreams(1, OXA_DATATYPE_DATA); },
       "JobClient: ReceiveMessage from JobManager Failed. SessionError[", receiveFailed},
  };
  for (const Case& c : cases) {
    jobManager().clearScripts();
    scriptJobManager(c.type, script(c.action));
    EXPECT_FALSE(c.call(stream_)) << c.name;
    EXPECT_FALSE(stream_.hasHandles()) << c.name;
    EXPECT_EQ(stream_.jmSession, nullptr) << c.name;
    EXPECT_EQ(stream_.getLastError(), 0) << c.name;
    EXPECT_TRUE(debugLogContains(c.line)) << c.name;
    const std::string lastError = stream_.getLastErrorStr();
    EXPECT_EQ(lastError.compare(0, c.lastErrorStart.size(), c.lastErrorStart), 0)
        << c.name << ": " << lastError;
  }
}

TEST_F(StreamTest, AnswerOfAnotherTypeRaisesTheEventAndReleasesTheHandles) {
  scriptJobManager(JMNWAllocateAdditionalStreams80::kType,
                   script(ScriptAction::kOtherType, 0, "", 0, 0x130000ac));
  EXPECT_FALSE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  EXPECT_FALSE(stream_.hasHandles());
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_TRUE(hasEvent("Major", kEvUnexpectedReply, job_.jobId, stream_.serverName));
}

// ---- Name draws --------------------------------------------------------------

// Both draws add the second of the clock to one value of rand(); with the
// clock fixed and the generator seeded, a test knows the next name and key.
class StreamDrawTest : public StreamTest {
 protected:
  static constexpr unsigned kSeed = 4242;
  static constexpr int64_t kSeconds = 1704067200;
  // The clock is set in microseconds while the draws work with whole seconds, hence the factor of
  // one million.
  oxplat::FakeClock clock_{kSeconds * 1000000};
};

TEST_F(StreamDrawTest, TakenSemaphoreNameIsDrawnAgain) {
  oxplat::ScopedClock scoped(&clock_);
  std::srand(kSeed);
  const unsigned first = static_cast<unsigned>(kSeconds + std::rand());
  char name[128];
  std::snprintf(name, sizeof name, "%lld_%d_%u_WAIT", static_cast<long long>(job_.jobId),
                static_cast<int>(getpid()), first);
  OXSemaphoreHandle taken = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(taken, name, error, 1));

  std::srand(kSeed);
  const bool accepted = stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0);
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(
      debugLogContains(std::string("A semaphore with the name [") + name + "] already exists"));
  EXPECT_STRNE(OXSemaphorUtil::getName(stream_.resourceSemaphore), name);
  stream_.freeOpenHandles();
  OXSemaphorUtil::destroySemaphor(taken, error);
}

TEST_F(StreamDrawTest, TakenSharedMemoryKeyIsDrawnAgain) {
  oxplat::ScopedClock scoped(&clock_);
  std::srand(kSeed);
  std::rand();  // the semaphore's draw
  const key_t key = static_cast<key_t>(static_cast<uint32_t>(kSeconds + std::rand()) & 0x7FFFFFFFu);
  int handle = 0, error = 0;
  void* taken = OXSharedMemUtil::createSharedMemory(key, handle, 64, error);
  ASSERT_NE(taken, nullptr) << error;

  std::srand(kSeed);
  EXPECT_TRUE(stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0));
  EXPECT_TRUE(
      debugLogContains("A shared memory for key [" + std::to_string(key) + "] already exists"));
  EXPECT_NE(keyOf(streams(job_.jobId).requests.at(0).requestId), key);
  stream_.freeOpenHandles();
  OXSharedMemUtil::deleteSharedMemory(taken, error, handle);
}

// Any failure to create the semaphore other than a taken name ends the
// request at once. Here the process has no descriptor left for it: the limit
// is set to the lowest free descriptor, so the next one cannot be opened.
TEST_F(StreamTest, SemaphoreThatCannotBeCreatedEndsTheRequestWithoutHandles) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's check of dynamic types tells readable memory by writing it into a
  // pipe; with no descriptor left it takes every object for one without a
  // valid vtable and stops the program. The limit this test sets is what it
  // is about, so in the ASan+UBSan build it cannot run.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would use up";
#endif
  EXPECT_FALSE(stream_.freeNStreams(0));  // the debug log is open from here on
  // The generic request needs no registered agent, and the registration's
  // own descriptors must not be what the tight limit below takes away.
  agent_.finishedWorkWithoutExit();
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool accepted = stream_.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_FALSE(accepted);
  EXPECT_FALSE(stream_.hasHandles());
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::allocateGenericResource() - Failed to create semaphore. Error Code = " +
      std::to_string(EMFILE)));
  EXPECT_FALSE(debugLogContains("already exists. Will try and create a new semaphore"));
  EXPECT_EQ(jobManager().receivedCount(JMNWAllocateAdditionalStreams80::kType), 0u);
}

// ---- Without a Job Manager ----------------------------------------------------

TEST_F(StreamTest, LoggingToDiskSucceedsWithoutTrafficButStillChecksArguments) {
  // The setting's name contains the job id, so it switches only this job to logging on disk.
  installation().setSetting("~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "1");
  // The two kinds of request differ in order here. The direct request succeeds even with a data
  // type it would normally refuse, while the generic ones check their arguments first and still
  // fail.
  EXPECT_TRUE(stream_.allocateStreams(1, 3));
  EXPECT_FALSE(stream_.allocateAdditionalStreams(1, 3, false, 0, 0));
  EXPECT_FALSE(stream_.reserveReaderStreams(nullptr, 0, 0, false));
  EXPECT_TRUE(stream_.dravoCopyReserveStreams(2, false));
  EXPECT_FALSE(stream_.hasHandles());
  // The result starts as released, so the check proves that the call has replaced it: the release
  // counts as successful, yet reports that no answer was received.
  OXJobFreeResult result = OXJOB_FREE_RELEASED;
  EXPECT_TRUE(stream_.freeStreams(0, result, false));
  EXPECT_EQ(result, OXJOB_FREE_NO_ANSWER);
  EXPECT_TRUE(stream_.pseudoFreeStreams(0, false));
  EXPECT_TRUE(stream_.streamBegin(1, OXSTREAM_STATUS_NONE));
  EXPECT_EQ(jobManager().receivedCount(JMNWAllocateStreams_31GSP::kType), 0u);
  EXPECT_EQ(jobManager().receivedCount(JMNWAllocateAdditionalStreams80::kType), 0u);
  EXPECT_EQ(jobManager().receivedCount(JMNWFreeStreams61::kType), 0u);
  EXPECT_EQ(jobManager().receivedCount(JMNWStreamBeginToJM::kType), 0u);
}

}  // namespace
}  // namespace oxtest
