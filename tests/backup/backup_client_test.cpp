// The backup job client: setters with their validation, store rule and bit;
// the progress record as the Job Manager decodes it; the interval rules
// around successful and failed updates; completion.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backup/BackupTestSupport.h"
#include "platform/MDTime.h"

namespace oxtest {
namespace {

using oxpeers::ScriptAction;

// Says which of the client's three flag words a bit belongs to. A bit value means nothing without
// its word: 0x8 is raised by setUnCompBytesToAdd in flags, by setFoldersSoFar in flagsEx and by
// setMediaInfo2 in flagsEx2.
enum Word { kFlags, kFlagsEx, kFlagsEx2 };
// How a call combines with the value already held. This has to be stated for each setter because
// the name does not settle it: addFilesIndexed and addFoldersXferred replace, while
// setCompBytesToAdd adds.
enum class Store { kAdd, kReplace };
// kZeroRefused turns away 0 and negatives, kZeroAccepted turns away negatives only, and kNone
// stores whatever it is given, even -1.
enum class Check { kZeroRefused, kZeroAccepted, kNone };

// One row of the setter table. Values pass through long long both ways, so setters and fields of
// different integer types fit the same row type and one loop can drive them all.
struct SetterCase {
  const char* name;
  std::function<void(TestBkpClient&, long long)> call;
  std::function<long long(const TestBkpClient&)> field;
  Store store;
  Check check;
  Word word;
  uint32_t bit;  // 0: the setter raises none
  // Start of the log line expected on a refusal, matched literally and not derived from the name:
  // addStubSize logs as "::setStubSize()". Null only in kNone rows, which must never reach the
  // code that builds a std::string from it.
  const char* label;
};

// Reads the flag word a case names; any value other than the first two falls through to flagsEx2.
uint32_t word(const TestBkpClient& c, Word w) {
  return w == kFlags ? c.flags : w == kFlagsEx ? c.flagsEx : c.flagsEx2;
}

// Wraps a member call in a lambda without captures. The value converts implicitly to the setter's
// own parameter type and the setter's result is dropped, so refusals are judged by field, flags
// and log alone.
#define SETTER(fn) [](TestBkpClient& c, long long v) { c.fn(v); }
#define FIELD(f) [](const TestBkpClient& c) { return static_cast<long long>(c.f); }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid for every caller.
const std::vector<SetterCase>& setterCases() {
  // Several rows may fill the same field and differ only in bit and rule: filesXferred is written
  // by addFilesXferred (0x100), setFilesSoFar (0x20000) and addFilesIndexed (0x20000000).
  // setNumStreams has its own lambda because it is called with an unsigned value; -1 therefore
  // goes in as the largest unsigned long long, and the row still expects it to be refused and
  // logged as [-1].
  static const std::vector<SetterCase> cases = {
      {"setUncompBytesToXfer", SETTER(setUncompBytesToXfer), FIELD(uncompBytesToXfer),
       Store::kReplace, Check::kZeroRefused, kFlags, 0x40, "::setUncompBytesToXfer()"},
      {"addUncompBytesToXfer", SETTER(addUncompBytesToXfer), FIELD(uncompBytesToXfer), Store::kAdd,
       Check::kZeroRefused, kFlags, 0x40, "::setUncompBytesToXfer()"},
      {"setFilesToXfer", SETTER(setFilesToXfer), FIELD(filesToXfer), Store::kReplace,
       Check::kZeroRefused, kFlags, 0x80, "::setFilesToXfer()"},
      {"addFilesToXfer", SETTER(addFilesToXfer), FIELD(filesToXfer), Store::kAdd,
       Check::kZeroRefused, kFlags, 0x80, "::addFilesToXfer()"},
      {"addFilesXferred", SETTER(addFilesXferred), FIELD(filesXferred), Store::kAdd,
       Check::kZeroRefused, kFlags, 0x100, "::addFilesXferred()"},
      {"setFilesSoFar", SETTER(setFilesSoFar), FIELD(filesXferred), Store::kReplace,
       Check::kZeroAccepted, kFlags, 0x20000, "::seFiles()"},
      {"addFilesIndexed", SETTER(addFilesIndexed), FIELD(filesXferred), Store::kReplace,
       Check::kZeroAccepted, kFlags, 0x20000000, "::addFilesIndexed()"},
      {"addCommittedFilesXferred", SETTER(addCommittedFilesXferred), FIELD(committedFiles),
       Store::kAdd, Check::kZeroRefused, kFlagsEx2, 0x2, "::addCommittedFilesXferred()"},
      {"setCommittedFilesSoFar", SETTER(setCommittedFilesSoFar), FIELD(committedFiles),
       Store::kReplace, Check::kZeroAccepted, kFlagsEx2, 0x4, "::setCommittedFilesSoFar()"},
      {"addFoldersXferred", SETTER(addFoldersXferred), FIELD(foldersXferred), Store::kReplace,
       Check::kZeroRefused, kFlagsEx, 0x4, "::addFoldersXferred()"},
      {"setFoldersSoFar", SETTER(setFoldersSoFar), FIELD(foldersXferred), Store::kReplace,
       Check::kZeroAccepted, kFlagsEx, 0x8, "::setFoldersSoFar()"},
      {"addCommittedFoldersXferred", SETTER(addCommittedFoldersXferred), FIELD(committedFolders),
       Store::kAdd, Check::kZeroRefused, kFlagsEx2, 0x20, "::addCommittedFoldersXferred()"},
      {"setCompBytesToAdd", SETTER(setCompBytesToAdd), FIELD(compBytes), Store::kAdd,
       Check::kZeroRefused, kFlags, 0x10, "::setCompBytesToAdd()"},
      {"setCompBytesSoFar", SETTER(setCompBytesSoFar), FIELD(compBytes), Store::kReplace,
       Check::kZeroAccepted, kFlags, 0x2000, "::setCompBytesSoFar()"},
      {"setUnCompBytesToAdd", SETTER(setUnCompBytesToAdd), FIELD(uncompBytes), Store::kAdd,
       Check::kZeroRefused, kFlags, 0x8, "::setUnCompBytesToAdd()"},
      {"setUnCompBytesSoFar", SETTER(setUnCompBytesSoFar), FIELD(uncompBytes), Store::kReplace,
       Check::kZeroAccepted, kFlags, 0x4000, "::setUnCompBytesSoFar()"},
      {"addContentIdxDBSize", SETTER(addContentIdxDBSize), FIELD(uncompBytes), Store::kAdd,
       Check::kZeroAccepted, kFlags, 0x10000000, "::addContentIdxDBSize()"},
      {"setUncompAppDataSizeToAdd", SETTER(setUncompAppDataSizeToAdd), FIELD(uncompAppDataSize),
       Store::kAdd, Check::kZeroRefused, kFlagsEx, 0x10000000, "::setUncompAppDataSize()"},
      {"setCompAppDataSizeToAdd", SETTER(setCompAppDataSizeToAdd), FIELD(compAppDataSize),
       Store::kAdd, Check::kZeroRefused, kFlagsEx, 0x20000000, "::setCompAppDataSize()"},
      {"setNwTransBytesToAdd", SETTER(setNwTransBytesToAdd), FIELD(nwTransBytes), Store::kAdd,
       Check::kZeroRefused, kFlagsEx, 0x200000, "::setTransDataSizeToAdd()"},
      {"setNwTransBytesSoFar", SETTER(setNwTransBytesSoFar), FIELD(nwTransBytes), Store::kReplace,
       Check::kZeroRefused, kFlagsEx, 0x100000, "::setTransDataSizeSoFar()"},
      {"setStubSize", SETTER(setStubSize), FIELD(stubSize), Store::kReplace, Check::kZeroRefused,
       kFlagsEx, 0x8000000, "::setStubSize()"},
      {"addStubSize", SETTER(addStubSize), FIELD(stubSize), Store::kAdd, Check::kZeroRefused,
       kFlagsEx, 0x8000000, "::setStubSize()"},
      {"addScanFileFailures", SETTER(addScanFileFailures), FIELD(scanFileFailures), Store::kReplace,
       Check::kZeroAccepted, kFlags, 0x40000, "::addScanFileFailures()"},
      {"addScanFolderFailures", SETTER(addScanFolderFailures), FIELD(scanFolderFailures),
       Store::kReplace, Check::kZeroAccepted, kFlags, 0x80000, "::addScanFolderFailures()"},
      {"addBackupFileFailures", SETTER(addBackupFileFailures), FIELD(backupFileFailures),
       Store::kReplace, Check::kZeroAccepted, kFlags, 0x100000, "::addBackupFileFailures()"},
      {"addBackupFolderFailures", SETTER(addBackupFolderFailures), FIELD(backupFolderFailures),
       Store::kReplace, Check::kZeroAccepted, kFlags, 0x200000, "::addBackupFolderFailures()"},
      {"addContentIdxFileFailures", SETTER(addContentIdxFileFailures), FIELD(scanFileFailures),
       Store::kReplace, Check::kZeroAccepted, kFlags, 0x4000000, "::addContentIdxFileFailures()"},
      {"addContentIdxFilesSkipped", SETTER(addContentIdxFilesSkipped), FIELD(scanFolderFailures),
       Store::kReplace, Check::kZeroAccepted, kFlags, 0x8000000, "::addContentIdxFilesSkipped()"},
      {"setNumStreams",
       [](TestBkpClient& c, long long v) { c.setNumStreams(static_cast<unsigned long long>(v)); },
       FIELD(numStreams), Store::kReplace, Check::kZeroRefused, kFlagsEx, 0x10,
       "::setNumStreams()"},
      {"setReadBytesToAdd", SETTER(setReadBytesToAdd), FIELD(readBytes), Store::kAdd,
       Check::kZeroRefused, kFlagsEx2, 0x8000, "::setReadBytesToAdd()"},
      {"setPhysicalWriteBytesToAdd", SETTER(setPhysicalWriteBytesToAdd), FIELD(physicalWriteBytes),
       Store::kAdd, Check::kZeroRefused, kFlagsEx2, 0x20000, "::setWriteBytesToAdd()"},
      {"setSidbLookupsToAdd", SETTER(setSidbLookupsToAdd), FIELD(sidbLookups), Store::kAdd,
       Check::kZeroRefused, kFlagsEx2, 0x100000, "::setSIDBLookupsToAdd()"},
      {"setReadTimeToAdd", SETTER(setReadTimeToAdd), FIELD(readTime), Store::kAdd, Check::kNone,
       kFlagsEx2, 0x10000, nullptr},
      {"setPhysicalWriteTimeToAdd", SETTER(setPhysicalWriteTimeToAdd), FIELD(physicalWriteTime),
       Store::kAdd, Check::kNone, kFlagsEx2, 0x40000, nullptr},
      {"setNwTransTimeToAdd", SETTER(setNwTransTimeToAdd), FIELD(nwTransTime), Store::kAdd,
       Check::kNone, kFlagsEx2, 0x80000, nullptr},
      {"setSidbLookupTimeToAdd", SETTER(setSidbLookupTimeToAdd), FIELD(sidbLookupTime), Store::kAdd,
       Check::kNone, kFlagsEx2, 0x200000, nullptr},
      {"setMediaUsageTimeToAdd", SETTER(setMediaUsageTimeToAdd), FIELD(mediaUsageTime), Store::kAdd,
       Check::kNone, kFlags, 0x40000000, nullptr},
      {"setMediaUsageTime", SETTER(setMediaUsageTime), FIELD(mediaUsageTime), Store::kReplace,
       Check::kNone, kFlagsEx, 0x20000, nullptr},
      {"setEmbeddedObjectsToAdd", SETTER(setEmbeddedObjectsToAdd), FIELD(embeddedObjects),
       Store::kAdd, Check::kNone, kFlagsEx, 0x4000, nullptr},
      {"setSkippedItemsToAdd", SETTER(setSkippedItemsToAdd), FIELD(skippedItems), Store::kAdd,
       Check::kNone, kFlagsEx, 0x2000, nullptr},
      {"setSearchedItems", SETTER(setSearchedItems), FIELD(searchedItems), Store::kReplace,
       Check::kNone, kFlags, 0, nullptr},
  };
  return cases;
}

// Each counter setter, on a fresh client: 5 then 7 gives 12 or 7 by its store
// rule with exactly its bit raised; 0 and -1 are refused (with the line under
// its label) or taken, as its validation says.
TEST_F(BackupClientTest, CounterSettersStoreValidateAndRaiseTheirBit) {
  for (const SetterCase& c : setterCases()) {
    // All rows share the same assertions, so the setter's name has to be added to a failure
    // message to tell which row broke.
    SCOPED_TRACE(c.name);
    TestBkpClient client;
    c.call(client, 5);
    c.call(client, 7);
    EXPECT_EQ(c.field(client), c.store == Store::kAdd ? 12 : 7);
    // All three words are compared for equality, not masked, so a bit raised in the wrong word or
    // an extra bit fails too. setSearchedItems has bit 0 and so expects three empty words.
    for (Word w : {kFlags, kFlagsEx, kFlagsEx2})
      EXPECT_EQ(word(client, w), w == c.word ? c.bit : 0u);

    // 12 or 7 at this point, depending on the store rule; a refused 0 has to leave exactly that.
    const long long before = c.field(client);
    c.call(client, 0);
    if (c.check == Check::kZeroRefused) {
      EXPECT_EQ(c.field(client), before);
      EXPECT_TRUE(debugLogContains(std::string(c.label) +
                                   " - Number of bytes/files/databases cannot be zero [0]!"));
    } else {
      // Reached by kZeroAccepted and kNone rows alike: adding 0 leaves 12 as it was, replacing
      // turns 7 into 0.
      EXPECT_EQ(c.field(client), c.store == Store::kAdd ? before : 0);
    }

    // The first client already has the bit up from 5 and 7, so only a new one can show that a
    // refused -1 raises nothing.
    TestBkpClient fresh;
    c.call(fresh, -1);
    if (c.check == Check::kNone) {
      EXPECT_EQ(c.field(fresh), -1);
    } else {
      EXPECT_EQ(c.field(fresh), 0);
      // The OR of the three words is 0 only if each of them is 0.
      EXPECT_EQ(fresh.flags | fresh.flagsEx | fresh.flagsEx2, 0u);
      EXPECT_TRUE(debugLogContains(std::string(c.label) +
                                   " - Number of bytes/files/databases must be positive [-1]!"));
    }
  }
}

// The second argument of these setters chooses between adding and replacing: 10 and 20 with false
// make 30, then 7 with true leaves 7. Replacing is marked by 0x1000000 in flagsEx, in addition to
// the setter's own bit in flags.
TEST_F(BackupClientTest, ReplacingToXferSettersRaiseTheReplaceBit) {
  client_.addUncompBytesToXfer(10, false);
  client_.addUncompBytesToXfer(20, false);
  EXPECT_EQ(client_.uncompBytesToXfer, 30);
  // Checked before the replacing call, because once raised the bit stays up until an update clears
  // it.
  EXPECT_EQ(client_.flagsEx & 0x1000000u, 0u);
  EXPECT_TRUE(client_.addUncompBytesToXfer(7, true));
  EXPECT_EQ(client_.uncompBytesToXfer, 7);
  EXPECT_EQ(client_.flagsEx & 0x1000000u, 0x1000000u);

  // Both setters use the same replace bit, so the files case needs its own client; on client_ the
  // bit is already up and would prove nothing.
  TestBkpClient other;
  other.addFilesToXfer(4, false);
  other.addFilesToXfer(9, true);
  EXPECT_EQ(other.filesToXfer, 9);
  EXPECT_EQ(other.flags, 0x80u);
  EXPECT_EQ(other.flagsEx, 0x1000000u);
}

// Same scheme as the counter table for setters that take text, enums, flags or several arguments.
// Each row makes one call on a new client and compares the result as text, so strings and numbers
// share one column.
TEST_F(BackupClientTest, TextAndValueSettersStoreAndRaiseTheirBit) {
  struct Case {
    const char* name;
    std::function<void(TestBkpClient&)> call;
    std::function<std::string(const TestBkpClient&)> field;
    std::string expected;
    Word word;
    // 0 in a row whose call is refused: no word may then show a bit.
    uint32_t bit;
  };
  // Rows worth noting: a null reference time blob is stored as empty text and still raises its
  // bit; reference time 0 is valid; sub-phase -1 is refused and leaves 0. changeBkpLevelToFull
  // stores 1 under the same bit as changeBkpLevelTo, whereas setShadowCopyId and
  // overwriteShadowCopyId write one field but raise different bits in different words.
  const std::vector<Case> cases = {
      {"setRestartString", [](TestBkpClient& c) { c.setRestartString("r1"); },
       [](const TestBkpClient& c) { return c.restartString; }, "r1", kFlags, 0x20},
      {"setIndexingInfo", [](TestBkpClient& c) { c.setIndexingInfo("ii"); },
       [](const TestBkpClient& c) { return c.indexingInfo; }, "ii", kFlagsEx, 0x800000},
      {"setReferenceTimeBlob", [](TestBkpClient& c) { c.setReferenceTimeBlob(nullptr); },
       [](const TestBkpClient& c) { return c.referenceTimeBlob; }, "", kFlagsEx, 0x10000},
      {"setActiveFile", [](TestBkpClient& c) { c.setActiveFile("/a/b"); },
       [](const TestBkpClient& c) { return c.activeFile; }, "/a/b", kFlagsEx, 0x2},
      {"setShadowCopyId", [](TestBkpClient& c) { c.setShadowCopyId("s"); },
       [](const TestBkpClient& c) { return c.shadowCopyId; }, "s", kFlags, 0x400000},
      {"overwriteShadowCopyId", [](TestBkpClient& c) { c.overwriteShadowCopyId("o"); },
       [](const TestBkpClient& c) { return c.shadowCopyId; }, "o", kFlagsEx, 0x2000000},
      {"setProxyHostName", [](TestBkpClient& c) { c.setProxyHostName("p"); },
       [](const TestBkpClient& c) { return c.proxyHostName; }, "p", kFlagsEx2, 0x1},
      {"setOraBackupParameters", [](TestBkpClient& c) { c.setOraBackupParameters("q"); },
       [](const TestBkpClient& c) { return c.oraBackupParameters; }, "q", kFlags, 0x2000000},
      {"concatPhaseParams",
       [](TestBkpClient& c) { c.concatPhaseParams("pp", static_cast<OXJobStrCatAction>(3)); },
       [](const TestBkpClient& c) {
         // Text and action are joined so that one comparison covers both: "pp" with action 3 reads
         // "pp/3".
         return std::string(c.phaseParams) + "/" + std::to_string(c.phaseParamsAction);
       },
       "pp/3", kFlags, 0x4},
      {"setReferenceTime", [](TestBkpClient& c) { c.setReferenceTime(0); },
       [](const TestBkpClient& c) { return std::to_string(c.referenceTime); }, "0", kFlags, 0x400},
      {"changeBkpLevelTo", [](TestBkpClient& c) { c.changeBkpLevelTo(static_cast<OXBkpLevel>(4)); },
       [](const TestBkpClient& c) { return std::to_string(c.bkpLevel); }, "4", kFlags, 0x10000},
      {"changeBkpLevelToFull", [](TestBkpClient& c) { c.changeBkpLevelToFull(); },
       [](const TestBkpClient& c) { return std::to_string(c.bkpLevel); }, "1", kFlags, 0x10000},
      {"setSubPhase", [](TestBkpClient& c) { c.setSubPhase(3); },
       [](const TestBkpClient& c) { return std::to_string(c.subPhase); }, "3", kFlags, 0x8000},
      {"setSubPhase negative", [](TestBkpClient& c) { EXPECT_FALSE(c.setSubPhase(-1)); },
       [](const TestBkpClient& c) { return std::to_string(c.subPhase); }, "0", kFlags, 0},
      {"setVSSBackup", [](TestBkpClient& c) { c.setVSSBackup(true); },
       [](const TestBkpClient& c) { return std::to_string(c.vssBackup); }, "1", kFlags, 0x800000},
      {"setMYSQLProxyStatus", [](TestBkpClient& c) { c.setMYSQLProxyStatus(true); },
       [](const TestBkpClient& c) { return std::to_string(c.mysqlProxyStatus); }, "1", kFlagsEx,
       0x40000000},
      {"setScanType", [](TestBkpClient& c) { c.setScanType(static_cast<JMScanType>(2)); },
       [](const TestBkpClient& c) { return std::to_string(c.scanType); }, "2", kFlagsEx, 0x200},
      {"setSrcMediaAgent", [](TestBkpClient& c) { c.setSrcMediaAgent("ma"); },
       [](const TestBkpClient& c) { return std::string(c.mediaAgentName); }, "ma", kFlagsEx,
       0x8000},
      {"setMediaInfo2", [](TestBkpClient& c) { c.setMediaInfo2("ma2", "m2", 2); },
       [](const TestBkpClient& c) {
         // The agent name is a plain C string, so it is wrapped in std::string first; otherwise
         // the + would not concatenate.
         return std::string(c.mediaAgentName) + "/" + c.mediaName + "/" +
                std::to_string(c.mediaNumber);
       },
       "ma2/m2/2", kFlagsEx2, 0x8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBkpClient client;
    c.call(client);
    EXPECT_EQ(c.field(client), c.expected);
    // Equality again, so a setter that also disturbs one of the other two words is caught.
    for (Word w : {kFlags, kFlagsEx, kFlagsEx2})
      EXPECT_EQ(word(client, w), w == c.word ? c.bit : 0u);
  }
}

// Operations that carry no value: the raised bit is their whole effect as far as this test looks.
// Those without arguments or result go through the table, the rest are called by hand below it.
TEST_F(BackupClientTest, BitOnlyOperationsRaiseOneBitEach) {
  struct Case {
    // A plain member pointer fits only functions that return void and take no arguments, which is
    // why the three operations after the loop are not rows.
    void (OXBkpJobClient::*op)();
    Word word;
    uint32_t bit;
  };
  const Case cases[] = {
      {&OXBkpJobClient::setChunkCommitted, kFlagsEx, 0x1},
      {&OXBkpJobClient::resetFastUpdate, kFlagsEx, 0x800},
      {&OXBkpJobClient::runDifferentialPhase, kFlagsEx, 0x1000},
      {&OXBkpJobClient::runLogBkpPhase, kFlagsEx, 0x80000},
      {&OXBkpJobClient::setRunArchiveIndexPhase, kFlagsEx, 0x400000},
      {&OXBkpJobClient::SkipImportAnalyticsPhase, kFlagsEx, 0x4000000},
      {&OXBkpJobClient::convertToFull, kFlags, 0x800},
      {&OXBkpJobClient::enableCommit, kFlagsEx2, 0x40},
      {&OXBkpJobClient::runPostOperationPhase, kFlagsEx2, 0x80},
      {&OXBkpJobClient::invalidatePreviousAttempts, kFlagsEx2, 0x100},
      {&OXBkpJobClient::resetSuccessFailCount, kFlagsEx2, 0x200},
      {&OXBkpJobClient::turnOffMetaDataCollection, kFlagsEx2, 0x400},
      {&OXBkpJobClient::setChunkHandlerInitialized, kFlagsEx2, 0x800},
      {&OXBkpJobClient::runFinalizePhaseForCloudApps, kFlagsEx2, 0x1000},
      {&OXBkpJobClient::disableCommit, kFlagsEx2, 0x2000},
      {&OXBkpJobClient::resubmitJobOnCompletion, kFlagsEx2, 0x4000},
  };
  for (const Case& c : cases) {
    // A new client for each row, since bits pile up on one that is used again.
    TestBkpClient client;
    (client.*c.op)();
    for (Word w : {kFlags, kFlagsEx, kFlagsEx2})
      EXPECT_EQ(word(client, w), w == c.word ? c.bit : 0u) << std::hex << c.bit;
  }
  // Here the bits are meant to pile up on one client: flagsEx2 ends as 0x400000 | 0x800000 | 0x10
  // = 0xC00010 and flagsEx as 0x40 | 0x80 = 0xC0.
  TestBkpClient client;
  EXPECT_TRUE(client.setIndexQueriedForIncompleteLargeFiles());
  EXPECT_TRUE(client.resetListOfVolumesWithMissingExtents());
  // The flags are read only after both calls, so the test fixes their combined effect and not
  // which call raises which bit.
  client.setIndexingFailureFlag(true, true);
  client.setIndexingFailureFlag(false);
  EXPECT_EQ(client.flagsEx2, 0x400000u | 0x800000u | 0x10u);
  EXPECT_EQ(client.flagsEx, 0x40u | 0x80u);
  EXPECT_TRUE(debugLogContains("OXBkpJobClient:setIndexQueriedForIncompleteLargeFiles()"));
}

// Runs the refused calls one after another on a single client, then checks once that no flag was
// raised and no media agent stored. Any accepted call in between has to have its bit cleared, or
// that last check fails.
TEST_F(BackupClientTest, RefusedArgumentsChangeNothing) {
  TestBkpClient c;
  EXPECT_FALSE(c.setRestartString(nullptr));
  EXPECT_TRUE(debugLogContains("Restart String can't be NULL"));
  // The length limit from both sides: 1023 characters are taken whole, 1024 are refused.
  const std::string max(1023, 'p');
  EXPECT_TRUE(c.concatPhaseParams(max.c_str(), OXJOB_STRCAT_NONE));
  EXPECT_EQ(std::string(c.phaseParams), max);
  // The accepted text raised its bit; clearing it lets the check at the end speak for the refused
  // calls alone.
  c.flags = 0;
  const std::string tooLong(1024, 'q');
  EXPECT_FALSE(c.concatPhaseParams(tooLong.c_str(), OXJOB_STRCAT_NONE));
  EXPECT_FALSE(c.concatPhaseParams(nullptr, OXJOB_STRCAT_NONE));
  // Neither the overlong nor the null text touched what was stored before.
  EXPECT_EQ(std::string(c.phaseParams), max);
  EXPECT_FALSE(c.setReferenceTime(-1));
  EXPECT_FALSE(c.setMediaInfo("ma", "m", 0));
  // Must stay ahead of the call with -1, which does raise this event. Media number 0 is refused
  // too, but without the event.
  EXPECT_FALSE(eventRaised(kEvNegativeMediaNumber));
  EXPECT_FALSE(c.setMediaInfo("ma", "m", -1));
  EXPECT_FALSE(c.setMediaInfo(nullptr, "m", 1));
  EXPECT_FALSE(c.setMediaInfo2("ma", nullptr, 1));
  // Still null even after the calls that gave a valid agent with a bad number or a null media
  // name, so the arguments are checked before any of them is stored.
  EXPECT_EQ(c.mediaAgentName, nullptr);
  EXPECT_EQ(c.flags | c.flagsEx | c.flagsEx2, 0u);
  for (uint32_t id : {kEvPhaseParamsTooLong, kEvNoPhaseParams, kEvNegativeReferenceTime,
                      kEvNegativeMediaNumber, kEvNoMediaAgent, kEvNoMediaName})
    EXPECT_TRUE(eventRaised(id)) << id;
  EXPECT_TRUE(eventLogContains("5:1024"));
}

// A full host name only draws a warning: it is stored all the same, as the next call shows by
// logging it as the agent being replaced.
TEST_F(BackupClientTest, MediaInfoReplacesTheAgentAndWarnsForAFullHostName) {
  EXPECT_TRUE(client_.setMediaInfo("ma1.example.com", "lib1", 3));
  EXPECT_TRUE(
      debugLogContains("WARNING : OXBkpJobClient: setMediaInfo - Attempt to set media "
                       "agent full net host name [ma1.example.com]."));
  EXPECT_TRUE(client_.setMediaInfo2("ma2", "lib2", 4));
  EXPECT_TRUE(debugLogContains(
      "OXBkpJobClient: setMediaInfo media agent being set to [ma2] from [ma1.example.com]"));
  EXPECT_STREQ(client_.mediaName, "lib2");
  // The two calls raise different bits in different words, and the second does not lower the first
  // one's. Both stay up until an update, although only the later values are held.
  EXPECT_EQ(client_.flags, 0x200u);
  EXPECT_EQ(client_.flagsEx2, 0x8u);
}

// Within one interval the first of set and reset wins; the other is logged and dropped with no
// change to the mask. A successful update starts a new interval in which either may come first
// again.
TEST_F(BackupClientTest, BackupAttributesSetAndResetExcludeEachOtherWithinAnInterval) {
  client_.setChunkCommitted();
  client_.setBkpAttributes(0x6);
  client_.resetBkpAttributes(0x2);
  EXPECT_TRUE(debugLogContains("SETBKPATTRIBUTES already set"));
  EXPECT_EQ(client_.bkpAttributes, 0x6);
  // An ASSERT, because the next part needs the attribute flag cleared, and only a successful
  // update does that.
  ASSERT_TRUE(client_.updateInfo(false));

  client_.setChunkCommitted();
  client_.resetBkpAttributes(0x2);
  // The field holds the mask of the request, not the resulting attributes: after a reset, 0x2
  // means the bits to clear.
  EXPECT_EQ(client_.bkpAttributes, 0x2);
  // 0x1 comes from setChunkCommitted and 0x40000 from the reset; nothing is left over from the
  // first interval.
  EXPECT_EQ(client_.flagsEx, 0x1u | 0x40000u);
  client_.setBkpAttributes(0x8);
  EXPECT_TRUE(debugLogContains("RESETBKPATTRIBUTES already set"));
  EXPECT_EQ(client_.bkpAttributes, 0x2);
  // The first record sets 0x6 and the second clears 0x2, which leaves 0x4. The dropped 0x8 must
  // not turn up in the result.
  ASSERT_TRUE(client_.updateInfo(false));
  // The Job Manager sets, then clears, the attribute bits.
  EXPECT_EQ(backupAfterUpdates(2).bkpAttributes, 0x4);
}

// init() returns false for stream -1, yet server name, job id and even the stream number are
// already filled in. Those fields therefore cannot serve as a sign that init() succeeded; only its
// result can.
TEST_F(BackupClientTest, InitRefusesANegativeStreamButKeepsTheBaseInitialised) {
  TestBkpClient c;
  EXPECT_FALSE(c.init(hubmasterName().c_str(), job_.jobId, -1, OXS_PLATFORMTYPE_CLIENT, false,
                      job_.token.c_str()));
  EXPECT_TRUE(debugLogContains("Invalid stream"));
  EXPECT_NE(c.serverName, nullptr);
  EXPECT_EQ(c.GetJobID(), job_.jobId);
  EXPECT_EQ(c.getStreamNumber(), -1);
  // The token goes to the log masked, never whole.
  EXPECT_TRUE(debugLogContains("OXBkpJobClient::init(): Initializing job object with token ["));
  EXPECT_FALSE(debugLogContains(job_.token));
}

// ---- The record ------------------------------------------------------------

TEST_F(BackupClientTest, TheJobManagerDecodesEveryFieldOfTheRecord) {
  // Fills one interval with nearly everything the client can hold. The counters all get different
  // values, so two fields swapped in the record cannot cancel out unnoticed.
  client_.setClientStartTime();
  client_.concatPhaseParams("phase=1", static_cast<OXJobStrCatAction>(2));
  client_.setUncompBytesToXfer(1000);
  client_.setFilesToXfer(10);
  client_.setUnCompBytesToAdd(900);
  client_.setCompBytesToAdd(400);
  client_.addFilesXferred(9);
  client_.changeBkpLevelTo(static_cast<OXBkpLevel>(2));
  client_.setMediaInfo2("ma", "lib", 5);
  client_.setReferenceTime(1700000000);
  client_.setSubPhase(2);
  client_.addScanFileFailures(1);
  client_.addScanFolderFailures(2);
  client_.addBackupFileFailures(3);
  client_.addBackupFolderFailures(4);
  client_.setVSSBackup(true);
  client_.setBkpAttributes(0x10);
  client_.setMediaUsageTimeToAdd(11);
  client_.setActiveFile("/data/x");
  client_.addFoldersXferred(6);
  client_.setNumStreams(2);
  client_.setScanType(static_cast<JMScanType>(3));
  client_.setEmbeddedObjectsToAdd(12);
  client_.setSkippedItemsToAdd(13);
  client_.setReferenceTimeBlob("blob");
  client_.setSearchedItems(14);
  client_.setNwTransBytesToAdd(15);
  client_.setIndexingInfo("idx");
  client_.addStubSize(16);
  client_.setProxyHostName("proxy");
  client_.setMYSQLProxyStatus(true);
  client_.setUncompAppDataSizeToAdd(17);
  client_.setCompAppDataSizeToAdd(18);
  client_.addCommittedFilesXferred(19);
  client_.addCommittedFoldersXferred(20);
  client_.setReadBytesToAdd(21);
  client_.setReadTimeToAdd(22);
  client_.setPhysicalWriteBytesToAdd(23);
  client_.setPhysicalWriteTimeToAdd(24);
  client_.setNwTransTimeToAdd(25);
  client_.setSidbLookupsToAdd(26);
  client_.setSidbLookupTimeToAdd(27);
  // Leaves its trace in the stream's reservation, checked at the very end, not in the counters.
  client_.useRcidAsReservationId(true);
  // Copied before the update because a successful one sets all three words back to 0.
  const uint32_t flags = client_.flags, flagsEx = client_.flagsEx, flagsEx2 = client_.flagsEx2;
  // 0x20 is not up yet but is expected in the decoded record, so it is added in the course of
  // updateInfo() and not by any setter called here.
  EXPECT_EQ(flagsEx & 0x20u, 0u);

  ASSERT_TRUE(client_.updateInfo(false));
  const oxpeers::BackupJobView view = backupAfterUpdates(1);
  ASSERT_TRUE(view.lastUpdate.has_value());
  const oxpeers::BackupUpdateView& r = *view.lastUpdate;
  EXPECT_EQ(r.reserved0, 0u);
  EXPECT_EQ(r.jobId, job_.jobId);
  EXPECT_EQ(r.streamNumber, 1);
  EXPECT_EQ(r.flags, flags);
  EXPECT_EQ(r.flagsEx, flagsEx | 0x20u);
  EXPECT_EQ(r.flagsEx2, flagsEx2);
  MDTime now;
  now.init();
  EXPECT_EQ(r.startTime[0], now.getYear());
  // Only the year is compared with the clock; the second element just has to be at least 1.
  EXPECT_GE(r.startTime[1], 1);
  EXPECT_EQ(r.endTime[0], 1970);  // the constructed time, never changed
  EXPECT_EQ(r.endTime[1], 1);
  EXPECT_EQ(r.phaseParams, std::optional<std::string>("phase=1"));
  EXPECT_EQ(r.phaseParamsAction, 2);
  // A restart string that was never set is absent from the record, while the shadow copy id and
  // Oracle parameters, equally unset, arrive as empty strings. The optional keeps the two cases
  // apart.
  EXPECT_FALSE(r.restartString.has_value());
  EXPECT_EQ(r.bkpLevel, 2);
  EXPECT_EQ(r.mediaAgentName, std::optional<std::string>("ma"));
  EXPECT_EQ(r.mediaName, std::optional<std::string>("lib"));
  EXPECT_EQ(r.mediaNumber, 5);
  EXPECT_EQ(r.referenceTime, 1700000000);
  EXPECT_EQ(r.subPhase, 2);
  EXPECT_EQ(r.shadowCopyId, std::optional<std::string>(""));
  EXPECT_EQ(r.vssBackup, 1u);
  EXPECT_EQ(r.bkpAttributes, 0x10);
  EXPECT_EQ(r.oraBackupParameters, std::optional<std::string>(""));
  EXPECT_EQ(r.activeFile, std::optional<std::string>("/data/x"));
  EXPECT_EQ(r.numStreams, 2u);
  EXPECT_EQ(r.jobToken, job_.token);
  EXPECT_EQ(r.scanType, 3);
  EXPECT_EQ(r.reserved376, 0u);
  EXPECT_EQ(r.reserved384, 0u);
  EXPECT_EQ(r.referenceTimeBlob, std::optional<std::string>("blob"));
  EXPECT_EQ(r.indexingInfo, std::optional<std::string>("idx"));
  EXPECT_EQ(r.proxyHostName, std::optional<std::string>("proxy"));
  EXPECT_EQ(r.mysqlProxyStatus, 1u);
  const oxpeers::BackupTotals& v = r.values;
  // Pairs with sent by position, so a new counter must go into both arrays at the same index.
  // Position 13, for example, is searchedItems against 14.
  const long long expected[] = {v.uncompBytesToXfer,  v.filesToXfer,        v.uncompBytes,
                                v.compBytes,          v.filesXferred,       v.scanFileFailures,
                                v.scanFolderFailures, v.backupFileFailures, v.backupFolderFailures,
                                v.mediaUsageTime,     v.foldersXferred,     v.embeddedObjects,
                                v.skippedItems,       v.searchedItems,      v.nwTransBytes,
                                v.stubSize,           v.uncompAppDataSize,  v.compAppDataSize,
                                v.committedFiles,     v.committedFolders,   v.readBytes,
                                v.readTime,           v.physicalWriteBytes, v.physicalWriteTime,
                                v.nwTransTime,        v.sidbLookups,        v.sidbLookupTime};
  const long long sent[] = {1000, 10, 900, 400, 9,  1,  2,  3,  4,  11, 6,  12, 13, 14,
                            15,   16, 17,  18,  19, 20, 21, 22, 23, 24, 25, 26, 27};
  // The bound comes from sent alone, so both arrays need the same length, 27 each. The index in
  // the message is what identifies the failing counter.
  for (size_t i = 0; i < sizeof(sent) / sizeof(sent[0]); ++i) EXPECT_EQ(expected[i], sent[i]) << i;
  ASSERT_EQ(view.streams.size(), 1u);
  EXPECT_TRUE(view.streams[0].reservation);
}

// Two kinds of value live side by side in the client. Amounts such as filesXferred count since the
// last successful update and go back to 0; totals such as filesToXfer stay. The Job Manager adds
// up the amounts, so sending one twice would count it twice.
TEST_F(BackupClientTest, ASuccessfulUpdateClearsTheIntervalAndKeepsRunningTotals) {
  client_.setFilesToXfer(10);
  client_.addFoldersXferred(3);
  client_.addFilesXferred(4);
  client_.setCompBytesToAdd(100);
  client_.addBackupFileFailures(2);
  client_.setRestartString("after-4");
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(client_.flags | client_.flagsEx | client_.flagsEx2, 0u);
  EXPECT_EQ(client_.filesXferred, 0);
  EXPECT_EQ(client_.compBytes, 0);
  EXPECT_EQ(client_.filesToXfer, 10);
  EXPECT_EQ(client_.foldersXferred, 3);
  EXPECT_EQ(client_.backupFileFailures, 2);
  // The text stays in the client although the bit announcing it has been cleared.
  EXPECT_EQ(client_.restartString, "after-4");

  client_.addFilesXferred(5);
  client_.setCompBytesToAdd(50);
  ASSERT_TRUE(client_.updateInfo(false));
  oxpeers::BackupJobView view = backupAfterUpdates(2);
  // 4 + 5 files and 100 + 50 bytes, summed on the Job Manager's side. filesToXfer stays 10 and
  // does not become 20: the client still holds the value, but its bit was not raised again.
  EXPECT_EQ(view.totals.filesXferred, 9);
  EXPECT_EQ(view.totals.compBytes, 150);
  EXPECT_EQ(view.totals.filesToXfer, 10);
  EXPECT_EQ(view.restartString, "after-4");

  // A running total replaces what the Job Manager holds.
  client_.setFilesSoFar(20);
  // setFilesSoFar(20) goes out under its own bit, so the 9 becomes 20 and not 29.
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(backupAfterUpdates(3).totals.filesXferred, 20);
}

// Every amount of the interval starts again from 0 after a successful
// update, and the next record carries 0 for it; the running totals stay.
// The peer's view of the second record shows what went out.
TEST_F(BackupClientTest, ASuccessfulUpdateResetsEveryIntervalAmount) {
// Builds one Amount from a field and its counterpart in the decoded totals: #f gives the name for
// messages, and decltype casts the long long to the field's own type. The field is written
// directly, past the setter, so no validation runs and no bit is raised.
#define AMOUNT(f, view)                                                                     \
  {                                                                                         \
#f, [](TestBkpClient& c, long long v) { c.f = static_cast<decltype(c.f)>(v); }, FIELD(f), \
   [](const oxpeers::BackupTotals& t) { return static_cast<long long>(t.view); } \
  }
  // get reads what the client still holds, sent reads what the Job Manager decoded; the test needs
  // both, since a reset field and a zero in the record are separate claims.
  struct Amount {
    const char* name;
    std::function<void(TestBkpClient&, long long)> set;
    std::function<long long(const TestBkpClient&)> get;
    std::function<long long(const oxpeers::BackupTotals&)> sent;
  };
  // Amounts that an update consumes. A new counter of the client belongs either here or in kept,
  // depending on whether a successful update should reset it.
  const Amount interval[] = {
      AMOUNT(compBytes, compBytes),
      AMOUNT(uncompBytes, uncompBytes),
      AMOUNT(mediaUsageTime, mediaUsageTime),
      AMOUNT(embeddedObjects, embeddedObjects),
      AMOUNT(skippedItems, skippedItems),
      AMOUNT(nwTransBytes, nwTransBytes),
      AMOUNT(stubSize, stubSize),
      AMOUNT(uncompAppDataSize, uncompAppDataSize),
      AMOUNT(compAppDataSize, compAppDataSize),
      AMOUNT(filesXferred, filesXferred),
      AMOUNT(committedFiles, committedFiles),
      AMOUNT(committedFolders, committedFolders),
      AMOUNT(readBytes, readBytes),
      AMOUNT(readTime, readTime),
      AMOUNT(physicalWriteBytes, physicalWriteBytes),
      AMOUNT(physicalWriteTime, physicalWriteTime),
      AMOUNT(nwTransTime, nwTransTime),
      AMOUNT(sidbLookups, sidbLookups),
      AMOUNT(sidbLookupTime, sidbLookupTime),
  };
  // Running totals and failure counts, which have to survive the update with their exact value.
  const Amount kept[] = {
      AMOUNT(filesToXfer, filesToXfer),
      AMOUNT(uncompBytesToXfer, uncompBytesToXfer),
      AMOUNT(foldersXferred, foldersXferred),
      AMOUNT(scanFileFailures, scanFileFailures),
      AMOUNT(scanFolderFailures, scanFolderFailures),
      AMOUNT(backupFileFailures, backupFileFailures),
      AMOUNT(backupFolderFailures, backupFolderFailures),
      AMOUNT(searchedItems, searchedItems),
  };
#undef AMOUNT
  // Counts up through both lists so that each field gets its own number: 101 to 119 for the 19
  // interval amounts, 120 to 127 for the 8 kept ones.
  long long value = 100;
  for (const Amount& a : interval) a.set(client_, ++value);
  for (const Amount& a : kept) a.set(client_, ++value);
  // Writing the fields directly raised no flags, so one bit is put into each word by hand;
  // otherwise their clearing could not be seen.
  client_.flags = 0x1;
  client_.flagsEx = 0x2;
  client_.flagsEx2 = 0x4;
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(client_.flags, 0u);
  EXPECT_EQ(client_.flagsEx, 0u);
  EXPECT_EQ(client_.flagsEx2, 0u);
  // The same count is run again to recompute the expected values. The first loop has to advance it
  // although it compares with 0, or the kept fields would be checked from 101 and not from 120.
  value = 100;
  for (const Amount& a : interval) {
    ++value;
    EXPECT_EQ(a.get(client_), 0) << a.name << " kept after the update";
  }
  for (const Amount& a : kept) EXPECT_EQ(a.get(client_), ++value) << a.name << " was reset";

  // Nothing was set since the first update, so this record shows purely what the reset left
  // behind. An update with no flags raised still succeeds.
  ASSERT_TRUE(client_.updateInfo(false));
  const oxpeers::BackupJobView view = backupAfterUpdates(2);
  ASSERT_TRUE(view.lastUpdate.has_value());
  const oxpeers::BackupUpdateView& second = *view.lastUpdate;
  for (const Amount& a : interval) EXPECT_EQ(a.sent(second.values), 0) << a.name << " sent again";
  EXPECT_EQ(second.flags | second.flagsEx | second.flagsEx2, 0u);
  // An empty indexing text is not sent at all, a set one is.
  EXPECT_FALSE(second.indexingInfo.has_value());
  client_.setIndexingInfo("idx");
  ASSERT_TRUE(client_.updateInfo(false));
  EXPECT_EQ(backupAfterUpdates(3).lastUpdate->indexingInfo, std::optional<std::string>("idx"));
}

// A refused update must lose nothing and count nothing twice: the client keeps its amounts and
// flags, later amounts are added on top, and the next record carries the sum.
TEST_F(BackupClientTest, AFailedUpdateIsCarriedWholeByTheNextOne) {
  scriptJobManager(JMNWBkpJobUpdate111::kType, [] {
    oxpeers::PeerScript s = peerScript(ScriptAction::kRefuse, 7);
    // Refuses a single update; the one after it gets the normal answer.
    s.times = 1;
    return s;
  }());
  client_.addFilesXferred(2);
  client_.setUnCompBytesToAdd(200);
  bool sendFailed = false;
  EXPECT_FALSE(client_.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  EXPECT_EQ(client_.filesXferred, 2);
  // On a failed update the client raises 0x100 in flagsEx and keeps the amounts.
  EXPECT_EQ(client_.flagsEx & 0x100u, 0x100u);

  client_.addFilesXferred(3);
  ASSERT_TRUE(client_.updateInfo(false));
  // Two updates have been sent by now, hence the 2, but only the second was applied. Its totals
  // are 2 + 3 = 5 files and the 200 bytes from before the refusal.
  const oxpeers::BackupJobView view = backupAfterUpdates(2);
  EXPECT_EQ(view.updates, 1u);  // the refused one was not kept
  EXPECT_EQ(view.totals.filesXferred, 5);
  EXPECT_EQ(view.totals.uncompBytes, 200);
  ASSERT_TRUE(view.lastUpdate.has_value());
  EXPECT_EQ(view.lastUpdate->flagsEx & 0x100u, 0x100u);
  // This 0x100 is the addFilesXferred bit in flags, not the failure mark of the same value in
  // flagsEx; 0x8 comes from setUnCompBytesToAdd and survived the refusal.
  EXPECT_EQ(view.lastUpdate->flags, 0x100u | 0x8u);
}

TEST_F(BackupClientTest, ACriticalUpdateIsAcknowledgedAndABadTokenIsRefused) {
  client_.addFilesXferred(1);
  // Starts as true so that the check below proves the successful call wrote false.
  bool sendFailed = true;
  EXPECT_TRUE(client_.updateInfo(true, &sendFailed));
  EXPECT_FALSE(sendFailed);
  EXPECT_EQ(backupAfterUpdates(1).criticalUpdates, 1u);

  // A second client for the same job with a wrong token. Its init() succeeds; the token is turned
  // down only when an update is sent.
  TestBkpClient intruder;
  ASSERT_TRUE(intruder.init(hubmasterName().c_str(), job_.jobId, 0, OXS_PLATFORMTYPE_CLIENT, false,
                            "not-the-token"));
  intruder.addFilesXferred(100);
  EXPECT_FALSE(intruder.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
  // Handled as any failed update: the amount stays in the client, and the job's total keeps the 1
  // from the first client.
  EXPECT_EQ(intruder.filesXferred, 100);
  EXPECT_EQ(backupAfterUpdates(2).totals.filesXferred, 1);
}

// updateInfoForStream() reports the current interval under another stream number for that one
// record and clears it; the client's own number stays 1, so the next plain update goes to stream
// 1.
TEST_F(BackupClientTest, AStreamUpdateGoesUnderTheGivenNumberOnly) {
  client_.addFilesXferred(2);
  ASSERT_TRUE(client_.updateInfoForStream(7));
  EXPECT_EQ(client_.getStreamNumber(), 1);
  client_.addFilesXferred(3);
  ASSERT_TRUE(client_.updateInfo(false));
  const oxpeers::BackupJobView view = backupAfterUpdates(2);
  // Stream 1 is listed first although stream 7 reported first. Each has its own totals, 3 and 2,
  // and the job's total is their sum, 5.
  ASSERT_EQ(view.streams.size(), 2u);
  EXPECT_EQ(view.streams[0].streamNumber, 1);
  EXPECT_EQ(view.streams[0].totals.filesXferred, 3);
  EXPECT_EQ(view.streams[1].streamNumber, 7);
  EXPECT_EQ(view.streams[1].totals.filesXferred, 2);
  EXPECT_EQ(view.totals.filesXferred, 5);
  // Neither call passed true for a critical update, and the stream variant does not make its
  // update one.
  EXPECT_EQ(view.criticalUpdates, 0u);
}

TEST_F(BackupClientTest, TheScanTypeChangeReasonLivesUntilTheNextUpdate) {
  // The reason's arguments are streamed into the client before the call, the
  // way the container hands its own over.
  EvMessageContainer reason(kEvNoPhaseParams);
  client_ << "full scan";
  // Takes the text streamed in just before as the reason's argument, so the order of these two
  // lines matters.
  client_.setScanTypeChangeReason(&reason);
  ASSERT_NE(client_.scanTypeChangeReason, nullptr);
  // The reason is held as a raw event block. Its own length field bounds the decoding of the
  // arguments, and event points into the client's block, so it is not read after the update below.
  const auto* event = reinterpret_cast<const MsgEvent*>(client_.scanTypeChangeReason);
  EXPECT_EQ(event->messageId, kEvNoPhaseParams);
  std::vector<EvArgument> arguments;
  ASSERT_TRUE(MsgEventGetArguments(event, event->length, arguments));
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(arguments[0].text, "full scan");
  EXPECT_EQ(client_.flagsEx, 0x400u);
  ASSERT_TRUE(client_.updateInfo(false));
  // The successful update drops the reason, so a later record cannot repeat it.
  EXPECT_EQ(client_.scanTypeChangeReason, nullptr);
}

// Reports two completions through one client and checks the log line, then the job as the Job
// Manager holds it.
TEST_F(BackupClientTest, CompleteLogsItsStatusTextAndWaitsForTheJobManager) {
  struct Case {
    OXJobStatus status;
    OXJobStatusFor statusFor;
    int restartPhase;
    // The status text follows the status, and JOB or PHASE follows statusFor.
    // OXJOB_STATUS_SUSPENDED has no text of its own here and is logged as UNKNOWN.
    const char* line;
  } cases[] = {
      {OXJOB_STATUS_SUCCESS_WITH_WARNINGS, OXJOB_STATUS_FOR_JOB, 0,
       "BKP CALLED COMPLETE (JOB Status::SUCCESSWITHWARNINGS), "},
      {OXJOB_STATUS_SUSPENDED, OXJOB_STATUS_FOR_PHASE, 3,
       "BKP CALLED COMPLETE (PHASE Status::UNKNOWN), "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(client_.complete(c.status, c.statusFor, c.restartPhase));
    EXPECT_TRUE(debugLogContains(c.line)) << c.line;
  }
  // Comes from the second case, the one with a restart phase other than 0.
  EXPECT_TRUE(debugLogContains("Restarting at phase 3"));
  EXPECT_FALSE(debugLogContains(job_.token));
  // Read straight after complete() returned, without polling: that works only because complete()
  // waits until the Job Manager has taken the completion.
  const oxpeers::JobView job = readJob(job_.jobId).value();
  ASSERT_EQ(job.completions.size(), 2u);
  // Completions are kept in call order, so entry 0 is the success with warnings, whose status
  // arrives as 14, and entry 1 is the phase completion with restart phase 3.
  EXPECT_EQ(job.completions[0].opType, 4);
  EXPECT_EQ(job.completions[0].jobStatus, 14);
  EXPECT_EQ(job.completions[0].completionMode, 1);
  EXPECT_EQ(job.completions[1].restartPhase, 3);
  EXPECT_FALSE(job.running);
}

}  // namespace
}  // namespace oxtest
