// The requests only some backup agents make, as the Job Manager decodes them.

#include <string>
#include <vector>

#include "backup/BackupTestSupport.h"

namespace oxtest {
namespace {

// The tests make calls on a backup client and then read the requests as the peer Job Manager
// decoded them, so field order, separators, cut lengths and counts are checked on the receiving
// side. A send that the Job Manager refuses can still return true, so the return value alone
// proves little and the decoded rows carry the real checks. requestsOf narrows a job's view to one
// message type, keeps the order of the rows and gives an empty vector when none match.
std::vector<oxpeers::BackupRequestView> requestsOf(const oxpeers::BackupJobView& view,
                                                   uint32_t type) {
  std::vector<oxpeers::BackupRequestView> out;
  for (const auto& r : view.requests)
    if (r.type == type) out.push_back(r);
  return out;
}

TEST_F(BackupClientTest, MultiInstanceCompletionCarriesEachInstance) {
  std::vector<oracleBkpInstance> instances(2);
  instances[0].instanceStatus = 1;
  instances[0].instanceName = "ORCL";
  instances[0].instanceDetail = "done";
  instances[1].instanceStatus = 3;
  instances[1].instanceName = "TEST";
  EXPECT_TRUE(client_.sendMultiOracleDone(instances));
  // An empty list is still sent; it arrives as the row with count 0 and empty text.
  EXPECT_TRUE(client_.sendMultiOracleDone({}));
  // Job id 0 takes the event base's; no token takes the client's.
  client_.setJobId(job_.jobId);
  EXPECT_TRUE(client_.sendMultiOracleDone({}, 0, nullptr));
  // The call returns true although the Job Manager refuses the token; the refusal shows in its
  // refused count below.
  EXPECT_TRUE(client_.sendMultiOracleDone({}, 0, "wrong-token"));
  EXPECT_EQ(client_.jmSession, nullptr);

  // Four messages are waited for but three rows expected, since the refused one never reaches the
  // job's view.
  const auto rows = requestsOf(backupAfter(JMNWSetMultiOracleStatus61::kType, 4),
                               JMNWSetMultiOracleStatus61::kType);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value1, 2);
  // Status, name and detail are joined by 0x1f and instances by 0x1e, so an instance without
  // detail ends in a bare 0x1f. The literal is split because a hex escape swallows all hex digits
  // after it: the d of "done" would otherwise join the 1f.
  EXPECT_EQ(rows[0].text, std::string("1\x1fORCL\x1f"
                                      "done\x1e"
                                      "3\x1fTEST\x1f"));
  EXPECT_EQ(rows[1].value1, 0);
  EXPECT_EQ(rows[1].text, "");
  EXPECT_EQ(jobManager().refusedCount(JMNWSetMultiOracleStatus61::kType), 1u);
}

TEST_F(BackupClientTest, TheMailNodeIsCutSetAndLookedUp) {
  // With false the client answers from what it holds, so no request reaches the Job Manager; with
  // true it asks.
  EXPECT_STREQ(client_.getExchangeVururiziDBNode(false), "");
  EXPECT_EQ(jobManager().receivedCount(JMNWExchangeNodeDiscoverGet::kType), 0u);

  const std::string longName(300, 'n');
  EXPECT_TRUE(client_.setExchangeVururiziDBNode(longName.c_str(), false));
  const auto rows = requestsOf(backupAfter(JMNWExchangeNodeDiscoverSet::kType, 1),
                               JMNWExchangeNodeDiscoverSet::kType);
  ASSERT_EQ(rows.size(), 1u);
  // Of the 300 characters sent, 259 arrive.
  EXPECT_EQ(rows[0].text, longName.substr(0, 259));
  EXPECT_EQ(rows[0].value1, 0);

  EXPECT_TRUE(client_.setExchangeVururiziDBNode("node-2", true));
  const char* node = client_.getExchangeVururiziDBNode(true);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node, "node-2");
  EXPECT_STREQ(client_.getExchangeVururiziDBNode(false), "node-2");
  EXPECT_EQ(client_.jmSession, nullptr);
}

TEST_F(BackupClientTest, AMailNodeReplyOfAnotherTypeGivesNothing) {
  oxpeers::PeerScript s = peerScript(oxpeers::ScriptAction::kOtherType);
  s.otherType = 0x130000a4;
  scriptJobManager(JMNWExchangeNodeDiscoverGet::kType, s);
  // A failed lookup gives null, which callers must tell apart from the empty string of a name not
  // yet known.
  EXPECT_EQ(client_.getExchangeVururiziDBNode(true), nullptr);
  EXPECT_TRUE(debugLogContains("JobClient: Wrong message type ["));
  EXPECT_TRUE(eventRaised(kEvUnexpectedReply));
  EXPECT_EQ(client_.jmSession, nullptr);
}

// The Job Manager answers with the streams set (first, second) and the
// statuses reported (third); the counts differ whenever the agent reported
// more or fewer statuses than streams, and the client reads no array past
// its own count.
TEST_F(BackupClientTest, DocumentServerStreamsAreReadNoFurtherThanTheShortestArray) {
  struct Case {
    std::vector<uint64_t> streams;
    std::vector<int> statuses;
    size_t expected;
  } cases[] = {
      {{11, 12}, {5, 6}, 2},
      {{11, 12}, {5}, 1},
      {{11}, {5, 6, 7}, 1},  // thirdCount alone would read past the first two arrays
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    // A new job and client for each case keep the streams and statuses of one case out of the
    // counts of the next.
    oxpeers::CreatedJob job = createJob();
    TestBkpClient client;
    ASSERT_TRUE(client.init(hubmasterName().c_str(), job.jobId, 0, OXS_PLATFORMTYPE_CLIENT, false,
                            job.token.c_str()));
    for (uint64_t v : c.streams) EXPECT_TRUE(client.setAllocatedStreamsForDCTMClient(v, 9));
    for (int st : c.statuses) EXPECT_TRUE(client.setStatusForDCTMClient(77, st));
    std::vector<uint64_t> first, second;
    std::vector<int32_t> third;
    ASSERT_TRUE(client.getAllocatedStreamsForDCTMClient(first, second, third));
    ASSERT_EQ(first.size(), c.expected);
    ASSERT_EQ(second.size(), c.expected);
    ASSERT_EQ(third.size(), c.expected);
    for (size_t i = 0; i < c.expected; ++i) {
      EXPECT_EQ(first[i], c.streams[i]);
      // The second array numbers the streams from 1 in the order they were set; it does not return
      // the 9 passed above.
      EXPECT_EQ(second[i], i + 1);
      EXPECT_EQ(third[i], c.statuses[i]);
    }
    const auto view = oxpeers::backupView(jobManager(), job.jobId).value();
    const auto statuses = requestsOf(view, JMNWSetDCTMStatusForClient::kType);
    ASSERT_EQ(statuses.size(), c.statuses.size());
    for (const auto& st : statuses) EXPECT_EQ(st.value1, 77);
  }
  // This line comes from the third case: one stream and three statuses give counts 1/1/3, and one
  // entry is read.
  EXPECT_TRUE(debugLogContains("reply counts differ [1/1/3]; 1 entries read"));
}

TEST_F(BackupClientTest, VirtualMachineStatusFillsTheTextFieldWhole) {
  const std::string longText(300, 't');
  EXPECT_TRUE(client_.updateVMStatus(5, 2, -3, longText.c_str()));
  // Two ids with three texts do not pair up, so the call fails before anything is sent; the
  // received count of 1 below confirms it.
  EXPECT_FALSE(client_.updateBulkVMStatus({1, 2}, 4, {10, 20}, {"a", "b", "c"}));
  EXPECT_TRUE(client_.updateBulkVMStatus({1, 2}, 4, {10, 20}, {"a", std::string(256, 'u')}));

  // The single update travels as a message type of its own, so its arrival is awaited separately
  // from the bulk one before the view is taken.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWUpdateAssociation::kType, 1));
  const auto vm = backupAfter(JMNWUpdateAssociationReq::kType, 1);
  EXPECT_EQ(jobManager().receivedCount(JMNWUpdateAssociationReq::kType), 1u);
  const auto single = requestsOf(vm, JMNWUpdateAssociation::kType);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].value1, 5);
  EXPECT_EQ(single[0].value2, -3);
  // The arguments arrive in another order: the second one, 2, is value3 and the third, -3, is
  // value2.
  EXPECT_EQ(single[0].value3, 2);
  EXPECT_EQ(single[0].text, longText.substr(0, 256));
  const auto bulk = requestsOf(vm, JMNWUpdateAssociationReq::kType);
  // One bulk message is decoded into one row per id, with the shared 4 repeated as value3.
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].value1, 1);
  EXPECT_EQ(bulk[0].value2, 10);
  EXPECT_EQ(bulk[0].value3, 4);
  // A text of exactly 256 characters arrives uncut, so the field gives up no place to a
  // terminator.
  EXPECT_EQ(bulk[1].text, std::string(256, 'u'));
}

TEST_F(BackupClientTest, WebFoldersGoInOrderAndAnEmptyListIsRefused) {
  EXPECT_FALSE(client_.setWebFoldersForSync({}));
  EXPECT_TRUE(debugLogContains("OXJobClient::setWebFoldersForSync(), web folder list is empty."));
  // The numbers are out of order to show that the list is not sorted, and the largest 64-bit value
  // would come out as -1 if it were printed as signed.
  EXPECT_TRUE(client_.setWebFoldersForSync({9, 5, 18446744073709551615ull}));
  const auto rows = requestsOf(backupAfter(JMNWSetWebFoldersForsyncUpdate::kType, 1),
                               JMNWSetWebFoldersForsyncUpdate::kType);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value1, 3);
  EXPECT_EQ(rows[0].text, "9,5,18446744073709551615");
}

}  // namespace
}  // namespace oxtest
