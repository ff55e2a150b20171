// Per-job queries against the Job Manager peer: restart string, quit reason,
// XML blob, backup attributes and level, each as the peer decoded it, with
// the failure paths of the exchange; and the indexing checkpoint comparison.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobclient/JobClientTestSupport.h"
#include "peers/jobmanager/QueryView.h"

namespace oxtest {
namespace {

using oxpeers::PeerScript;
using oxpeers::QueryRequestView;
using oxpeers::ScriptAction;

// Checks each per-job query from three sides: the return and out values, the record the peer
// decoded, and the log lines. A test plants the peer's answer or script first, runs the client
// call, then reads the requests back through requestsOf. A null client_.jmSession afterwards shows
// that the query did not keep its session. The failure tests loop over the queryOps table, so one
// body covers the same broken exchange for each query in it. The checkpoint test at the end only
// compares strings and uses no peer.
class QueryTest : public JobClientTest {
 protected:
  // The query records the peer decoded, of one type.
  std::vector<QueryRequestView> requestsOf(uint32_t type) {
    // Requests pile up for the whole test. The copy keeps the peer's order, so callers can take
    // back() as the latest request and index the earlier ones.
    std::vector<QueryRequestView> all = oxpeers::queryRequests(jobManager());
    std::vector<QueryRequestView> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [type](const QueryRequestView& v) { return v.type == type; });
    return out;
  }

  // Counts lines, not occurrences. Event lines stay in the log across loop passes, so callers
  // compare a count taken before the action with one taken after it.
  size_t eventCount(const std::string& text) const {
    std::vector<std::string> lines = eventLogLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // Call this before the query whose laptop branch is wanted. Tests pair it with receivedCount to
  // show whether anything reached the Job Manager.
  void becomeLaptop() { setSetting("Base", "bCloudLaptopClient", "1"); }
};

// ---- Restart string --------------------------------------------------------

TEST_F(QueryTest, RestartStringAnswersAsThePeerHoldsThem) {
  struct Case {
    const char* name;
    int32_t lookupType;
    bool set;
    std::optional<std::string> text;
    int32_t errorCode;
    bool expected;
    std::string expectedText;  // the out text afterwards
    const char* line;
  };
  const Case cases[] = {
      {"found", 1, true, std::string("phase=3:file=/data/x"), 0, true, "phase=3:file=/data/x",
       nullptr},
      {"good answer without text", 2, true, std::nullopt, 0, true, "", nullptr},
      {"refused with a code", 3, true, std::string("ignored"), 9, false, "untouched",
       "Error response received from Job Manager on lookup of restart string. Error Code = 9."},
      {"nothing stored", 4, false, std::nullopt, 0, false, "untouched",
       "Error response received from Job Manager on lookup of restart string. Error Code = 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set)
      oxpeers::setRestartString(jobManager(), job_.jobId, c.lookupType, c.text, c.errorCode);
    std::string out = "untouched";
    EXPECT_EQ(c.expected,
              client_.getRestartString(&out, static_cast<JMRestartLookupType>(c.lookupType)));
    EXPECT_EQ(c.expectedText, out);
    if (c.line) {
      EXPECT_TRUE(debugLogContains(c.line));
    }
    EXPECT_EQ(nullptr, client_.jmSession);
    std::vector<QueryRequestView> requests = requestsOf(JMNWLookupRestartString90::kType);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(job_.jobId, requests.back().jobId);
    EXPECT_EQ(c.lookupType, requests.back().value1);
  }
}

TEST_F(QueryTest, RestartStringWithoutOutTextStillSucceeds) {
  // Planted under lookup type 0 and asked for with the default constant, so the good answer is
  // found only if that constant is 0.
  oxpeers::setRestartString(jobManager(), job_.jobId, 0, std::string("x"));
  // A null out pointer is only logged. The exchange still counts as a success, so the result tells
  // the caller that a string exists.
  EXPECT_TRUE(client_.getRestartString(nullptr, JM_RESTART_LOOKUP_DEFAULT));
  EXPECT_TRUE(debugLogContains("The input restart string parameter is NULL."));
}

TEST_F(QueryTest, RestartStringOfAnUnknownJobIsRefused) {
  TestClient other;
  // The peer has no job 999999. It answers with code 2, where a known job with nothing stored gets
  // code 4.
  ASSERT_TRUE(other.initialize(hubmasterName().c_str(), 999999, OXS_PLATFORMTYPE_CLIENT, "t"));
  std::string out = "untouched";
  EXPECT_FALSE(other.getRestartString(&out, JM_RESTART_LOOKUP_DEFAULT));
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(debugLogContains("lookup of restart string. Error Code = 2."));
}

TEST_F(QueryTest, LaptopWithoutCachedRestartStringLeavesTheTextAndSendsNothing) {
  becomeLaptop();
  std::string out = "untouched";
  // Here false comes from the cache having no entry, not from a refusal. The zero count below
  // shows that the Job Manager was never asked.
  EXPECT_FALSE(client_.getRestartString(&out, JM_RESTART_LOOKUP_DEFAULT));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(0u, jobManager().receivedCount(JMNWLookupRestartString90::kType));
}

// ---- Quit reason, XML blob, backup attributes and level -------------------

TEST_F(QueryTest, QuitReasonIsTheOneSetOrTheLastStop) {
  // 77 is a sentinel. With no reason set the call must still write the out value, so NONE replaces
  // it.
  OXJobCntlOp reason = static_cast<OXJobCntlOp>(77);
  EXPECT_TRUE(client_.GetJobQuitReason(reason));
  EXPECT_EQ(OXJOB_CNTL_OP_NONE, reason);

  oxpeers::setQuitReason(jobManager(), job_.jobId, OXJOB_CNTL_OP_KILL);
  EXPECT_TRUE(client_.GetJobQuitReason(reason));
  EXPECT_EQ(OXJOB_CNTL_OP_KILL, reason);
  std::vector<QueryRequestView> requests = requestsOf(JmJobQuitReasonReq::kType);
  // Both calls reached the peer, so the second reason was fetched again and not remembered from
  // the first.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(job_.jobId, requests[1].jobId);
}

TEST_F(QueryTest, XmlBlobIsStoredPerKeyAndReadBack) {
  // Large enough to span many socket reads, with the characters XML escapes.
  std::string xml = "<blob a=\"1\">";
  for (int i = 0; i < 5000; ++i) xml += "<i n=\"" + std::to_string(i) + "\">&amp;&lt;</i>";
  xml += "</blob>";
  ASSERT_TRUE(client_.setXmlBlob(xml.c_str(), 7));
  ASSERT_TRUE(client_.setXmlBlob("<other/>", -1));
  EXPECT_EQ(xml, oxpeers::xmlBlob(jobManager(), job_.jobId, 7).value_or("missing"));

  std::vector<QueryRequestView> sets = requestsOf(JMNWSetXmlBlob::kType);
  ASSERT_EQ(2u, sets.size());
  EXPECT_EQ(job_.jobId, sets[0].jobId);
  EXPECT_EQ(7, sets[0].value1);
  EXPECT_EQ(0, sets[0].value2);  // the 32-bit value that is always 0
  EXPECT_TRUE(sets[0].hasText);
  ASSERT_GT(xml.size(), oxpeers::kKeptRequestText);
  EXPECT_EQ(xml.substr(0, oxpeers::kKeptRequestText), sets[0].text);  // the history is bounded
  EXPECT_TRUE(debugLogContains("setXmlBlob() call received xml [<other/>] for job " +
                               std::to_string(job_.jobId)));

  std::string out;
  EXPECT_TRUE(client_.getXmlBlob(out, 7));
  EXPECT_EQ(xml, out);
  // The read's 32-bit key meets the 64-bit key it was stored under.
  EXPECT_TRUE(client_.getXmlBlob(out, -1));
  EXPECT_EQ("<other/>", out);
  std::vector<QueryRequestView> gets = requestsOf(JMNWGetXmlBlobReq::kType);
  ASSERT_EQ(2u, gets.size());
  EXPECT_EQ(-1, gets[1].value1);

  out = "untouched";
  EXPECT_FALSE(client_.getXmlBlob(out, 8));
  EXPECT_EQ("untouched", out);
  EXPECT_TRUE(debugLogContains(
      "Error response received from Job Manager on lookup of xml blob. Error Code = 4."));
  EXPECT_EQ(nullptr, client_.jmSession);
}

// A good answer (error code 0) that carries no text: the blob is empty,
// not what the caller's string held before.
TEST_F(QueryTest, AGoodXmlBlobAnswerWithoutTextGivesTheEmptyText) {
  scriptJobManager(JMNWGetXmlBlobReq::kType,
                   script(oxpeers::ScriptAction::kOtherType, 0, "", 0, JMNWGetXmlBlobResp::kType));
  std::string out = "untouched";
  EXPECT_TRUE(client_.getXmlBlob(out, 7));
  EXPECT_EQ("", out);
}

TEST_F(QueryTest, XmlBlobSetRefusedOrWithoutText) {
  TestClient other;
  ASSERT_TRUE(other.initialize(hubmasterName().c_str(), 999999, OXS_PLATFORMTYPE_CLIENT, "t"));
  // The log line checked next says "lookup" although this is a set. The read path uses the same
  // words, so that text alone does not tell which call was refused.
  EXPECT_FALSE(other.setXmlBlob("<x/>", 1));
  EXPECT_TRUE(debugLogContains("lookup of xml blob. Error Code = 2."));

  // Null text fails before anything is sent, and the count below therefore stays at the one
  // request from the other client.
  EXPECT_FALSE(client_.setXmlBlob(nullptr, 1));
  EXPECT_EQ(1u, requestsOf(JMNWSetXmlBlob::kType).size());  // only the other client's
}

TEST_F(QueryTest, BackupAttributesAndLevelCarryKeyAndSelector) {
  const uint64_t attributes = 0x8000000000000005ull;  // the top bit must survive
  oxpeers::setBackupAttributes(jobManager(), job_.jobId, attributes);
  oxpeers::setBackupLevel(jobManager(), job_.jobId, 64);

  uint64_t gotAttributes = 0;
  // The key needs 45 bits and the selector is negative, so a cut to 32 bits or a lost sign would
  // show up in the record checked below.
  EXPECT_TRUE(client_.getBkpAttrs(gotAttributes, 0x123456789abcLL, -3));
  EXPECT_EQ(attributes, gotAttributes);
  int level = 0;
  // The signs are swapped against the call above: the key is negative and the selector positive.
  // Both records together cover the sign of both fields.
  EXPECT_TRUE(client_.getBkpLevel(level, -2, 9));
  EXPECT_EQ(64, level);

  std::vector<QueryRequestView> a = requestsOf(JMNWGetBkpAttrReq::kType);
  std::vector<QueryRequestView> l = requestsOf(JMNWGetBkpLevelReq::kType);
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(job_.jobId, a[0].jobId);
  EXPECT_EQ(0x123456789abcLL, a[0].value1);
  EXPECT_EQ(-3, a[0].value2);
  EXPECT_EQ(-2, l[0].value1);
  EXPECT_EQ(9, l[0].value2);
}

TEST_F(QueryTest, AttributesReplyHasNoErrorCodeSoAnyReplyOfItsTypeIsGood) {
  TestClient other;
  ASSERT_TRUE(other.initialize(hubmasterName().c_str(), 999999, OXS_PLATFORMTYPE_CLIENT, "t"));
  // It starts at 5 so that the 0 afterwards is known to come from the reply. A caller gets the
  // same true and 0 for an unknown job as for a job whose attributes are 0.
  uint64_t attributes = 5;
  EXPECT_TRUE(other.getBkpAttrs(attributes, 0, 0));
  EXPECT_EQ(0u, attributes);
}

// ---- The exchange's failure paths, for every query ------------------------

struct QueryOp {
  const char* name;
  // Selects which request the peer's script applies to, and which received count the laptop test
  // reads.
  uint32_t requestType;
  // Runs the query; false leaves `untouched` set when the out value stayed.
  std::function<bool(TestClient&, bool& untouched)> run;
  const char* invalidLine;  // null: the operation writes none
  // Only the fixed start of the log line is compared, because the session error that follows it
  // varies. The method name inside keeps one operation's line from satisfying another's check.
  const char* receiveFailedPrefix;
  // Matched character for character: setXmlBlob's ends in "Err(" and the others' in "Err[".
  const char* noResponsePrefix;
};

// Returns a fresh table on each call. A range-for over the result is sound, because the temporary
// vector lives until the loop ends. A new query added here is picked up by the four tests that
// loop over the table.
std::vector<QueryOp> queryOps() {
  return {
      {"getRestartString", JMNWLookupRestartString90::kType,
       [](TestClient& c, bool& untouched) {
         std::string out = "u";
         bool r = c.getRestartString(&out, JM_RESTART_LOOKUP_DEFAULT);
         // The comparison is evaluated first and its result stored, so untouched is true only if
         // the sentinel "u" survived the call.
         untouched = out == "u";
         return r;
       },
       "Invalid message received when getting restart string",
       "OXJobClient::getRestartString(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::getRestartString(), No response from JobManager. Disconnecting the "
       "connection jobmanager. Err["},
      {"GetJobQuitReason", JmJobQuitReasonReq::kType,
       [](TestClient& c, bool& untouched) {
         // 55 serves as a sentinel that no test plants as a real answer.
         OXJobCntlOp out = static_cast<OXJobCntlOp>(55);
         bool r = c.GetJobQuitReason(out);
         untouched = out == 55;
         return r;
       },
       nullptr,
       "OXJobClient::GetJobQuitReason(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::GetJobQuitReason(), No response from JobManager. Disconnecting the "
       "connection jobmanager. Err["},
      {"setXmlBlob", JMNWSetXmlBlob::kType,
       [](TestClient& c, bool& untouched) {
         // A set has no out value to disturb, so the flag is simply true and the shared assertions
         // hold for it too.
         untouched = true;
         return c.setXmlBlob("<x/>", 1);
       },
       "Invalid message received when getting xml blob",
       "OXJobClient::setXmlBlob(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::setXmlBlob(), No response from JobManager. Disconnecting the connection "
       "jobmanager. Err("},
      {"getXmlBlob", JMNWGetXmlBlobReq::kType,
       [](TestClient& c, bool& untouched) {
         std::string out = "u";
         bool r = c.getXmlBlob(out, 1);
         untouched = out == "u";
         return r;
       },
       "Invalid message received when getting xml blob",
       "OXJobClient::getXmlBlob(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::getXmlBlob(), No response from JobManager. Disconnecting the connection "
       "jobmanager. Err["},
      {"getBkpAttrs", JMNWGetBkpAttrReq::kType,
       [](TestClient& c, bool& untouched) {
         uint64_t out = 55;
         bool r = c.getBkpAttrs(out, 1, 1);
         untouched = out == 55;
         return r;
       },
       "Invalid message received when getting Backup Attributes",
       "OXJobClient::getBkpAttrs(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::getBkpAttrs(), No response from JobManager. Disconnecting the connection "
       "jobmanager. Err["},
      {"getBkpLevel", JMNWGetBkpLevelReq::kType,
       [](TestClient& c, bool& untouched) {
         int out = 55;
         bool r = c.getBkpLevel(out, 1, 1);
         untouched = out == 55;
         return r;
       },
       "Invalid message received when getting Backup Level",
       "OXJobClient::getBkpLevel(), ReceiveMessage from JobManager Failed.SessionError[",
       "OXJobClient::getBkpLevel(), No response from JobManager. Disconnecting the connection "
       "jobmanager. Err["},
  };
}

TEST_F(QueryTest, AReplyOfTheWrongTypeIsNeverInterpreted) {
  for (const QueryOp& op : queryOps()) {
    SCOPED_TRACE(op.name);
    // Every query reply type is a record the codec knows; a JMNWAck of code 0
    // would read as "found" in most of them if it were interpreted.
    scriptJobManager(op.requestType, script(ScriptAction::kOtherType, 0, "", 0, JMNWAck::kType));
    // Events raised for earlier operations are still in the log, so only the difference shows that
    // this one raised exactly one.
    const size_t eventsBefore = eventCount("0x13000007");
    bool untouched = false;
    EXPECT_FALSE(op.run(client_, untouched));
    EXPECT_TRUE(untouched);
    EXPECT_EQ(eventsBefore + 1, eventCount("0x13000007"));
    // GetJobQuitReason writes no such line. For that operation the event count is the only trace
    // checked.
    if (op.invalidLine) {
      EXPECT_TRUE(debugLogContains(op.invalidLine));
    }
    EXPECT_EQ(nullptr, client_.jmSession);
  }
}

TEST_F(QueryTest, AClosedConnectionIsAReceiveFailure) {
  for (const QueryOp& op : queryOps()) {
    SCOPED_TRACE(op.name);
    // The peer drops the connection instead of answering. This must be reported as a failed
    // receive, with a different log line from a peer that stays silent.
    scriptJobManager(op.requestType, script(ScriptAction::kCloseConnection));
    bool untouched = false;
    EXPECT_FALSE(op.run(client_, untouched));
    EXPECT_TRUE(untouched);
    EXPECT_TRUE(debugLogContains(op.receiveFailedPrefix));
    EXPECT_EQ(nullptr, client_.jmSession);
  }
}

TEST_F(QueryTest, NoAnswerWithinTheResponseTimeOut) {
  // Shortens the wait to one second. Each operation in the loop sits out the full time-out, so the
  // setting bounds how long the test runs.
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  for (const QueryOp& op : queryOps()) {
    SCOPED_TRACE(op.name);
    PeerScript silent = script(ScriptAction::kNoReply);
    silent.times = 1;
    scriptJobManager(op.requestType, silent);
    bool untouched = false;
    EXPECT_FALSE(op.run(client_, untouched));
    EXPECT_TRUE(untouched);
    EXPECT_TRUE(debugLogContains(op.noResponsePrefix));
    EXPECT_EQ(nullptr, client_.jmSession);
  }
}

TEST_F(QueryTest, LaptopAnswersEveryOtherQueryAtOnceAndUntouched) {
  becomeLaptop();
  for (const QueryOp& op : queryOps()) {
    if (op.requestType == JMNWLookupRestartString90::kType) continue;  // asks the cache
    SCOPED_TRACE(op.name);
    bool untouched = false;
    // Success here says nothing about the out value. A caller that may run on a laptop has to
    // initialise it before the call.
    EXPECT_TRUE(op.run(client_, untouched));
    EXPECT_TRUE(untouched);
    EXPECT_EQ(0u, jobManager().receivedCount(op.requestType));
  }
  // The loop ran setXmlBlob with key 1 and got true, yet nothing was stored at the Job Manager.
  EXPECT_FALSE(oxpeers::xmlBlob(jobManager(), job_.jobId, 1).has_value());
}

// ---- Indexing checkpoints --------------------------------------------------

TEST(IndexingCheckpoint, SecondTokenMustFollowTheFirst) {
  struct Case {
    const char* first;
    const char* second;
    bool expected;
  };
  const Case cases[] = {
      {"a:b:5:x", "a:b:6:y", false},   // a later field differs
      {"a:b:5", "a:b:6", true},        // the sequence moves on by one
      {"a:b:5", "a:b:5:extra", true},  // equal sequence; fields past the shorter not compared
      {"a:b:5:x:1", "a:b:6:x", true},
      {"a:b:5", "a:b:7", false},    // skipped one
      {"a:b:6", "a:b:5", false},    // went back
      {"a:b:0", "a:b:0:z", false},  // no sequence
      {"a:b:x", "a:b:y", false},    // non-numeric counts as 0
      {"a:b", "a:c", false},        // fewer than three fields
      {"a:b", "a:b", true},         // equal tokens
      {"", "", true},
      {"xa:b:5", "ya:b:5", false},                                     // the first fields differ
      {"a:b:9223372036854775807", "a:b:9223372036854775807:q", true},  // no overflow
      {"a:b:5", nullptr, false},
      {nullptr, nullptr, false},
  };
  TestClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " -> " +
                 (c.second ? c.second : "(null)"));
    EXPECT_EQ(c.expected, client.verifyIndexingCheckpoint(c.first, c.second));
  }
}

}  // namespace
}  // namespace oxtest
