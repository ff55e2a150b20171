// The restore job client: setters and their refusals, the progress record as
// the Job Manager decodes it, what a successful or failed update clears, and
// completion.

#include <cstring>
#include <functional>
#include <string>

#include "jobtypes/oxRstJobClnt.h"
#include "jobtypes/JobTypeTestSupport.h"

namespace oxtest {
namespace {

// Opens the client's counters, texts and flag words to the tests, which compare the fields
// themselves and not just what is sent. An update sets many of these back to 0, so their state
// before and after it is part of what is tested.
class TestRstClient : public OXRstJobClient {
 public:
  using OXRstJobClient::buildUpdateRecord;
  using OXRstJobClient::compBytes;
  using OXRstJobClient::currentDatabase;
  using OXRstJobClient::flags;
  using OXRstJobClient::flagsEx;
  using OXRstJobClient::numFailures;
  using OXRstJobClient::numSkipped;
  using OXRstJobClient::numSuccessful;
  using OXRstJobClient::nwTransBytes;
  using OXRstJobClient::nwTransTime;
  using OXRstJobClient::percentage;
  using OXRstJobClient::physicalWriteBytes;
  using OXRstJobClient::physicalWriteTime;
  using OXRstJobClient::readBytes;
  using OXRstJobClient::readTime;
  using OXRstJobClient::restartString;
  using OXRstJobClient::sidbLookups;
  using OXRstJobClient::sidbLookupTime;
  using OXRstJobClient::subPhase;
  using OXRstJobClient::totBytes2Xfer;
  using OXRstJobClient::totFiles2Add;
  using OXRstJobClient::totFiles2Xfer;
  using OXRstJobClient::uncompBytes;
};

// The client here is tied to the base fixture's job from the start, with id and token given to
// init in one call. Records sent without waiting for an answer are read back through viewAfter.
class RestoreClientTest : public JobTypeTest {
 protected:
  void SetUp() override {
    JobTypeTest::SetUp();
    // A fatal failure in the base SetUp does not stop this function by itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_.init(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT, false,
                             job_.token.c_str()));
  }
  // Waits until this many update records have been received since the test began, then reads the
  // job's view. Refused records count as received, so the view can hold fewer updates than the
  // number given.
  oxpeers::RestoreJobView viewAfter(uint64_t records) {
    awaitRecords(JMNWRstJobUpdate112::kType, records);
    auto view = oxpeers::restoreView(jobManager(), job_.jobId);
    // A function with a return value cannot use ASSERT, so a missing view is recorded and replaced
    // by an empty one.
    EXPECT_TRUE(view.has_value());
    return view.value_or(oxpeers::RestoreJobView{});
  }
  TestRstClient client_;
};

TEST_F(RestoreClientTest, CountersValidateStoreAndRaiseTheirBit) {
  struct Case {
    const char* name;
    std::function<void(TestRstClient&)> call;
    std::function<long long(TestRstClient&)> field;
    long long expected;
    uint32_t flag;
    uint64_t flagEx;
    const char* line;  // a line the call writes, or null
  };
  // The rows fix three rules that differ from setter to setter: whether 0 is accepted, whether a
  // second call adds or replaces, and which flag word gets the bit. Counters and totals use flags,
  // the read, write, network and lookup statistics use flagsEx.
  const Case cases[] = {
      {"skipped zero accepted", [](TestRstClient& c) { c.setNumSkipped2Add(0); },
       [](TestRstClient& c) { return c.numSkipped; }, 0, 0x8000, 0, nullptr},
      {"failures zero refused", [](TestRstClient& c) { c.setNumFailures2Add(0); },
       [](TestRstClient& c) { return c.numFailures; }, 0, 0, 0,
       "::setNumFailures2Add() - Number of bytes/files/databases cannot be zero [0]!"},
      {"negative refused", [](TestRstClient& c) { c.setCompBytes2Add(-4); },
       [](TestRstClient& c) { return c.compBytes; }, 0, 0, 0,
       "::setCompBytes2Add() - Number of bytes/files/databases must be positive [-4]!"},
      {"files to add replace",
       [](TestRstClient& c) {
         // The name speaks of adding, yet the second call replaces the first: the field ends at 5,
         // not 10.
         c.setTotFiles2Add(5);
         c.setTotFiles2Add(5);
       },
       [](TestRstClient& c) { return c.totFiles2Add; }, 5, 0x400, 0, nullptr},
      {"databases and files share a field, last wins",
       [](TestRstClient& c) {
         // Both setters write the same field and raise the same bit 0x4, so the 9 is lost once the
         // 4 arrives.
         c.setNoDBsToRestore(9);
         c.setTotFiles2Xfer(4);
       },
       [](TestRstClient& c) { return c.totFiles2Xfer; }, 4, 0x4, 0, nullptr},
      {"restored so far then added",
       [](TestRstClient& c) {
         // The first call sets the count to 3 and the second adds 2, which gives 5. Each raises a
         // bit of its own.
         c.setNoDBsRestoredSoFar(3);
         c.setNumSuccessful2Add(2);
       },
       [](TestRstClient& c) { return c.numSuccessful; }, 5, 0x4000 | 0x1, 0, nullptr},
      {"uncompressed so far replaces the added",
       [](TestRstClient& c) {
         // The second call puts 0 in place of the 7. Zero is a valid total here, and the bit of
         // the first call stays raised beside the new one.
         c.setUncompBytes2Add(7);
         c.setUnCompBytesSoFar(0);
       },
       [](TestRstClient& c) { return c.uncompBytes; }, 0, 0x10 | 0x40, 0, nullptr},
      {"read bytes add with their line",
       [](TestRstClient& c) {
         // The field adds up to 15, while the log line shows the amount of the single call, here
         // the 5 of the second.
         c.setReadBytesToAdd(10);
         c.setReadBytesToAdd(5);
       },
       [](TestRstClient& c) { return c.readBytes; }, 15, 0, 0x8,
       "OXRstJobClient:setReadBytesToAdd - [5]"},
      {"failures add up",
       [](TestRstClient& c) {
         // Failures add up to 5, and the repeated call raises the same bit 0x2 again.
         c.setNumFailures2Add(2);
         c.setNumFailures2Add(3);
       },
       [](TestRstClient& c) { return c.numFailures; }, 5, 0x2, 0, nullptr},
      {"bytes to restore replace",
       [](TestRstClient& c) {
         // A total replaces the one before it, so the smaller, later value 4 wins.
         c.setTotBytes2Xfer(9);
         c.setTotBytes2Xfer(4);
       },
       [](TestRstClient& c) { return c.totBytes2Xfer; }, 4, 0x100, 0, nullptr},
      // The statistics lines keep their colons as the log readers know them.
      {"read time adds without a check",
       [](TestRstClient& c) {
         // No range check here: -3 is taken and lowers the sum, so -3 + 5 leaves 2. The byte
         // counters refuse a negative amount.
         c.setReadTimeToAdd(-3);
         c.setReadTimeToAdd(5);
       },
       [](TestRstClient& c) { return c.readTime; }, 2, 0, 0x10,
       "OXRstJobClient::setReadTimeToAdd - [-3]"},
      {"write bytes add with their line",
       [](TestRstClient& c) {
         // The expected log line holds the 6 of the first call, while the field has gone on to 7.
         c.setPhysicalWriteBytesToAdd(6);
         c.setPhysicalWriteBytesToAdd(1);
       },
       [](TestRstClient& c) { return c.physicalWriteBytes; }, 7, 0, 0x20,
       "OXRstJobClient::setPhysicalWriteBytesToAdd - [6]"},
      {"write time", [](TestRstClient& c) { c.setPhysicalWriteTimeToAdd(8); },
       [](TestRstClient& c) { return c.physicalWriteTime; }, 8, 0, 0x40,
       "OXRstJobClient:setPhysicalWriteTimeToAdd - [8]"},
      {"refused network bytes are still logged",
       [](TestRstClient& c) { c.setNwTransBytesToAdd(0); },
       [](TestRstClient& c) { return c.nwTransBytes; }, 0, 0, 0,
       "OXRstJobClient:setNwTransBytesToAdd - [0]"},
      {"network time", [](TestRstClient& c) { c.setNwTransTimeToAdd(4); },
       [](TestRstClient& c) { return c.nwTransTime; }, 4, 0, 0x100,
       "OXRstJobClient:setNwTransTimeToAdd - [4]"},
      {"lookups", [](TestRstClient& c) { c.setSidbLookupsToAdd(12); },
       [](TestRstClient& c) { return c.sidbLookups; }, 12, 0, 0x200,
       "OXRstJobClient:setSIDBLookupsToAdd - [12]"},
      {"lookups refused under their own label", [](TestRstClient& c) { c.setSidbLookupsToAdd(-1); },
       [](TestRstClient& c) { return c.sidbLookups; }, 0, 0, 0,
       "::setSIDBLookupsToAdd() - Number of bytes/files/databases must be positive [-1]!"},
      {"lookup time", [](TestRstClient& c) { c.setSidbLookupTimeToAdd(3); },
       [](TestRstClient& c) { return c.sidbLookupTime; }, 3, 0, 0x400,
       "OXRstJobClient:setSidbLookupTimeToAdd - [3]"},
      {"many skipped at once are logged", [](TestRstClient& c) { c.setNumSkipped2Add(100001); },
       [](TestRstClient& c) { return c.numSkipped; }, 100001, 0x8000, 0,
       "OXRstJobClient::setNumSkipped2Add() The skipped file count is [100001]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own for each row, so that the flag words compared below hold the bits of
    // this row alone.
    TestRstClient client;
    ASSERT_TRUE(client.init(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT));
    c.call(client);
    EXPECT_EQ(c.field(client), c.expected);
    // Both words are compared whole, so a bit raised in the wrong word fails twice.
    EXPECT_EQ(client.flags, c.flag);
    EXPECT_EQ(client.flagsEx, c.flagEx);
    if (c.line != nullptr) {
      EXPECT_TRUE(debugLogContains(c.line)) << c.line;
    }
  }
  // The skipped-count line is for more than 100000 only.
  client_.setNumSkipped2Add(100000);
  EXPECT_FALSE(debugLogContains("The skipped file count is [100000]"));
}

TEST_F(RestoreClientTest, TextsAreRefusedAtTheirLimits) {
  struct Case {
    const char* name;
    std::function<bool(TestRstClient&, const char*)> set;
    size_t accepted;  // longest accepted length
    uint32_t tooLongEvent;
    const char* nullLine;  // written for an absent text, or null for an event
    uint32_t bit;
  };
  // Both setters report a text that is too long by an event, but an absent text differs: the
  // restart string writes a log line, the current database raises an event, which is checked after
  // the loop.
  const Case cases[] = {
      {"current database", [](TestRstClient& c, const char* t) { return c.setCurrentDatabase(t); },
       255, kEvCurrentDatabaseTooLong, nullptr, 0x80},
      {"restart string", [](TestRstClient& c, const char* t) { return c.setRestartString(t); },
       8191, kEvRestartStringTooLong, "Restart String cannot be NULL", 0x800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRstClient client;
    // The two lengths lie on either side of the limit, for example 255 and 256 characters for the
    // current database.
    const std::string fits(c.accepted, 'd');
    const std::string tooLong(c.accepted + 1, 'd');
    EXPECT_TRUE(c.set(client, fits.c_str()));
    EXPECT_EQ(client.flags, c.bit);
    // Cleared by hand, so that a bit raised by one of the two refused calls below would show.
    client.flags = 0;
    EXPECT_FALSE(c.set(client, tooLong.c_str()));
    EXPECT_FALSE(c.set(client, nullptr));
    EXPECT_EQ(client.flags, 0u);
    char id[16];
    // The event log writes ids as 0x and eight upper-case hex digits, so the number is put in that
    // form before the search.
    std::snprintf(id, sizeof id, "0x%08X", c.tooLongEvent);
    EXPECT_TRUE(eventLogContains(id)) << id;
    if (c.nullLine != nullptr) {
      EXPECT_TRUE(debugLogContains(c.nullLine));
    }
  }
  // Refusals write nothing into the field, and client_ has not been given a database name.
  EXPECT_EQ(client_.currentDatabase, "");
  EXPECT_TRUE(eventRaised(kEvNoCurrentDatabase));
  EXPECT_FALSE(client_.setActiveFile(nullptr));
  EXPECT_TRUE(debugLogContains("Active File cannot be NULL"));
  // The cast forces a value outside the range of phases, which the setter must catch because the
  // type does not.
  EXPECT_FALSE(client_.setSubPhase(static_cast<OXRstSubPhases>(-1)));
  EXPECT_EQ(client_.flags, 0u);
}

TEST_F(RestoreClientTest, TheJobManagerDecodesEveryFieldOfTheRecord) {
  // The RCID travels in the record's streamNumber field, as the check below shows.
  client_.setRCID(7);
  // The values from here on differ from one another, so a pair of fields swapped in building or
  // decoding the record would be noticed.
  client_.setNumSuccessful2Add(11);
  client_.setNumFailures2Add(2);
  client_.setNumSkipped2Add(3);
  client_.setTotFiles2Xfer(100);
  client_.setTotFiles2Add(4);
  client_.setTotBytes2Xfer(1 << 20);
  client_.setCompBytes2Add(500);
  client_.setUncompBytes2Add(900);
  client_.setPercentage(42);
  ASSERT_TRUE(client_.setCurrentDatabase("db1"));
  ASSERT_TRUE(client_.setRestartString("restart-at-17"));
  ASSERT_TRUE(client_.setActiveFile("/restore/a.txt"));
  ASSERT_TRUE(client_.setSubPhase(static_cast<OXRstSubPhases>(6)));
  client_.setSearchedItems(12);
  client_.setCurrentThroughput(1.5f);
  client_.setAverageThroughput(2.25f);
  client_.setReadBytesToAdd(21);
  client_.setReadTimeToAdd(22);
  client_.setPhysicalWriteBytesToAdd(23);
  client_.setPhysicalWriteTimeToAdd(24);
  client_.setNwTransBytesToAdd(25);
  client_.setNwTransTimeToAdd(26);
  client_.setSidbLookupsToAdd(27);
  client_.setSidbLookupTimeToAdd(28);
  // The action code 2 goes along with the text, in phaseParamsAction, and tells the Job Manager
  // how to join it to what it holds.
  ASSERT_TRUE(client_.concatPhaseParams("p=1", static_cast<OXJobStrCatAction>(2)));
  client_.SetLiveRestoreJob();
  ASSERT_TRUE(client_.updateInfo(false));

  // The update was sent without waiting for an answer, so the record may still be on its way at
  // this point.
  const oxpeers::RestoreJobView view = viewAfter(1);
  ASSERT_EQ(view.updates.size(), 1u);
  const JMNWRstJobUpdate112& r = view.updates[0].record;
  EXPECT_EQ(r.reserved0, 0u);
  EXPECT_EQ(r.flags, 0x1u | 0x2 | 0x8000 | 0x4 | 0x400 | 0x100 | 0x8 | 0x10 | 0x200 | 0x80 | 0x800 |
                         0x2000 | 0x1000 | 0x200000 | 0x40000);
  // The current throughput raises 0x1, and the eight statistics fill the bits from 0x8 to 0x400
  // without a gap. Bit 0x4 is not raised by any call above.
  EXPECT_EQ(r.flagsEx, 0x1u | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400);
  EXPECT_EQ(r.jobId, job_.jobId);
  EXPECT_EQ(r.streamNumber, 7);
  EXPECT_EQ(r.numSuccessful, 11);
  EXPECT_EQ(r.numFailures, 2);
  EXPECT_EQ(r.numSkipped, 3);
  EXPECT_EQ(r.totFiles2Xfer, 100);
  EXPECT_EQ(r.totFiles2Add, 4);
  EXPECT_EQ(r.totBytes2Xfer, 1 << 20);
  EXPECT_EQ(r.compBytes, 500);
  EXPECT_EQ(r.uncompBytes, 900);
  EXPECT_EQ(r.percentage, 42);
  EXPECT_EQ(r.subPhase, 6);
  EXPECT_EQ(r.searchedItems, 12);
  EXPECT_FLOAT_EQ(r.currentThroughput, 1.5f);
  EXPECT_FLOAT_EQ(r.averageThroughput, 2.25f);
  EXPECT_EQ(r.readBytes, 21);
  EXPECT_EQ(r.readTime, 22);
  EXPECT_EQ(r.physicalWriteBytes, 23);
  EXPECT_EQ(r.physicalWriteTime, 24);
  EXPECT_EQ(r.nwTransBytes, 25);
  EXPECT_EQ(r.nwTransTime, 26);
  EXPECT_EQ(r.sidbLookups, 27);
  EXPECT_EQ(r.sidbLookupTime, 28);
  EXPECT_EQ(r.phaseParamsAction, 2);
  EXPECT_EQ(std::string(r.jobToken), job_.token);
  // The texts have variable length, so they are checked as the strings the view keeps beside the
  // fixed record.
  EXPECT_EQ(view.updates[0].currentDatabase, "db1");
  EXPECT_EQ(view.updates[0].restartString, "restart-at-17");
  EXPECT_EQ(view.updates[0].activeFile, "/restore/a.txt");
  EXPECT_EQ(view.updates[0].phaseParams, "p=1");
}

TEST_F(RestoreClientTest, ASuccessfulUpdateClearsTheIntervalButNeverFlagsEx) {
  // This one raises its bit in flagsEx while the calls after it use flags, so the test can show
  // how differently the two words are treated.
  client_.setCurrentThroughput(3.0f);
  client_.setNumSuccessful2Add(4);
  client_.setPercentage(30);
  client_.setTotBytes2Xfer(1000);
  client_.setSubPhase(static_cast<OXRstSubPhases>(2));
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(client_.flags, 0u);
  // Amounts counted since the last update go back to 0, because the Job Manager adds them up and
  // sending them again would count them twice. The percentage and the totals describe the whole
  // job and stay.
  EXPECT_EQ(client_.numSuccessful, 0);
  EXPECT_EQ(client_.subPhase, 0);
  EXPECT_EQ(client_.percentage, 30);
  EXPECT_EQ(client_.totBytes2Xfer, 1000);
  // The bit outlives the update, so the throughput is marked as present in every later record too,
  // as the second one shows.
  EXPECT_EQ(client_.flagsEx, 0x1u);

  // Texts that were never set still travel, empty rather than absent.
  ASSERT_TRUE(client_.updateInfo(false));
  // The 2 covers both updates of this test, not just the one sent last.
  const oxpeers::RestoreJobView view = viewAfter(2);
  ASSERT_EQ(view.updates.size(), 2u);
  EXPECT_EQ(view.updates[1].record.flags, 0u);
  EXPECT_EQ(view.updates[1].record.flagsEx, 0x1u);
  EXPECT_FLOAT_EQ(view.updates[1].record.currentThroughput, 3.0f);
  EXPECT_EQ(view.updates[1].record.numSuccessful, 0);
  EXPECT_EQ(view.updates[1].currentDatabase, "");
  EXPECT_EQ(view.updates[1].restartString, "");
  EXPECT_EQ(view.updates[1].activeFile, "");
  EXPECT_EQ(view.updates[1].phaseParams, "");
  // The first record brought 4 and the second 0, and the view holds their sum.
  EXPECT_EQ(view.numSuccessful, 4);
  EXPECT_EQ(view.percentage, 30);
}

// Every amount of the interval is 0 again after a successful update.
TEST_F(RestoreClientTest, ASuccessfulUpdateResetsEveryIntervalAmount) {
// Builds one table row from a field name: the name as text for the failure message, and a function
// that returns a reference, so the same row serves to write the field and to read it.
#define AMOUNT(f)                                           \
  {                                                         \
#f, [](TestRstClient & c) -> long long& { return c.f; } \
  }
  struct Amount {
    const char* name;
    std::function<long long&(TestRstClient&)> field;
  };
  const Amount interval[] = {
      AMOUNT(compBytes),         AMOUNT(uncompBytes),   AMOUNT(totFiles2Add),
      AMOUNT(numSuccessful),     AMOUNT(numSkipped),    AMOUNT(numFailures),
      AMOUNT(readBytes),         AMOUNT(readTime),      AMOUNT(physicalWriteBytes),
      AMOUNT(physicalWriteTime), AMOUNT(nwTransBytes),  AMOUNT(nwTransTime),
      AMOUNT(sidbLookups),       AMOUNT(sidbLookupTime)};
#undef AMOUNT
  // Counting up gives the fourteen amounts the values 11 to 24, so each starts from something
  // other than 0.
  long long value = 10;
  // Written directly, so no flag is raised. The reset therefore has to cover the amounts whatever
  // their bits say.
  for (const Amount& a : interval) a.field(client_) = ++value;
  ASSERT_TRUE(client_.updateInfo(false));
  for (const Amount& a : interval) EXPECT_EQ(a.field(client_), 0) << a.name << " kept";
}

TEST_F(RestoreClientTest, ARefusedCriticalUpdateKeepsTheIntervalForTheNextOne) {
  scriptJobManager(JMNWRstJobUpdate112::kType, script(oxpeers::ScriptAction::kRefuse, 5));
  client_.setNumSuccessful2Add(4);
  // Starts as the opposite of the expected result, so the check proves that the call wrote to it.
  bool sendFailed = false;
  EXPECT_FALSE(client_.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  // 0x1 is the pending success count. 0x10000 was raised by the critical update itself and remains
  // after the refusal together with the rest.
  EXPECT_EQ(client_.flags, 0x1u | 0x10000);
  EXPECT_EQ(client_.numSuccessful, 4);

  // The refusal would otherwise meet the second update as well.
  jobManager().clearScripts();
  // Added to the 4 that was kept, so the next record carries 10 and nothing is lost or counted
  // twice.
  client_.setNumSuccessful2Add(6);
  EXPECT_TRUE(client_.updateInfo(true, &sendFailed));
  EXPECT_FALSE(sendFailed);
  // Two records were received, the refused one included, though the view stores one.
  const oxpeers::RestoreJobView view = viewAfter(2);
  ASSERT_EQ(view.updates.size(), 1u);  // the refused one was not stored
  EXPECT_EQ(view.updates[0].record.numSuccessful, 10);
  EXPECT_EQ(view.criticalUpdates, 1u);
  EXPECT_EQ(view.numSuccessful, 10);
}

TEST_F(RestoreClientTest, AnUpdateWithAWrongTokenIsRefused) {
  // Replaces the good token that init set in SetUp; the job id stays right, so the token is the
  // sole reason for the refusal.
  client_.setToken("not-the-token");
  bool sendFailed = false;
  EXPECT_FALSE(client_.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  EXPECT_EQ(jobManager().refusedCount(JMNWRstJobUpdate112::kType), 1u);
  // The token the client holds never appears in a log in the clear.
  EXPECT_FALSE(debugLogContains("not-the-token"));
}

TEST_F(RestoreClientTest, CompletionLogsByStatusAndReportsARestore) {
  struct Case {
    OXJobStatus status;
    const char* line;  // null: none
  };
  // Status 7 has no completion line of its own, yet it must be sent and recorded like the others.
  const Case cases[] = {
      {OXJOB_STATUS_SUCCESS_WITH_WARNINGS,
       "Sending PARTIALSUCCESSWITHWARNINGS complete message to JM, "},
      {static_cast<OXJobStatus>(7), nullptr},
  };
  // Counts the lines written so far by adding each comparison as 0 or 1. The log grows throughout
  // the test, so the loop compares a count from before the call with one from after it.
  auto completionLines = [this] {
    size_t n = 0;
    for (const std::string& line : debugLogLines())
      n += line.find("complete message to JM") != std::string::npos;
    return n;
  };
  for (const Case& c : cases) {
    const size_t before = completionLines();
    EXPECT_TRUE(
        client_.complete(c.status, 1, true, OXJOB_STATUS_FOR_PHASE, OXPENDING_CAUSE_NONE, 3));
    EXPECT_EQ(completionLines(), before + (c.line != nullptr ? 1 : 0));
    if (c.line != nullptr) {
      EXPECT_TRUE(debugLogContains(c.line + std::to_string(job_.jobId)));
    }
  }
  // The short form, without a restart phase. The last record below shows what it sends in their
  // place: 0 for both the completion mode and the restart phase.
  EXPECT_TRUE(client_.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, OXPENDING_CAUSE_NONE));
  EXPECT_TRUE(
      debugLogContains("Sending SUCCESS complete message to JM, " + std::to_string(job_.jobId)));

  // Two completions from the loop and one from the short form, all of which must have arrived
  // before the job is read.
  ASSERT_TRUE(jobManager().waitForReceived(0x130000af, 3));
  const oxpeers::JobView job = readJob(job_.jobId).value();
  ASSERT_EQ(job.completions.size(), 3u);
  // The status for success with warnings travels as 14, and status 7 below as itself.
  EXPECT_EQ(job.completions[0].jobStatus, 14);
  // No call above passes an operation type; the restore client supplies the 5 itself.
  EXPECT_EQ(job.completions[0].opType, 5);
  EXPECT_EQ(job.completions[0].restartPhase, 3);
  EXPECT_EQ(job.completions[0].completeFlag, 1);
  EXPECT_EQ(job.completions[0].completionMode, 1);
  EXPECT_EQ(job.completions[1].jobStatus, 7);
  EXPECT_EQ(job.completions[2].completionMode, 0);
  EXPECT_EQ(job.completions[2].restartPhase, 0);
  // The last completion was for the job and not for a phase, and it leaves the job ended.
  EXPECT_FALSE(job.running);
}

}  // namespace
}  // namespace oxtest
