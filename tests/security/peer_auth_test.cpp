// Only the Job Manager speaks for the Job Manager: the peers' own records
// (stops, grants, whatever else the two peers tell each other) are obeyed
// only on a session that proved it holds the instance's peer key, and OXD's
// registrations cannot be taken over by another user or another token.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "jobctrl/JobCtrlFixture.h"
#include "peers/common/PeerAuth.h"
#include "peers/common/Sha256.h"
#include "platform/MDProcess.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/ControlRecords.h"
#include "peers/records/PeerConsoleRecords.h"
#include "peers/records/PeerControlRecords.h"
#include "peers/records/PeerStreamRecords.h"
#include "security/PeerRecordSender.h"
#include "support/AgentProcess.h"
#include "support/SecondUser.h"

namespace oxtest {
namespace {

std::string hexOf(const oxpeers::Sha256Digest& d) { return oxpeers::toHex(d); }

TEST(PeerDigest, Sha256AndHmacGiveThePublishedVectors) {
  struct Case {
    const char* name;
    std::string data;
    const char* digest;
  };
  const std::vector<Case> sha = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : sha) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(oxpeers::sha256(c.data.data(), c.data.size())), c.digest);
    // Fed in uneven pieces, across block edges, the digest is the same.
    oxpeers::Sha256 pieces;
    for (size_t at = 0; at < c.data.size(); at += 61)
      pieces.update(c.data.data() + at, std::min<size_t>(61, c.data.size() - at));
    EXPECT_EQ(hexOf(pieces.finish()), c.digest);
  }

  struct Mac {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  };
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const std::vector<Mac> macs = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7 (key and data longer than a block)", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Mac& m : macs) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(hexOf(oxpeers::hmacSha256(m.key.data(), m.key.size(), m.data.data(), m.data.size())),
              m.mac);
  }
}

class PeerAuthTest : public JobCtrlFixture {
 protected:
  void SetUp() override {
    JobCtrlFixture::SetUp();
    job_ = createJob();
  }

  std::string oxdAddress() {
    const std::string port = std::to_string(installation().oxd().port());
    return "127.0.0.1*oxd*" + port + "*" + port;
  }
  // A failed Init says why: what the library and the peers logged.
  ::testing::AssertionResult registerVictim(TestCtrlClient& victim) {
    if (victim.Init(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                    OXS_PLATFORMTYPE_CLIENT, false, false, job_.token.c_str(), "client1", false))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Init failed" << logsOf(job_.jobId);
  }
  JMNWRegisterToOXD70 registrationOf(int64_t jobId, const std::string& token) {
    return registrationOfProcess(getpid(), jobId, token);
  }
  int32_t registrationAnswer(const JMNWRegisterToOXD70& r) {
    return oxtest::registrationAnswer(oxdAddress(), r);
  }

  oxpeers::CreatedJob job_;
};

// A stop with the job's own token (anyone can read it in the agent's command
// line) and a grant for a request whose names are all guessable: neither is
// obeyed on a session that has not proved the peer key, whether the sender
// has no key, the wrong one, or is another user who cannot read the key.
TEST_F(PeerAuthTest, AStopOrAGrantOnASessionWithoutThePeerKeyIsRefusedAndChangesNothing) {
  TestCtrlClient victim;
  ASSERT_TRUE(registerVictim(victim));
  JMNWPeerStopJob stop{};
  stop.jobId = job_.jobId;
  stop.operation = 2;
  stop.waitMs = 200;
  std::strncpy(stop.jobToken, job_.token.c_str(), sizeof stop.jobToken - 1);
  JMNWPeerStreamGrant grant{};
  grant.jobId = job_.jobId;
  grant.rcId = 4242;
  const std::string request =
      std::to_string(job_.jobId) + "_" + std::to_string(getpid()) + "_1_WAIT$77";
  std::strncpy(grant.requestId, request.c_str(), sizeof grant.requestId - 1);

  struct Case {
    const char* name;
    uint32_t type;
    void* record;
    size_t size;
    std::string key;
    Outcome expected;
  };
  const std::string wrongKey(64, 'a');
  const std::vector<Case> cases = {
      {"stop, no proof", JMNWPeerStopJob::kType, &stop, sizeof stop, "",
       Outcome::kClosedUnanswered},
      {"stop, wrong key", JMNWPeerStopJob::kType, &stop, sizeof stop, wrongKey,
       Outcome::kNotProved},
      // The same harness with the key: OXD answers (no such request area).
      {"grant, peer key", JMNWPeerStreamGrant::kType, &grant, sizeof grant,
       oxpeers::instancePeerKey(nullptr), Outcome::kAnswered},
      {"grant, no proof", JMNWPeerStreamGrant::kType, &grant, sizeof grant, "",
       Outcome::kClosedUnanswered},
      {"grant, wrong key", JMNWPeerStreamGrant::kType, &grant, sizeof grant, wrongKey,
       Outcome::kNotProved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t refused = oxd().refusedCount(c.type);
    EXPECT_EQ(sendPeerRecord(oxdAddress(), "JobControlOXD", c.key, c.type, c.record, c.size),
              c.expected);
    if (c.expected == Outcome::kClosedUnanswered) {
      EXPECT_EQ(oxd().refusedCount(c.type), refused + 1);
    }
  }

  SecondUser intruder;
  if (intruder.available()) {
    // The key file is the owner's alone; the intruder tries it, then sends
    // the stop as it is.
    const int outcome = intruder.runProgram(
        builtProgram("tests/intruder"), {"stop", instanceDir() + "/" + oxpeers::kPeerKeyFileName,
                                         oxdAddress(), std::to_string(job_.jobId), job_.token});
    EXPECT_EQ(outcome, static_cast<int>(Outcome::kClosedUnanswered));
  } else {
    std::printf("[ SKIPPED  ] the part run as another user: %s\n", intruder.reason().c_str());
  }

  EXPECT_FALSE(victim.quitFlagRaw());
  EXPECT_TRUE(oxpeers::oxdControl(oxd()).waitReleasedCount() == 0);
  // The Job Manager, which holds the key, still stops the job.
  const oxpeers::JobStopResult result = oxpeers::stopJob(jobManager(), job_.jobId, 2, 100);
  EXPECT_TRUE(result.delivered) << result.text;
  EXPECT_EQ(result.processCount, 1u);
  EXPECT_TRUE(waitUntil([&] { return victim.quitFlagRaw(); }));
  EXPECT_TRUE(victim.finishedWorkWithoutExit());
}

// The rule holds the other way too: the Job Manager takes no record of the
// peers' family from a session that has not proved the key, and one that has
// proved it is answered. The console's request carries a key of its own and
// is not asked for the proof.
TEST_F(PeerAuthTest, TheJobManagerAsksThePeerKeyOfEveryPeerRecordButTheConsole) {
  JMNWPeerStopJobReply stray{};
  stray.jobId = job_.jobId;
  EXPECT_EQ(sendPeerRecord(hubmasterName(), "JobManager", "", JMNWPeerStopJobReply::kType, &stray,
                           sizeof stray),
            Outcome::kClosedUnanswered);
  EXPECT_EQ(jobManager().refusedCount(JMNWPeerStopJobReply::kType), 1u);

  COxNetwork session;
  bool failed = true;
  ASSERT_FALSE(session.Attach_RemoteService(hubmasterName().c_str(), "JobManager", "oxd", 5, failed)
                   .IsError());
  std::string why;
  EXPECT_TRUE(oxpeers::provePeerSession(session, oxpeers::instancePeerKey(nullptr), 5, &why))
      << why;

  // Sent as it is: its handler, not the session's proof, decides about it.
  JMNWPeerConsoleRequest console{};
  console.operation = 2;
  std::strncpy(console.consoleKey, "not the key", sizeof console.consoleKey - 1);
  COxNetwork unproved;
  ASSERT_FALSE(
      unproved.Attach_RemoteService(hubmasterName().c_str(), "JobManager", "console", 5, failed)
          .IsError());
  oxsDatabuf_v2 out(&console, sizeof console);
  ASSERT_FALSE(unproved.SendXDRMessage(JMNWPeerConsoleRequest::kType, out, 0, 5, failed).IsError());
  ASSERT_TRUE(jobManager().waitForReceived(JMNWPeerConsoleRequest::kType, 1));
  EXPECT_EQ(jobManager().refusedCount(JMNWPeerConsoleRequest::kType), 0u);
  EXPECT_TRUE(unproved.isReusable());
}

TEST_F(PeerAuthTest, ARegisteredProcessCannotBeRegisteredAgainWithAnotherTokenOrByAnotherUser) {
  TestCtrlClient victim;
  ASSERT_TRUE(registerVictim(victim));
  const size_t registered = oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).size();

  // The same process, the same names, another token: refused, and the
  // registration keeps the token a stop must carry.
  EXPECT_EQ(registrationAnswer(registrationOf(job_.jobId, std::string(32, 'e'))),
            oxpeers::kOxdErrBadToken);
  EXPECT_EQ(oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).size(), registered);
  // Logged with the token masked.
  const std::vector<std::string> lines = oxd().logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("registered again") != std::string::npos &&
           l.find("refused") != std::string::npos;
  }));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(std::string(32, 'e')) != std::string::npos;
  }));

  SecondUser intruder;
  if (intruder.available()) {
    // Another user names this process (its id and start time are public in
    // /proc), for the victim's job and for a job of its own.
    const oxpeers::CreatedJob own = createJob();
    for (const JMNWRegisterToOXD70& r :
         {registrationOf(job_.jobId, job_.token), registrationOf(own.jobId, own.token)}) {
      const int code = intruder.runProgram(builtProgram("tests/intruder"),
                                           {"register", oxdAddress(), std::to_string(r.processId),
                                            std::to_string(r.jobId), r.jobToken});
      EXPECT_EQ(code, oxpeers::kOxdErrNotOwner) << "job " << r.jobId;
    }
    EXPECT_TRUE(oxpeers::oxdControl(oxd()).registrationsOf(own.jobId).empty());
  } else {
    std::printf("[ SKIPPED  ] the part run as another user: %s\n", intruder.reason().c_str());
  }
  EXPECT_EQ(oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).size(), registered);

  // The registered token still stops the job (the process confirms only
  // once it has finished its work, after the short wait given here).
  const oxpeers::JobStopResult result = oxpeers::stopJob(jobManager(), job_.jobId, 2, 100);
  EXPECT_EQ(result.processCount, 1u) << result.text;
  EXPECT_TRUE(waitUntil([&] { return victim.quitFlagRaw(); }));
  EXPECT_TRUE(victim.finishedWorkWithoutExit());
}

// An area already under the process's key. One that is this user's, 0600
// and that nobody is attached to is what an OXD killed while the process (or
// an earlier one with its id: ids come round) was registered leaves behind:
// OXD removes it and makes the area anew. Any other may be in use: OXD cannot
// make the area, so it cannot stop the process; it says so instead of
// answering 0, and the agent reports the failed registration against its job.
TEST_F(PeerAuthTest, AnAreaLeftUnderTheProcessKeyIsReplacedOnlyWhenNobodyCanBeUsingIt) {
  const struct {
    const char* name;
    int mode;
    bool attached;
    bool registers;
  } cases[] = {
      // The refused first: a registration that went through would keep its
      // area past its case.
      {"someone attached", 0600, true, false},
      {"open to others", 0644, false, false},
      {"orphan", 0600, false, true},
  };
  const key_t key = oxpeers::OxdControl::controlAreaKey(getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int squat = shmget(key, 8, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(squat, 0) << "key " << key << " in use already";
    void* held = c.attached ? shmat(squat, nullptr, 0) : nullptr;
    {
      TestCtrlClient victim;
      const bool registered = static_cast<bool>(registerVictim(victim));
      EXPECT_EQ(registered, c.registers) << logsOf(job_.jobId);
      if (registered) {
        const std::vector<std::string> lines = oxd().logLines();
        const std::string said = "removed orphan control area " + std::to_string(squat);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.find(said) != std::string::npos;
        }));
        EXPECT_NE(shmget(key, 0, 0), squat);
        // The new area carries a stop's operation to the process.
        auto stop = std::async(std::launch::async, [&] {
          return oxpeers::oxdControl(oxd()).stopJob(job_.jobId, 9, job_.token.c_str(), 10000);
        });
        EXPECT_TRUE(waitUntil([&] { return victim.checkQuitFlag(); }));
        EXPECT_EQ(victim.getJMControlOperation(), 9);
        EXPECT_TRUE(victim.finishedWorkWithoutExit());
        EXPECT_EQ(stop.get().stoppedCount, 1u);
      } else {
        EXPECT_EQ(shmget(key, 0, 0), squat) << "the area in use is left as it was";
        EXPECT_TRUE(oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).empty());
        EXPECT_TRUE(debugLogContains("OXD replied with a non-zero error code [17]"));
        EXPECT_TRUE(waitUntil([&] { return !readJob(job_.jobId)->pendingCauses.empty(); }));
      }
    }
    if (held) shmdt(held);
    shmctl(squat, IPC_RMID, nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
  }
}

}  // namespace
}  // namespace oxtest
