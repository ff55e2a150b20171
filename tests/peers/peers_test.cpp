// The reference Job Manager and OXD driven through the client session layer
// on loopback, as the job clients drive them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/EvEvent.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/PeerFixture.h"

namespace {

using oxpeers::PeerScript;
using oxpeers::ScriptAction;

// A direct session to one of the peers.
class Session {
 public:
  // The attach counts only when the returned error and the failed flag are both clear. A
  // constructor cannot return that result, so it is kept for attached(), which a test checks
  // before it relies on the session.
  Session(uint16_t port, const char* service) {
    // The one port fills both port places of the mangled address, the two that DemangleHostName
    // hands back as port1 and port2.
    const std::string address = MangleHostName("127.0.0.1", "test", port, port);
    bool failed = false;
    CZuError e = net_.Attach_RemoteService(address.c_str(), service, "testclient", 5, failed);
    attached_ = !e.IsError() && !failed;
  }
  bool attached() const { return attached_; }
  COxNetwork& net() { return net_; }

  // The size comes from T and the type defaults to the record's own kType. A record that holds
  // pointers, such as jobIds or eventBlob, needs those buffers alive during the call. The
  // parameter is a plain reference, so a temporary does not bind and callers name each record
  // first.
  template <typename T>
  bool send(T& record, uint32_t type = T::kType) {
    oxsDatabuf_v2 buffer(&record, sizeof record);
    bool failed = false;
    CZuError e = net_.SendXDRMessage(type, buffer, 0, 5, failed);
    return !e.IsError() && !failed;
  }

  // Silence and a broken session are kept apart: a peer scripted not to reply must give kTimeout,
  // one scripted to close must give kError.
  enum class Got { kMessage, kTimeout, kError };
  // Receives one reply into a zeroed area the size of an acknowledgement
  // reply area.
  Got receive(unsigned long& type, long timeoutSeconds = 5) {
    // Without this, a field that the new message does not fill would still show the value of the
    // reply before it.
    std::memset(area_, 0, sizeof area_);
    oxsDatabuf_v2 buffer(area_, sizeof area_);
    bool timedOut = false;
    CZuError e = net_.ReceiveXDRMessage(type, buffer, nullptr, 0, timeoutSeconds, timedOut);
    // The timeout is looked at before the error, so a wait that ran out is reported as kTimeout
    // even if the call returned an error with it.
    if (timedOut) return Got::kTimeout;
    if (e.IsError()) return Got::kError;
    return Got::kMessage;
  }
  // Reads the area as a T without checking that a T arrived, so compare the received type first
  // where several replies are possible. The reference points into the session and its content
  // changes with the next receive().
  template <typename T>
  const T& reply() const {
    return *reinterpret_cast<const T*>(area_);
  }

 private:
  COxNetwork net_;
  bool attached_ = false;
  // The alignment is what lets reply() view these bytes as a record with 64-bit fields.
  alignas(8) unsigned char area_[kAckReplyAreaSize];
};

// N is deduced from the array, so the same helper fits token fields of different sizes. At most N
// - 1 characters are copied over the zeroed field: a longer token is cut but stays terminated.
template <size_t N>
void setToken(char (&field)[N], const std::string& token) {
  std::memset(field, 0, N);
  std::strncpy(field, token.c_str(), N - 1);
}

// Mode 0 replaces the stored progress and mode 2 adds to it: 40 sent with mode 0 and then 15 with
// mode 2 read back as 55. The record is one-way, so a test needs another means to learn that it
// arrived.
JMNWJobProgressUpdate progress(int64_t jobId, const std::string& token, int64_t mode,
                               int32_t value) {
  JMNWJobProgressUpdate r{};
  r.jobId = jobId;
  r.progressMode = mode;
  setToken(r.jobToken, token);
  r.progress = value;
  return r;
}

// Mode 1 asks for an acknowledgement, while the tests that send mode 0 or 2 expect no reply. The
// status fields hold different numbers (4, 3, 2, 5), so two of them swapped on the way to the
// store would be noticed.
JMNWJobCompleteToJM61 completion(int64_t jobId, const std::string& token, int32_t mode) {
  JMNWJobCompleteToJM61 r{};
  r.jobId = jobId;
  r.opType = 4;
  r.jobStatus = 3;
  r.statusFor = 2;
  r.restartPhase = 5;
  r.completeFlag = 1;
  r.completionMode = mode;
  r.completeValue = -7;
  r.pendingCause = 0x13000100;
  std::strcpy(r.applicationName, "backupAgent");
  setToken(r.jobToken, token);
  return r;
}

// This request is answered with a JMNWAck, whose errorCode is 0 for a running job with the right
// token. Tests also send it after one-way records, to have a reply that marks the point where
// those have been taken in.
JMNWIsJobRunningToJM61 isRunning(int64_t jobId, const std::string& token) {
  JMNWIsJobRunningToJM61 r{};
  r.jobId = jobId;
  setToken(r.jobToken, token);
  return r;
}

// An event blob as the job clients build it: a MsgEvent with the streamed
// arguments.
std::vector<char> eventBlob(uint32_t messageId, int number, const char* text) {
  std::vector<char> area(kMsgEventMaxSize, 0);
  EvEvent source;
  auto* event = reinterpret_cast<MsgEvent*>(area.data());
  // The source is tied to the area before anything is streamed, and the length is read only after
  // setMsgEventArguments(), so that the final resize keeps the arguments.
  source.setMsgEvent(event, 0, area.size());
  event->messageId = messageId;
  source << number << text;
  source.setMsgEventArguments();
  area.resize(event->length + 1);  // the terminating zero travels with it
  return area;
}

class PeersTest : public oxtest::PeerFixture {
 protected:
  // Each call opens a new session, so no unread reply from an earlier one can be taken for the
  // next answer.
  Session jm() { return Session(jobManager().port(), "JobManager"); }
};

TEST_F(PeersTest, CreatedJobsReadBackWithDistinctRandomTokens) {
  oxpeers::NewJob spec;
  spec.client = "laptop7";
  spec.jobType = 5;
  const oxpeers::CreatedJob a = createJob(spec);
  const oxpeers::CreatedJob b = createJob();
  // An id and a token given in the spec are used as they are, in place of the generated ones
  // checked above.
  oxpeers::NewJob fixed;
  fixed.jobId = 900;
  fixed.token = std::string("given-token");
  const oxpeers::CreatedJob c = createJob(fixed);

  EXPECT_GT(a.jobId, 0);
  EXPECT_EQ(b.jobId, a.jobId + 1);
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(c.jobId, 900);
  EXPECT_EQ(c.token, "given-token");

  auto view = readJob(a.jobId);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->token, a.token);
  EXPECT_EQ(view->client, "laptop7");
  EXPECT_EQ(view->jobType, 5);
  EXPECT_TRUE(view->running);
  EXPECT_TRUE(view->pendingCauses.empty());
  EXPECT_FALSE(readJob(12345));
  // The list is compared as a whole, so a missing job, an extra one or a different order fails
  // here.
  EXPECT_EQ(jobManager().listJobs(), (std::vector<int64_t>{a.jobId, b.jobId, 900}));
}

TEST_F(PeersTest, StatusRecordsAreStoredFieldByField) {
  const auto job = createJob();
  // The record carries a single token for its whole job list. Giving both jobs the same token lets
  // one pending cause be accepted for both.
  const auto other = createJob(oxpeers::NewJob{"client1", 4, 0, job.token});  // same token
  Session s = jm();
  ASSERT_TRUE(s.attached());

  std::vector<char> blob = eventBlob(0x13000222, 42, "disk full");
  // The list is out of order and names one job twice on purpose. The stored list is expected
  // sorted and without the repeat: three entries go out and two come back.
  int64_t ids[] = {other.jobId, job.jobId, other.jobId};
  JMNWUpdatePendingCauseLoc70 pc{};
  pc.jobCount = 3;
  pc.jobIds = ids;
  pc.pendingValue1 = 11;
  pc.pendingValue2 = -22;
  pc.pendingValue3 = 33;
  pc.messageType = 300;
  pc.pendingFlag1 = 1;
  pc.pendingFlag2 = 0;
  setToken(pc.jobToken, job.token);
  pc.eventLength = static_cast<uint32_t>(blob.size());
  pc.eventBlob = blob.data();
  pc.alertColorLevel = 2;
  pc.popupFlags = 5;
  // This value lies above the signed 32-bit range, so storing it through a signed field of that
  // size would change what is read back.
  pc.popupArgument = 0xFFFFFFF0u;
  pc.customMessageId = -9;
  ASSERT_TRUE(s.send(pc));

  std::vector<char> activityBlob = eventBlob(0x13000333, 1, "scanning");
  JMNWUpdateCurrentActivity act{};
  act.jobCount = 1;
  // Pointing one element into the list with a count of 1 names just the first job, so the activity
  // is sent for that job alone.
  act.jobIds = ids + 1;
  setToken(act.jobToken, job.token);
  act.eventLength = static_cast<uint32_t>(activityBlob.size());
  act.eventBlob = activityBlob.data();
  ASSERT_TRUE(s.send(act));

  JMNWUpdateJobState61 state{};
  // The value needs more than 32 bits, which would expose a state cut to a narrower type.
  state.jobState = 0x1234567890ull;
  state.stateFlag = 1;
  setToken(state.jobToken, job.token);
  state.jobCount = 1;
  state.jobIds = ids + 1;
  ASSERT_TRUE(s.send(state));

  char agent[] = "ma-host-1";
  JMNWMediaAgentUpdate ma{};
  ma.jobId = job.jobId;
  ma.mediaAgentName = agent;
  ASSERT_TRUE(s.send(ma));

  // The order matters: 40 replaces and 15 adds, giving 55. Sent the other way round, the total
  // would end at 40.
  auto replace = progress(job.jobId, job.token, 0, 40);
  auto add = progress(job.jobId, job.token, 2, 15);
  ASSERT_TRUE(s.send(replace));
  ASSERT_TRUE(s.send(add));

  // The fake clock has to be in place before the alive record goes out, because the expected
  // lastAliveTime is the clock's start converted from microseconds to whole seconds. It is
  // declared before its scope object, so it is destroyed after it.
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  JMNWMarkJobAliveUpdate alive{};
  alive.jobId = job.jobId;
  setToken(alive.jobToken, job.token);
  ASSERT_TRUE(s.send(alive));

  auto done = completion(job.jobId, job.token, 0);
  ASSERT_TRUE(s.send(done));
  // Mode 0 brings no reply, so the test waits for the count instead. The completion was sent last
  // on this session, and the checks below rely on the earlier records having been handled by then.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobCompleteToJM61::kType, 1));

  auto view = readJob(job.jobId);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->pendingCauses.size(), 1u);
  const auto& p = view->pendingCauses[0];
  EXPECT_EQ(p.messageId, 0x13000222);
  EXPECT_EQ(p.pendingValue1, 11);
  EXPECT_EQ(p.pendingValue2, -22);
  EXPECT_EQ(p.pendingValue3, 33);
  EXPECT_EQ(p.messageType, 300);
  EXPECT_EQ(p.pendingFlag1, 1);
  EXPECT_EQ(p.pendingFlag2, 0);
  EXPECT_EQ(p.alertColorLevel, 2u);
  EXPECT_EQ(p.popupFlags, 5u);
  EXPECT_EQ(p.popupArgument, 0xFFFFFFF0u);
  EXPECT_EQ(p.customMessageId, -9);
  EXPECT_EQ(p.jobIds, (std::vector<int64_t>{job.jobId, other.jobId}));
  EXPECT_EQ(p.eventBlob, std::vector<uint8_t>(blob.begin(), blob.end()));
  // Streamed arguments come back as text whatever their type was: the number 42 is read as the
  // string "42".
  EXPECT_EQ(p.arguments, (std::vector<std::string>{"42", "disk full"}));
  // The same cause stands against every job of the list.
  ASSERT_EQ(readJob(other.jobId)->pendingCauses.size(), 1u);

  ASSERT_EQ(view->activities.size(), 1u);
  EXPECT_EQ(view->activities[0].messageId, 0x13000333);
  EXPECT_EQ(view->activities[0].arguments, (std::vector<std::string>{"1", "scanning"}));
  EXPECT_EQ(view->state, 0x1234567890ull);
  EXPECT_EQ(view->stateFlag, 1u);
  EXPECT_EQ(view->mediaAgent, "ma-host-1");
  EXPECT_EQ(view->progress, 55);
  EXPECT_EQ(view->lastAliveTime, oxplat::FakeClock::kDefaultStartMicros / 1000000);

  ASSERT_EQ(view->completions.size(), 1u);
  const auto& c = view->completions[0];
  EXPECT_EQ(c.opType, 4);
  EXPECT_EQ(c.jobStatus, 3);
  EXPECT_EQ(c.statusFor, 2);
  EXPECT_EQ(c.restartPhase, 5);
  EXPECT_EQ(c.completeFlag, 1);
  EXPECT_EQ(c.completionMode, 0);
  EXPECT_EQ(c.completeValue, -7);
  EXPECT_EQ(c.pendingCause, 0x13000100);
  EXPECT_EQ(c.applicationName, "backupAgent");
  EXPECT_FALSE(view->running);
  // The whole map is compared, so a record counted under a wrong type or counted twice fails.
  // Progress stands at 2 because the replacing and the adding update both count.
  EXPECT_EQ(view->received, (std::map<uint32_t, uint64_t>{{JMNWUpdatePendingCauseLoc70::kType, 1},
                                                          {JMNWUpdateCurrentActivity::kType, 1},
                                                          {JMNWUpdateJobState61::kType, 1},
                                                          {JMNWMediaAgentUpdate::kType, 1},
                                                          {JMNWJobProgressUpdate::kType, 2},
                                                          {JMNWMarkJobAliveUpdate::kType, 1},
                                                          {JMNWJobCompleteToJM61::kType, 1}}));
}

TEST_F(PeersTest, AcknowledgedRecordsAnswerByJobAndToken) {
  const auto job = createJob();
  Session s = jm();
  ASSERT_TRUE(s.attached());
  // The wrong token is the right one with a character added, so a comparison that stopped at the
  // length of the stored token would accept it. The unknown job comes with a valid token, to show
  // that the id decides that answer.
  struct Case {
    const char* what;
    int64_t jobId;
    std::string token;
    int32_t code;
  } cases[] = {
      {"running job, right token", job.jobId, job.token, 0},
      {"wrong token", job.jobId, job.token + "x", kJmErrBadToken},
      {"empty token", job.jobId, "", kJmErrBadToken},
      {"unknown job", job.jobId + 100, job.token, kJmErrUnknownJob},
  };
  for (const Case& c : cases) {
    auto ask = isRunning(c.jobId, c.token);
    ASSERT_TRUE(s.send(ask)) << c.what;
    unsigned long type = 0;
    ASSERT_EQ(s.receive(type), Session::Got::kMessage) << c.what;
    EXPECT_EQ(type, JMNWAck::kType) << c.what;
    EXPECT_EQ(s.reply<JMNWAck>().errorCode, c.code) << c.what;
  }

  // A completion that asks for an acknowledgement gets one; then the job is
  // no longer running.
  auto done = completion(job.jobId, job.token, 1);
  ASSERT_TRUE(s.send(done));
  unsigned long type = 0;
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  EXPECT_EQ(type, JMNWAck::kType);
  EXPECT_EQ(s.reply<JMNWAck>().errorCode, 0);
  auto ask = isRunning(job.jobId, job.token);
  ASSERT_TRUE(s.send(ask));
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  EXPECT_EQ(s.reply<JMNWAck>().errorCode, kJmErrJobNotRunning);
}

TEST_F(PeersTest, RecordsWithAWrongTokenAreRefusedAndNotStored) {
  const auto job = createJob();
  Session s = jm();
  ASSERT_TRUE(s.attached());
  const std::string wrong = "0123456789abcdef0123456789abcdef";

  auto bad = progress(job.jobId, wrong, 0, 77);
  ASSERT_TRUE(s.send(bad));
  // Mode 1 makes this completion answer. It follows the bad progress record on the same session,
  // so its reply also tells that the progress record has been dealt with.
  auto done = completion(job.jobId, wrong, 1);
  ASSERT_TRUE(s.send(done));
  unsigned long type = 0;
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  EXPECT_EQ(type, JMNWAck::kType);
  EXPECT_EQ(s.reply<JMNWAck>().errorCode, kJmErrBadToken);

  // A list names two jobs but carries the token of one: only that one takes it.
  const auto second = createJob();
  int64_t ids[] = {job.jobId, second.jobId};
  JMNWUpdateJobState61 state{};
  state.jobState = 9;
  setToken(state.jobToken, second.token);
  state.jobCount = 2;
  state.jobIds = ids;
  ASSERT_TRUE(s.send(state));
  // The record is counted as received although one of its two jobs turned it down, so the wait
  // ends.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdateJobState61::kType, 1));

  auto view = readJob(job.jobId);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->progress, 0);
  EXPECT_EQ(view->state, 0u);
  EXPECT_TRUE(view->completions.empty());
  // Refused records do not enter the job's own counts. They appear in the Job Manager's refused
  // counts, checked below.
  EXPECT_TRUE(view->received.empty());
  EXPECT_TRUE(view->running);
  EXPECT_EQ(readJob(second.jobId)->state, 9u);
  EXPECT_EQ(jobManager().refusedCount(JMNWJobProgressUpdate::kType), 1u);
  EXPECT_EQ(jobManager().refusedCount(JMNWJobCompleteToJM61::kType), 1u);

  // The refusal is logged, with neither token in the clear.
  const std::vector<std::string> lines = jobManager().logLines();
  // The refusal must still be traceable: a single line has to hold both the word "refused" and the
  // masked form of the wrong token.
  bool logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    EXPECT_EQ(line.find(job.token), std::string::npos) << line;
    if (line.find("refused") != std::string::npos &&
        line.find(maskToken(wrong.c_str())) != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(PeersTest, ScriptedRepliesReplaceTheNormalAnswer) {
  const auto job = createJob();
  struct Case {
    const char* what;
    PeerScript script;
    unsigned long type;
    int64_t value;  // the code or the job id the reply carries
    // Whether the completion is kept although the reply is scripted. Refuse and the text
    // acknowledgement keep it out; the other three actions change only what is sent back.
    bool stored;
  };
  PeerScript refuse;
  refuse.action = ScriptAction::kRefuse;
  refuse.code = 7;
  PeerScript text;
  text.action = ScriptAction::kAckWithText;
  text.code = 12;
  text.text = "volume offline";
  PeerScript assign;
  assign.action = ScriptAction::kAssignJobId;
  assign.jobId = 1234;
  PeerScript reset;
  reset.action = ScriptAction::kJobIdReset;
  PeerScript other;
  other.action = ScriptAction::kOtherType;
  other.otherType = 0x130000a4;
  const Case cases[] = {
      {"refuse", refuse, JMNWAck::kType, 7, false},
      {"ack with text", text, JMNWAckWithText::kType, 12, false},
      {"assigned job id", assign, JMNWAssignedJobId::kType, 1234, true},
      {"job id reset", reset, JMNWJobIdReset::kType, 0, true},
      {"another type", other, 0x130000a4, 0, true},
  };
  // The cases share one job, so its completions add up: the expected sizes are 0, 0, 1, 2 and 3.
  // Completions are still stored after the first kept one has ended the job.
  size_t stored = 0;
  for (const Case& c : cases) {
    // Each pass sets a script for the same message type, and it takes the place of the one from
    // the pass before.
    scriptJobManager(JMNWJobCompleteToJM61::kType, c.script);
    Session s = jm();
    ASSERT_TRUE(s.attached());
    auto done = completion(job.jobId, job.token, 1);
    ASSERT_TRUE(s.send(done)) << c.what;
    unsigned long type = 0;
    ASSERT_EQ(s.receive(type), Session::Got::kMessage) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    // The reply is read only as the type that arrived. The job id reset and the foreign type are
    // checked by their type alone.
    if (type == JMNWAck::kType) {
      EXPECT_EQ(s.reply<JMNWAck>().errorCode, c.value);
    }
    if (type == JMNWAssignedJobId::kType) {
      EXPECT_EQ(s.reply<JMNWAssignedJobId>().jobId, c.value);
    }
    if (type == JMNWAckWithText::kType) {
      EXPECT_EQ(s.reply<JMNWAckWithText>().errorCode, c.value);
      EXPECT_STREQ(s.reply<JMNWAckWithText>().errorText, "volume offline");
    }
    // Nothing else follows the scripted reply.
    EXPECT_EQ(s.receive(type, 0), Session::Got::kTimeout) << c.what;
    if (c.stored) ++stored;
    EXPECT_EQ(readJob(job.jobId)->completions.size(), stored) << c.what;
  }

  // A script for one message only: the next one is answered normally.
  const auto running = createJob();
  refuse.times = 1;
  scriptJobManager(JMNWIsJobRunningToJM61::kType, refuse);
  Session s = jm();
  // The first request uses up the script and gets its code 7; the second reaches the normal
  // handler and gets 0.
  for (int32_t expected : {7, 0}) {
    auto ask = isRunning(running.jobId, running.token);
    ASSERT_TRUE(s.send(ask));
    unsigned long type = 0;
    ASSERT_EQ(s.receive(type), Session::Got::kMessage);
    EXPECT_EQ(s.reply<JMNWAck>().errorCode, expected);
  }

  // Refusing a one-way record keeps it out of the store but sends nothing:
  // the next request on the session gets its own answer. The same holds for
  // a completion that does not ask for an acknowledgement.
  refuse.times = -1;
  scriptJobManager(JMNWJobProgressUpdate::kType, refuse);
  scriptJobManager(JMNWJobCompleteToJM61::kType, refuse);
  auto update = progress(running.jobId, running.token, 0, 50);
  auto phaseDone = completion(running.jobId, running.token, 2);
  phaseDone.statusFor = 1;
  auto ask = isRunning(running.jobId, running.token);
  // All three are sent before anything is read. A reply to either of the first two would arrive
  // first and carry 7, where the answer to the last one is expected to carry 0.
  ASSERT_TRUE(s.send(update));
  ASSERT_TRUE(s.send(phaseDone));
  ASSERT_TRUE(s.send(ask));
  unsigned long type = 0;
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  EXPECT_EQ(s.reply<JMNWAck>().errorCode, 0);
  EXPECT_EQ(s.receive(type, 0), Session::Got::kTimeout);
  EXPECT_EQ(readJob(running.jobId)->progress, 0);
  EXPECT_TRUE(readJob(running.jobId)->completions.empty());
}

TEST_F(PeersTest, ScriptedSilenceLatenessAndClose) {
  const auto job = createJob();
  auto ask = isRunning(job.jobId, job.token);
  unsigned long type = 0;

  PeerScript late;
  // The action is left at its default, so the normal answer comes, only 300 ms later.
  late.delayMs = 300;
  scriptJobManager(JMNWIsJobRunningToJM61::kType, late);
  {
    Session s = jm();
    ASSERT_TRUE(s.send(ask));
    // A wait of zero seconds must run out while the answer is held back. The second wait then
    // shows that a timeout leaves the session usable and the late reply is not lost.
    EXPECT_EQ(s.receive(type, 0), Session::Got::kTimeout);
    ASSERT_EQ(s.receive(type, 10), Session::Got::kMessage);
    EXPECT_EQ(type, JMNWAck::kType);
    EXPECT_EQ(s.reply<JMNWAck>().errorCode, 0);
  }

  PeerScript never;
  never.action = ScriptAction::kNoReply;
  scriptJobManager(JMNWIsJobRunningToJM61::kType, never);
  {
    Session s = jm();
    ASSERT_TRUE(s.send(ask));
    EXPECT_EQ(s.receive(type, 1), Session::Got::kTimeout);
    EXPECT_TRUE(s.net().IsConnected());
    // The count runs on across sessions: one request from the late case and this one make 2, so an
    // unanswered request counts as received too.
    EXPECT_TRUE(jobManager().waitForReceived(JMNWIsJobRunningToJM61::kType, 2));
  }

  PeerScript close;
  close.action = ScriptAction::kCloseConnection;
  scriptJobManager(JMNWIsJobRunningToJM61::kType, close);
  {
    Session s = jm();
    ASSERT_TRUE(s.send(ask));
    // The long wait is an upper bound only. The closed connection should end it early with an
    // error; a timeout would mean that the session was still open.
    EXPECT_EQ(s.receive(type, 10), Session::Got::kError);
    EXPECT_FALSE(s.net().IsConnected());
  }
  // One request for each of the three scripts: late, unanswered and closed.
  EXPECT_EQ(jobManager().receivedCount(JMNWIsJobRunningToJM61::kType), 3u);
}

TEST_F(PeersTest, TypesWithoutAHandlerAreCountedLoggedAndNotStored) {
  // The daemon's completion notice is a record the Job Manager never handles.
  const auto job = createJob();
  Session s = jm();
  JMNWJobCompleteToOXD notice{};
  notice.jobId = job.jobId;
  ASSERT_TRUE(s.send(notice));
  // No reply is awaited here, so the received count is the sign that the record has arrived. That
  // count includes types without a handler, while the job's own map stays empty.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobCompleteToOXD::kType, 1));
  EXPECT_TRUE(readJob(job.jobId)->received.empty());
  bool logged = false;
  for (const std::string& line : jobManager().logLines())
    if (line.find("unknown message type 0x13000047") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(PeersTest, ConcurrentAgentsEachKeepTheirOwnTotals) {
  constexpr int kAgents = 24;
  constexpr int kUpdates = 40;
  std::vector<oxpeers::CreatedJob> jobs;
  for (int i = 0; i < kAgents; ++i) jobs.push_back(createJob());
  // The threads only count their failures here, and the main thread checks the number after the
  // joins, because a fatal assertion inside a thread would not end the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    // The index is captured by value because the loop changes it while threads are starting. The
    // rest is captured by reference and outlives the threads, which are joined below; the job list
    // is complete before the first one starts.
    agents.emplace_back([&, i] {
      Session s(jobManager().port(), "JobManager");
      if (!s.attached()) {
        ++failures;
        return;
      }
      for (int n = 0; n < kUpdates; ++n) {
        // Every agent adds its own step, so updates booked to the wrong job change a total: 40
        // updates of 1 give 40 for the first agent, 40 of 24 give 960 for the last.
        auto add = progress(jobs[i].jobId, jobs[i].token, 2, i + 1);
        if (!s.send(add)) ++failures;
      }
      // The answer comes after the updates sent before it on this session.
      auto ask = isRunning(jobs[i].jobId, jobs[i].token);
      unsigned long type = 0;
      // The order of the conditions matters: a failed send skips the wait, and the error code is
      // read only once the reply is known to be an acknowledgement.
      if (!s.send(ask) || s.receive(type, 10) != Session::Got::kMessage || type != JMNWAck::kType ||
          s.reply<JMNWAck>().errorCode != 0)
        ++failures;
    });
  }
  for (auto& t : agents) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kAgents; ++i)
    EXPECT_EQ(readJob(jobs[i].jobId)->progress, kUpdates * (i + 1)) << i;
}

TEST_F(PeersTest, AStoppedJobManagerComesBackOnItsPortWithItsJobs) {
  const auto job = createJob();
  // The port is noted while the server runs, to compare it after the restart and to try it in
  // between.
  const uint16_t port = jobManager().port();
  jobManager().stop();
  EXPECT_FALSE(Session(port, "JobManager").attached());
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_EQ(jobManager().port(), port);
  Session s(port, "JobManager");
  ASSERT_TRUE(s.attached());
  // An answer of 0 needs the id, the token and the running state all to have survived the stop.
  auto ask = isRunning(job.jobId, job.token);
  ASSERT_TRUE(s.send(ask));
  unsigned long type = 0;
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  EXPECT_EQ(s.reply<JMNWAck>().errorCode, 0);
}

TEST_F(PeersTest, OxdAnswersTheCompletionNoticeWithTheJobId) {
  Session s(oxd().port(), "JobControlOXD");
  ASSERT_TRUE(s.attached());
  JMNWJobCompleteToOXD notice{};
  notice.jobId = 4242;
  ASSERT_TRUE(s.send(notice));
  unsigned long type = 0;
  ASSERT_EQ(s.receive(type), Session::Got::kMessage);
  // The notice is answered with a type different from its own. The reply is still read through the
  // notice's record, for the job id it carries.
  EXPECT_EQ(type, JMNWJobCompleteToOXD::kAckType);
  EXPECT_EQ(s.reply<JMNWJobCompleteToOXD>().jobId, 4242);
  EXPECT_EQ(oxd().completedJobs(), std::vector<int64_t>{4242});

  PeerScript never;
  never.action = ScriptAction::kNoReply;
  // The script is set while the session is already open and must apply to the next message on it.
  scriptOxd(JMNWJobCompleteToOXD::kType, never);
  ASSERT_TRUE(s.send(notice));
  EXPECT_EQ(s.receive(type, 1), Session::Got::kTimeout);
}

TEST_F(PeersTest, TheLibraryFindsBothPeersThroughTheInstanceSettings) {
  OXPlatformInfo info;
  EXPECT_EQ(info.getOxdPort(), oxd().port());
  // The address is built by the library from the instance settings rather than by the test, so the
  // attach below checks the path that a client takes.
  const std::string oxdAddress = info.getClientHostNameMangled(info.getPhysicalMachine().c_str());
  COxNetwork net;
  bool failed = false;
  CZuError e = net.Attach_RemoteService(oxdAddress.c_str(), "JobControlOXD", nullptr, 5, failed);
  EXPECT_FALSE(e.IsError() || failed) << e.AsString();

  std::string host, name;
  int port1 = 0, port2 = 0;
  ASSERT_TRUE(DemangleHostName(hubmasterName().c_str(), host, name, port1, port2));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port1, jobManager().port());
  EXPECT_EQ(name, info.findHubmasterClientName());
  // The platform type is a set of bits, so the client bit is tested by itself and others may be
  // set beside it.
  EXPECT_TRUE(info.getOXPlatformType() & OXS_PLATFORMTYPE_CLIENT);

  // What the library logs lands where the fixture reads it.
  EvEvent event("peersTest", 77);
  event.Debug("PEERS", "marker line %d", 31);
  event << "marker argument";
  event.MajorEvent(kEvUnexpectedReply, 77);
  EXPECT_TRUE(debugLogContains("marker line 31"));
  // The counterpart to the check above: a search that found whatever it was asked for would fail
  // here.
  EXPECT_FALSE(debugLogContains("marker line 32"));
  EXPECT_TRUE(eventLogContains("marker argument"));
}

class PeersNotStartedTest : public oxtest::PeerFixture {
 protected:
  // The Job Manager is left unstarted, but the fixture still gives out its address. The test can
  // then show the refusal first and start the server on that same port afterwards.
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.startJobManager = false;
    return options;
  }
};

TEST_F(PeersNotStartedTest, AJobManagerNotStartedRefusesAtAKnownAddress) {
  std::string host, name;
  int port1 = 0, port2 = 0;
  ASSERT_TRUE(DemangleHostName(hubmasterName().c_str(), host, name, port1, port2));
  // The port must be known before the start; with 0 the refused attach below would prove nothing.
  ASSERT_GT(port1, 0);
  EXPECT_FALSE(Session(static_cast<uint16_t>(port1), "JobManager").attached());
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(Session(static_cast<uint16_t>(port1), "JobManager").attached());
}

// The programs: a clear refusal of a bad command line, and a server that
// runs until it is told to stop.
std::string program(const char* name) { return std::string(OXTEST_BINARY_DIR) + "/peers/" + name; }

// Turns the wait status of system() into an exit code, or -1 if the command did not exit normally.
// A program that cannot be found gives the shell's 127, which differs from the 0 and 2 expected
// here.
int runStatus(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerPrograms, CommandLineErrorsAndHelp) {
  for (const char* name : {"oxjobmanager", "oxoxd"}) {
    const std::string p = program(name);
    EXPECT_EQ(runStatus(p + " --help"), 0) << name;
    EXPECT_EQ(runStatus(p + " --bogus"), 2) << name;
    // 70000 is above 65535, the highest port number, so it must be refused and not wrapped to
    // another port.
    EXPECT_EQ(runStatus(p + " --port 70000"), 2) << name;
    EXPECT_EQ(runStatus(p + " --port"), 2) << name;
  }
}

TEST(PeerPrograms, JobManagerServesUntilTerminated) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string path = program("oxjobmanager");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // Port 0 lets the system choose a free port, which the parent learns from the first line the
    // server prints into the pipe.
    execl(path.c_str(), path.c_str(), "serve", "--port", "0", "--db",
          ":memory:", static_cast<char*>(nullptr));
    // Reached only if the exec fails. _exit() ends the child without running the exit handlers or
    // flushing the buffers it copied from the test process.
    _exit(127);
  }
  // The parent must give up its own write end, or the read below would never see the end of the
  // pipe if the child died without printing.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_TRUE(fgets(line, sizeof line, in));
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "JobManager listening on 127.0.0.1:%u", &port), 1) << line;
  {
    Session s(static_cast<uint16_t>(port), "JobManager");
    EXPECT_TRUE(s.attached());
    // The in-memory store begins without jobs, so even job 1 is unknown. The reply shows that the
    // server handles requests and does not merely accept connections.
    auto ask = isRunning(1, "x");
    ASSERT_TRUE(s.send(ask));
    unsigned long type = 0;
    ASSERT_EQ(s.receive(type), Session::Got::kMessage);
    EXPECT_EQ(s.reply<JMNWAck>().errorCode, kJmErrUnknownJob);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process killed by the signal would not count as exited, so this holds only if the server
  // catches SIGTERM and ends with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(in);
}

}  // namespace
