// The job control client in the test process against the peers on loopback:
// set-up, names, registration failures, the polling mode, the quit flag and
// the VM quit semaphore.

#include <fcntl.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "jobclient/oxJobClnt.h"
#include "jobctrl/JobCtrlFixture.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/ControlRecords.h"

namespace oxtest {
namespace {

using oxpeers::oxdControl;

// Calls one of the client's name getters through a member pointer. The getter is given no length,
// so the buffer must have the full kMaxSemaphoreName. Returning it as a std::string copies the
// text before the local array goes away.
std::string nameOf(void (OXJobCtrlClient::*getter)(char*), OXJobCtrlClient& client) {
  char name[OXJobCtrlClient::kMaxSemaphoreName];
  (client.*getter)(name);
  return name;
}

// A clock that records waits like FakeClock and runs a hook on each, so a
// test can change the world "during" a 30-second sleep.
class HookClock final : public oxplat::Clock {
 public:
  int64_t nowMicros() override { return fake_.nowMicros(); }
  int64_t monotonicMicros() override { return fake_.monotonicMicros(); }
  void sleepMs(uint64_t ms) override {
    // The wait is recorded first and the hook then runs on the thread that sleeps, so whatever the
    // hook changes is in place when the sleep returns. The check before the call is needed because
    // calling an empty std::function throws.
    fake_.sleepMs(ms);
    if (hook) hook(ms);
  }
  std::vector<uint64_t> sleeps() const { return fake_.sleeps(); }
  std::function<void(uint64_t)> hook;

 private:
  oxplat::FakeClock fake_;
};

class JobCtrlClientTest : public JobCtrlFixture {
 protected:
  void SetUp() override {
    JobCtrlFixture::SetUp();
    job_ = createJob();
  }

  // A failed Init says why: what the library and the peers logged.
  ::testing::AssertionResult init(OXJobCtrlClient& client, ControlFlags flag, bool single = false,
                                  bool thread = false, const char* cn = "client1") {
    if (client.Init(job_.jobId, hubmasterName().c_str(), flag, OXS_PLATFORMTYPE_CLIENT, thread,
                    single, job_.token.c_str(), cn, false))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Init failed" << logsOf(job_.jobId);
  }

  // Pending causes the Job Manager stored for the job, as (message id, args).
  std::vector<oxpeers::PendingCauseView> causes() { return readJob(job_.jobId)->pendingCauses; }
  // Pending causes are one-way: wait until the Job Manager stored `count`.
  std::vector<oxpeers::PendingCauseView> causesOnce(size_t count) {
    // Polls for about 5 s with real sleeps, which a fake clock does not shorten. On a time-out it
    // returns the causes there are, so callers still have to check the size.
    for (int i = 0; i < 5000 && causes().size() < count; ++i) usleep(1000);
    return causes();
  }

  oxpeers::CreatedJob job_;
};

TEST_F(JobCtrlClientTest, NamesCarryTheObjectNumberOnlyForAThreadOfASharedProcess) {
  TestCtrlClient plain;
  TestCtrlClient shared;
  ASSERT_TRUE(init(plain, CONTROL_FLAG_CONTROL, true));
  ASSERT_TRUE(init(shared, CONTROL_FLAG_CONTROL, true, true));
  // Both clients belong to the same job and process, and only the object number tells their
  // semaphores apart. For job 7, process 40 and object 3 the plain client uses 7_40 and the shared
  // one 7_40_3.
  const std::string base = std::to_string(job_.jobId) + "_" + std::to_string(getpid());
  const std::string obj = base + "_" + std::to_string(shared.getObjectId());
  // Object numbers go up by one with each client constructed, so no other client may be created
  // between these two.
  EXPECT_EQ(shared.getObjectId(), plain.getObjectId() + 1);
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getSemaphoreName, plain), base);
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getWaitSemaphoreName, plain), base + "_WAIT");
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getThreadSafeSemaphoreName, plain), base + "_THREADSAFE");
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getSemaphoreName, shared), obj);
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getWaitSemaphoreName, shared), obj + "_WAIT");
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getThreadSafeSemaphoreName, shared), obj + "_THREADSAFE");
  EXPECT_TRUE(semaphoreExists(base));
  EXPECT_TRUE(semaphoreExists(obj));

  // OXD learnt the same names from the records.
  std::vector<std::string> oxdNames;
  for (const auto& r : oxdControl(oxd()).registrationsOf(job_.jobId)) {
    oxdNames.push_back(r.controlSemaphore);
    EXPECT_EQ(r.waitSemaphore, r.controlSemaphore + "_WAIT");
    EXPECT_EQ(r.clientName, "client1");
    EXPECT_EQ(r.processId, getpid());
  }
  // Sorting makes the check independent of the order in which OXD lists its registrations. The
  // plain name is a prefix of the other and so comes first.
  std::sort(oxdNames.begin(), oxdNames.end());
  EXPECT_EQ(oxdNames, (std::vector<std::string>{base, obj}));
  EXPECT_TRUE(plain.finishedWorkWithoutExit());
  EXPECT_TRUE(shared.finishedWorkWithoutExit());
  EXPECT_FALSE(semaphoreExists(base));
  EXPECT_TRUE(waitUntil([&] { return oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
}

// Jobs of a service share its process id: their names must differ.
TEST_F(JobCtrlClientTest, AServiceProcessRegistersAsAThreadOfASharedProcess) {
  setenv("INVOCATION_ID", "0123456789abcdef", 1);
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_TRUE(
      debugLogContains("Setting inIsAthread as true as the object is initiated from a service"));
  const std::string name = std::to_string(job_.jobId) + "_" + std::to_string(getpid()) + "_" +
                           std::to_string(client.getObjectId());
  EXPECT_EQ(nameOf(&OXJobCtrlClient::getSemaphoreName, client), name);
  EXPECT_TRUE(semaphoreExists(name));
  JMNWRegisterToOXD70 reg;
  client.constructSessionRegMessage(reg);
  EXPECT_EQ(reg.isThread, 1u);
  EXPECT_EQ(reg.objectId, client.getObjectId());
  auto regs = oxdControl(oxd()).registrationsOf(job_.jobId);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].controlSemaphore, name);
  EXPECT_TRUE(client.finishedWorkWithoutExit());
}

TEST_F(JobCtrlClientTest, RegistrationRecordsCarryEveryField) {
  // A server name of the full field width travels without a terminator.
  const std::string longServer(256, 's');
  JMNWRegisterToOXD70 reg;
  TestCtrlClient other;
  ASSERT_TRUE(other.Init(job_.jobId, longServer.c_str(), static_cast<ControlFlags>(5),
                         OXS_PLATFORMTYPE_CLIENT, false, false, "tok", "cn9", false));
  other.constructSessionRegMessage(reg);
  EXPECT_EQ(0, memcmp(reg.serverName, longServer.data(), 256));
  EXPECT_EQ(reg.registrationType, 5);
  EXPECT_EQ(reg.processId, getpid());
  EXPECT_STREQ(reg.clientName, "cn9");
  EXPECT_STREQ(reg.jobToken, "tok");
  EXPECT_EQ(reg.isThread, 0u);
  EXPECT_EQ(reg.objectId, 0);
  EXPECT_STREQ(reg.processName, MDProcess(getpid()).getProcessName());
  JMNWUnRegisterToOXD70 unreg;
  other.constructSessionUnRegMessage(unreg);
  EXPECT_EQ(0, memcmp(unreg.serverName, longServer.data(), 256));
  EXPECT_EQ(unreg.startTimeWord0, reg.startTimeWord0);
  EXPECT_EQ(unreg.startTimeWord1, reg.startTimeWord1);
  EXPECT_STREQ(unreg.jobToken, "tok");
  other.finishedWorkWithoutExit();
}

TEST_F(JobCtrlClientTest, RegistrationOnlySendsWithoutAckAndSetsNothingUp) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, static_cast<ControlFlags>(5)));
  ASSERT_TRUE(waitForRegistrations(job_.jobId, 1));
  EXPECT_FALSE(client.hasControlSemaphore());
  EXPECT_FALSE(client.threadStarted());
  EXPECT_EQ(leftoverSemaphores(), std::vector<std::string>());
  auto regs = oxdControl(oxd()).registrationsOf(job_.jobId);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].registrationType, 5);
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));

  // A thread of a shared process with such a flag registers nothing at all.
  TestCtrlClient thread;
  EXPECT_TRUE(init(thread, static_cast<ControlFlags>(5), false, true));
  EXPECT_TRUE(thread.finishedWorkWithoutExit());
  // Both counts are still those of the first client: the second one got true from Init and from
  // finishing without adding a record.
  EXPECT_EQ(oxd().receivedCount(JMNWRegisterToOXD70::kType), 1u);
  EXPECT_EQ(oxd().receivedCount(JMNWUnRegisterToOXD70::kType), 1u);
}

TEST_F(JobCtrlClientTest, WithoutAClientNameNothingIsRegistered) {
  installation().removeSetting("Base", "sClientName");
  OXPI_Focus::setFocusClientName(nullptr);
  TestCtrlClient client;
  EXPECT_FALSE(init(client, CONTROL_FLAG_CONTROL, false, false, nullptr));
  EXPECT_TRUE(
      debugLogContains("No cn (short client name) passed in. The process registration will fail"));
  EXPECT_EQ(oxd().receivedCount(JMNWRegisterToOXD70::kType), 0u);
  EXPECT_EQ(leftoverSemaphores(), std::vector<std::string>());

  TestCtrlClient noServer;
  EXPECT_FALSE(noServer.Init(job_.jobId, nullptr, CONTROL_FLAG_CONTROL, OXS_PLATFORMTYPE_CLIENT,
                             false, false, nullptr, "client1", false));
  EXPECT_EQ(oxd().receivedCount(JMNWRegisterToOXD70::kType), 0u);
  EXPECT_EQ(leftoverSemaphores(), std::vector<std::string>());
}

TEST_F(JobCtrlClientTest, TheTokenIsMaskedInTheLog) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_TRUE(debugLogContains("Initializing job control [token=" + maskToken(job_.token.c_str()) +
                               ",cn=client1] in single threaded mode"));
  EXPECT_FALSE(debugLogContains(job_.token));
  client.finishedWorkWithoutExit();
}

// Each way a control registration fails ends in its pending cause at the
// Job Manager; the control thread left waiting ends with the object.
struct RegFailure {
  const char* name;
  std::function<void()> arrange;
  int messageId;
  const char* logText;
};

TEST_F(JobCtrlClientTest, AFailedControlRegistrationIsAPendingCauseOfTheJob) {
  const std::vector<RegFailure> cases = {
      {"refused", [this] { oxdControl(oxd()).refuseRegistrations(12, "no room for it"); },
       kEvRegisterRefused,
       "OXD replied with a non-zero error code [12] for the job registration message. Error = [no "
       "room for it]"},
      {"other type",
       [this] {
         oxpeers::PeerScript s;
         s.action = oxpeers::ScriptAction::kOtherType;
         s.otherType = 0x130000ac;
         s.store = false;
         scriptOxd(JMNWRegisterToOXD70::kType, s);
       },
       kEvRegisterWrongReply, "Wrong message type [318767276] received"},
      {"no answer",
       [this] {
         setSetting("Session", "nJobProcessRegistrationTimeout", "1");
         oxpeers::PeerScript s;
         s.action = oxpeers::ScriptAction::kNoReply;
         s.store = false;
         scriptOxd(JMNWRegisterToOXD70::kType, s);
       },
       kEvRegisterNoAck, "within the timeout period [1]."},
      {"connection closed",
       [this] {
         oxpeers::PeerScript s;
         s.action = oxpeers::ScriptAction::kCloseConnection;
         s.store = false;
         scriptOxd(JMNWRegisterToOXD70::kType, s);
       },
       kEvRegisterReceiveFailed, "Failed to get an acknowledgement for job registration."},
  };
  for (const RegFailure& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t before = causes().size();
    {
      TestCtrlClient client;
      EXPECT_FALSE(init(client, CONTROL_FLAG_CONTROL));
      EXPECT_TRUE(client.threadStarted());
    }  // the destructor wakes and joins the waiting thread
    EXPECT_TRUE(debugLogContains(c.logText));
    EXPECT_TRUE(debugLogContains("registerJob failed. Returning failure"));
    EXPECT_TRUE(eventRaised(kEvRegistrationFailed));
    auto now = causesOnce(before + 1);
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_EQ(now.back().messageId, c.messageId);
    EXPECT_EQ(now.back().messageType, 300);
    if (c.messageId == kEvRegisterRefused) {
      EXPECT_EQ(now.back().arguments, std::vector<std::string>{"no room for it"});
    }
    oxdControl(oxd()).refuseRegistrations(0, "");
    oxd().clearScripts();
    installation().removeSetting("Session", "nJobProcessRegistrationTimeout");
  }
  EXPECT_EQ(leftoverSemaphores(), std::vector<std::string>());
}

TEST_F(JobCtrlClientTest, AFailedMonitorRegistrationIsOnlyLogged) {
  oxd().stop();
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  TestCtrlClient monitor;
  EXPECT_FALSE(init(monitor, CONTROL_FLAG_MONITOR, true));
  EXPECT_TRUE(debugLogContains("Failed to start a session with OXD."));
  // A control registration failing after it is the only pending cause.
  TestCtrlClient control;
  EXPECT_FALSE(init(control, CONTROL_FLAG_CONTROL, true, true));  // names of its own
  auto stored = causesOnce(1);
  usleep(50000);
  stored = causes();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].messageId, kEvRegisterNoSession);
}

TEST_F(JobCtrlClientTest, TheSessionToOxdIsTriedAgainAfterThirtySeconds) {
  oxd().stop();
  HookClock clock;
  clock.hook = [this](uint64_t ms) {
    if (ms == 30000) oxd().start();
  };
  oxplat::ScopedClock scoped(&clock);
  TestCtrlClient client;
  EXPECT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{30000});
  EXPECT_TRUE(debugLogContains(
      "Failed to attach to remote service on retry 1.  We will try again after some time"));
  EXPECT_EQ(oxdControl(oxd()).registrationsOf(job_.jobId).size(), 1u);
  EXPECT_TRUE(client.finishedWorkWithoutExit());

  // Both attempts failing: no session, pending cause 0x13000518.
  oxd().stop();
  clock.hook = nullptr;
  TestCtrlClient second;
  EXPECT_FALSE(init(second, CONTROL_FLAG_CONTROL, true));
  EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{30000, 30000}));
  ASSERT_EQ(causesOnce(1).size(), 1u);
  EXPECT_EQ(causes().back().messageId, kEvRegisterNoSession);
  oxd().start();
}

// The wait between the two attempts is a setting; 0 or a negative value is
// "not configured" and keeps the 30 s.
TEST_F(JobCtrlClientTest, TheWaitBeforeTheSecondOxdAttemptIsASetting) {
  const struct {
    const char* value;
    uint64_t waitMs;
  } cases[] = {{"2000", 2000}, {"0", 30000}, {"-5", 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setSetting("Base", "nOxdReattachDelayMs", c.value);
    oxd().stop();
    HookClock clock;
    clock.hook = [this, &c](uint64_t ms) {
      if (ms == c.waitMs) oxd().start();
    };
    oxplat::ScopedClock scoped(&clock);
    TestCtrlClient client;
    EXPECT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
    EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{c.waitMs});
    EXPECT_TRUE(client.finishedWorkWithoutExit());
  }
}

// 0 is "not configured": the acknowledgement is still awaited (1200 s), not
// only taken when it has already arrived.
TEST_F(JobCtrlClientTest, ARegistrationTimeOutOfZeroWaitsForALateAcknowledgement) {
  setSetting("Session", "nJobProcessRegistrationTimeout", "0");
  oxpeers::PeerScript late;
  // The acknowledgement comes 300 ms late. A client that took zero as "do not wait" would have
  // given up by then and Init would return false.
  late.delayMs = 300;
  late.times = 1;
  scriptOxd(JMNWRegisterToOXD70::kType, late);
  TestCtrlClient client;
  EXPECT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_FALSE(debugLogContains("Did not receive job registration acknowledgement"));
  EXPECT_EQ(oxdControl(oxd()).registrationsOf(job_.jobId).size(), 1u);
  EXPECT_TRUE(client.finishedWorkWithoutExit());
}

TEST_F(JobCtrlClientTest, DelayRegSleepsTheConfiguredDelayBeforeRegistering) {
  // The lower-case value takes effect although the log names the key in capitals.
  setSetting("Base", "sJobCtrlDebug", "delay reg");
  setSetting("Base", "JobCtrlDelay", "1234");
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  TestCtrlClient client;
  EXPECT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{1234});
  EXPECT_TRUE(debugLogContains("Debug key set to DELAY REG, so sleep"));
  EXPECT_TRUE(debugLogContains("Sleep for 1234"));
  client.finishedWorkWithoutExit();

  installation().removeSetting("Base", "JobCtrlDelay");
  // Without this the 1234 from the first client would still be in the list. What remains is the
  // wait used when no delay is configured, 10000 ms.
  clock.clearSleeps();
  TestCtrlClient other;
  EXPECT_TRUE(init(other, CONTROL_FLAG_CONTROL, true));
  EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{10000});
  other.finishedWorkWithoutExit();
}

TEST_F(JobCtrlClientTest, SingleThreadedPollingSeesTheStopAndConfirmsAfterUnregistering) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_FALSE(client.threadStarted());
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_FALSE(debugLogContains("Could not open communication semaphore"));

  // stopJob has to run beside the test: it returns when the client confirms, and that happens only
  // in finishedWorkWithoutExit further down. Called directly it would block until its 10 s are
  // over.
  auto stop = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 5, job_.token.c_str(), 10000);
  });
  bool quit = false;
  // In this mode no thread watches the control semaphore, so each poll has to look at it. The loop
  // gives up after about 2 s, well before the stop itself times out.
  for (int i = 0; i < 2000 && !quit; ++i) {
    quit = client.checkQuitFlag();
    if (!quit) usleep(1000);
  }
  ASSERT_TRUE(quit);
  EXPECT_EQ(client.getJMControlOperation(), 5);
  EXPECT_TRUE(client.checkQuitFlag());  // no second release needed
  EXPECT_TRUE(debugLogContains("Operation 5"));
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  oxpeers::OxdStopOutcome outcome = stop.get();
  EXPECT_EQ(outcome.errorCode, oxpeers::kOxdStopOk);
  EXPECT_EQ(outcome.stoppedCount, 1u);
  EXPECT_TRUE(waitUntil([&] { return oxdControl(oxd()).unregistrations().size() == 1u; }));
}

TEST_F(JobCtrlClientTest, SingleThreadedWithoutAStopLeavesTheWaitSemaphoreAlone) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  // No stop was requested, so nobody waits for a confirmation. A release here would leave a stale
  // count behind that a later stop could take for its own.
  EXPECT_FALSE(debugLogContains("Release wait semaphore["));
  // Reported once: the second call sends nothing.
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  // The wait above returns with the first record. The pause gives a wrongly sent second one time
  // to arrive before the count is checked.
  usleep(50000);
  EXPECT_EQ(oxd().receivedCount(JMNWUnRegisterToOXD70::kType), 1u);
}

// Init takes an empty server name and registers; the end of the work must
// then undo all of it (thread, semaphore, registration) as for any other.
TEST_F(JobCtrlClientTest, AnEmptyServerNameIsFinishedLikeAnyOther) {
  size_t unregistered = 0;
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-threaded" : "control thread");
    TestCtrlClient client;
    ASSERT_TRUE(client.Init(job_.jobId, "", CONTROL_FLAG_CONTROL, OXS_PLATFORMTYPE_CLIENT, false,
                            single, job_.token.c_str(), "client1", false));
    EXPECT_EQ(client.threadStarted(), !single);
    const std::string name = nameOf(&OXJobCtrlClient::getSemaphoreName, client);
    ASSERT_TRUE(semaphoreExists(name));
    EXPECT_TRUE(client.finishedWorkWithoutExit());
    ++unregistered;
    EXPECT_TRUE(waitUntil([&] {
      return oxdControl(oxd()).unregistrations().size() == unregistered;
    })) << "OXD keeps the registration";
    EXPECT_FALSE(semaphoreExists(name)) << "the control semaphore stays";
  }
}

// The session to OXD goes to the machine's own name, or, on a machine with
// the Hubmaster role (bit 0 of the platform type), to the Hubmaster client
// name. OXD listens on 127.0.0.1 only, so 127.0.0.2 is a name that fails.
TEST_F(JobCtrlClientTest, TheSessionToOxdUsesThePhysicalOrTheHubmasterClientName) {
  oxplat::FakeClock clock;  // the failed attach waits 30 s before its retry
  oxplat::ScopedClock scoped(&clock);
  struct Case {
    bool hubmasterRole;
    const char* physical;
    const char* hubmasterClient;
    bool attached;
  } cases[] = {{false, "127.0.0.1", "127.0.0.2", true},
               {false, "127.0.0.2", "127.0.0.1", false},
               {true, "127.0.0.2", "127.0.0.1", true},
               {true, "127.0.0.1", "127.0.0.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hubmasterRole ? "Hubmaster role, " : "") + c.physical);
    if (c.hubmasterRole) setSetting("Hubmaster", "sHubmasterHostName", "127.0.0.1");
    setSetting("Base", "sPhysicalMachineName", c.physical);
    setSetting("Base", "sHubmasterClientName", c.hubmasterClient);
    TestCtrlClient client;
    COxNetwork network;
    EXPECT_EQ(client.startSession(network), c.attached);
  }
}

// Ignored, the quit is not even looked for in the polling mode: OXD's
// release stays with the semaphore.
TEST_F(JobCtrlClientTest, AnIgnoredQuitIsNotPolledForInSingleThreadedMode) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  EXPECT_TRUE(client.ignoreQuitFlag());
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(
      nameOf(&OXJobCtrlClient::getSemaphoreName, client).c_str(), error));
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_FALSE(client.quitFlagRaw());
  EXPECT_TRUE(client.finishedWorkWithoutExit());
}

// With the thread-safe lock, a poll after the end of the work answers
// false at once, even when a release waits on the semaphore's name.
TEST_F(JobCtrlClientTest, AThreadSafePollAfterTheEndOfTheWorkIsFalse) {
  TestCtrlClient client;
  ASSERT_TRUE(client.Init(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                          OXS_PLATFORMTYPE_CLIENT, false, true, job_.token.c_str(), "client1",
                          true));
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  const std::string name = nameOf(&OXJobCtrlClient::getSemaphoreName, client);
  OXSemaphoreHandle stray = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(stray, name.c_str(), error, 1)) << error;
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(stray, error));
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_FALSE(client.quitFlagRaw());
  OXSemaphorUtil::destroySemaphor(stray);
}

// The wait semaphore tells OXD that a stopped worker has quit; only a
// control registration has one to release.
TEST_F(JobCtrlClientTest, OnlyAControlRegistrationReleasesTheWaitSemaphore) {
  struct Case {
    ControlFlags flag;
    bool released;
  } cases[] = {{CONTROL_FLAG_CONTROL, true},
               {CONTROL_FLAG_MONITOR, false},
               {static_cast<ControlFlags>(5), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flag));
    TestCtrlClient client;
    ASSERT_TRUE(init(client, c.flag, true));
    const std::string wait = nameOf(&OXJobCtrlClient::getWaitSemaphoreName, client);
    // OXD made the control registration's; the others get one of the
    // test's, taken, to see whether it is released.
    OXSemaphoreHandle own = nullptr;
    int error = 0;
    if (!semaphoreExists(wait)) {
      ASSERT_TRUE(OXSemaphorUtil::createSemaphor(own, wait.c_str(), error, 1)) << error;
    }
    EXPECT_TRUE(client.releaseWaitSemaphor());
    EXPECT_EQ(OXSemaphorUtil::waitForResource(wait.c_str(), 0, error), c.released);
    if (own) OXSemaphorUtil::destroySemaphor(own);
    EXPECT_TRUE(client.finishedWorkWithoutExit());
  }
}

TEST_F(JobCtrlClientTest, ControlThreadRaisesTheQuitFlagWithTheOperationUnderOxdHome) {
  ::setenv("OXDHOME", instanceDir().c_str(), 1);
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  auto regs = oxdControl(oxd()).registrationsOf(job_.jobId);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0].hasControlArea);
  // With OXDHOME set the key comes from ftok on that directory and the process id. ftok uses only
  // the low eight bits of the id, so process 4660 (0x1234) contributes 0x34. Client and OXD each
  // work the key out and must agree, or the client could not read the operation.
  EXPECT_EQ(regs[0].controlAreaKey, static_cast<int>(ftok(instanceDir().c_str(), getpid())));
  int key = 0;
  client.getSharedMemoryKey(key);
  EXPECT_EQ(key, regs[0].controlAreaKey);

  auto stop = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 9, job_.token.c_str(), 10000);
  });
  while (!client.checkQuitFlag()) usleep(500);
  EXPECT_EQ(client.getJMControlOperation(), 9);
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_EQ(stop.get().stoppedCount, 1u);
  ::unsetenv("OXDHOME");
  noteProcess(getpid());
}

// Mappings of the System V area `shmid` in this process (OXD runs in it too).
int areaMappings(int shmid) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    long long inode = -1;
    fields >> range >> perms >> offset >> device >> inode;
    if (line.find("SYSV") != std::string::npos && inode == shmid) ++count;
  }
  return count;
}

// The agent attaches its control area once, when OXD has accepted it, so that
// a stop reads the operation without attaching (and detaching: an unmap that
// every CPU of the process must see) on its way to the quit flag; it lets go
// of it when it unregisters.
TEST_F(JobCtrlClientTest, TheControlAreaIsAttachedFromRegistrationToUnregistration) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  int key = 0;
  client.getSharedMemoryKey(key);
  const int shmid = shmget(key, 0, 0);
  ASSERT_GE(shmid, 0);
  EXPECT_EQ(areaMappings(shmid), 2);  // OXD's and the agent's

  auto stop = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 9, job_.token.c_str(), 10000);
  });
  ASSERT_TRUE(waitUntil([&] { return client.checkQuitFlag(); }));
  EXPECT_EQ(client.getJMControlOperation(), 9);
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_EQ(stop.get().stoppedCount, 1u);
  ASSERT_TRUE(waitUntil([&] { return oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
  EXPECT_EQ(areaMappings(shmid), 0);
}

TEST_F(JobCtrlClientTest, WithoutAControlAreaTheOperationIsKill) {
  ::unsetenv("OXDHOME");
  TestCtrlClient client;
  ASSERT_TRUE(init(client, static_cast<ControlFlags>(5)));  // OXD makes no area for it
  int key = 0;
  client.getSharedMemoryKey(key);
  // Without OXDHOME the process id itself is the key.
  EXPECT_EQ(key, getpid());
  // Reads the area directly, without a stop. The attach fails with errno 2 (no such entry), and
  // the operation then falls back to kill instead of staying 0.
  client.fetchValuesFromSharedMemory();
  EXPECT_EQ(client.getJMControlOperation(), OXJOB_CNTL_OP_KILL);
  EXPECT_TRUE(debugLogContains("Failed to Attach to Shared Memory errno =2"));
  client.finishedWorkWithoutExit();
}

TEST_F(JobCtrlClientTest, QuitFlagByHandAndIgnoredQuit) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-threaded" : "control thread");
    TestCtrlClient client;
    ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, single));
    EXPECT_FALSE(client.checkQuitFlag());
    // The flag can be raised and taken back without OXD, and the worker sees the same answers with
    // a control thread as with polling.
    EXPECT_TRUE(client.setQuitFlagManually());
    EXPECT_TRUE(client.checkQuitFlag());
    client.resetQuitFlagManually();
    EXPECT_FALSE(client.checkQuitFlag());
    EXPECT_TRUE(client.finishedWorkWithoutExit());
  }

  // Ignored: OXD's release still raises the flag, but the worker is not told.
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  EXPECT_TRUE(client.ignoreQuitFlag());
  auto stop = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 4, job_.token.c_str(), 10000);
  });
  // This watches the raw flag because checkQuitFlag keeps answering false while the quit is
  // ignored, so a loop on it would never see the release arrive.
  for (int i = 0; i < 5000 && !client.quitFlagRaw(); ++i) usleep(1000);
  EXPECT_TRUE(client.quitFlagRaw());
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  // Ignoring the quit hides it only from the worker. Finishing still confirms the stop, so OXD
  // counts the process as stopped.
  EXPECT_EQ(stop.get().stoppedCount, 1u);
}

TEST_F(JobCtrlClientTest, MonitorThreadUnregistersAtOnceWithoutReadingTheArea) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_MONITOR));
  ASSERT_TRUE(waitForRegistrations(job_.jobId, 1));
  oxpeers::OxdStopOutcome outcome =
      oxdControl(oxd()).stopJob(job_.jobId, 6, job_.token.c_str(), 10000);
  EXPECT_EQ(outcome.processCount, 1u);
  EXPECT_EQ(outcome.errorCode, oxpeers::kOxdStopOk);
  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  EXPECT_TRUE(client.checkQuitFlag());
  EXPECT_EQ(client.getJMControlOperation(), 0);  // the area is not read
  EXPECT_TRUE(debugLogContains("Quit flag set, operation 0"));
  // The thread has ended; finishing still succeeds.
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_EQ(oxd().receivedCount(JMNWUnRegisterToOXD70::kType), 1u);
}

TEST_F(JobCtrlClientTest, MonitorReusesAnExistingSemaphore) {
  TestCtrlClient control;
  ASSERT_TRUE(init(control, CONTROL_FLAG_CONTROL, true));
  TestCtrlClient monitor;
  ASSERT_TRUE(init(monitor, CONTROL_FLAG_MONITOR));
  ASSERT_TRUE(oxd().waitForReceived(JMNWRegisterToOXD70::kType, 2));
  EXPECT_FALSE(monitor.hasControlSemaphore());
  EXPECT_TRUE(debugLogContains("Semaphore already exists. Opening the existing SemName : " +
                               std::to_string(job_.jobId) + "_" + std::to_string(getpid())));
  // The monitor thread waits on the one semaphore: a release reaches it.
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(
      nameOf(&OXJobCtrlClient::getSemaphoreName, monitor).c_str(), error));
  for (int i = 0; i < 5000 && !monitor.checkQuitFlag(); ++i) usleep(1000);
  EXPECT_TRUE(monitor.checkQuitFlag());
  EXPECT_FALSE(control.checkQuitFlag());
  EXPECT_TRUE(monitor.finishedWorkWithoutExit());
  EXPECT_TRUE(control.finishedWorkWithoutExit());
}

TEST_F(JobCtrlClientTest, LaptopClientDoesNotWaitForTheWorker) {
  setSetting("Base", "bCloudLaptopClient", "1");
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  oxpeers::OxdStopOutcome outcome =
      oxdControl(oxd()).stopJob(job_.jobId, 5, job_.token.c_str(), 300);
  EXPECT_EQ(outcome.errorCode, oxpeers::kOxdErrNotInTime);
  EXPECT_EQ(outcome.stoppedCount, 0u);
  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  EXPECT_TRUE(client.checkQuitFlag());
  EXPECT_EQ(client.getJMControlOperation(), 5);
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_EQ(oxdControl(oxd()).waitReleasedCount(), 0u);
}

TEST_F(JobCtrlClientTest, DelayRespSleepsInTheControlThreadBeforeActing) {
  setSetting("Base", "sJobCtrlDebug", "DELAY RESP");
  setSetting("Base", "JobCtrlDelay", "777");
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  auto stop = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 5, job_.token.c_str(), 10000);
  });
  while (!client.checkQuitFlag()) usleep(500);
  // The control thread sleeps before it raises the flag, so once the flag has been seen the wait
  // is already recorded.
  EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{777});
  EXPECT_TRUE(debugLogContains("Debug key set to DELAY RESP"));
  EXPECT_TRUE(client.finishedWorkWithoutExit());
  EXPECT_EQ(stop.get().stoppedCount, 1u);
}

// Regression: a process that unregistered while OXD waited for its
// confirmation and then registered again got the wait semaphore of the old
// registration, whose removal at the end of that stop took the name away; the
// next stop waited its whole time for a release the process could not send.
TEST_F(JobCtrlClientTest, ARegistrationDuringAStopKeepsTheWaitSemaphoreForTheNextStop) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL, true));
  const std::string waitName = nameOf(&OXJobCtrlClient::getWaitSemaphoreName, client);
  JMNWRegisterToOXD70 reg;
  client.constructSessionRegMessage(reg);
  JMNWUnRegisterToOXD70 unreg;
  client.constructSessionUnRegMessage(unreg);

  COxNetwork session;
  bool failed = false;
  const std::string oxdAddress = "127.0.0.1*oxd*" + std::to_string(oxd().port()) + "*0";
  ASSERT_FALSE(session.Attach_RemoteService(oxdAddress.c_str(), "JobControlOXD", nullptr, 5, failed)
                   .IsError());
  ASSERT_FALSE(failed);

  auto first = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 5, job_.token.c_str(), 10000);
  });
  ASSERT_TRUE(waitUntil([&] { return client.checkQuitFlag(); }));
  oxsDatabuf_v2 unregBuffer(&unreg, sizeof unreg);
  session.SendXDRMessage(JMNWUnRegisterToOXD70::kType, unregBuffer, 0, 5, failed);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(waitUntil([&] { return oxdControl(oxd()).unregistrations().size() == 1u; }));
  oxsDatabuf_v2 regBuffer(&reg, sizeof reg);
  session.SendXDRMessage(JMNWRegisterToOXD70::kType, regBuffer, 0, 5, failed);
  ASSERT_FALSE(failed);
  JMNWJobRegisterToOXDAck ack{};
  oxsDatabuf_v2 ackBuffer(&ack, sizeof ack);
  unsigned long type = 0;
  bool timedOut = false;
  session.ReceiveXDRMessage(type, ackBuffer, nullptr, 0, 5, timedOut);
  ASSERT_EQ(type, JMNWJobRegisterToOXDAck::kType);
  EXPECT_EQ(ack.errorCode, 0);

  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(waitName.c_str(), error)) << error;
  EXPECT_EQ(first.get().stoppedCount, 1u);
  ASSERT_TRUE(semaphoreExists(waitName));

  auto second = std::async(std::launch::async, [&] {
    return oxdControl(oxd()).stopJob(job_.jobId, 5, job_.token.c_str(), 10000);
  });
  // The client polls no more once it quit: take OXD's release of the control
  // semaphore here, which comes after OXD took stale confirmations away.
  const std::string controlName = nameOf(&OXJobCtrlClient::getSemaphoreName, client);
  ASSERT_TRUE(OXSemaphorUtil::waitForResource(controlName.c_str(), 5000, error)) << error;
  EXPECT_TRUE(OXSemaphorUtil::releaseResource(waitName.c_str(), error)) << error;
  const oxpeers::OxdStopOutcome outcome = second.get();
  EXPECT_EQ(outcome.errorCode, oxpeers::kOxdStopOk);
  EXPECT_EQ(outcome.stoppedCount, 1u);

  session.Disconnect(5, failed);
  // Both stops were confirmed here already; the client's own confirmation may
  // find the name gone with its registration.
  client.finishedWorkWithoutExit();
  EXPECT_TRUE(waitUntil([&] { return !semaphoreExists(waitName); }));
}

// The Job Manager keeps its session to OXD between stops; one whose OXD was
// restarted meanwhile is made again instead of failing the stop.
TEST_F(JobCtrlClientTest, JobManagerStopsReachOxdAgainAfterItRestarted) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      oxd().stop();
      std::string why;
      ASSERT_TRUE(oxd().start(&why)) << why;
    }
    TestCtrlClient client;
    ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
    auto stop = std::async(std::launch::async,
                           [&] { return oxpeers::stopJob(jobManager(), job_.jobId, 5, 10000); });
    ASSERT_TRUE(waitUntil([&] { return client.checkQuitFlag(); }));
    EXPECT_TRUE(client.finishedWorkWithoutExit());
    const oxpeers::JobStopResult result = stop.get();
    EXPECT_TRUE(result.delivered) << result.text;
    EXPECT_EQ(result.errorCode, oxpeers::kOxdStopOk);
    EXPECT_EQ(result.stoppedCount, 1u);
    ASSERT_TRUE(waitUntil([&] { return oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
  }
  EXPECT_EQ(oxpeers::stopRequests(jobManager(), job_.jobId).size(), 3u);
}

// The Job Manager keeps what a stop needs of a job in memory once it has
// stopped it; that must follow the job: a job that ended is not sent to OXD
// again, and a job made again under its id is stopped with its new token.
TEST_F(JobCtrlClientTest, TheJobManagersStopFollowsTheJobsEndAndItsRemaking) {
  auto stopOnce = [&](const char* what) {
    SCOPED_TRACE(what);
    TestCtrlClient client;
    ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
    auto stop = std::async(std::launch::async,
                           [&] { return oxpeers::stopJob(jobManager(), job_.jobId, 5, 10000); });
    ASSERT_TRUE(waitUntil([&] { return client.checkQuitFlag(); }));
    EXPECT_TRUE(client.finishedWorkWithoutExit());
    const oxpeers::JobStopResult result = stop.get();
    EXPECT_TRUE(result.delivered) << result.text;
    EXPECT_EQ(result.errorCode, oxpeers::kOxdStopOk);
    ASSERT_TRUE(waitUntil([&] { return oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
  };
  stopOnce("first stop");

  OXJobClient reporter;
  ASSERT_TRUE(reporter.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, job_.jobId));
  reporter.setToken(job_.token.c_str());
  ASSERT_TRUE(reporter.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1,
                                        0, OXPENDING_CAUSE_NONE));
  const oxpeers::JobStopResult ended = oxpeers::stopJob(jobManager(), job_.jobId, 5, 100);
  EXPECT_FALSE(ended.delivered);
  EXPECT_EQ(ended.text, "the job is no longer running");

  oxpeers::NewJob again;
  again.jobId = job_.jobId;
  job_ = createJob(again);
  stopOnce("the job made again");
  EXPECT_EQ(oxpeers::stopRequests(jobManager(), job_.jobId).size(), 2u);
}

TEST_F(JobCtrlClientTest, OxdRefusesAStopOfAnUnknownJobOrWithAnotherToken) {
  TestCtrlClient client;
  ASSERT_TRUE(init(client, CONTROL_FLAG_CONTROL));
  EXPECT_EQ(oxdControl(oxd()).stopJob(job_.jobId + 1, 5, job_.token.c_str(), 100).errorCode,
            oxpeers::kOxdErrNoProcess);
  EXPECT_EQ(oxdControl(oxd()).stopJob(job_.jobId, 5, "not-the-token", 100).errorCode,
            oxpeers::kOxdErrBadToken);
  // Neither refused stop may have released the control semaphore, so the client still sees no
  // quit.
  EXPECT_FALSE(client.checkQuitFlag());
  EXPECT_TRUE(client.finishedWorkWithoutExit());
}

TEST_F(JobCtrlClientTest, TheThreadSafeLockGuardsTheEndOfWork) {
  TestCtrlClient client;
  ASSERT_TRUE(client.Init(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                          OXS_PLATFORMTYPE_CLIENT, false, true, job_.token.c_str(), "client1",
                          true));
  MDLock* lock = client.lockJobCtrlClient();
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->isSet());
  std::atomic<bool> done{false};
  std::thread finisher([&] {
    client.finishedWorkWithoutExit();
    done = true;
  });
  usleep(50000);
  EXPECT_FALSE(done.load());  // waits for the lock
  client.unlockJobCtrlClient(lock);
  finisher.join();
  EXPECT_TRUE(client.isFinished());
  // A poll after the end answers false at once.
  EXPECT_FALSE(client.checkQuitFlag());

  TestCtrlClient plain;
  EXPECT_EQ(plain.lockJobCtrlClient(), nullptr);
}

TEST_F(JobCtrlClientTest, VmQuitSemaphoreIsOnlyForControlRegistrations) {
  {
    OXVSAJobCtrlClient vsa;
    ASSERT_TRUE(vsa.Initialize(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                               OXS_PLATFORMTYPE_CLIENT, true, true, job_.token.c_str(), "client1",
                               false));
    char name[OXJobCtrlClient::kMaxSemaphoreName];
    vsa.getVMQuitSemaphoreName(name);
    EXPECT_EQ(std::string(name),
              std::to_string(job_.jobId) + "_" + std::to_string(getpid()) + "_VMQUIT");
    EXPECT_FALSE(vsa.checkVMQuitFlag());
    EXPECT_TRUE(oxdControl(oxd()).releaseVmQuit(job_.jobId, getpid()));
    EXPECT_TRUE(vsa.checkVMQuitFlag());
    EXPECT_FALSE(vsa.checkVMQuitFlag());
    EXPECT_TRUE(debugLogContains("VM Quit flag received from OXD."));
    EXPECT_FALSE(oxdControl(oxd()).releaseVmQuit(job_.jobId + 1, getpid()));
    vsa.finishedWorkWithoutExit();
  }
  EXPECT_TRUE(debugLogContains("Closing VM Quit Signal Semaphore handle."));
  {
    OXVSAJobCtrlClient vsa;
    ASSERT_TRUE(vsa.Initialize(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_MONITOR,
                               OXS_PLATFORMTYPE_CLIENT, false, true, job_.token.c_str(), "client1",
                               false));
    EXPECT_FALSE(vsa.checkVMQuitFlag());
    vsa.finishedWorkWithoutExit();
  }
  EXPECT_TRUE(debugLogContains("VM Quit Signal Semaphore Does Not Exist."));
}

// A VM quit semaphore that cannot be opened (here: one left too open by
// someone else) costs the agent only its VM quit signal.
TEST_F(JobCtrlClientTest, AVmQuitSemaphoreThatCannotBeOpenedIsOnlyLogged) {
  const std::string name = std::to_string(job_.jobId) + "_" + std::to_string(getpid()) + "_VMQUIT";
  char systemName[256];
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::systemName(name.c_str(), systemName, sizeof systemName, error));
  sem_t* foreign = sem_open(systemName, O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(foreign, SEM_FAILED);
  ASSERT_EQ(chmod(("/dev/shm/sem." + std::string(systemName + 1)).c_str(), 0644), 0);
  {
    OXVSAJobCtrlClient vsa;
    EXPECT_TRUE(vsa.Initialize(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                               OXS_PLATFORMTYPE_CLIENT, false, true, job_.token.c_str(), "client1",
                               false));
    EXPECT_TRUE(debugLogContains("Error : Failed\tto create VM Quit Signal Semaphore handle [" +
                                 name + "]. Error["));
    EXPECT_EQ(sem_post(foreign), 0);
    EXPECT_FALSE(vsa.checkVMQuitFlag());
    EXPECT_TRUE(vsa.finishedWorkWithoutExit());
  }
  EXPECT_TRUE(debugLogContains("VM Quit Signal Semaphore Does Not Exist."));
  sem_close(foreign);
  sem_unlink(systemName);
}

}  // namespace
}  // namespace oxtest
