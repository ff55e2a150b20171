// Status reports: pending causes with their duplicate window and one-shot
// settings, activity, job state, media agent, progress and the keep-alive.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jobclient/JobClientTestSupport.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"

namespace oxtest {
namespace {

// Each test calls a status method of the client and checks both ends: the bool it returns and the
// record a peer Job Manager stored. The record may still be on its way when the call returns, so
// tests wait for the received count of its type before they read the stored job. Text streamed
// into the client travels as arguments of the next report. Tests that depend on time install a
// fake clock and move it themselves; the keep-alive time is static and shared between clients, so
// the tests that check it set it to 0 first.
constexpr uint32_t kPendingCause = JMNWUpdatePendingCauseLoc70::kType;

class StatusTest : public JobClientTest {
 protected:
  // The pending causes the peer stored for a job once `count` have arrived.
  std::vector<oxpeers::PendingCauseView> pendingCauses(int64_t id, uint64_t count) {
    // The count is the total for this record type, not for one job; `id` only picks the job to
    // read. EXPECT is used because gtest's fatal assertions need a void function, so after a
    // time-out the helper still returns what is stored and the caller has to check the size before
    // indexing.
    EXPECT_TRUE(jobManager().waitForReceived(kPendingCause, count));
    return stored(id).pendingCauses;
  }
};

TEST_F(StatusTest, APendingCauseArrivesFieldByField) {
  client_ << "volume C:" << 7;
  ASSERT_TRUE(client_.setPendingCause(0x13000abc, nullptr, true, EvMessageType(301), 11, 22, 33,
                                      true, JMGUIAlertColorLevel(3), JMPendingCauseFlags(4), 5, 6));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 1);
  ASSERT_EQ(causes.size(), 1u);
  const oxpeers::PendingCauseView& c = causes[0];
  EXPECT_EQ(c.messageId, 0x13000abc);
  EXPECT_EQ(c.pendingValue1, 11);
  EXPECT_EQ(c.pendingValue2, 22);
  EXPECT_EQ(c.pendingValue3, 33);
  EXPECT_EQ(c.messageType, 301);
  EXPECT_EQ(c.pendingFlag1, 1);
  EXPECT_EQ(c.pendingFlag2, 1);
  EXPECT_EQ(c.alertColorLevel, 3u);
  EXPECT_EQ(c.popupFlags, 4u);
  EXPECT_EQ(c.popupArgument, 5u);
  EXPECT_EQ(c.customMessageId, 6);
  EXPECT_EQ(c.jobIds, std::vector<int64_t>{job_.jobId});
  EXPECT_EQ(c.arguments, (std::vector<std::string>{"volume C:", "7"}));
  ASSERT_GE(c.eventBlob.size(), kMsgEventHeaderSize + 1);
  EXPECT_EQ(c.eventBlob.back(), 0);
  // The blob's own length plus the terminating zero is what travels.
  const uint8_t* b = c.eventBlob.data();
  const uint32_t used =
      uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  EXPECT_EQ(c.eventBlob.size(), used + 1u);
}

TEST_F(StatusTest, TheDuplicateWindowDropsRepeatsAndRestartsOnADrop) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  struct Step {
    int advanceSeconds;
    int messageId;
    bool flag1, flag2;
    bool sent;
  } steps[] = {
      {0, 100, false, false, true},   // first report
      {0, 100, false, false, false},  // same second
      {1, 100, false, false, false},  // next second, and the drop restarts the window
      {1, 100, false, false, false},  // still one second after the last attempt
      {2, 100, false, false, true},   // two seconds after the last attempt
      {0, 100, true, false, true},    // either flag: always sent
      {0, 100, false, true, true},   {0, 0, false, false, true},    // a reset is always sent
      {0, 0, false, false, true},    {0, 101, false, false, true},  // another message
      {0, 100, false, false, true},                                 // the last one was 101
  };
  std::vector<int64_t> expected;
  int index = 0;
  for (const Step& s : steps) {
    ++index;
    clock.advanceMs(static_cast<uint64_t>(s.advanceSeconds) * 1000);
    client_ << "step" << index;
    bool result = client_.setPendingCause(s.messageId, nullptr, s.flag1, EV_MESSAGE_TYPE_DEFAULT,
                                          index, 0, 0, s.flag2);
    EXPECT_EQ(result, s.sent) << "step " << index;
    if (s.sent) expected.push_back(index);
  }
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, expected.size());
  std::vector<int64_t> got;
  for (const auto& c : causes) got.push_back(c.pendingValue1);
  EXPECT_EQ(got, expected);
  // A dropped report takes its streamed arguments with it.
  for (const auto& c : causes) {
    ASSERT_EQ(c.arguments.size(), 2u);
    EXPECT_EQ(c.arguments[1], std::to_string(c.pendingValue1));
  }
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::setPendingCause(). same messageid is being sent for the same job id within a "
      "short time period. so dropping the JPR"));
}

// With the Job Manager away the cause reached nobody: the retry at once is
// no duplicate of it.
TEST_F(StatusTest, ARetryRightAfterAFailedSendIsNotDroppedAsADuplicate) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  jobManager().stop();
  EXPECT_FALSE(client_.setPendingCause(100, nullptr, false, EV_MESSAGE_TYPE_DEFAULT, 1, 0, 0));
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(client_.setPendingCause(100, nullptr, false, EV_MESSAGE_TYPE_DEFAULT, 2, 0, 0));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 1);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].pendingValue1, 2);
  // Once sent, the same cause within the window is a duplicate again.
  EXPECT_FALSE(client_.setPendingCause(100, nullptr, false, EV_MESSAGE_TYPE_DEFAULT, 3, 0, 0));
}

TEST_F(StatusTest, AJobIdListIsReducedAndItsFirstEntryKeysTheWindow) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  oxpeers::NewJob spec;
  spec.token = job_.token;
  spec.jobId = 900003;
  createJob(spec);
  spec.jobId = 900007;
  createJob(spec);

  // The repeated 900007 is removed and the ids arrive in ascending order, but the window is keyed
  // by the first entry as the caller gave it. {900007} right after this list is therefore a
  // duplicate although it names fewer jobs, while {900003, 900007} names the same jobs and is
  // still sent.
  const OXJobIdList list = {900007, 900003, 900007};
  ASSERT_TRUE(client_.setPendingCause(200, &list));
  const OXJobIdList sameKey = {900007};
  EXPECT_FALSE(client_.setPendingCause(200, &sameKey));
  const OXJobIdList otherKey = {900003, 900007};
  EXPECT_TRUE(client_.setPendingCause(200, &otherKey));

  ASSERT_TRUE(jobManager().waitForReceived(kPendingCause, 2));
  for (int64_t id : {900003, 900007}) {
    std::vector<oxpeers::PendingCauseView> causes = stored(id).pendingCauses;
    ASSERT_EQ(causes.size(), 2u) << id;
    EXPECT_EQ(causes[0].jobIds, (std::vector<int64_t>{900003, 900007}));
  }
  // A list replaces the client's own job, it does not add to it.
  EXPECT_TRUE(stored(job_.jobId).pendingCauses.empty());
}

TEST_F(StatusTest, OneShotSettingsAreConsumedByTheNextPendingCause) {
  struct Step {
    int colourSetting, popupFlagsSetting, popupArgumentSetting, customSetting;  // -1: not set
    int colourArg, popupFlagsArg, popupArgumentArg, customArg;
    uint32_t colour, popupFlags, popupArgument;
    int32_t custom;
  } steps[] = {
      {2, 8, 9, 77, 0, 0, 0, 0, 2, 8, 9, 77},    // the settings fill in
      {-1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0},  // and were consumed
      {3, 8, 9, 77, 5, 1, 2, 66, 5, 1, 2, 66},   // arguments win...
      {-1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0},  // ...and the settings are gone anyway
  };
  int messageId = 300;
  for (const Step& s : steps) {
    if (s.colourSetting >= 0) client_.setGUIAlertColorLevel(JMGUIAlertColorLevel(s.colourSetting));
    if (s.popupFlagsSetting >= 0) {
      client_.setPopupSettings(JMPendingCauseFlags(s.popupFlagsSetting),
                               static_cast<unsigned>(s.popupArgumentSetting));
    }
    if (s.customSetting >= 0) client_.setCustomMessageId(s.customSetting);
    ASSERT_TRUE(client_.setPendingCause(
        messageId++, nullptr, false, EV_MESSAGE_TYPE_DEFAULT, 0, 0, 0, false,
        JMGUIAlertColorLevel(s.colourArg), JMPendingCauseFlags(s.popupFlagsArg),
        static_cast<unsigned>(s.popupArgumentArg), static_cast<unsigned>(s.customArg)));
  }
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 4);
  ASSERT_EQ(causes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(causes[i].alertColorLevel, steps[i].colour);
    EXPECT_EQ(causes[i].popupFlags, steps[i].popupFlags);
    EXPECT_EQ(causes[i].popupArgument, steps[i].popupArgument);
    EXPECT_EQ(causes[i].customMessageId, steps[i].custom);
  }
}

TEST_F(StatusTest, ADroppedDuplicateLeavesTheOneShotSettingsForTheNextReport) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  ASSERT_TRUE(client_.setPendingCause(400));
  client_.setGUIAlertColorLevel(JMGUIAlertColorLevel(2));
  // The fake clock has not moved, so the same id is a duplicate. The colour set just before must
  // survive this drop and travel with message 401, the second stored cause.
  EXPECT_FALSE(client_.setPendingCause(400));
  ASSERT_TRUE(client_.setPendingCause(401));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 2);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[1].alertColorLevel, 2u);
}

TEST_F(StatusTest, PendingCausesThatAreNotSent) {
  TestClient noJob;
  ASSERT_TRUE(noJob.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, 0));
  EXPECT_FALSE(noJob.setPendingCause(500));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::setPendingCause(). No Job ID specified for setting pending cause 500."));
  // This client does have a job; the negative message id alone is enough for the refusal.
  EXPECT_FALSE(client_.setPendingCause(-4));
  EXPECT_FALSE(noJob.setCurrentActivity(501));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::setCurrentActivity(). No Job ID specified for setting current activity 501."));
  // An error object that holds no error is nothing to report.
  EXPECT_TRUE(client_.setPendingCause(CZuError()));
  EXPECT_EQ(jobManager().receivedCount(kPendingCause), 0u);
}

TEST_F(StatusTest, ADebugEventJobIdStandsInForAMissingJobId) {
  TestClient client;
  // Job id 0 leaves the client without a job of its own, so the id in the stored cause can only
  // come from debugEvent. The token is not part of this init call and is set separately.
  ASSERT_TRUE(client.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, 0));
  client.setToken(job_.token.c_str());
  client.debugEvent.setJobId(job_.jobId);
  ASSERT_TRUE(client.setPendingCause(502));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 1);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].jobIds, std::vector<int64_t>{job_.jobId});
}

TEST_F(StatusTest, AnErrorObjectBecomesAPendingCause) {
  CZuError eventError =
      FXErrorUtil::ErrorEvent(FX_CODE_LOCATION, 0x13000123, "disk %s is full", "D:");
  ASSERT_TRUE(client_.setPendingCause(eventError));
  CZuError plain = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 13, "cannot open the catalogue");
  ASSERT_TRUE(client_.setPendingCause(plain));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 2);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0].messageId, 0x13000123);
  ASSERT_EQ(causes[1].arguments.size(), 1u);
  EXPECT_EQ(causes[1].messageId, kEvPlainText);
  EXPECT_EQ(causes[1].arguments[0], plain.AsString());
}

TEST_F(StatusTest, APendingCauseWithAnEventIsAlsoRaisedLocally) {
  ASSERT_TRUE(client_.setPendingCauseAndCriticalEvent(0x13000777, 0x10));
  EXPECT_TRUE(eventLogContains("0x13000777"));
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, 1);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].messageId, 0x13000777);
}

// The local event does not depend on the Job Manager: it is raised even
// when the pending cause cannot be sent.
TEST_F(StatusTest, TheLocalEventIsRaisedEvenWhenThePendingCauseIsNotSent) {
  jobManager().stop();
  EXPECT_FALSE(client_.setPendingCauseAndCriticalEvent(0x13000778, 0x10));
  EXPECT_TRUE(eventLogContains("0x13000778"));
}

TEST_F(StatusTest, TheCurrentActivityArrivesWithItsArguments) {
  client_ << "scanning";
  ASSERT_TRUE(client_.setCurrentActivity(0x13000555));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdateCurrentActivity::kType, 1));
  std::vector<oxpeers::ActivityView> activities = stored(job_.jobId).activities;
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].messageId, 0x13000555);
  EXPECT_EQ(activities[0].jobIds, std::vector<int64_t>{job_.jobId});
  EXPECT_EQ(activities[0].arguments, std::vector<std::string>{"scanning"});
}

TEST_F(StatusTest, AJobStateWithAListCarriesNoToken) {
  ASSERT_TRUE(client_.setJobState(OXJobState(17), nullptr, true));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdateJobState61::kType, 1));
  oxpeers::JobView job = stored(job_.jobId);
  EXPECT_EQ(job.state, 17u);
  EXPECT_EQ(job.stateFlag, 1u);

  // With a list the record names its jobs without a token, which the Job
  // Manager refuses for a job that has one; an empty list names none.
  const OXJobIdList own = {job_.jobId};
  ASSERT_TRUE(client_.setJobState(OXJobState(18), &own, false));
  const OXJobIdList empty;
  ASSERT_TRUE(client_.setJobState(OXJobState(19), &empty, false));
  // Three records received means that the empty list was sent as well. Only the list naming the
  // job is refused; the empty one names no job and so changes none, and the state stays at 17.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdateJobState61::kType, 3));
  EXPECT_EQ(jobManager().refusedCount(JMNWUpdateJobState61::kType), 1u);
  EXPECT_EQ(stored(job_.jobId).state, 17u);

  TestClient noJob;
  ASSERT_TRUE(noJob.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, 0));
  // The same empty list is sent by a client that has a job. Without a job id the call fails before
  // the list matters.
  EXPECT_FALSE(noJob.setJobState(OXJobState(3), &empty));
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::setJobState(). No Job ID specified for setting the job state to 3."));
}

TEST_F(StatusTest, MediaAgentAndProgressArrive) {
  ASSERT_TRUE(client_.setMediaAgent("ma-01"));
  ASSERT_TRUE(client_.updateJobProgress(40));
  // updateJobProgress sets the value and addJobProgress adds to it, hence 40 + 2 = 42 below.
  ASSERT_TRUE(client_.addJobProgress(2));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 2));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWMediaAgentUpdate::kType, 1));
  oxpeers::JobView job = stored(job_.jobId);
  EXPECT_EQ(job.mediaAgent, "ma-01");
  EXPECT_EQ(job.progress, 42);

  // A null name is logged but still sent, as an empty string, and this clears the name stored at
  // the Job Manager.
  ASSERT_TRUE(client_.setMediaAgent(nullptr));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWMediaAgentUpdate::kType, 2));
  EXPECT_EQ(stored(job_.jobId).mediaAgent, "");
  EXPECT_TRUE(debugLogContains(
      "OXJobClient::setMediaAgent(). The media agent name is either NULL or empty."));
}

TEST_F(StatusTest, ProgressThatCannotBeSentIsReported) {
  TestClient client;
  ASSERT_TRUE(client.initialize("127.0.0.1*hub*1*3", job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job_.token.c_str()));
  EXPECT_FALSE(client.updateJobProgress(1));
  EXPECT_FALSE(client.addJobProgress(1));
  EXPECT_TRUE(
      debugLogContains("OXJobClient::updateJobProgress(), job progress information was not sent."));
  EXPECT_TRUE(
      debugLogContains("OXJobClient::addJobProgress(), job progress information was not sent."));
}

TEST_F(StatusTest, TheKeepAliveIsSpacedBy20MinutesAcrossAllClients) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  // The time is static and outlives each test, so a keep-alive from an earlier one could otherwise
  // suppress the first one here.
  OXJobClient::lastUpdatedTime = 0;
  TestClient other;
  ASSERT_TRUE(other.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                               job_.token.c_str()));
  constexpr uint32_t kAlive = JMNWMarkJobAliveUpdate::kType;

  ASSERT_TRUE(client_.markJobAlive());
  ASSERT_TRUE(jobManager().waitForReceived(kAlive, 1));
  EXPECT_EQ(stored(job_.jobId).lastAliveTime, oxplat::nowSeconds());

  // 1199 s is one second short of the 20 minutes (1200 s). The call is dropped and yet returns
  // true. One second later the next call is sent, which shows that a drop does not restart this
  // interval, unlike the duplicate window of the pending causes.
  clock.advanceMs(1199 * 1000);
  EXPECT_TRUE(other.markJobAlive());  // dropped: another client's keep-alive counts
  clock.advanceMs(1000);
  EXPECT_TRUE(other.markJobAlive());
  ASSERT_TRUE(jobManager().waitForReceived(kAlive, 2));
  EXPECT_EQ(jobManager().receivedCount(kAlive), 2u);
  EXPECT_TRUE(debugLogContains(
      "Warning : Dropping attempt to mark job alive because it is within 20 minutes of previous "
      "attempt. Previous Attempt was at ["));
}

TEST_F(StatusTest, AKeepAliveThatFailsLeavesTheClockAlone) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  OXJobClient::lastUpdatedTime = 0;
  TestClient unreachable;
  ASSERT_TRUE(unreachable.initialize("127.0.0.1*hub*1*3", job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                     job_.token.c_str()));
  EXPECT_FALSE(unreachable.markJobAlive());
  EXPECT_TRUE(debugLogContains("Failed to get session to Job Manager"));
  EXPECT_EQ(OXJobClient::lastUpdatedTime.load(), 0);

  TestClient tokenless;
  ASSERT_TRUE(tokenless.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, job_.jobId));
  EXPECT_FALSE(tokenless.markJobAlive());
  EXPECT_TRUE(debugLogContains("Error : Failed to mark job alive as jobId ["));
  // A dropped keep-alive would return true as well, so the wait on the next line is what proves
  // that this one was sent. It can be sent at once because the failed attempts left the time at 0.
  EXPECT_TRUE(client_.markJobAlive());
  ASSERT_TRUE(jobManager().waitForReceived(JMNWMarkJobAliveUpdate::kType, 1));
}

// The keep-alive reports its failures in the debug log only: the last
// error text still names what failed before it.
TEST_F(StatusTest, AKeepAliveLeavesTheLastErrorTextAlone) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  OXJobClient::lastUpdatedTime = 0;
  struct ErrorTextClient : TestClient {
    using OXJobClient::lastErrorStr;
  } client;
  ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job_.token.c_str()));
  client.lastErrorStr = "an earlier failure";
  jobManager().stop();
  EXPECT_FALSE(client.markJobAlive());
  EXPECT_STREQ(client.getLastErrorStr(), "an earlier failure");
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(client.markJobAlive());
  EXPECT_STREQ(client.getLastErrorStr(), "an earlier failure");
}

TEST_F(StatusTest, CheckNumber) {
  // Zero is accepted or refused by the flag, while a negative number is refused even with the flag
  // set. Each refusal has its own log line, which starts with the name passed in.
  struct Case {
    long long number;
    bool zeroAllowed;
    bool ok;
    const char* line;
  } cases[] = {
      {5, false, true, nullptr},
      {0, true, true, nullptr},
      {0, false, false, "files - Number of bytes/files/databases cannot be zero [0]!"},
      {-3, true, false, "files - Number of bytes/files/databases must be positive [-3]!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_.checkNumber(c.number, c.zeroAllowed, "files"), c.ok) << c.number;
    if (c.line != nullptr) {
      EXPECT_TRUE(debugLogContains(c.line)) << c.line;
    }
  }
}

TEST_F(StatusTest, WithoutAJobManagerOnlyMediaAgentAndProgressGoToTheCache) {
  setSetting("~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "1");
  OXJobClient::lastUpdatedTime = 0;
  EXPECT_TRUE(client_.setPendingCause(600));
  EXPECT_TRUE(client_.setCurrentActivity(601));
  EXPECT_TRUE(client_.setJobState(OXJobState(4)));
  EXPECT_TRUE(client_.markJobAlive());
  EXPECT_TRUE(client_.setMediaAgent("ma"));
  EXPECT_TRUE(client_.updateJobProgress(1));
  EXPECT_EQ(OXJobClient::lastUpdatedTime.load(), 0);
  size_t cacheHandOffs = 0;
  for (const std::string& line : debugLogLines()) {
    cacheHandOffs += line.find("UpdateCacheIfRequired") != std::string::npos &&
                     line.find("no job cache") == std::string::npos;
  }
  EXPECT_EQ(cacheHandOffs, 2u);
  for (uint32_t type :
       {kPendingCause, JMNWUpdateCurrentActivity::kType, JMNWUpdateJobState61::kType,
        JMNWMarkJobAliveUpdate::kType, JMNWMediaAgentUpdate::kType, JMNWJobProgressUpdate::kType}) {
    EXPECT_EQ(jobManager().receivedCount(type), 0u) << std::hex << type;
  }
}

// Several workers report through one client at once: each report arrives with
// its own arguments, and the shared duplicate and keep-alive state stays
// consistent (run under the thread sanitizer, a race here is reported).
TEST_F(StatusTest, SeveralThreadsReportThroughOneClient) {
  constexpr int kThreads = 6;
  constexpr int kReports = 20;
  OXJobClient::lastUpdatedTime = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        const int id = 1000 + t * kReports + i;  // distinct: nothing is a duplicate
        client_ << ("thread " + std::to_string(t));
        if (!client_.setPendingCause(id, nullptr, false, EV_MESSAGE_TYPE_DEFAULT, id)) ++failures;
        if (!client_.markJobAlive()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<oxpeers::PendingCauseView> causes = pendingCauses(job_.jobId, kThreads * kReports);
  ASSERT_EQ(causes.size(), static_cast<size_t>(kThreads * kReports));
  for (const auto& c : causes) {
    const int thread = (static_cast<int>(c.pendingValue1) - 1000) / kReports;
    EXPECT_EQ(c.messageId, c.pendingValue1);
    EXPECT_EQ(c.arguments, std::vector<std::string>{"thread " + std::to_string(thread)});
  }
  EXPECT_GE(jobManager().receivedCount(JMNWMarkJobAliveUpdate::kType), 1u);
}

}  // namespace
}  // namespace oxtest
