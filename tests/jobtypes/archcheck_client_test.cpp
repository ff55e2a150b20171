// The archive-check job client: stream and copy totals, the fixed record of
// one stream and of the job, the XML batch of update entries and the stream
// notices, as the Job Manager decodes them; and the tables and lists used
// from several threads at once.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jobtypes/JobTypeTestSupport.h"
#include "jobtypes/OXArchCheckClnt.h"

namespace oxtest {
namespace {

// Checks how the archive-check client gathers amounts and hands them over by two routes:
// updateInfo sends a fixed record for one stream or for the job, and sendUpdateInfoMessage sends
// an XML batch of queued entries and streams. Both draw on the same tables, where a stream keeps a
// running total while a copy's amounts are handed out once and then start again from zero. Begin
// and complete notices wait in lists of their own until sendStreamMessage. The derived client
// opens the tables, the queue and the change bits to the tests.
class TestArchCheckClient : public OXArchCheckClient {
 public:
  using OXArchCheckClient::pendingUpdates;
  using OXArchCheckClient::streamBegins;
  using OXArchCheckClient::streamTotals;
  using OXArchCheckClient::updateFlags;
};

constexpr uint32_t kFixed = JMNWArchCheckJobUpdate::kType;
// Update batches and stream notices both travel as this type, so a count of kXml covers the two
// together.
constexpr uint32_t kXml = JobUpdateXMLRequest::kType;

class ArchCheckClientTest : public JobTypeTest {
 protected:
  void SetUp() override {
    JobTypeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // client would be set up with a job that was never created.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_.init(static_cast<OXOpType>(31), hubmasterName().c_str(), job_.jobId,
                             job_.token.c_str()));
  }
  // The count covers all messages of the type since the start of the test. If the job has no view,
  // the empty one returned makes the size checks in the tests fail.
  oxpeers::ArchCheckJobView viewAfter(uint32_t type, uint64_t records) {
    awaitRecords(type, records);
    auto v = oxpeers::archCheckView(jobManager(), job_.jobId);
    EXPECT_TRUE(v.has_value());
    return v.value_or(oxpeers::ArchCheckJobView{});
  }
  TestArchCheckClient client_;
};

TEST_F(ArchCheckClientTest, AStreamReportCarriesItsRunningTotalsAndTheCopysNewAmounts) {
  client_.percentDone = 25;
  // Despite its name the call adds: two calls with 100 and 5 give a stream total of 200 and 10.
  // The first three arguments are the copy, the stream and the rcid.
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  client_.addDataProcessed2(1, 50, 3, 0);
  // Only the stream record goes out: with no job-wide bit the result is false.
  EXPECT_FALSE(client_.updateInfo(1, 2, false));
  EXPECT_FALSE(client_.updateInfo(1, 2, false));
  // Copy or stream 0 reports no stream.
  EXPECT_FALSE(client_.updateInfo(0, 2, false));

  // Three calls were made but only two records are awaited, since the one with copy 0 sends
  // nothing.
  const auto v = viewAfter(kFixed, 2);
  ASSERT_EQ(v.records.size(), 2u);
  for (const auto& rec : v.records) {
    const JMNWArchCheckJobUpdate& r = rec.record;
    EXPECT_EQ(r.updateFlags, 0x84u);
    EXPECT_EQ(r.jobId, job_.jobId);
    EXPECT_EQ(r.percentDone, 25);
    EXPECT_EQ(r.copyId, 1u);
    EXPECT_EQ(r.sourceStream, 2);
    EXPECT_EQ(r.sourceRcid, 7);
    EXPECT_EQ(r.streamDataProcessed, 200);
    EXPECT_EQ(r.streamMediaUsageTime, 10u);
    EXPECT_EQ(std::string(r.jobToken), job_.token);
    EXPECT_EQ(rec.restartString, std::nullopt);
    EXPECT_EQ(rec.srcMediaAgent, std::nullopt);
  }
  // The first record takes the copy's 50 and 3 with it, and the second reports 0 for the same
  // copy. The stream total of 200 is repeated in both.
  EXPECT_EQ(v.records[0].record.dataProcessed, 50);
  EXPECT_EQ(v.records[0].record.mediaUsageTime, 3u);
  EXPECT_EQ(v.records[1].record.dataProcessed, 0);
  EXPECT_EQ(v.copies.at(1).dataProcessed, 50);
  // The peer adds up copy amounts, 50 plus 0, but takes a stream's figure as it stands. Adding
  // here too would give 400.
  EXPECT_EQ(v.streams.at({1, 2}).dataProcessed, 200);
  EXPECT_TRUE(debugLogContains("Copy [1] Stream [2] TotalDataProcessed [200]"));
}

TEST_F(ArchCheckClientTest, AStreamReportLineNamesTheSmallestCopyStillHoldingAmounts) {
  client_.percentDone = 40;
  // Copy 1 gets amounts but no stream, so neither report below takes them and it remains the
  // smallest copy still holding any.
  client_.addDataProcessed2(1, 50, 3, 0);
  client_.setStreamDataProcessed2(3, 4, 8, 10, 1);
  client_.setStreamDataProcessed2(5, 6, 9, 20, 2);
  // Reports copy 3, which has a stream but no amounts of its own. That is why the expected line
  // shows a total of 0 next to copy 1. Its flags are printed in decimal: 132 is 0x84.
  EXPECT_FALSE(client_.updateInfo(3, 4, false));
  EXPECT_TRUE(client_.sendUpdateInfoMessage(false));
  awaitRecords(kFixed, 1);
  awaitRecords(kXml, 1);

  // Copy 3 holds nothing, yet the line names copy 1, the smallest with amounts.
  const std::string fixed =
      "JMARCHCHECKJOBUPDATE1 to JM Copy [1] Stream [4]  RCID [8] StreamDataProcessed [10] "
      "Total Data Processed [0] MediaUsageTime [0] Percent [40] Flags [132]";
  const std::string batch =
      "JMARCHCHECKJOBUPDATE1 to JM Copy [1] Stream [6]  RCID [9] StreamDataProcessed [20] "
      "Total Data Processed [0] MediaUsageTime [0] Percent [40] Flags [132]";
  // The two expected texts have the same shape, so each must stand on one line with the name of
  // the method that logged it. The results are gathered with |= because a later line without a
  // match must not undo an earlier hit.
  bool fixedSeen = false, batchSeen = false;
  for (const std::string& line : debugLogLines()) {
    fixedSeen |= line.find("OXArchCheckClient::updateInfo") != std::string::npos &&
                 line.find(fixed) != std::string::npos;
    batchSeen |= line.find("OXArchCheckClient::sendUpdateInfoMessage") != std::string::npos &&
                 line.find(batch) != std::string::npos;
  }
  EXPECT_TRUE(fixedSeen) << fixed;
  EXPECT_TRUE(batchSeen) << batch;
}

TEST_F(ArchCheckClientTest, AnInvalidatedStreamIsNeverReportedAgain) {
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  // The record still goes out with the third argument true, and afterwards the stream's rcid is
  // set to 0. The entry stays in the table, and later reports of both kinds pass over it.
  EXPECT_FALSE(client_.updateInfo(1, 2, true));
  EXPECT_EQ(client_.streamTotals.at({1, 2}).rcid, 0);
  // The log line names rcid 7, the value from before it was cleared.
  EXPECT_TRUE(debugLogContains("Invalidating stream [2] rdID [7] context"));
  EXPECT_FALSE(client_.updateInfo(1, 2, false));
  EXPECT_TRUE(client_.sendUpdateInfoMessage(false));  // nothing to send
  awaitRecords(kFixed, 1);
  // The wait above only proves that at least one record came. This exact count shows that the
  // second updateInfo added none.
  EXPECT_EQ(jobManager().receivedCount(kFixed), 1u);
  EXPECT_EQ(jobManager().receivedCount(kXml), 0u);
}

TEST_F(ArchCheckClientTest, TheJobWideRecordCarriesOnlyWhatItsBitsSay) {
  // The three setters leave three bits, 0x49 together, and the record has to carry just these.
  client_.setSrcMediaAgent("ma1");
  client_.setTotalToCopy(3, 9, 4096);
  ASSERT_TRUE(client_.setRestartString("chunk 12"));
  EXPECT_EQ(client_.updateFlags, 0x1u | 0x8 | 0x40);
  // Copy 0 asks for the job-wide record. Stream 3 picks the amount stored for that stream by
  // setTotalToCopy, so the record carries rcid 9 and 4096.
  EXPECT_TRUE(client_.updateInfo(0, 3, false));
  EXPECT_EQ(client_.updateFlags, 0u);
  client_.setTotalDataToProcess(1 << 30);
  EXPECT_TRUE(client_.updateInfo(0, 0, false));
  EXPECT_FALSE(client_.updateInfo(0, 0, false));  // no bit left

  const auto v = viewAfter(kFixed, 2);
  ASSERT_EQ(v.records.size(), 2u);
  const JMNWArchCheckJobUpdate& first = v.records[0].record;
  EXPECT_EQ(first.updateFlags, 0x49u);
  EXPECT_EQ(v.records[0].srcMediaAgent, "ma1");
  EXPECT_EQ(v.records[0].restartString, "chunk 12");
  EXPECT_EQ(first.sourceStream, 3);
  EXPECT_EQ(first.sourceRcid, 9);
  EXPECT_EQ(first.totalToCopy, 4096);
  // The total was not set until after this record was sent, so it is 0 here and 1073741824 in the
  // second one.
  EXPECT_EQ(first.totalDataToProcess, 0);
  const JMNWArchCheckJobUpdate& second = v.records[1].record;
  EXPECT_EQ(second.updateFlags, 0x20u);
  EXPECT_EQ(second.totalDataToProcess, 1 << 30);
  // The media agent goes out only with its bit, which the first send cleared, so it is absent here
  // and not merely empty.
  EXPECT_EQ(v.records[1].srcMediaAgent, std::nullopt);
  EXPECT_EQ(v.records[1].restartString, "chunk 12");  // always sent
  EXPECT_EQ(second.sourceStream, 0);
  EXPECT_EQ(second.totalToCopy, 0);
  // The combined view keeps the name from the first record although the second one had none.
  EXPECT_EQ(v.srcMediaAgent, "ma1");
  EXPECT_EQ(v.totalDataToProcess, 1 << 30);
}

TEST_F(ArchCheckClientTest, TheRestartStringIsRefusedFrom1024Characters) {
  const std::string fits(1023, 'r'), tooLong(1024, 'r');
  EXPECT_FALSE(client_.setRestartString(nullptr));
  EXPECT_TRUE(debugLogContains("Restart String can't be NULL"));
  EXPECT_FALSE(client_.setRestartString(tooLong.c_str()));
  EXPECT_TRUE(eventRaised(kEvRestartStringTooLong));
  EXPECT_TRUE(client_.pendingUpdates.empty());
  EXPECT_EQ(client_.updateFlags, 0u);
  EXPECT_TRUE(client_.setRestartString(fits.c_str()));
  EXPECT_EQ(client_.pendingUpdates.size(), 1u);
}

TEST_F(ArchCheckClientTest, ABatchSendsQueuedEntriesThenEachStreamWithItsCopyAmountsOnce) {
  client_.percentDone = 60;
  // This variant queues a finished entry for copy 4 at once, while addDataProcessed2 adds to the
  // copy's table and waits for a stream report to carry the amounts.
  client_.addDataProcessed(4, 70, 8, 2);
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  client_.setStreamDataProcessed2(1, 3, 8, 30, 1);
  client_.setStreamDataProcessed2(2, 1, 9, 10, 2);
  client_.addDataProcessed2(1, 50, 3, 1);
  // True invalidates each stream once it has been put in the batch.
  ASSERT_TRUE(client_.sendUpdateInfoMessage(true));
  EXPECT_TRUE(client_.pendingUpdates.empty());

  const auto v = viewAfter(kXml, 1);
  ASSERT_EQ(v.bulks.size(), 1u);
  const oxpeers::ArchCheckBulkView& bulk = v.bulks[0];
  EXPECT_EQ(bulk.jobId, job_.jobId);
  EXPECT_EQ(bulk.reserved, 0);
  EXPECT_EQ(bulk.jobToken, job_.token);
  // One queued entry plus three streams. The queued one comes first, and the streams follow in
  // order of copy and then stream.
  ASSERT_EQ(bulk.entries.size(), 4u);
  const auto& queued = bulk.entries[0];
  EXPECT_EQ(queued.updateFlags, 0x4);
  EXPECT_EQ(queued.copyId, 4);
  EXPECT_EQ(queued.dataProcessed, 70);
  EXPECT_EQ(queued.mediaUsageTime, 8);
  EXPECT_EQ(queued.extraAmount, 2);
  EXPECT_FALSE(queued.has(4));  // the job-wide entries carry no percentage
  struct Expected {
    int64_t copy, stream, rcid, streamData, streamMedia, copyData, copyMedia;
  };
  // Copy 1 has two streams, and only the first of them, stream 2, carries the copy's 50 and 3.
  // Stream 3 reports 0, or the peer would count the same amounts twice.
  const Expected expected[] = {
      {1, 2, 7, 100, 5, 50, 3}, {1, 3, 8, 30, 1, 0, 0}, {2, 1, 9, 10, 2, 0, 0}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // Index 0 is the queued entry, so the streams start at 1.
    const auto& e = bulk.entries[i + 1];
    EXPECT_EQ(e.updateFlags, 0x84);
    EXPECT_EQ(e.jobId, job_.jobId);
    EXPECT_EQ(e.percentDone, 60);
    EXPECT_EQ(e.jobToken, job_.token);
    EXPECT_EQ(e.copyId, expected[i].copy);
    EXPECT_EQ(e.sourceStream, expected[i].stream);
    EXPECT_EQ(e.sourceRcid, expected[i].rcid);
    EXPECT_EQ(e.streamDataProcessed, expected[i].streamData);
    EXPECT_EQ(e.streamMediaUsageTime, expected[i].streamMedia);
    EXPECT_EQ(e.dataProcessed, expected[i].copyData);
    EXPECT_EQ(e.mediaUsageTime, expected[i].copyMedia);
  }
  EXPECT_EQ(v.copies.at(1).dataProcessed, 50);
  EXPECT_EQ(v.copies.at(4).extraAmount, 2);
  EXPECT_EQ(v.streams.at({1, 3}).dataProcessed, 30);
  EXPECT_EQ(v.percentDone, 60);

  // All three were invalidated: the next batch has nothing to send.
  EXPECT_TRUE(client_.sendUpdateInfoMessage(false));
  EXPECT_EQ(jobManager().receivedCount(kXml), 1u);
}

// With the Job Manager away nothing reached it: the queued entries, the
// copy's amounts, the stream to invalidate and the notices all go out with
// the next report, once.
TEST_F(ArchCheckClientTest, AFailedBatchOrNoticeSendKeepsEverythingForTheNextOne) {
  client_.setTotalDataToProcess(5);
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  client_.addDataProcessed2(1, 50, 3, 0);
  client_.addBeginStream(3, static_cast<OXStreamStatus>(1));
  client_.addCompleteStream(3, static_cast<OXStreamStatus>(2), false);
  jobManager().stop();
  EXPECT_FALSE(client_.sendUpdateInfoMessage(true));
  EXPECT_FALSE(client_.sendStreamMessage());
  EXPECT_EQ(client_.streamTotals.at({1, 2}).rcid, 7) << "invalidated although not reported";

  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  ASSERT_TRUE(client_.sendUpdateInfoMessage(true));
  ASSERT_TRUE(client_.sendStreamMessage());
  const auto v = viewAfter(kXml, 2);
  ASSERT_EQ(v.bulks.size(), 1u);
  ASSERT_EQ(v.bulks[0].entries.size(), 2u);
  EXPECT_EQ(v.bulks[0].entries[0].updateFlags, 0x20);
  EXPECT_EQ(v.bulks[0].entries[0].totalDataToProcess, 5);
  EXPECT_EQ(v.bulks[0].entries[1].sourceRcid, 7);
  EXPECT_EQ(v.bulks[0].entries[1].dataProcessed, 50);
  EXPECT_EQ(v.copies.at(1).dataProcessed, 50);
  ASSERT_EQ(v.notices.size(), 2u);
  EXPECT_EQ(v.notices[0].rcid, 3);
  EXPECT_EQ(v.notices[1].rcid, 3);

  // Sent once: the queue and the lists are empty and the stream is spent.
  EXPECT_TRUE(client_.pendingUpdates.empty());
  EXPECT_TRUE(client_.streamBegins.empty());
  EXPECT_EQ(client_.streamTotals.at({1, 2}).rcid, 0);
  EXPECT_TRUE(client_.sendUpdateInfoMessage(false));
  EXPECT_TRUE(client_.sendStreamMessage());
  EXPECT_EQ(jobManager().receivedCount(kXml), 2u);
}

// A stream record that does not go out ends the call: the job-wide record
// is not sent after it, and its bits wait for the next call.
TEST_F(ArchCheckClientTest, UpdateInfoStopsAfterAFailedStreamRecord) {
  client_.setStreamDataProcessed2(1, 2, 7, 100, 5);
  client_.setTotalDataToProcess(9);
  jobManager().stop();
  EXPECT_FALSE(client_.updateInfo(1, 2, true));
  EXPECT_EQ(client_.streamTotals.at({1, 2}).rcid, 7);
  EXPECT_EQ(client_.updateFlags, 0x20u);
  EXPECT_FALSE(debugLogContains("JMARCHCHECKJOBUPDATE3 to JM"))
      << "the job-wide record was tried after the failed stream record";
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  EXPECT_TRUE(client_.updateInfo(1, 2, true));
  const auto v = viewAfter(kFixed, 2);
  ASSERT_EQ(v.records.size(), 2u);
  EXPECT_EQ(v.records[0].record.updateFlags, 0x84u);
  EXPECT_EQ(v.records[1].record.updateFlags, 0x20u);
}

TEST_F(ArchCheckClientTest, StreamNoticesGoOutTogetherAndOnlyWhenThereAreAny) {
  // An empty list counts as success and sends nothing.
  EXPECT_TRUE(client_.sendStreamMessage());
  client_.addBeginStream(5, static_cast<OXStreamStatus>(1));
  client_.addBeginStreamNumber(2, 6, static_cast<OXStreamStatus>(3), 44);
  client_.addCompleteStream(5, static_cast<OXStreamStatus>(2), true);
  // Drops the three notices just added, so the next send finds nothing and the peer has received
  // no message.
  client_.initStreams();
  EXPECT_TRUE(client_.sendStreamMessage());
  EXPECT_EQ(jobManager().receivedCount(kXml), 0u);

  client_.addBeginStream(5, static_cast<OXStreamStatus>(1));
  client_.addBeginStreamNumber(2, 6, static_cast<OXStreamStatus>(3), 44);
  client_.addCompleteStream(5, static_cast<OXStreamStatus>(2), true);
  ASSERT_TRUE(client_.sendStreamMessage());
  EXPECT_TRUE(client_.sendStreamMessage());  // emptied

  const auto v = viewAfter(kXml, 1);
  EXPECT_EQ(v.streamMessages, 1u);
  // All three arrive in one message and in the order in which they were added, with begins and
  // completes mixed.
  ASSERT_EQ(v.notices.size(), 3u);
  EXPECT_TRUE(v.notices[0].begin);
  EXPECT_EQ(v.notices[0].status, 1);
  EXPECT_EQ(v.notices[0].rcid, 5);
  // addBeginStream is given only an rcid and a status, so the stream number and the fourth value
  // are sent as 0.
  EXPECT_EQ(v.notices[0].stream, 0);
  EXPECT_EQ(v.notices[0].fourthValue, 0);
  EXPECT_EQ(v.notices[1].stream, 2);
  EXPECT_EQ(v.notices[1].rcid, 6);
  EXPECT_EQ(v.notices[1].status, 3);
  EXPECT_EQ(v.notices[1].fourthValue, 44);
  EXPECT_FALSE(v.notices[2].begin);
  EXPECT_EQ(v.notices[2].rcid, 5);
  EXPECT_EQ(v.notices[2].status, 2);
  EXPECT_EQ(v.notices[2].flag, 1);
}

// The stream notices carry no token: a message too large for the bound of
// what anyone may have kept is refused and nothing of it stays.
TEST_F(ArchCheckClientTest, AStreamMessageOverTheBoundIsNotKept) {
  for (int i = 0; i < 40000; ++i) client_.addBeginStream(i + 1, static_cast<OXStreamStatus>(1));
  ASSERT_TRUE(client_.sendStreamMessage());  // one-way: taken
  client_.addBeginStream(7, static_cast<OXStreamStatus>(1));
  ASSERT_TRUE(client_.sendStreamMessage());
  const auto v = viewAfter(kXml, 2);
  EXPECT_EQ(v.streamMessages, 1u);
  ASSERT_EQ(v.notices.size(), 1u);
  EXPECT_EQ(v.notices[0].rcid, 7);
  EXPECT_EQ(jobManager().refusedCount(kXml), 1u);
}

// Accumulators, notices and both reports from several threads: every amount
// and every notice reaches the Job Manager exactly once.
TEST_F(ArchCheckClientTest, TablesAndListsHoldUpUnderConcurrentUse) {
  constexpr int kCopies = 3, kStreams = 4, kRounds = 200;
  // Enters all 12 pairs of copy and stream with zero amounts before a thread starts.
  for (int copy = 1; copy <= kCopies; ++copy)
    for (int stream = 1; stream <= kStreams; ++stream)
      client_.setStreamDataProcessed2(copy, stream, 100 + stream, 0, 0);

  std::vector<std::thread> threads;
  for (int stream = 1; stream <= kStreams; ++stream) {
    // Each thread has a stream number of its own, but all of them add to the same three copies, so
    // the copy amounts are where the threads meet.
    threads.emplace_back([this, stream] {
      for (int round = 0; round < kRounds; ++round) {
        // Walks through the copies in turn: rounds 0, 1, 2 and 3 use copies 1, 2, 3 and 1.
        const int copy = 1 + round % kCopies;
        client_.setStreamDataProcessed2(copy, stream, 100 + stream, 3, 1);
        client_.addDataProcessed2(copy, 2, 1, 1);
        client_.addBeginStream(stream, static_cast<OXStreamStatus>(1));
        client_.addCompleteStream(stream, static_cast<OXStreamStatus>(2), round % 2 == 0);
      }
    });
  }
  std::atomic<bool> done{false};
  // Takes amounts and notices out while the other threads put them in. Both sends run with streams
  // left valid, since an invalidated stream would no longer be reported and its later amounts
  // would be missing from the totals.
  std::thread reporter([this, &done] {
    while (!done.load()) {
      client_.sendUpdateInfoMessage(false);
      client_.sendStreamMessage();
      // Each report opens a session; a short pause lets several rounds of
      // amounts gather in the tables between two reports.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The order matters: the adding threads end first, then the reporter is told to stop and joined.
  // Only then can the two sends below pick up the remainder with nothing added behind them.
  for (std::thread& t : threads) t.join();
  done = true;
  reporter.join();
  ASSERT_TRUE(client_.sendUpdateInfoMessage(false));
  ASSERT_TRUE(client_.sendStreamMessage());

  // One-way messages on sessions of their own: the last ones may still be on
  // their way, in any order. Wait until the totals stop short of nothing.
  struct Totals {
    size_t notices = 0, streams = 0;
    int64_t copyData = 0, copyMedia = 0, streamData = 0;
    bool operator==(const Totals& o) const {
      return notices == o.notices && streams == o.streams && copyData == o.copyData &&
             copyMedia == o.copyMedia && streamData == o.streamData;
    }
  };
  // With 4 threads of 200 rounds: 1600 notices at two a round, 12 streams, copy data 1600 at 2 a
  // round, copy media 800 at 1 a round, and stream data 2400 at 3 a round.
  const Totals expected{size_t{2} * kStreams * kRounds, size_t{kCopies} * kStreams,
                        int64_t{2} * kStreams * kRounds, int64_t{1} * kStreams * kRounds,
                        int64_t{3} * kStreams * kRounds};
  Totals seen;
  // Looks up to 500 times with 10 milliseconds between, about five seconds of waiting, and stops
  // as soon as all totals match.
  for (int attempt = 0; attempt < 500 && !(seen == expected); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const oxpeers::ArchCheckJobView v = oxpeers::archCheckView(jobManager(), job_.jobId).value();
    // Each view holds everything received so far, so the sums start from zero each time.
    seen = Totals{};
    seen.notices = v.notices.size();
    seen.streams = v.streams.size();
    for (const auto& [copy, totals] : v.copies) {
      seen.copyData += totals.dataProcessed;
      seen.copyMedia += totals.mediaUsageTime;
    }
    // Each stream's last report carries its running total.
    for (const auto& [key, totals] : v.streams) seen.streamData += totals.dataProcessed;
  }
  // Compared one by one, so that a failure shows which total is off.
  EXPECT_EQ(seen.notices, expected.notices);
  EXPECT_EQ(seen.streams, expected.streams);
  EXPECT_EQ(seen.copyData, expected.copyData);
  EXPECT_EQ(seen.copyMedia, expected.copyMedia);
  EXPECT_EQ(seen.streamData, expected.streamData);
}

}  // namespace
}  // namespace oxtest
