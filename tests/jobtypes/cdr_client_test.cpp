// The continuous-replication job client: setters and their refusals, the
// update record as the Job Manager decodes it, the start requests, the job of
// a pair, the recovery of the state and the copy constructor.

#include <cstring>
#include <functional>
#include <string>

#include "jobtypes/JobTypeTestSupport.h"
#include "jobtypes/OXCdrJobClnt.h"
#include "platform/MDTime.h"

namespace oxtest {
namespace {

// Opens protected members of the client to the tests by using-declarations, so a test can read the
// raw change bits, build a record without sending it, or plant a job id. The inherited
// constructors let a test client be made from a pair id alone.
class TestCdrClient : public OXCdrJobClient {
 public:
  using OXCdrJobClient::buildUpdateRecord;
  using OXCdrJobClient::jmSession;
  using OXCdrJobClient::jobId;
  using OXCdrJobClient::OXCdrJobClient;
  using OXCdrJobClient::stateExtra;
  using OXCdrJobClient::updateFlags;
  // Writes the phase field directly, with no request to the Job Manager, so the copy test can give
  // the original a phase to lose.
  void setPhase(CdrPhases phase) { currentPhase = phase; }
};

// The attempt test spells this number out in its expected log text, pairId=[41], so the two must
// change together.
constexpr int kPair = 41;

// Holds one client that is connected to the Job Manager by name but has no job yet. Tests that
// need a job make their own client and pass it to adoptJob, which gives it the id and token of the
// base fixture's job_.
class CdrClientTest : public JobTypeTest {
 protected:
  void SetUp() override {
    JobTypeTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
  }
  // A client of the fixture's job, as a restarted process holds it.
  void adoptJob(TestCdrClient& client) {
    // This form of init takes no job id, so the id and the token are filled in by hand below. A
    // failure here ends the helper but not the calling test.
    ASSERT_TRUE(client.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
    client.jobId = job_.jobId;
    client.setToken(job_.token.c_str());
  }
  // ASSERT cannot be used in a function that returns a value, so a missing view is recorded by
  // EXPECT and an empty one is returned. The caller's own checks then fail instead of an exception
  // being thrown.
  oxpeers::CdrJobView view(int64_t jobId) {
    auto v = oxpeers::cdrView(jobManager(), jobId);
    EXPECT_TRUE(v.has_value());
    return v.value_or(oxpeers::CdrJobView{});
  }
  TestCdrClient client_{kPair};
};

TEST_F(CdrClientTest, SettersRefuseOutOfRangeValuesAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<bool(TestCdrClient&)> call;
    bool accepted;
    uint64_t bits;
    const char* line;
  };
  // Each row gives the exact change bits expected after a single call. A refused value must leave
  // them 0, while the state setter raises two bits at once because it also stamps the time of the
  // change.
  const Case cases[] = {
      {"no data transferred", [](TestCdrClient& c) { return c.setDataTransfered(0); }, false, 0,
       "OXCdrJobClient::setDataTransfered() Failed to set value [0]"},
      {"one byte transferred", [](TestCdrClient& c) { return c.setDataTransfered(1); }, true, 0x100,
       "OXCdrJobClient::setDataTransfered() Value set to [1]"},
      {"files to transfer", [](TestCdrClient& c) { return c.setNumberOfFilesToTransfer(-3); },
       false, 0, "OXCdrJobClient::setNumberOfFilesToTransfer() Failed to set value [-3]"},
      {"negative throughput", [](TestCdrClient& c) { return c.setCurrentThroughput(-0.5f); }, false,
       0, nullptr},
      {"zero throughput", [](TestCdrClient& c) { return c.setCurrentThroughput(0.0f); }, true,
       0x1000, nullptr},
      {"negative log number", [](TestCdrClient& c) { return c.setCurrentSourceLogNumber(-1); },
       false, 0, nullptr},
      {"negative abort reason", [](TestCdrClient& c) { return c.setAbortReason(-2); }, false, 0,
       nullptr},
      {"negative pair", [](TestCdrClient& c) { return c.setPairId(-1); }, false, 0, nullptr},
      {"state", [](TestCdrClient& c) { return c.setCurrentStatus(static_cast<CdrJobState>(3)); },
       true, 0x1 | 0x2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, so the bits compared below come from this row's call and not from
    // an earlier one.
    TestCdrClient client(kPair);
    EXPECT_EQ(c.call(client), c.accepted);
    EXPECT_EQ(client.updateFlags, c.bits);
    // A null line means that the row makes no claim about the log, not that nothing was written.
    if (c.line != nullptr) {
      EXPECT_TRUE(debugLogContains(c.line));
    }
    // After a refusal the getters must still give the defaults. The log number's default is -1, a
    // value its own setter refuses, so it cannot be confused with a number that was set.
    if (!c.accepted) {
      EXPECT_EQ(client.getPairId(), kPair);
      EXPECT_EQ(client.getDataTransfered(), 0);
      EXPECT_EQ(client.getCurrentSourceLogNumber(), -1);
      EXPECT_FLOAT_EQ(client.getCurrentThroughput(), 0.0f);
    }
  }
}

TEST_F(CdrClientTest, TimesComeFromTheClockAndAreCutTo32BitsInTheRecord) {
  // Past 2038: the record carries the low 32 bits.
  const int64_t seconds = (int64_t{1} << 32) + 1234;
  // The fake clock counts in microseconds, hence the factor. The product is about 4.3e15 and fits
  // easily in 64 bits.
  oxplat::FakeClock fake(seconds * 1000000);
  oxplat::ScopedClock scoped(&fake);
  TestCdrClient client(kPair);
  // Zero stands for the current time and is replaced by the clock's seconds, while any other
  // value, such as the 77 below, is kept as given.
  ASSERT_TRUE(client.setLastLogPlayedTime(0));
  EXPECT_EQ(client.getLastLogPlayedTime(), seconds);
  ASSERT_TRUE(client.setLastLogPlayedTime(77));
  EXPECT_EQ(client.getLastLogPlayedTime(), 77);
  ASSERT_TRUE(client.setCurrentStatus(static_cast<CdrJobState>(2)));
  // No time was passed in: the state setter took it from the clock, and the getter still returns
  // all 64 bits.
  EXPECT_EQ(client.getLastStateChangeTime(), seconds);

  JMNWCdrJobUpdate r;
  client.buildUpdateRecord(r);
  // 2^32 + 1234 loses its upper half in the 32-bit field, which leaves 1234.
  EXPECT_EQ(r.lastStateChangeTime, 1234);
  EXPECT_EQ(r.updateTime, 1234);
  EXPECT_EQ(r.currentStatus, 2u);
  // No file was set, so the record carries a null pointer here and not an empty text.
  EXPECT_EQ(r.currentFile, nullptr);
}

TEST_F(CdrClientTest, TheJobManagerDecodesEveryFieldOfTheUpdate) {
  // Every setter below gets a different value, so two fields swapped on either side of the wire
  // would show up in the comparisons.
  TestCdrClient client(kPair);
  adoptJob(client);
  client.setCurrentStatus(static_cast<CdrJobState>(4));
  client.setCurrentFile("/data/log.017");
  client.setCurrentSourceLogNumber(17);
  client.setCurrentDestinationLogNumber(15);
  client.setLastPlayedLoggedNumber(14);
  client.setLastLogPlayedTime(1700000000);
  client.setDataTransfered(5000);
  client.setDataToTransfer(9000);
  client.setNumberOfFilesToTransfer(12);
  client.setNumberOfTransferedFiles(7);
  client.setAbortReason(3);
  client.setCurrentThroughput(12.5f);
  // Starts as true so that the check after the call proves that updateInfo wrote to it.
  bool sendFailed = true;
  ASSERT_TRUE(client.updateInfo(true, &sendFailed));
  EXPECT_FALSE(sendFailed);
  // Success clears the change bits and leaves the values, so a later update does not mark old
  // values as new.
  EXPECT_EQ(client.updateFlags, 0u);
  EXPECT_EQ(client.getDataTransfered(), 5000);  // values stay

  const oxpeers::CdrJobView v = view(job_.jobId);
  ASSERT_EQ(v.updates.size(), 1u);
  const JMNWCdrJobUpdate& r = v.updates[0].record;
  EXPECT_EQ(r.jobId, job_.jobId);
  EXPECT_EQ(r.pairId, kPair);
  EXPECT_EQ(r.currentStatus, 4u);
  // The client holds the time in 64 bits and the record in 32, so the getter's result is cut the
  // same way before comparing.
  EXPECT_EQ(r.lastStateChangeTime, static_cast<int32_t>(client.getLastStateChangeTime()));
  EXPECT_NEAR(r.updateTime, oxplat::nowSeconds(), 5);
  // The path is a pointer inside the record, so the text is read from the string the view keeps
  // beside it.
  EXPECT_EQ(v.updates[0].currentFile, "/data/log.017");
  EXPECT_EQ(r.currentSourceLogNumber, 17);
  EXPECT_EQ(r.currentDestinationLogNumber, 15);
  EXPECT_EQ(r.lastPlayedLogNumber, 14);
  EXPECT_EQ(r.lastLogPlayedTime, 1700000000);
  EXPECT_FLOAT_EQ(r.currentThroughput, 12.5f);
  EXPECT_EQ(r.dataTransfered, 5000);
  EXPECT_EQ(r.dataToTransfer, 9000);
  EXPECT_EQ(r.numberOfFilesToTransfer, 12);
  EXPECT_EQ(r.numberOfTransferedFiles, 7);
  EXPECT_EQ(r.abortReason, 3);
  EXPECT_EQ(std::string(r.jobToken), job_.token);
  // Compared as a whole, so a missing bit and a stray one both fail. The record still shows the
  // bits that the client has cleared by now, so they must be copied into it before the clearing.
  EXPECT_EQ(r.updateFlags, 0x1u | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 |
                               0x800 | 0x1000 | 0x2000 | 0x1000000);
  // Joining the reserved fields with OR gives 0 only if each of them is 0, so one comparison
  // catches a field left unset.
  EXPECT_EQ(r.reserved12 | r.reserved24 | r.reserved32 | r.reserved40 | r.reserved68 |
                r.reserved76 | r.reserved84 | r.reserved108 | r.reserved148,
            0u);
  EXPECT_EQ(v.pairId, kPair);
}

TEST_F(CdrClientTest, AReplicationStartFindsThePairsJobAndMovesStateOnlyWhenAcknowledged) {
  // client_ has a pair but no job at this point, so the request can name the replication by its
  // pair only.
  ASSERT_TRUE(client_.startReplication(static_cast<CdrJobState>(2), static_cast<CdrPhases>(5)));
  EXPECT_EQ(client_.getCurrentState(), 2);
  EXPECT_EQ(client_.getCurrentPhase(), 5);

  // The query does more than return the id: the client also keeps it, as GetJobID shows next, and
  // the attempt start further down uses it.
  const int job = client_.getJobIdByPairId(kPair);
  EXPECT_GT(job, 0);
  EXPECT_EQ(client_.GetJobID(), job);
  EXPECT_EQ(client_.getPairId(), kPair);
  const oxpeers::CdrJobView v = view(job);
  ASSERT_EQ(v.requests.size(), 1u);
  EXPECT_EQ(v.requests[0].id, kPair);
  EXPECT_EQ(v.requests[0].requestKind, 1u);
  // The client had no state before its first start, so the old status travels as 0.
  EXPECT_EQ(v.requests[0].oldStatus, 0u);
  EXPECT_EQ(v.requests[0].newStatus, 2u);
  EXPECT_EQ(v.requests[0].newPhase, 5u);

  // The attempt start names the job; a refused one leaves state and phase 0.
  ASSERT_TRUE(client_.stopStartAttempt(static_cast<CdrJobState>(2), static_cast<CdrPhases>(6),
                                       static_cast<CdrJobState>(1)));
  // The new state is the third argument, 1, and not the old status 2 that was passed first. The
  // phase comes from the second argument.
  EXPECT_EQ(client_.getCurrentState(), 1);
  EXPECT_EQ(client_.getCurrentPhase(), 6);
  EXPECT_TRUE(
      debugLogContains("Attempt started successfully for jobId=[" + std::to_string(job) +
                       "], pairId=[41], oldStatus=[2], newPhase=[6] and initilaStatus=[1]"));
  // The refusal stays in force until the scripts are cleared, so it meets both the attempt and the
  // replication start that follow.
  scriptJobManager(JMNWCdrJobRequest::kType, script(oxpeers::ScriptAction::kRefuse, 3));
  EXPECT_FALSE(client_.stopStartAttempt(static_cast<CdrJobState>(1), static_cast<CdrPhases>(7),
                                        static_cast<CdrJobState>(2)));
  // A refusal does not restore the earlier state 1 and phase 6; both fall back to 0.
  EXPECT_EQ(client_.getCurrentState(), 0);
  EXPECT_EQ(client_.getCurrentPhase(), 0);
  EXPECT_TRUE(debugLogContains("Start attempt failed for jobId=["));
  EXPECT_FALSE(client_.startReplication(static_cast<CdrJobState>(2), static_cast<CdrPhases>(5)));
  EXPECT_EQ(client_.getCurrentState(), 0);
  // Four requests were sent and two were refused. The view holds the two that were accepted.
  EXPECT_EQ(view(job).requests.size(), 2u);
}

TEST_F(CdrClientTest, ARefusedPairQueryKeepsThePairAndTheJob) {
  TestCdrClient client(kPair);
  adoptJob(client);
  // For a pair it cannot find, the call returns the job the client already holds, so the result
  // alone does not tell the caller that the query failed.
  EXPECT_EQ(client.getJobIdByPairId(99), static_cast<int>(job_.jobId));  // unknown pair
  EXPECT_EQ(client.getPairId(), kPair);
  EXPECT_EQ(client.GetJobID(), job_.jobId);
}

// Job ids are 64-bit: the pair's job comes back whole, and the int form
// never gives a cut id that names another job.
TEST_F(CdrClientTest, APairsJobIdAbove31BitsComesBackWhole) {
  // The first row is the largest int. Cut to 32 bits, 0x80000005 would turn negative and
  // 0x100000007 would become 7, a valid id of some other job, so the int form gives 0 for both.
  struct Case {
    long long assigned;
    int intResult;
  } cases[] = {{0x7fffffffLL, 0x7fffffff}, {0x80000005LL, 0}, {0x100000007LL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assigned);
    scriptJobManager(JMNWCdrJobQuery::kType,
                     script(oxpeers::ScriptAction::kAssignJobId, 0, "", c.assigned));
    // A new client for each row, so an id kept from the row before cannot pass for the answer to
    // this one.
    TestCdrClient client(kPair);
    ASSERT_TRUE(client.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
    long long found = 0;
    EXPECT_TRUE(client.getJobIdByPairId(kPair, found));
    EXPECT_EQ(found, c.assigned);
    EXPECT_EQ(client.getJobIdByPairId(kPair), c.intResult);
    // Even where the int form returned 0, the client itself holds the full id.
    EXPECT_EQ(client.GetJobID(), c.assigned);
    EXPECT_EQ(client.getPairId(), kPair);
  }
}

// The state may take the Job Manager a while to gather: its read waits 120 s
// of its own, not the configured response time-out. (Socket waits are real
// time, so the test shows the wait outlasting a 1 s setting.)
TEST_F(CdrClientTest, RetrieveStateWaitsLongerThanTheResponseTimeOut) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  TestCdrClient client(kPair);
  adoptJob(client);
  oxpeers::PeerScript late = script(oxpeers::ScriptAction::kNormal);
  // 2.5 s lies well past the 1 s setting and far below the 120 s limit, so the test tells the two
  // waits apart and stays short.
  late.delayMs = 2500;
  scriptJobManager(JMNWCdrJobQuery::kType, late);
  EXPECT_TRUE(client.retrieveState());
  EXPECT_EQ(client.GetJobID(), job_.jobId);
}

TEST_F(CdrClientTest, RetrieveStateCopiesWhatTheJobManagerHolds) {
  TestCdrClient writer(kPair);
  adoptJob(writer);
  writer.setCurrentStatus(static_cast<CdrJobState>(3));
  writer.setCurrentFile("/data/f");
  writer.setCurrentSourceLogNumber(8);
  writer.setLastLogPlayedTime(1600000000);
  writer.setDataToTransfer(64);
  writer.setNumberOfTransferedFiles(2);
  writer.setAbortReason(1);
  writer.setCurrentThroughput(0.75f);
  // A critical update is answered by the Job Manager, so the values are stored there before the
  // second client asks for them.
  ASSERT_TRUE(writer.updateInfo(true));

  // Made with pair 0, so the pair 41 checked below can only have come from the reply.
  TestCdrClient restarted(0);
  adoptJob(restarted);
  restarted.setDataTransfered(5);  // a change bit that the recovery clears
  ASSERT_TRUE(restarted.retrieveState());
  EXPECT_EQ(restarted.GetJobID(), job_.jobId);
  EXPECT_EQ(restarted.getPairId(), kPair);
  EXPECT_EQ(restarted.getCurrentState(), 3);
  // The time made the trip through a 32-bit field, so the writer's value is cut before the
  // comparison.
  EXPECT_EQ(restarted.getLastStateChangeTime(),
            static_cast<int32_t>(writer.getLastStateChangeTime()));
  EXPECT_STREQ(restarted.getCurrentFile(), "/data/f");
  EXPECT_EQ(restarted.getCurrentSourceLogNumber(), 8);
  // The writer did not set this number, and its default of -1 comes back as it was sent.
  EXPECT_EQ(restarted.getCurrentDestinationLogNumber(), -1);
  EXPECT_EQ(restarted.getLastLogPlayedTime(), 1600000000);
  EXPECT_EQ(restarted.getDataToTransfer(), 64);
  EXPECT_EQ(restarted.getNumberOfTransferedFiles(), 2);
  EXPECT_EQ(restarted.getAbortReason(), 1);
  EXPECT_FLOAT_EQ(restarted.getCurrentThroughput(), 0.75f);
  EXPECT_EQ(restarted.updateFlags, 0u);
  // Recovery puts 0 here, which differs from the -1 that the copy test finds in a client that has
  // not recovered anything.
  EXPECT_EQ(restarted.stateExtra, 0);
  EXPECT_EQ(restarted.jmSession, nullptr);
}

// Regression: a failed exchange used to report the result of closing the
// session, which is true whenever a session was open.
TEST_F(CdrClientTest, RetrieveStateIsFalseWheneverTheStateDidNotArrive) {
  struct Case {
    const char* name;
    oxpeers::PeerScript reply;
    const char* line;
  };
  // The log prints the type in decimal: 0x130000ac is 318767276.
  const Case cases[] = {
      {"connection closed", script(oxpeers::ScriptAction::kCloseConnection),
       "JobClient: ReceiveMessage failed while waiting for message acknowledgement from "
       "jobmanager. SessionError["},
      {"another type", script(oxpeers::ScriptAction::kOtherType, 0, "", 0, 0x130000ac),
       "JobClient: Wrong message type [318767276] received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptJobManager(JMNWCdrJobQuery::kType, c.reply);
    TestCdrClient client(kPair);
    adoptJob(client);
    client.setDataTransfered(9);
    EXPECT_FALSE(client.retrieveState());
    EXPECT_TRUE(debugLogContains(c.line)) << c.line;
    // A failed recovery must not touch what is waiting to be sent: the value 9 and its bit 0x100
    // are still there for the next update.
    EXPECT_EQ(client.getDataTransfered(), 9);
    EXPECT_EQ(client.updateFlags, 0x100u);
    // The session is closed on the failure path too, so a later call does not meet a half-read
    // connection.
    EXPECT_EQ(client.jmSession, nullptr);
  }
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_TRUE(debugLogContains("], timedOut[FALSE]"));

  // A job the Job Manager does not know: it answers with job id 0.
  jobManager().clearScripts();
  TestCdrClient stranger(kPair);
  ASSERT_TRUE(stranger.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT));
  stranger.jobId = job_.jobId + 100;
  EXPECT_FALSE(stranger.retrieveState());
  EXPECT_TRUE(debugLogContains(
      "CDRJobClient: Error retrieving job state. Check JobManager.log for furter details"));
  // The 0 in the reply is taken as a refusal and is not stored over the client's own job id.
  EXPECT_EQ(stranger.GetJobID(), job_.jobId + 100);

  // No job yet: no traffic at all.
  const uint64_t queries = jobManager().receivedCount(JMNWCdrJobQuery::kType);
  EXPECT_FALSE(client_.retrieveState());
  EXPECT_EQ(jobManager().receivedCount(JMNWCdrJobQuery::kType), queries);
}

TEST_F(CdrClientTest, ACopyTakesTheValuesThroughTheSettersButNotThePhase) {
  TestCdrClient original(kPair);
  adoptJob(original);
  original.setCurrentStatus(static_cast<CdrJobState>(5));
  original.setCurrentFile("/x");
  original.setCurrentDestinationLogNumber(4);
  original.setDataTransfered(10);
  original.setCurrentThroughput(2.0f);
  // These three are written straight into the fields, as they are what the copy treats
  // differently: phase and stateExtra are left behind, and the extra bit is carried over.
  original.setPhase(static_cast<CdrPhases>(9));
  original.stateExtra = 77;
  original.updateFlags |= 0x1000000;

  TestCdrClient copy(original);
  EXPECT_EQ(copy.GetJobID(), job_.jobId);
  EXPECT_STREQ(copy.GetJobToken(), job_.token.c_str());
  EXPECT_EQ(copy.getPairId(), kPair);
  EXPECT_EQ(copy.getCurrentState(), 5);
  // The state setter stamps the current time, so the copy has to take over the original's time as
  // well or it would show the moment of copying.
  EXPECT_EQ(copy.getLastStateChangeTime(), original.getLastStateChangeTime());
  EXPECT_STREQ(copy.getCurrentFile(), "/x");
  EXPECT_EQ(copy.getCurrentDestinationLogNumber(), 4);
  EXPECT_EQ(copy.getCurrentSourceLogNumber(), -1);
  EXPECT_EQ(copy.getDataTransfered(), 10);
  EXPECT_EQ(copy.getDataToTransfer(), 0);  // 0 is refused by the setter: the default stays
  EXPECT_FLOAT_EQ(copy.getCurrentThroughput(), 2.0f);
  EXPECT_EQ(copy.getCurrentPhase(), 0);
  EXPECT_EQ(copy.stateExtra, -1);
  // Going through the setters raises bits of its own, so the original's set must replace them. The
  // hand-set 0x1000000 shows that it is taken over whole.
  EXPECT_EQ(copy.updateFlags, original.updateFlags);
  // The copy reports for the same job.
  EXPECT_TRUE(copy.updateInfo(false));
  // A non-critical update returns without the Job Manager's answer, so the test waits for the
  // record to arrive before it reads the view.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWCdrJobUpdate::kType, 1));
  EXPECT_EQ(view(job_.jobId).updates.size(), 1u);
}

}  // namespace
}  // namespace oxtest
