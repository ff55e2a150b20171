// Each family of client operation against a peer whose side of the connection
// breaks in one way at a time (FaultProxy in between): the operation returns
// within its time-out with its result and log line, the next one works, and
// the process holds no more descriptors, threads or semaphores than before.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/XdrBytes.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/FaultProxy.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

using Clock = std::chrono::steady_clock;

// The response time-out the tests set, and how long a faulted answer is held
// back: well beyond it.
constexpr int kTimeoutSeconds = 1;
constexpr int kDelayMs = 2000;
// An operation must end within its time-out plus this much.
constexpr auto kSlack = std::chrono::milliseconds(1500);

struct FaultCase {
  const char* what;
  Fault fault;
  bool succeeds;  // the operation still succeeds (the frame arrives whole)
  bool timesOut;  // it fails by its time-out rather than by a broken session
};

const FaultCase kFaults[] = {
    {"answer delayed beyond the time-out", Fault::kDelay, false, true},
    {"answer never comes", Fault::kSilent, false, true},
    {"reset before the answer", Fault::kResetBefore, false, false},
    {"reset inside the answer", Fault::kResetInside, false, false},
    {"closed inside the answer's length", Fault::kCloseInsideLength, false, false},
    {"answer split at every byte", Fault::kSplitEveryByte, true, false},
};

class ProxyFaultTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    setSetting("Session", "nJobManagerResponseTimeout", std::to_string(kTimeoutSeconds));
    job_ = createJob();
    jmProxy_ = std::make_unique<FaultProxy>("127.0.0.1", jobManager().port());
    oxdProxy_ = std::make_unique<FaultProxy>("127.0.0.1", oxd().port());
    std::string why;
    ASSERT_TRUE(jmProxy_->start(&why)) << why;
    ASSERT_TRUE(oxdProxy_->start(&why)) << why;
    setSetting("Base", "nOxdPort", std::to_string(oxdProxy_->port()));
    const std::string address = "127.0.0.1*hubmaster1*" + std::to_string(jmProxy_->port()) + "*" +
                                std::to_string(jmProxy_->port() + 2);
    ASSERT_TRUE(client_.initialize(address.c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                   job_.token.c_str()))
        << logsOf(job_.jobId);
    prefix_ = oxplat::ipcNamePrefix();
  }

  void TearDown() override {
    OXJobClient::terminateAllSessions();
    if (jmProxy_) jmProxy_->stop();
    if (oxdProxy_) oxdProxy_->stop();
    PeerFixture::TearDown();
  }

  void setFault(Fault fault) {
    jmProxy_->setFault(fault, 1, kDelayMs);
    oxdProxy_->setFault(fault, 1, kDelayMs);
  }

  // Runs `op` once clean (to open what stays open: a pooled session, the
  // peers' threads), counts, runs it under each fault and again clean, and
  // counts again.
  template <typename Op, typename Check>
  void runFamily(Op op, Check check) {
    ASSERT_TRUE(op());
    // The first failure opens what stays open for good (the event log); one
    // round under the first fault before counting keeps it out of the figures.
    setFault(Fault::kResetBefore);  // a fault that leaves nothing behind to settle
    OXJobClient::terminateAllSessions();
    (void)op();
    setFault(Fault::kNone);
    ASSERT_TRUE(op());
    const ProcessResources before = quietResources(prefix_);
    for (const FaultCase& c : kFaults) {
      SCOPED_TRACE(c.what);
      setFault(c.fault);
      // Sessions opened before the fault do not see it: start afresh.
      OXJobClient::terminateAllSessions();
      const auto start = Clock::now();
      const bool result = op();
      const auto took = Clock::now() - start;
      EXPECT_EQ(result, c.succeeds);
      EXPECT_LT(took, std::chrono::seconds(kTimeoutSeconds) + kSlack);
      if (!c.succeeds) check(c);
      setFault(Fault::kNone);
      EXPECT_TRUE(op()) << "the next operation after the fault";
      const ProcessResources after = settleResources(prefix_, before);
      EXPECT_EQ(after, before) << "before: " << before.describe()
                               << "; after: " << after.describe();
    }
  }

  JMNWIsJobRunningToJM61 isRunningRecord() const {
    JMNWIsJobRunningToJM61 r;
    std::memset(&r, 0, sizeof r);
    r.jobId = job_.jobId;
    std::strncpy(r.jobToken, job_.token.c_str(), sizeof r.jobToken - 1);
    return r;
  }

  oxpeers::CreatedJob job_;
  OXJobClient client_;
  std::unique_ptr<FaultProxy> jmProxy_;
  std::unique_ptr<FaultProxy> oxdProxy_;
  std::string prefix_;
};

TEST_F(ProxyFaultTest, AnAcknowledgedSendEndsByItsTimeOutOrItsBrokenSession) {
  runFamily(
      [&] {
        JMNWIsJobRunningToJM61 record = isRunningRecord();
        bool sendFailed = false;
        return client_.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                                sizeof record, false, &sendFailed);
      },
      [&](const FaultCase& c) {
        EXPECT_TRUE(debugLogContains(
            c.timesOut ? "JobClient: Did not receive message acknowledgement from jobmanager "
                         "within the timeout period."
                       : "JobClient: ReceiveMessage failed while waiting for message "
                         "acknowledgement from jobmanager."));
      });
}

TEST_F(ProxyFaultTest, AQueryOnItsOwnSessionEndsByItsTimeOutOrItsBrokenSession) {
  runFamily(
      [&] {
        OXJobCntlOp reason{};
        return client_.GetJobQuitReason(reason);
      },
      [&](const FaultCase& c) {
        EXPECT_TRUE(debugLogContains(
            c.timesOut ? "OXJobClient::GetJobQuitReason(), No response from JobManager. "
                         "Disconnecting the connection jobmanager. Err["
                       : "OXJobClient::GetJobQuitReason(), ReceiveMessage from JobManager "
                         "Failed.SessionError["));
      });
}

TEST_F(ProxyFaultTest, TheCompletionToOxdEndsByItsTimeOutOrItsBrokenSession) {
  runFamily(
      [&] { return client_.completeToOXD(); },
      [&](const FaultCase& c) {
        EXPECT_TRUE(debugLogContains(
            "OXJobClient::completeToOXD(), Coult not receive ACK Message from OXD. SessionError["));
        EXPECT_TRUE(debugLogContains(c.timesOut ? "timedOut[TRUE]" : "timedOut[FALSE]"));
      });
}

// A one-way record has no answer to break; what can go wrong is the peer
// going away under a pooled session. The session is found dead before reuse
// and replaced, and no record is lost.
TEST_F(ProxyFaultTest, SendsSurviveThePeerRestartedBetweenTwoMessagesOfAPooledSession) {
  // Straight to the Job Manager: a proxy would end the client's side of a
  // connection only some time after the peer's, and a request sent in
  // between is lost with it, whatever the client does.
  OXJobClient direct;
  ASSERT_TRUE(direct.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job_.token.c_str()));
  ASSERT_TRUE(direct.updateJobProgress(10));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 1));
  const ProcessResources before = quietResources(prefix_);

  jobManager().stop();
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(direct.updateJobProgress(20));
  EXPECT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 2));
  EXPECT_EQ(readJob(job_.jobId)->progress, 20);
  // An acknowledged send across a restart as well.
  EXPECT_TRUE(direct.isJobRunningToJM());
  jobManager().stop();
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(direct.isJobRunningToJM());

  OXJobClient::terminateAllSessions();
  const ProcessResources after = settleResources(prefix_, before);
  // The pool is empty now: descriptors and threads are back to at most what
  // the first send left open, and no semaphore was made.
  EXPECT_LE(after.descriptors, before.descriptors) << after.describe();
  EXPECT_LE(after.threads, before.threads) << after.describe();
  EXPECT_EQ(after.semaphores, before.semaphores);
}

// The peer down at connect: every family fails at once with its log line (no
// time-out to wait for), and works again once the peer is back.
TEST_F(ProxyFaultTest, ThePeerDownAtConnectFailsEachFamilyAtOnce) {
  ASSERT_TRUE(client_.updateJobProgress(1));
  ASSERT_TRUE(client_.completeToOXD());
  OXJobClient::terminateAllSessions();
  jobManager().stop();
  oxd().stop();
  EXPECT_FALSE(client_.updateJobProgress(2));  // opens the logs a failure writes to
  ProcessResources before = quietResources(prefix_);

  const auto start = Clock::now();
  {
    oxplat::FakeClock clock;  // retry waits, if any, pass in no time
    oxplat::ScopedClock scoped(&clock);
    EXPECT_FALSE(client_.updateJobProgress(2));
    EXPECT_TRUE(debugLogContains(
        "OXJobClient::updateJobProgress(), job progress information was not sent."));
    OXJobCntlOp reason{};
    EXPECT_FALSE(client_.GetJobQuitReason(reason));
    JMNWIsJobRunningToJM61 record = isRunningRecord();
    bool sendFailed = false;
    EXPECT_FALSE(client_.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                                  sizeof record, false, &sendFailed));
    EXPECT_TRUE(sendFailed);
    EXPECT_TRUE(debugLogContains("Failed to get session to Job Manager"));
    EXPECT_FALSE(client_.completeToOXD());
    EXPECT_TRUE(
        debugLogContains("OXJobClient::connectToOXD(), Attach to OXD failed.SessionError["));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kTimeoutSeconds) + kSlack);

  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  ASSERT_TRUE(oxd().start(&why)) << why;
  EXPECT_TRUE(client_.updateJobProgress(3));
  OXJobCntlOp reasonAfter{};
  EXPECT_TRUE(client_.GetJobQuitReason(reasonAfter));
  EXPECT_TRUE(client_.completeToOXD());
  OXJobClient::terminateAllSessions();
  jobManager().stop();
  oxd().stop();
  const ProcessResources after = settleResources(prefix_, before);
  EXPECT_EQ(after, before) << "before: " << before.describe() << "; after: " << after.describe();
}

// The other direction: the peers reassemble a hello and a request that
// arrive one byte per segment, and answer them.
TEST_F(ProxyFaultTest, ThePeersTakeAHelloAndARequestSplitAtEveryByte) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> hello;
  oxnet::encodeHello(oxnet::Hello{oxnet::kProtocolVersion, "JobManager", "client1"}, hello);
  oxwire::appendFrameHeader(bytes, oxwire::kFrameHello, 0, hello.size());
  bytes.insert(bytes.end(), hello.begin(), hello.end());
  JMNWIsJobRunningToJM61 record = isRunningRecord();
  std::vector<uint8_t> payload;
  ASSERT_TRUE(oxwire::encodeRecord(*oxwire::findRecord(JMNWIsJobRunningToJM61::kType), &record,
                                   sizeof record, payload, nullptr));
  oxwire::appendFrameHeader(bytes, oxwire::kFrameRecord, JMNWIsJobRunningToJM61::kType,
                            payload.size());
  bytes.insert(bytes.end(), payload.begin(), payload.end());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(jobManager().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (uint8_t b : bytes) {
    ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The hello reply, then the acknowledgement: 0, the job runs.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> frame;
  for (int k = 0; k < 2; ++k) {
    uint8_t len[4];
    ASSERT_EQ(::recv(fd, len, 4, MSG_WAITALL), 4);
    frame.assign(oxwire::getBig32(len), 0);
    ASSERT_EQ(::recv(fd, frame.data(), frame.size(), MSG_WAITALL),
              static_cast<ssize_t>(frame.size()));
  }
  ::close(fd);
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ(oxwire::getBig32(frame.data()), oxwire::kFrameRecord);
  EXPECT_EQ(oxwire::getBig32(frame.data() + 4), JMNWAck::kType);
  EXPECT_EQ(oxwire::getBig32(frame.data() + 8), 0u);
}

}  // namespace
}  // namespace oxtest
