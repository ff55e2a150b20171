// The job client core: set-up, sessions, the send, the acknowledged send with
// its retry schedule and reply kinds, and the request/response exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "jobclient/JobClientTestSupport.h"
#include "peers/jobmanager/QueryView.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/RegistrySettings.h"
#include "platform/net/COxNetwork.h"

// GCC pairs the replaced operators below with the library's and warns about
// a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocations of at least this many bytes fail while it is not 0; lets a
// test make the session layer run out of memory in the middle of a send.
static std::atomic<size_t> gFailAllocationsFrom{0};

// Replaces the allocator of the whole test program, so the limit applies to each thread, the
// peers' included. With a limit of 12582912, a request of that size or more throws and a smaller
// one goes through.
void* operator new(std::size_t size) {
  // Relaxed order is enough: the limit is a plain threshold and no other data is published through
  // it.
  const size_t limit = gFailAllocationsFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, while new has to return a
  // real pointer even for size 0. Hence the one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operators above comes from malloc, so each delete form must give it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array and nothrow forms as well, all through the one above: the
// sanitizers' runtimes replace each form on its own, so a form left out would
// neither fail on purpose nor pair with this delete (std::stable_sort's
// buffer comes from the nothrow new and goes back through delete).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // This form is noexcept, so a bad_alloc leaving it would end the program. A caller of the
  // nothrow form expects null instead.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace oxtest {
namespace {

// Sets the limit for as long as the object lives. The limit is global and the destructor sets it
// to 0 rather than to the former value, so objects must not be nested: the end of the inner one
// would lift the limit of the outer. Keep the scope down to the call under test, since other large
// allocations made meanwhile fail as well.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t from) { gFailAllocationsFrom = from; }
  ~FailLargeAllocations() { gFailAllocationsFrom = 0; }
};

using oxpeers::PeerScript;
using oxpeers::ScriptAction;

// A loopback port nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one. getsockname then reads which one
  // it was, and since listen is never called, a connect to it is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

JMNWIsJobRunningToJM61 isRunningRecord(int64_t jobId, const std::string& token) {
  JMNWIsJobRunningToJM61 record;
  // Clears the whole record, so that no uninitialised bytes are sent. It also ends the token:
  // strncpy below copies at most one byte less than the field holds and adds no terminator when it
  // fills that space.
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  std::strncpy(record.jobToken, token.c_str(), sizeof(record.jobToken) - 1);
  return record;
}

// ---- Set-up ------------------------------------------------------------------

TEST_F(JobClientTest, InitWithoutAServerNameLeavesTheClientUninitialised) {
  // The cast gives both elements the type const char*; a bare nullptr next to a string literal
  // would leave the list without a common type.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    TestClient client;
    EXPECT_FALSE(client.init(name, OXS_PLATFORMTYPE_CLIENT, job_.jobId));
    // The missing server name is what marks the client as uninitialised. Later calls then fail
    // with an error text of their own, and the peer receives nothing.
    EXPECT_EQ(client.serverName, nullptr);
    EXPECT_EQ(client.getJMSessionFromPool(), nullptr);
    EXPECT_FALSE(client.updateJobProgress(1));
    EXPECT_STRNE(client.getLastErrorStr(), "");
  }
  EXPECT_TRUE(debugLogContains("No server specified"));
  EXPECT_TRUE(debugLogContains("Trying to attach to JM without initializing the object"));
  EXPECT_EQ(jobManager().receivedCount(JMNWJobProgressUpdate::kType), 0u);
}

TEST_F(JobClientTest, InitializeRefusesAJobIdBelowOneButKeepsTheServer) {
  struct Case {
    long long jobId;
  } cases[] = {{0}, {-5}};
  for (const Case& c : cases) {
    TestClient client;
    EXPECT_FALSE(client.initialize(hubmasterName().c_str(), c.jobId, OXS_PLATFORMTYPE_CLIENT, "t"));
    // The refused id is still stored, and so is the server name, but the token "t" is not. A false
    // result therefore does not mean an unchanged client.
    EXPECT_EQ(client.GetJobID(), c.jobId);
    ASSERT_NE(client.serverName, nullptr);
    EXPECT_EQ(std::string(client.serverName), hubmasterName());
    EXPECT_STREQ(client.getToken(), "");
  }
  EXPECT_TRUE(debugLogContains("OXJobClient::initialize(): Invalid job id passed as parameter."));
}

TEST_F(JobClientTest, TheSecondInitFormTakesATokenlessInitialize) {
  TestClient client;
  // The two init forms differ in the order of their last two arguments: here the job id comes
  // before the platform type, in the other form after it.
  EXPECT_TRUE(client.init(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT));
  EXPECT_EQ(client.GetJobID(), job_.jobId);
  EXPECT_STREQ(client.GetJobToken(), "");
  // The forms that take a client as an argument accept null and answer with 0 or null.
  EXPECT_EQ(OXJobClient::GetJobID(nullptr), 0);
  EXPECT_EQ(OXJobClient::GetJobToken(nullptr), nullptr);
}

TEST_F(JobClientTest, ARecordCarriesTheTokenCutTo63Characters) {
  const std::string token63(63, 'k');
  oxpeers::NewJob spec;
  spec.token = token63;
  oxpeers::CreatedJob job = createJob(spec);
  TestClient client;
  // 82 characters, of which the first 63 are the token the job was created with. The Job Manager
  // accepts the record only if the cut falls exactly there.
  const std::string longToken = token63 + "-and-more-than-fits";
  ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                                longToken.c_str()));
  // The client keeps the token whole; only the copy in the record is cut.
  EXPECT_EQ(client.getToken(), longToken);
  ASSERT_TRUE(client.updateJobProgress(17));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 1));
  EXPECT_EQ(stored(job.jobId).progress, 17);
  EXPECT_EQ(jobManager().refusedCount(JMNWJobProgressUpdate::kType), 0u);
}

TEST_F(JobClientTest, NoLogLineCarriesTheWholeToken) {
  // This is a static member, so a value left by an earlier test in the same process would carry
  // over into this one.
  OXJobClient::lastUpdatedTime = 0;
  ASSERT_TRUE(client_.markJobAlive());
  // A refused acknowledged send and a failed keep-alive log around the token.
  scriptJobManager(JMNWIsJobRunningToJM61::kType, script(ScriptAction::kRefuse, 7));
  EXPECT_FALSE(client_.isJobRunningToJM());
  TestClient noServer;
  noServer.setToken(job_.token.c_str());
  EXPECT_FALSE(noServer.markJobAlive());
  for (const std::string& line : debugLogLines()) {
    EXPECT_EQ(line.find(job_.token), std::string::npos) << line;
  }
  // Without this check the loop above would also pass if no line mentioned the token at all. The
  // masked form shows that it was logged, and how.
  EXPECT_TRUE(debugLogContains(maskToken(job_.token.c_str())));
}

// ---- Settings and roles ------------------------------------------------------

TEST_F(JobClientTest, LogBackupToDiskKeepsEveryMessageLocal) {
  setSetting("~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "1");
  EXPECT_EQ(client_.ShouldSendMsgToJM(), 0);
  EXPECT_TRUE(client_.updateJobProgress(3));
  JMNWIsJobRunningToJM61 record = isRunningRecord(job_.jobId, job_.token);
  // Starts as true, so the check below passes only if the call writes false. A message kept local
  // counts as sent.
  bool sendFailed = true;
  EXPECT_TRUE(client_.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                               sizeof(record), true, &sendFailed));
  EXPECT_FALSE(sendFailed);
  EXPECT_TRUE(debugLogContains("UpdateCacheIfRequired"));
  EXPECT_EQ(jobManager().receivedCount(JMNWJobProgressUpdate::kType), 0u);
  EXPECT_EQ(jobManager().receivedCount(JMNWIsJobRunningToJM61::kType), 0u);
}

TEST_F(JobClientTest, ShouldSendMsgToJMDependsOnTheJobsSettingAndTheLaptopFlag) {
  // A setting of -1 behaves like a missing one and lets messages through; 0 and 1 both keep them
  // local, so 0 does not mean "off" here. The cloud laptop flag keeps them local without a setting
  // for the job.
  struct Case {
    const char* what;
    const char* section;
    std::string key;
    const char* value;
    long long jobId;
    bool send;
  } cases[] = {
      {"setting -1", "~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "-1", job_.jobId,
       true},
      {"setting 0", "~iKorbit", "LogBackupToDisk_" + std::to_string(job_.jobId), "0", job_.jobId,
       false},
      {"other job's setting", "~iKorbit", "LogBackupToDisk_999999", "1", job_.jobId, true},
      {"job id 0 is not looked up", "~iKorbit", "LogBackupToDisk_0", "1", 0, true},
      {"cloud laptop", "Base", "bCloudLaptopClient", "1", job_.jobId, false},
  };
  for (const Case& c : cases) {
    setSetting(c.section, c.key, c.value);
    // A new client for each row, as a client keeps the answer it last worked out.
    TestClient client;
    // init and not initialize, because initialize refuses the job id 0 that one row needs.
    ASSERT_TRUE(client.init(hubmasterName().c_str(), OXS_PLATFORMTYPE_CLIENT, c.jobId));
    EXPECT_EQ(client.ShouldSendMsgToJM() != 0, c.send) << c.what;
    // Each row starts from the fixture's settings; one left behind would decide the following rows
    // too.
    installation().removeSetting(c.section, c.key);
  }
}

// ShouldSendMsgToJM is asked before every message and keeps its answer; the
// answer must follow the settings as a read of them does: a change by
// another process once the settings cache looks at the file again, one
// announced by this process at once.
TEST_F(JobClientTest, ShouldSendMsgToJMKeepsItsAnswerOnlyWhileTheSettingsAreTrusted) {
  // Time moves only through advanceMs, so the test can stand one millisecond before the recheck
  // and then exactly on it.
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  const std::string path = instanceDir() + "/registry.ini";
  const std::string key = "LogBackupToDisk_" + std::to_string(job_.jobId);
  // Rewritten in place, as another process would, with an old modification
  // time so that the cache trusts what it parses.
  auto rewrite = [&](const char* from, const char* to, time_t mtime) {
    std::string text;
    {
      std::ifstream in(path);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = text.find(key + " = " + from);
    ASSERT_NE(at, std::string::npos);
    // The 3 is the length of " = ". "-1" and " 1" are both two characters, so exchanging them
    // leaves the file's size as it was, and only the modification time can give the change away.
    text.replace(at, key.size() + 3 + std::strlen(from), key + " = " + to);
    std::ofstream(path, std::ios::trunc) << text;
    // Access and modification time, in that order. The time is set by hand because the write has
    // just moved it to the present.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  };
  auto sendsLikeARead = [&] {
    // Asked first: the read would refresh the cache for it.
    const int answer = client_.ShouldSendMsgToJM();
    int value = -1;
    // A setting that cannot be read is treated as -1, which means send. The client's answer must
    // agree with this rule.
    if (!OXPlatformInfo().getRegInt("~iKorbit", key.c_str(), value)) value = -1;
    EXPECT_EQ(answer, value == -1 ? 1 : 0);
    return answer;
  };
  const int64_t interval = oxplat::RegistrySettings::kDefaultRecheckMs;

  setSetting("~iKorbit", key, "-1");
  // Writes the same value again just to give the file its old time; the advance then makes the
  // cache look at it.
  rewrite("-1", "-1", 1000000);
  clock.advanceMs(interval);
  EXPECT_EQ(sendsLikeARead(), 1);
  EXPECT_EQ(sendsLikeARead(), 1);

  rewrite("-1", " 1", 1000001);  // same size
  // One millisecond short of the interval the file already says 1, but the answer and a direct
  // read must both still follow the old value. The next millisecond completes the interval.
  clock.advanceMs(interval - 1);
  EXPECT_EQ(sendsLikeARead(), 1) << "within the interval nobody looks at the file";
  clock.advanceMs(1);
  EXPECT_EQ(sendsLikeARead(), 0);

  // Neither size nor time tells this change from the last state, and the clock does not move
  // either. The new answer can come only from the announcement, made first for this one path and
  // then for all of them.
  rewrite(" 1", "-1", 1000001);  // same size and time: only an announcement tells
  oxplat::RegistrySettings::forPath(path)->invalidate();
  EXPECT_EQ(client_.ShouldSendMsgToJM(), 1);
  rewrite("-1", " 1", 1000001);
  oxplat::RegistrySettings::invalidateAll();
  EXPECT_EQ(client_.ShouldSendMsgToJM(), 0);
}

TEST_F(JobClientTest, TheResponseTimeoutDefaultsTo300) {
  struct Case {
    const char* value;
    // Only a positive number is taken as it is: 45 stays 45, while 0, -3, text and a missing
    // setting all give 300.
    int seconds;
  } cases[] = {{nullptr, 300}, {"0", 300}, {"45", 45}, {"-3", 300}, {"soon", 300}};
  for (const Case& c : cases) {
    if (c.value != nullptr)
      setSetting("Session", "nJobManagerResponseTimeout", c.value);
    else
      installation().removeSetting("Session", "nJobManagerResponseTimeout");
    EXPECT_EQ(client_.getDefaultTimeout(), c.seconds) << (c.value ? c.value : "missing");
  }
}

TEST_F(JobClientTest, PlatformTypeOrderDiffersOnAMachineWithTwoRoles) {
  OXS_PLATFORMTYPE type = OXS_PLATFORMTYPE_NONE;
  EXPECT_EQ(client_.getMyPlatformType(), OXS_PLATFORMTYPE_CLIENT);
  EXPECT_TRUE(client_.fetchMyLocalPlatType(type));
  EXPECT_EQ(type, OXS_PLATFORMTYPE_CLIENT);

  // Makes the machine a hubmaster as well as a client. From here on the two methods disagree:
  // getMyPlatformType still answers client, fetchMyLocalPlatType answers hubmaster. Code that uses
  // one cannot simply be moved to the other.
  setSetting("Hubmaster", "sHubmasterHostName", "127.0.0.1");
  EXPECT_EQ(client_.getMyPlatformType(), OXS_PLATFORMTYPE_CLIENT);
  EXPECT_TRUE(client_.fetchMyLocalPlatType(type));
  EXPECT_EQ(type, OXS_PLATFORMTYPE_HUBMASTER);
}

// ---- Sessions ----------------------------------------------------------------

TEST_F(JobClientTest, AnIdleSendOpensAndClosesTheOwnSession) {
  ASSERT_EQ(client_.jmSession, nullptr);
  EXPECT_TRUE(client_.updateJobProgress(4));
  // With no session open, the send opened one for itself and closed it again.
  EXPECT_EQ(client_.jmSession, nullptr);

  bool already = true;
  ASSERT_TRUE(client_.connectToJM(&already));
  EXPECT_FALSE(already);
  // The pointer is kept to show that a send on an open session uses it and leaves it open. Whoever
  // called connectToJM has to call disconnectFromJM.
  COxNetwork* open = client_.jmSession;
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(client_.updateJobProgress(5));
  EXPECT_EQ(client_.jmSession, open);
  EXPECT_TRUE(client_.connectToJM(&already));
  EXPECT_TRUE(already);
  EXPECT_TRUE(client_.disconnectFromJM());
  EXPECT_EQ(client_.jmSession, nullptr);
  // Nothing is open any more, and disconnecting twice is reported as false.
  EXPECT_FALSE(client_.disconnectFromJM());

  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 2));
  EXPECT_EQ(stored(job_.jobId).progress, 5);
}

TEST_F(JobClientTest, APooledSessionIsHandedBackAndNulled) {
  COxNetwork* session = client_.getJMSessionFromPool();
  ASSERT_NE(session, nullptr);
  // A session from the pool belongs to the caller and does not become the client's own, so
  // jmSession stays null.
  EXPECT_EQ(client_.jmSession, nullptr);
  EXPECT_TRUE(client_.releaseJMSessionToPool(session));
  // The release sets the caller's pointer to null, so it cannot be used by mistake afterwards. A
  // second release then gets null and returns false.
  EXPECT_EQ(session, nullptr);
  EXPECT_FALSE(client_.releaseJMSessionToPool(session));
}

TEST_F(JobClientTest, APoolThatNeverGivesASessionIsAskedFourTimesWithGrowingWaits) {
  // The waits below add up to 810 seconds, which the fake clock lets pass at once.
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  TestClient client;
  const std::string address = "127.0.0.1*hub*" + std::to_string(closedPort()) + "*0";
  // initialize succeeds although nothing listens at the address: it does not try to connect.
  ASSERT_TRUE(
      client.initialize(address.c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT, job_.token.c_str()));
  JMNWIsJobRunningToJM61 record = isRunningRecord(job_.jobId, job_.token);
  bool sendFailed = false;
  EXPECT_FALSE(client.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                               sizeof(record), true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  // Four attempts have three waits between them: 30 seconds, 3 minutes and 10 minutes. There is
  // none after the last attempt, which would only delay the failure.
  EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{30000, 180000, 600000}));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(debugLogContains(FXString::Formatted(
        "Failed to get session pool object on retry %d.  We will try again after some time",
        attempt)));
  }
  EXPECT_TRUE(debugLogContains("Failed to get session to Job Manager"));
  EXPECT_STRNE(client.getLastErrorStr(), "");
}

// ---- Reply kinds of the acknowledged send ------------------------------------

class ReplyKindTest : public JobClientTest {
 protected:
  // Counts the lines instead of looking for one, because the event log grows over the cases of a
  // test. The difference between two counts shows what a single case added.
  size_t unexpectedReplyEvents() const {
    size_t n = 0;
    for (const std::string& line : eventLogLines())
      n += line.find("0x13000007") != std::string::npos;
    return n;
  }
};

TEST_F(ReplyKindTest, EachReplyKindOfTheAcknowledgedSend) {
  // The result and sendFailed are separate answers. A refusal or a broken connection sets
  // sendFailed, but a job id reset and a reply of the wrong type return false with sendFailed
  // false. Two replies also change the client's job id: an assigned id replaces it with 1234, a
  // reset with 0.
  struct Case {
    const char* what;
    PeerScript reply;
    bool result;
    bool sendFailed;
    long long jobIdAfter;  // -1: unchanged
    const char* logLine;
    bool unexpectedEvent;
  } cases[] = {
      {"accepted", script(ScriptAction::kNormal), true, false, -1,
       "JobClient: Successfully received acknowledgement from jobmanager.", false},
      {"refused with a code", script(ScriptAction::kRefuse, 7), false, true, -1,
       "JobClient: Jobmanager replied with an error code of [7] in the acknowledgement message.",
       false},
      {"text reply accepted", script(ScriptAction::kAckWithText, 0, "fine"), true, false, -1,
       nullptr, false},
      {"text reply refused", script(ScriptAction::kAckWithText, 9, "job is busy"), false, true, -1,
       "JobClient: Jobmanager replied with an error code of [9] in the acknowledgement message. "
       "Error [job is busy]",
       false},
      {"assigned job id", script(ScriptAction::kAssignJobId, 0, "", 1234), true, false, 1234,
       nullptr, false},
      {"job id reset", script(ScriptAction::kJobIdReset), false, false, 0, nullptr, false},
      {"another type", script(ScriptAction::kOtherType, 0, "", 0, 0x130000a4), false, false, -1,
       "JobClient: Wrong message type [318767268] received while waiting for message "
       "acknowledgement from jobmanager.",
       true},
      {"connection closed", script(ScriptAction::kCloseConnection), false, true, -1,
       "JobClient: ReceiveMessage failed while waiting for message acknowledgement from "
       "jobmanager.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobManager().clearScripts();
    scriptJobManager(JMNWIsJobRunningToJM61::kType, c.reply);
    // A new client for each case, since some replies change its job id and the next case has to
    // start from the original one.
    TestClient client;
    ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                  job_.token.c_str()));
    JMNWIsJobRunningToJM61 record = isRunningRecord(job_.jobId, job_.token);
    const size_t eventsBefore = unexpectedReplyEvents();
    // Starts as the opposite of what is expected, so a flag the call never writes fails the check.
    bool sendFailed = !c.sendFailed;
    EXPECT_EQ(client.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                              sizeof(record), false, &sendFailed),
              c.result);
    EXPECT_EQ(sendFailed, c.sendFailed);
    EXPECT_EQ(client.GetJobID(), c.jobIdAfter == -1 ? job_.jobId : c.jobIdAfter);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(debugLogContains(c.logLine));
    }
    EXPECT_EQ(unexpectedReplyEvents() - eventsBefore, c.unexpectedEvent ? 1u : 0u);
  }
}

// A reply the client did not ask for, with the real answer coming late: the
// exchange that reads the stray fails, and its session is not used again,
// or every later exchange on it would read the answer of the one before.
oxpeers::PeerScript strayThenLateAnswer(uint32_t strayType) {
  oxpeers::PeerScript s = script(ScriptAction::kNormal);
  // The stray goes out at once and the real answer half a second later, when the client has
  // already given up on the exchange. With times at 1 this happens to the first request only, and
  // the later ones are answered normally.
  s.strayType = strayType;
  s.delayMs = 500;
  s.times = 1;
  return s;
}

TEST_F(JobClientTest, AStrayReplyToAQueryDoesNotPutLaterQueriesOneAnswerBehind) {
  oxpeers::setRestartString(jobManager(), job_.jobId, 0, std::string("file=/data/x"));
  scriptJobManager(JMNWLookupRestartString90::kType, strayThenLateAnswer(JMNWAck::kType));
  std::string text;
  // Reads an acknowledgement where the restart string should come, and fails.
  EXPECT_FALSE(client_.getRestartString(&text, JM_RESTART_LOOKUP_DEFAULT));
  // Two queries with different answers take turns. If the first session were used again, the late
  // restart string would answer the quit reason query, and each later query would read the answer
  // of the one before.
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    OXJobCntlOp reason{};
    EXPECT_TRUE(client_.GetJobQuitReason(reason));
    // The text is cleared so that the value of an earlier round cannot pass for this one.
    text.clear();
    EXPECT_TRUE(client_.getRestartString(&text, JM_RESTART_LOOKUP_DEFAULT));
    EXPECT_EQ("file=/data/x", text);
  }
}

TEST_F(JobClientTest, AStrayReplyToAnAcknowledgedMessageDoesNotAcceptTheNextOne) {
  scriptJobManager(JMNWIsJobRunningToJM61::kType,
                   strayThenLateAnswer(JMNWLookupRestartStringResp::kType));
  // The second message is refused while the late answer to the first is an acceptance. If the
  // completion read that one, it would report success for something the Job Manager had turned
  // down.
  scriptJobManager(JMNWJobCompleteToJM61::kType, script(ScriptAction::kRefuse, 7));
  JMNWIsJobRunningToJM61 record = isRunningRecord(job_.jobId, job_.token);
  EXPECT_FALSE(client_.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                                sizeof(record), false, nullptr));
  // The late acceptance of the first message must not answer the second.
  EXPECT_FALSE(client_.sendCompleteToJM(OXJobStatus(1), OXJobStatusFor(2), 4, 0, false, 1, 0,
                                        OXPendingCause(0)));
  // The code 7 shows that the completion failed by its own answer and not by a broken session.
  EXPECT_TRUE(debugLogContains(
      "JobClient: Jobmanager replied with an error code of [7] in the acknowledgement message."));
}

TEST_F(JobClientTest, AnAcknowledgementThatNeverComesTimesOut) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  scriptJobManager(JMNWIsJobRunningToJM61::kType, script(ScriptAction::kNoReply));
  JMNWIsJobRunningToJM61 record = isRunningRecord(job_.jobId, job_.token);
  bool sendFailed = false;
  EXPECT_FALSE(client_.sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record,
                                                sizeof(record), false, &sendFailed));
  EXPECT_TRUE(sendFailed);
  EXPECT_TRUE(debugLogContains(
      "JobClient: Did not receive message acknowledgement from jobmanager within the timeout "
      "period."));
  // The late reply is not taken for the answer to the next request.
  jobManager().clearScripts();
  // The timed-out exchange leaves the client usable: the next request gets its own answer.
  EXPECT_TRUE(client_.isJobRunningToJM());
}

TEST_F(JobClientTest, AFailedSendIsReportedAndClosesTheOwnSession) {
  TestClient client;
  ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job_.token.c_str()));
  // Opens the own session first, so that there is one to close. A successful send would leave it
  // open; a failed one must not, which is why jmSession is null afterwards.
  ASSERT_TRUE(client.connectToJM(nullptr));
  // A count with no data behind it cannot be encoded: the send fails.
  JMNWUpdateCurrentActivity record;
  std::memset(&record, 0, sizeof(record));
  record.jobCount = 2;
  record.jobIds = nullptr;
  EXPECT_FALSE(client.sendMsgToJM(JMNWUpdateCurrentActivity::kType, &record, sizeof(record)));
  EXPECT_EQ(client.jmSession, nullptr);
  EXPECT_TRUE(
      debugLogContains("JobClient: SendMessage to JobManager Failed.MessageType[318767375]"));
  EXPECT_STRNE(client.getLastErrorStr(), "");
}

// The send raising an exception (here: memory running out while the record
// is encoded) is a failed send, not a successful one.
TEST_F(JobClientTest, AnExceptionDuringTheSendIsNotASuccess) {
  // 12582912 bytes, far more than the other allocations on the way need. A limit of this size
  // fails the buffer for the encoded record and still lets the log line be written.
  const size_t blobSize = 12u << 20;
  // Allocated before the limit is set, or this buffer itself would fail.
  std::unique_ptr<char[]> blob(new char[blobSize]);
  std::memset(blob.get(), 'x', blobSize);
  int64_t ids[1] = {job_.jobId};
  JMNWUpdateCurrentActivity record;
  std::memset(&record, 0, sizeof(record));
  // Apart from its size the record is valid, with one id behind the count of one, so the send
  // cannot fail for the reason used in the test above.
  record.jobCount = 1;
  record.jobIds = ids;
  record.eventLength = static_cast<uint32_t>(blobSize);
  record.eventBlob = blob.get();
  // Starts as true, so an exception that skipped the result would show as a success.
  bool sent = true;
  {
    FailLargeAllocations failing(blobSize);
    sent = client_.sendMsgToJM(JMNWUpdateCurrentActivity::kType, &record, sizeof(record));
  }
  EXPECT_FALSE(sent);
  EXPECT_TRUE(debugLogContains(
      "SendMsgToJM threw an unknown exception while sending the message [318767375]"));
  EXPECT_EQ(client_.jmSession, nullptr);
  // Once memory is back, the same client sends again without being initialised anew.
  EXPECT_TRUE(client_.updateJobProgress(8));
}

// A report whose event area cannot be had is lost whole: nothing goes out,
// the out-of-memory event names the job and carries no arguments, and what
// was streamed for it does not turn up in the next report.
TEST_F(JobClientTest, APendingCauseWithoutMemoryForItsEventIsLostWhole) {
  // An argument streamed into the client waits for the next report. Here that report fails, and
  // the argument must go with it.
  client_ << "lost argument";
  {
    FailLargeAllocations failing(kMsgEventMaxSize);
    EXPECT_FALSE(client_.setPendingCause(0x13000321));
  }
  std::vector<std::string> fields;
  for (const std::string& line : eventLogLines()) {
    // The tabs around the id match it as a whole field, so the same digits inside an argument do
    // not count.
    if (line.find("\t0x13000001\t") == std::string::npos) continue;
    size_t start = 0;
    // Cuts the line at each tab and keeps empty fields, so the positions checked below hold. The
    // last field has no tab after it and is added after the loop.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
  }
  // The fields of all matching lines go into one list, so a second event would give more than 11
  // and none would give 0.
  ASSERT_EQ(fields.size(), 11u) << "one out-of-memory event";
  EXPECT_EQ(fields[3], "Critical");
  EXPECT_EQ(fields[6], std::to_string(job_.jobId));
  EXPECT_EQ(fields[9], "") << "no arguments";

  client_ << "kept argument";
  ASSERT_TRUE(client_.setPendingCause(0x13000322));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdatePendingCauseLoc70::kType, 1));
  std::vector<oxpeers::PendingCauseView> causes = stored(job_.jobId).pendingCauses;
  // The one stored cause is the second, 0x13000322: the first never reached the Job Manager.
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].messageId, 0x13000322);
  // Had the failed report left its argument behind, it would stand here before the kept one.
  EXPECT_EQ(causes[0].arguments, std::vector<std::string>{"kept argument"});
}

// ---- The request/response exchange on the own session ------------------------

class ExchangeTest : public JobClientTest {
 protected:
  TestClient::ExchangeTexts texts() {
    // The placeholders are filled in by the exchange. The common prefix keeps these lines apart
    // from those the client writes with its own texts.
    TestClient::ExchangeTexts t;
    t.couldNotSend = "exchange: could not send";
    t.noResponse = "exchange: no response. Err[%s]";
    t.receiveFailed = "exchange: receive failed. SessionError[%ld], errorString[%s]";
    t.invalidMessage = "exchange: invalid message";
    return t;
  }

  // Both outputs are written only when a reply reaches the callback. After a time-out or a broken
  // connection they keep the caller's values, which tells the tests that the callback did not run.
  bool exchange(unsigned long* seenType, bool* openDuringReply) {
    JMNWIsJobRunningToJM61 request = isRunningRecord(job_.jobId, job_.token);
    JMNWAck reply;
    return client_.exchangeOnOwnSession(
        JMNWIsJobRunningToJM61::kType, &request, sizeof(request), &reply, sizeof(reply),
        client_.getDefaultTimeout(), texts(), [&](unsigned long type, void* area) {
          *seenType = type;
          *openDuringReply = client_.jmSession != nullptr;
          // The type is checked before the cast: the reply area holds an acknowledgement only if
          // the type says so, and the error code of another record would be meaningless.
          if (type != JMNWAck::kType) return TestClient::ReplyVerdict::kUnexpected;
          return static_cast<JMNWAck*>(area)->errorCode == 0 ? TestClient::ReplyVerdict::kAccepted
                                                             : TestClient::ReplyVerdict::kRefused;
        });
  }
};

TEST_F(ExchangeTest, TheOwnSessionStaysOpenForTheReplyAndIsHandedBackAfter) {
  unsigned long type = 0;
  bool open = false;
  EXPECT_TRUE(exchange(&type, &open));
  EXPECT_EQ(type, JMNWAck::kType);
  // The callback still saw the session open, and after the exchange it is gone. A callback may
  // therefore use the own session, but code after the call may not count on it.
  EXPECT_TRUE(open);
  EXPECT_EQ(client_.jmSession, nullptr);
}

TEST_F(ExchangeTest, AnUnexpectedReplyRaisesTheEventAndWritesTheInvalidLine) {
  scriptJobManager(JMNWIsJobRunningToJM61::kType,
                   script(ScriptAction::kOtherType, 0, "", 0, 0x130000a4));
  unsigned long type = 0;
  bool open = false;
  EXPECT_FALSE(exchange(&type, &open));
  // A reply of the wrong type still reaches the callback. Its verdict, kUnexpected, makes the
  // exchange raise the event and write the invalid message line.
  EXPECT_EQ(type, 0x130000a4u);
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_TRUE(debugLogContains("exchange: invalid message"));
  EXPECT_EQ(client_.jmSession, nullptr);
}

TEST_F(ExchangeTest, NoReplyAndABrokenConnectionEndTheExchange) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  struct Case {
    ScriptAction action;
    const char* line;
  } cases[] = {{ScriptAction::kNoReply, "exchange: no response. Err["},
               {ScriptAction::kCloseConnection, "exchange: receive failed. SessionError["}};
  for (const Case& c : cases) {
    scriptJobManager(JMNWIsJobRunningToJM61::kType, script(c.action));
    unsigned long type = 0;
    bool open = false;
    EXPECT_FALSE(exchange(&type, &open));
    // No reply came, so the callback never ran and the type is still 0.
    EXPECT_EQ(type, 0u);
    EXPECT_TRUE(debugLogContains(c.line)) << c.line;
    EXPECT_EQ(client_.jmSession, nullptr);
  }
  // The same client works again once the peer answers, so neither failure leaves a broken session
  // in its way.
  jobManager().clearScripts();
  unsigned long type = 0;
  bool open = false;
  EXPECT_TRUE(exchange(&type, &open));
}

// On a session the caller holds, the failed send's line names the session's
// error; the session stays the caller's to hand back.
TEST_F(ExchangeTest, AFailedSendOnAHeldSessionNamesTheSessionError) {
  COxNetwork* session = client_.getJMSessionFromPool();
  ASSERT_NE(session, nullptr);
  // A count with no data behind it cannot be encoded: the send fails.
  JMNWUpdateCurrentActivity request;
  std::memset(&request, 0, sizeof(request));
  request.jobCount = 2;
  request.jobIds = nullptr;
  JMNWAck reply;
  TestClient::ExchangeTexts t = texts();
  // This text is set in addition to couldNotSend, and a failed send writes both lines.
  t.sendFailed = "exchange: send failed. SessionError[%ld]::[%s]";
  bool called = false;
  EXPECT_FALSE(client_.exchangeOnSession(session, JMNWUpdateCurrentActivity::kType, &request,
                                         sizeof(request), &reply, sizeof(reply), 5, t,
                                         [&](unsigned long, void*) {
                                           called = true;
                                           return TestClient::ReplyVerdict::kAccepted;
                                         }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(debugLogContains("exchange: could not send"));
  long code = 0;
  std::string text;
  // The session still holds its error after the exchange, so the expected line can be built from
  // the code and text it reports.
  session->GetLastErrorGenericText(code, text, 0);
  EXPECT_TRUE(debugLogContains("exchange: send failed. SessionError[" + std::to_string(code) +
                               "]::[" + text + "]"));
  // Returns true because the exchange neither closed nor handed back the session: that stays with
  // the caller, even after a failure.
  EXPECT_TRUE(client_.releaseJMSessionToPool(session));
}

TEST_F(ExchangeTest, AnUninitialisedClientFailsBeforeSending) {
  TestClient client;
  JMNWIsJobRunningToJM61 request = isRunningRecord(job_.jobId, job_.token);
  JMNWAck reply;
  bool called = false;
  EXPECT_FALSE(client.exchangeOnOwnSession(JMNWIsJobRunningToJM61::kType, &request, sizeof(request),
                                           &reply, sizeof(reply), 5, texts(),
                                           [&](unsigned long, void*) {
                                             called = true;
                                             return TestClient::ReplyVerdict::kAccepted;
                                           }));
  // Without a server there is no session to send on, so the exchange ends before a request leaves
  // and the callback has no reply to judge.
  EXPECT_FALSE(called);
  EXPECT_EQ(jobManager().receivedCount(JMNWIsJobRunningToJM61::kType), 0u);
}

}  // namespace
}  // namespace oxtest
