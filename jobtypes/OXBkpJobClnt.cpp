// OXBkpJobClient: fields, setters, the backup progress record and its send,
// and completion.

#include "jobtypes/OXBkpJobClnt.h"

#include <cstring>
#include <new>

#include "jobclient/LogTag.h"
#include "jobtypes/JobTypeUpdate.h"
#include "platform/EvEvent.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/wire/records/BackupRecords.h"

using oxjobtypes::Store;
using oxjobtypes::storeCounter;

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
// Used for one line alone, the flag words that updateInfo logs before a send; the other job lines
// go out under kTag.
constexpr const char* kUpdateTag = "JobSvr Obj";

// Must stay a multiple of 8. setScanTypeChangeReason allocates this size divided by
// sizeof(uint64_t), here 65536 / 8 = 8192 words, but clears and binds the full byte count; 65540
// would still give 8192 words and the memset would run 4 bytes past the end.
constexpr size_t kScanTypeReasonSize = 65536;
// Serves both as the level tested by refreshVerbose and as the level passed to the guarded log
// calls; the two have to agree, or the cached test would suppress lines that are enabled.
constexpr int kVerboseLevel = 5;

// Texts a per-file agent sets often; reserving once keeps the setters from
// allocating on their hot path.
constexpr size_t kActiveFileCapacity = 4096;
// Only a starting size: a longer restart string is still accepted, at the price of an allocation
// in the setter.
constexpr size_t kRestartStringCapacity = 1024;

// Each bit names the field of the progress record it announces.
using namespace bkp_flags;
using namespace bkp_flags_ex;
using namespace bkp_flags_ex2;

// Null becomes an empty text, so a caller can withdraw a value it set earlier. Both branches reuse
// the buffer the string already holds as long as the new text fits.
void assignText(std::string& field, const char* text) {
  if (text != nullptr) {
    field.assign(text);
  } else {
    field.clear();
  }
}

// The record's texts are borrowed from the client for the one send: the
// session layer only reads them.
char* borrow(const std::string& text) { return const_cast<char*>(text.c_str()); }

// The order is the record's: the day of week sits at index 3, between day and hour, so the hour is
// at 4 and not at 3. Taking the array by reference fixes its length at 7 at compile time.
void fillTime(int32_t (&out)[7], const MDTime& time) {
  out[0] = time.getYear();
  out[1] = time.getMonth();
  out[2] = time.getDay();
  out[3] = time.getDayOfWeek();
  out[4] = time.getHour();
  out[5] = time.getMinute();
  out[6] = time.getSecond();
}

}  // namespace

// The stream number starts at -1, a value init() refuses, so a client that was never initialised
// is recognisable. All three flag words start at 0: nothing counts as news until a setter runs.
// The initialisers follow the declaration order of the header, which is the order C++ runs them in
// whatever is written here.
OXBkpJobClient::OXBkpJobClient()
    : streamNumber(-1),
      phaseParamsAction(OXJOB_STRCAT_NONE),
      filesToXfer(0),
      filesXferred(0),
      foldersXferred(0),
      uncompBytesToXfer(0),
      uncompBytes(0),
      compBytes(0),
      mediaUsageTime(0),
      mediaAgentName(nullptr),
      mediaName(nullptr),
      mediaNumber(0),
      referenceTime(0),
      bkpLevel(OXBKP_LEVEL_NONE),
      subPhase(0),
      useRcidAsReservation(false),
      scanFileFailures(0),
      scanFolderFailures(0),
      backupFileFailures(0),
      backupFolderFailures(0),
      vssBackup(false),
      bkpAttributes(0),
      numStreams(0),
      scanType(JM_SCAN_TYPE_NONE),
      scanTypeChangeReason(nullptr),
      flags(0),
      flagsEx(0),
      flagsEx2(0),
      embeddedObjects(0),
      skippedItems(0),
      searchedItems(0),
      nwTransBytes(0),
      uncompAppDataSize(0),
      compAppDataSize(0),
      committedFiles(0),
      stubSize(0),
      mysqlProxyStatus(false),
      committedFolders(0),
      readBytes(0),
      readTime(0),
      physicalWriteBytes(0),
      physicalWriteTime(0),
      nwTransTime(0),
      sidbLookups(0),
      sidbLookupTime(0),
      verbose_(false) {
  // buildUpdateRecord hands out this array even when no parameters were ever stored, so it has to
  // be a terminated, empty text from the start.
  std::memset(phaseParams, 0, sizeof(phaseParams));
  activeFile.reserve(kActiveFileCapacity);
  restartString.reserve(kRestartStringCapacity);
  // Gives the setters a usable verbose_ even before init() has run.
  refreshVerbose();
}

// The three raw buffers belong to the client, while the strings free themselves. A buffer that was
// never set is null, which delete[] accepts.
OXBkpJobClient::~OXBkpJobClient() {
  delete[] mediaAgentName;
  delete[] mediaName;
  delete[] scanTypeChangeReason;
}

// Caches the answer so that setters called per file test a bool. A change of the log level
// therefore takes effect at the next init() or updateInfo(), not at once.
void OXBkpJobClient::refreshVerbose() { verbose_ = debugEvent.IsLevelOn(kVerboseLevel); }

// ---- Set-up ----------------------------------------------------------------

bool OXBkpJobClient::init(const char* server, long long newJobId, int newStreamNumber,
                          OXS_PLATFORMTYPE platformType, bool /*flag*/, const char* token) {
  // Comes first because the log lines below use the job id and the token held by the base.
  if (!initialize(server, newJobId, platformType, token)) return false;
  if (newStreamNumber < 0) {
    debugEvent.Debug("OXBkpJobClient:init", "Invalid stream");
    return false;
  }
  // Counters, texts and change bits are not reset here: whatever was set before init() still goes
  // out with the first update.
  streamNumber = newStreamNumber;
  subPhase = 0;
  refreshVerbose();
  // An empty token is treated like a missing one. The log gets the masked form, never the `token`
  // argument itself.
  if (token != nullptr && *token != '\0') {
    debugEvent.DebugJob(kTag, jobId,
                        "OXBkpJobClient::init(): Initializing job object with token [%s].",
                        maskedToken().c_str());
  }
  return true;
}

// ---- Counters --------------------------------------------------------------

bool OXBkpJobClient::checked(long long value, bool zeroAccepted, const char* label) {
  return checkNumber(value, zeroAccepted, label);
}

// The pattern of most counter setters: storeCounter gets the value, whether 0 is accepted, how to
// store it, the field, the flag word and the bit to raise. The bit must belong to the flag word
// passed beside it, since the same bit value means something else in another word.
bool OXBkpJobClient::setUncompBytesToXfer(long long bytes) {
  return storeCounter(*this, bytes, false, "::setUncompBytesToXfer()", Store::kReplace,
                      uncompBytesToXfer, flags, kUncompBytesToXfer);
}

// Written out because replacing raises a second bit, while storeCounter takes just one. With 1000
// held, adding 200 gives 1200; with `replace` the field becomes 200 and kToXferReplaced goes up as
// well. The check runs first, so a refused value leaves field and bits alone.
bool OXBkpJobClient::addUncompBytesToXfer(long long bytes, bool replace) {
  if (!checked(bytes, false, "::setUncompBytesToXfer()")) return false;
  flags |= kUncompBytesToXfer;
  if (replace) {
    flagsEx |= kToXferReplaced;
    uncompBytesToXfer = bytes;
  } else {
    uncompBytesToXfer += bytes;
  }
  return true;
}

void OXBkpJobClient::setFilesToXfer(long long files) {
  storeCounter(*this, files, false, "::setFilesToXfer()", Store::kReplace, filesToXfer, flags,
               kFilesToXfer);
}

// Works like addUncompBytesToXfer and raises the same kToXferReplaced bit, which the two totals
// share. The total survives a successful update: 100 files reported, then 20 added, puts 120 in
// the next record.
void OXBkpJobClient::addFilesToXfer(long long files, bool replace) {
  if (!checked(files, false, "::addFilesToXfer()")) return;
  flags |= kFilesToXfer;
  if (replace) {
    flagsEx |= kToXferReplaced;
    filesToXfer = files;
  } else {
    filesToXfer += files;
  }
}

// filesXferred is shared with setFilesSoFar and addFilesIndexed, and the raised bit tells what the
// number means. Adding 3 and then 4 sends 7 as an amount to add; a setFilesSoFar(50) in the same
// interval would overwrite that 7.
void OXBkpJobClient::addFilesXferred(long long files) {
  storeCounter(*this, files, false, "::addFilesXferred()", Store::kAdd, filesXferred, flags,
               kFilesXferred);
}

// Accepts 0, because a running total may truthfully still be 0, whereas an amount of 0 to add
// would carry no news.
bool OXBkpJobClient::setFilesSoFar(long long files) {
  return storeCounter(*this, files, true, "::seFiles()", Store::kReplace, filesXferred, flags,
                      kFilesSoFar);
}

bool OXBkpJobClient::addFilesIndexed(long long files) {
  return storeCounter(*this, files, true, "::addFilesIndexed()", Store::kReplace, filesXferred,
                      flags, kFilesIndexed);
}

// Sums into committedFiles, the field setCommittedFilesSoFar replaces. Both bits live in flagsEx2,
// unlike those of the plain file counters, which are in flags.
void OXBkpJobClient::addCommittedFilesXferred(long long files) {
  storeCounter(*this, files, false, "::addCommittedFilesXferred()", Store::kAdd, committedFiles,
               flagsEx2, kCommittedFilesXferred);
}

bool OXBkpJobClient::setCommittedFilesSoFar(long long files) {
  return storeCounter(*this, files, true, "::setCommittedFilesSoFar()", Store::kReplace,
                      committedFiles, flagsEx2, kCommittedFilesSoFar);
}

// Calls with 3 and then 4 leave 4, not 7, so the caller has to pass the complete count for the
// interval. addCommittedFoldersXferred below does sum.
void OXBkpJobClient::addFoldersXferred(long long folders) {
  storeCounter(*this, folders, false, "::addFoldersXferred()", Store::kReplace, foldersXferred,
               flagsEx, kFoldersXferred);
}

bool OXBkpJobClient::setFoldersSoFar(long long folders) {
  return storeCounter(*this, folders, true, "::setFoldersSoFar()", Store::kReplace, foldersXferred,
                      flagsEx, kFoldersSoFar);
}

void OXBkpJobClient::addCommittedFoldersXferred(long long folders) {
  storeCounter(*this, folders, false, "::addCommittedFoldersXferred()", Store::kAdd,
               committedFolders, flagsEx2, kCommittedFoldersXferred);
}

// Sums until an update succeeds, so several calls per interval are fine: 4096 and then 1024 are
// sent as 5120.
bool OXBkpJobClient::setCompBytesToAdd(long long bytes) {
  return storeCounter(*this, bytes, false, "::setCompBytesToAdd()", Store::kAdd, compBytes, flags,
                      kCompBytesToAdd);
}

// Overwrites the same compBytes that setCompBytesToAdd sums into. Using both within one interval
// mixes an amount and a total in one field.
bool OXBkpJobClient::setCompBytesSoFar(long long bytes) {
  return storeCounter(*this, bytes, true, "::setCompBytesSoFar()", Store::kReplace, compBytes,
                      flags, kCompBytesSoFar);
}

bool OXBkpJobClient::setUnCompBytesToAdd(long long bytes) {
  return storeCounter(*this, bytes, false, "::setUnCompBytesToAdd()", Store::kAdd, uncompBytes,
                      flags, kUnCompBytesToAdd);
}

bool OXBkpJobClient::setUnCompBytesSoFar(long long bytes) {
  return storeCounter(*this, bytes, true, "::setUnCompBytesSoFar()", Store::kReplace, uncompBytes,
                      flags, kUnCompBytesSoFar);
}

// Adds to uncompBytes, the field of the two setUnCompBytes setters, under a bit of its own.
// Feeding 500 through setUnCompBytesToAdd and 300 here in one interval yields a single 800 with
// both bits raised.
bool OXBkpJobClient::addContentIdxDBSize(long long bytes) {
  return storeCounter(*this, bytes, true, "::addContentIdxDBSize()", Store::kAdd, uncompBytes,
                      flags, kContentIdxDBSize);
}

void OXBkpJobClient::setUncompAppDataSizeToAdd(long long bytes) {
  storeCounter(*this, bytes, false, "::setUncompAppDataSize()", Store::kAdd, uncompAppDataSize,
               flagsEx, kUncompAppDataSize);
}

void OXBkpJobClient::setCompAppDataSizeToAdd(long long bytes) {
  storeCounter(*this, bytes, false, "::setCompAppDataSize()", Store::kAdd, compAppDataSize, flagsEx,
               kCompAppDataSize);
}

bool OXBkpJobClient::setNwTransBytesToAdd(long long bytes) {
  return storeCounter(*this, bytes, false, "::setTransDataSizeToAdd()", Store::kAdd, nwTransBytes,
                      flagsEx, kNwTransBytesToAdd);
}

// Refuses 0, unlike the other running-total setters.
bool OXBkpJobClient::setNwTransBytesSoFar(long long bytes) {
  return storeCounter(*this, bytes, false, "::setTransDataSizeSoFar()", Store::kReplace,
                      nwTransBytes, flagsEx, kNwTransBytesSoFar);
}

// Shares both field and bit with addStubSize, so the record does not show which of the two was
// used. Setting 100 and then adding 50 sends 150.
bool OXBkpJobClient::setStubSize(long long bytes) {
  return storeCounter(*this, bytes, false, "::setStubSize()", Store::kReplace, stubSize, flagsEx,
                      kStubSize);
}

bool OXBkpJobClient::addStubSize(long long bytes) {
  return storeCounter(*this, bytes, false, "::setStubSize()", Store::kAdd, stubSize, flagsEx,
                      kStubSize);
}

// Replaces, and accepts 0 so that a count can go back down. The four failure counts are not
// cleared by an update: the last value stays in later records, though without its bit.
bool OXBkpJobClient::addScanFileFailures(long long count) {
  return storeCounter(*this, count, true, "::addScanFileFailures()", Store::kReplace,
                      scanFileFailures, flags, kScanFileFailures);
}

bool OXBkpJobClient::addScanFolderFailures(long long count) {
  return storeCounter(*this, count, true, "::addScanFolderFailures()", Store::kReplace,
                      scanFolderFailures, flags, kScanFolderFailures);
}

bool OXBkpJobClient::addBackupFileFailures(long long count) {
  return storeCounter(*this, count, true, "::addBackupFileFailures()", Store::kReplace,
                      backupFileFailures, flags, kBackupFileFailures);
}

bool OXBkpJobClient::addBackupFolderFailures(long long count) {
  return storeCounter(*this, count, true, "::addBackupFolderFailures()", Store::kReplace,
                      backupFolderFailures, flags, kBackupFolderFailures);
}

// Stored in scanFileFailures, so it overwrites a count left there by addScanFileFailures, and the
// reverse; the bit tells the two meanings apart.
bool OXBkpJobClient::addContentIdxFileFailures(long long count) {
  return storeCounter(*this, count, true, "::addContentIdxFileFailures()", Store::kReplace,
                      scanFileFailures, flags, kContentIdxFileFailures);
}

// Reuses scanFolderFailures in the same way, for a count of files rather than folders.
bool OXBkpJobClient::addContentIdxFilesSkipped(long long count) {
  return storeCounter(*this, count, true, "::addContentIdxFilesSkipped()", Store::kReplace,
                      scanFolderFailures, flags, kContentIdxFilesSkipped);
}

void OXBkpJobClient::setNumStreams(unsigned long long streams) {
  // Validated as a signed count: a value past the signed range is refused as
  // negative rather than carried as a huge stream count.
  if (!checked(static_cast<long long>(streams), false, "::setNumStreams()")) return;
  numStreams = streams;
  flagsEx |= kNumStreams;
}

bool OXBkpJobClient::setReadBytesToAdd(long long bytes) {
  // Runs before the value is checked, so with verbose logging on a refused value shows up in the
  // log too.
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setReadBytesToAdd - [%lld]",
                        bytes);
  return storeCounter(*this, bytes, false, "::setReadBytesToAdd()", Store::kAdd, readBytes,
                      flagsEx2, kReadBytesToAdd);
}

bool OXBkpJobClient::setPhysicalWriteBytesToAdd(long long bytes) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setWriteBytesToAdd - [%lld]",
                        bytes);
  return storeCounter(*this, bytes, false, "::setWriteBytesToAdd()", Store::kAdd,
                      physicalWriteBytes, flagsEx2, kWriteBytesToAdd);
}

bool OXBkpJobClient::setSidbLookupsToAdd(long long lookups) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setSIDBLookupsToAdd - [%lld]",
                        lookups);
  return storeCounter(*this, lookups, false, "::setSIDBLookupsToAdd()", Store::kAdd, sidbLookups,
                      flagsEx2, kSidbLookupsToAdd);
}

// Times bypass storeCounter: there is no range check, 0 is accepted and still raises the bit, and
// the result is always true. The other three time setters below follow the same rule.
bool OXBkpJobClient::setReadTimeToAdd(long long time) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setReadTimeToAdd - [%lld]",
                        time);
  readTime += time;
  flagsEx2 |= kReadTimeToAdd;
  return true;
}

bool OXBkpJobClient::setPhysicalWriteTimeToAdd(long long time) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setWriteTimeToAdd - [%lld]",
                        time);
  physicalWriteTime += time;
  flagsEx2 |= kWriteTimeToAdd;
  return true;
}

bool OXBkpJobClient::setNwTransTimeToAdd(long long time) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId, "OXBkpJobClient:setNwTransTimeToAdd - [%lld]",
                        time);
  nwTransTime += time;
  flagsEx2 |= kNwTransTimeToAdd;
  return true;
}

bool OXBkpJobClient::setSidbLookupTimeToAdd(long long time) {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId,
                        "OXBkpJobClient:setSidbLookupTimeToAdd - [%lld]", time);
  sidbLookupTime += time;
  flagsEx2 |= kSidbLookupTimeToAdd;
  return true;
}

// Adds to mediaUsageTime and announces it in flags, while setMediaUsageTime overwrites the same
// field and announces it in flagsEx. A successful update sets the field back to 0 in either case.
bool OXBkpJobClient::setMediaUsageTimeToAdd(long long time) {
  mediaUsageTime += time;
  flags |= kMediaUsageTimeToAdd;
  return true;
}

bool OXBkpJobClient::setMediaUsageTime(long long time) {
  mediaUsageTime = time;
  flagsEx |= kMediaUsageTime;
  return true;
}

// Unchecked like the times, and cleared by a successful update, as are the skipped items.
bool OXBkpJobClient::setEmbeddedObjectsToAdd(long long count) {
  embeddedObjects += count;
  flagsEx |= kEmbeddedObjectsToAdd;
  return true;
}

bool OXBkpJobClient::setSkippedItemsToAdd(long long count) {
  skippedItems += count;
  flagsEx |= kSkippedItemsToAdd;
  return true;
}

bool OXBkpJobClient::setSearchedItems(long long count) {
  // Copied into every record from now on, since clearInterval leaves it alone.
  searchedItems = count;
  return true;
}

// ---- Texts -------------------------------------------------------------------

bool OXBkpJobClient::setRestartString(const char* text) {
  if (text == nullptr) {
    debugEvent.Debug("OXBkpJobClient:setRestartString", "Restart String can't be NULL");
    return false;
  }
  // Replaces the earlier restart string, so of several calls in one interval only the last is
  // sent. The null check above is needed because assign() must not be given a null pointer.
  restartString.assign(text);
  flags |= kRestartString;
  return true;
}

bool OXBkpJobClient::setIndexingInfo(const char* info) {
  assignText(indexingInfo, info);
  flagsEx |= kIndexingInfo;
  return true;
}

void OXBkpJobClient::setReferenceTimeBlob(const char* blob) {
  assignText(referenceTimeBlob, blob);
  flagsEx |= kReferenceTimeBlob;
}

void OXBkpJobClient::setActiveFile(const char* file) {
  assignText(activeFile, file);
  flagsEx |= kActiveFile;
}

// Writes the same field as overwriteShadowCopyId; the latest text wins and the raised bits say
// which operation was meant.
void OXBkpJobClient::setShadowCopyId(const char* id) {
  assignText(shadowCopyId, id);
  flags |= kShadowCopyId;
}

void OXBkpJobClient::overwriteShadowCopyId(const char* id) {
  assignText(shadowCopyId, id);
  flagsEx |= kOverwriteShadowCopyId;
}

void OXBkpJobClient::setProxyHostName(const char* host) {
  assignText(proxyHostName, host);
  flagsEx2 |= kProxyHostName;
}

void OXBkpJobClient::setOraBackupParameters(const char* parameters) {
  assignText(oraBackupParameters, parameters);
  flags |= kOraBackupParameters;
}

bool OXBkpJobClient::concatPhaseParams(const char* params, OXJobStrCatAction action) {
  // A refused text returns before the bit and the action are touched, so an earlier pair of
  // parameters and action stays consistent.
  if (!oxjobtypes::storePhaseParams(debugEvent, jobId, params, phaseParams)) return false;
  flags |= kPhaseParams;
  phaseParamsAction = action;
  return true;
}

// ---- Values ------------------------------------------------------------------

bool OXBkpJobClient::setClientStartTime() {
  clientStartTime.init();
  flags |= kClientStartTime;
  return true;
}

bool OXBkpJobClient::setClientEndTime() {
  flags |= kClientEndTime;
  return true;
}

bool OXBkpJobClient::setReferenceTime(long long seconds) {
  // 0 is a valid reference time. A negative one is refused and leaves the earlier value and its
  // bit as they were.
  if (seconds < 0) {
    debugEvent.CriticalEvent(kEvNegativeReferenceTime, jobId);
    return false;
  }
  referenceTime = seconds;
  flags |= kReferenceTime;
  return true;
}

// Raises a bit only and leaves bkpLevel as it is. changeBkpLevelToFull is a different request: it
// stores the level and raises kBkpLevel.
void OXBkpJobClient::convertToFull() { flags |= kConvertToFull; }

void OXBkpJobClient::changeBkpLevelTo(OXBkpLevel level) {
  bkpLevel = level;
  flags |= kBkpLevel;
}

void OXBkpJobClient::changeBkpLevelToFull() { changeBkpLevelTo(OXBKP_LEVEL_FULL); }

bool OXBkpJobClient::setSubPhase(int value) {
  // Refused without a log line, so the result is the caller's only sign of it.
  if (value < 0) return false;
  subPhase = value;
  flags |= kSubPhase;
  return true;
}

void OXBkpJobClient::setVSSBackup(bool vss) {
  vssBackup = vss;
  flags |= kVssBackup;
}

void OXBkpJobClient::setMYSQLProxyStatus(bool status) {
  mysqlProxyStatus = status;
  flagsEx |= kMysqlProxyStatus;
}

void OXBkpJobClient::setScanType(JMScanType type) {
  scanType = type;
  flagsEx |= kScanType;
}

// Both outcomes raise a bit, because an absent bit means that nothing was reported. `alsoSecond`
// is applied independently of `failed`.
void OXBkpJobClient::setIndexingFailureFlag(bool failed, bool alsoSecond) {
  flagsEx |= failed ? kIndexingFailed : kIndexingSucceeded;
  if (alsoSecond) flagsEx2 |= kIndexingSecondFailure;
}

void OXBkpJobClient::setBkpAttributes(long long bits) {
  // Set and reset share bkpAttributes, so letting both through would send one value under two
  // contradictory bits. The block ends when a successful update clears the words; after a failed
  // update the earlier choice still holds. Repeating the same operation is allowed and overwrites
  // the value.
  if ((flagsEx & kResetBkpAttributes) != 0) {
    debugEvent.Debug("OXBkpJobClient:setBkpAttributes", "RESETBKPATTRIBUTES already set");
    return;
  }
  bkpAttributes = bits;
  flags |= kSetBkpAttributes;
}

void OXBkpJobClient::resetBkpAttributes(long long bits) {
  // The mirror of the test in setBkpAttributes. Note that the two bits live in different words,
  // the set bit in flags and the reset bit in flagsEx.
  if ((flags & kSetBkpAttributes) != 0) {
    debugEvent.Debug("OXBkpJobClient:resetBkpAttributes", "SETBKPATTRIBUTES already set");
    return;
  }
  bkpAttributes = bits;
  flagsEx |= kResetBkpAttributes;
}

void OXBkpJobClient::setScanTypeChangeReason(EvMessageContainer* reason) {
  flagsEx |= kScanTypeChangeReason;
  // A second reason within the same interval replaces the first.
  delete[] scanTypeChangeReason;
  // Aligned for the MsgEvent header bound to it.
  scanTypeChangeReason = reinterpret_cast<unsigned char*>(
      new (std::nothrow) uint64_t[kScanTypeReasonSize / sizeof(uint64_t)]);
  if (scanTypeChangeReason == nullptr) {
    debugEvent.CriticalEvent(kEvOutOfMemory, getJobId());
    return;
  }
  // With a null reason the method stops after this, leaving an event that is entirely zero.
  std::memset(scanTypeChangeReason, 0, kScanTypeReasonSize);
  if (reason == nullptr) return;
  auto* event = reinterpret_cast<MsgEvent*>(scanTypeChangeReason);
  *this << reason->GetArguments();
  // The size has to be that of the whole allocation, as it describes the room available behind the
  // event pointer.
  setMsgEvent(event, 0, kScanTypeReasonSize);
  event->messageId = reason->GetMessageID();
  setMsgEventArguments();
  // The buffer is the record's, freed after its update: no binding outlives it.
  releaseMsgEvent(event);
}

// `line` is a printf format that takes the new name first and the old one second; it is logged
// only when a name is being replaced. `name` must not be null, which both callers check, and must
// not point into the held name, which is freed before the copy is made.
bool OXBkpJobClient::replaceMediaAgent(const char* name, const char* line) {
  if (mediaAgentName != nullptr) {
    debugEvent.DebugJob(kTag, jobId, line, name, mediaAgentName);
    delete[] mediaAgentName;
    // If the allocation below fails, the client is left without a media agent name, not with a
    // dangling pointer that the destructor would free again.
    mediaAgentName = nullptr;
  }
  // The extra byte is the terminator: a name of 4 characters takes 5 bytes, and the memcpy brings
  // the zero along.
  const size_t length = std::strlen(name);
  mediaAgentName = new (std::nothrow) char[length + 1];
  if (mediaAgentName == nullptr) {
    debugEvent.CriticalEvent(kEvOutOfMemory, jobId);
    return false;
  }
  std::memcpy(mediaAgentName, name, length + 1);
  return true;
}

bool OXBkpJobClient::storeMediaInfo(const char* agent, const char* media, int number,
                                    bool secondForm) {
  // All three arguments are checked before any field changes, so a call refused here leaves the
  // earlier media information in place.
  if (agent == nullptr) {
    debugEvent.MajorEvent(kEvNoMediaAgent, jobId);
    return false;
  }
  if (media == nullptr) {
    debugEvent.MajorEvent(kEvNoMediaName, jobId);
    return false;
  }
  // Media numbers start at 1. Both 0 and negative numbers are refused, but only a negative one is
  // logged as an event.
  if (number < 1) {
    if (number < 0) debugEvent.MajorEvent(kEvNegativeMediaNumber, jobId);
    return false;
  }
  if (!replaceMediaAgent(agent,
                         "OXBkpJobClient: setMediaInfo media agent being set to [%s] "
                         "from [%s]"))
    return false;
  const size_t length = std::strlen(media);
  // Copied before the old name is freed, so a failed allocation keeps the previous media name and
  // number.
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) {
    debugEvent.CriticalEvent(kEvOutOfMemory, jobId);
    return false;
  }
  std::memcpy(copy, media, length + 1);
  delete[] mediaName;
  mediaName = copy;
  mediaNumber = number;
  // The stored data is the same for both forms; only the bit tells the Job Manager whether the
  // agent is given by full host name or by short client name.
  if (secondForm) {
    flagsEx2 |= kMediaInfo2;
  } else {
    flags |= kMediaInfo;
    debugEvent.DebugJob(kTag, jobId,
                        "WARNING : OXBkpJobClient: setMediaInfo - Attempt to set media agent full "
                        "net host name [%s]. Use setMediaInfo2 instead using short name!!",
                        mediaAgentName);
  }
  return true;
}

bool OXBkpJobClient::setMediaInfo(const char* agent, const char* media, int number) {
  return storeMediaInfo(agent, media, number, false);
}

bool OXBkpJobClient::setMediaInfo2(const char* agent, const char* media, int number) {
  return storeMediaInfo(agent, media, number, true);
}

bool OXBkpJobClient::setSrcMediaAgent(const char* agent) {
  if (agent == nullptr) {
    debugEvent.MajorEvent(kEvNoMediaAgent, jobId);
    return false;
  }
  // Writes the same mediaAgentName that setMediaInfo and setMediaInfo2 use, so the latest of these
  // calls decides the name in the next record.
  if (!replaceMediaAgent(agent,
                         "OXBkpJobClient: setSrcMediaAgent media agent being set to [%s] "
                         "from [%s]"))
    return false;
  flagsEx |= kSrcMediaAgent;
  return true;
}

// ---- Bit-only operations -----------------------------------------------------

void OXBkpJobClient::setChunkCommitted() { flagsEx |= kChunkCommitted; }
// These operations carry no value. The bit stays up until an update succeeds, so repeated calls in
// one interval amount to one request, and a failed update sends the request again.
void OXBkpJobClient::resetFastUpdate() { flagsEx |= kResetFastUpdate; }
void OXBkpJobClient::runDifferentialPhase() { flagsEx |= kDifferentialPhase; }
void OXBkpJobClient::runLogBkpPhase() { flagsEx |= kLogBkpPhase; }
void OXBkpJobClient::setRunArchiveIndexPhase() { flagsEx |= kArchiveIndexPhase; }
void OXBkpJobClient::SkipImportAnalyticsPhase() { flagsEx |= kSkipImportAnalytics; }
void OXBkpJobClient::enableCommit() { flagsEx2 |= kEnableCommit; }
void OXBkpJobClient::runPostOperationPhase() { flagsEx2 |= kPostOperationPhase; }
void OXBkpJobClient::invalidatePreviousAttempts() { flagsEx2 |= kInvalidatePreviousAttempts; }
void OXBkpJobClient::resetSuccessFailCount() { flagsEx2 |= kResetSuccessFailCount; }
void OXBkpJobClient::turnOffMetaDataCollection() { flagsEx2 |= kTurnOffMetaData; }
void OXBkpJobClient::setChunkHandlerInitialized() { flagsEx2 |= kChunkHandlerInitialized; }
void OXBkpJobClient::runFinalizePhaseForCloudApps() { flagsEx2 |= kFinalizePhaseForCloudApps; }
// A bit separate from the one enableCommit raises; calling one does not lower the other.
void OXBkpJobClient::disableCommit() { flagsEx2 |= kDisableCommit; }
void OXBkpJobClient::resubmitJobOnCompletion() { flagsEx2 |= kResubmitOnCompletion; }

bool OXBkpJobClient::setIndexQueriedForIncompleteLargeFiles() {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId,
                        "OXBkpJobClient:setIndexQueriedForIncompleteLargeFiles()");
  flagsEx2 |= kIndexQueriedLargeFiles;
  return true;
}

bool OXBkpJobClient::resetListOfVolumesWithMissingExtents() {
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId,
                        "OXBkpJobClient:resetListOfVolumesWithMissingExtents()");
  flagsEx2 |= kResetVolumesMissingExtents;
  return true;
}

// ---- Reporting ---------------------------------------------------------------

void OXBkpJobClient::buildUpdateRecord(JMNWBkpJobUpdate111& r) const {
  // Fields not assigned below reach the receiver as 0 or null, and the local record passed in by
  // updateInfo starts out uninitialised.
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.streamNumber = streamNumber;
  r.flags = flags;
  r.flagsEx = flagsEx;
  // Put into the record and not into the client's own flagsEx, so clearInterval cannot lose it and
  // switching the setting off takes effect with the next record.
  if (useRcidAsReservation) r.flagsEx |= kRcidIsReservation;
  r.flagsEx2 = flagsEx2;
  // Values are copied whether or not their bit is up; the flag words alone say which of them are
  // news.
  fillTime(r.startTime, clientStartTime);
  fillTime(r.endTime, clientEndTime);

  // Borrowed like the strings: the pointer leads into the client's own array, so the record must
  // not outlive the send.
  r.phaseParams = const_cast<char*>(phaseParams);
  r.phaseParamsAction = phaseParamsAction;
  // An empty restart string goes out as null, and so does empty indexing information, while the
  // other string fields go out as empty texts.
  r.restartString = restartString.empty() ? nullptr : borrow(restartString);
  r.uncompBytesToXfer = uncompBytesToXfer;
  r.filesToXfer = filesToXfer;
  r.uncompBytes = uncompBytes;
  r.compBytes = compBytes;
  r.filesXferred = filesXferred;
  r.bkpLevel = bkpLevel;
  // Null as long as no media information has been stored; the record borrows both names and does
  // not own them.
  r.mediaAgentName = mediaAgentName;
  r.mediaName = mediaName;
  r.mediaNumber = mediaNumber;
  r.referenceTime = referenceTime;
  r.subPhase = subPhase;
  r.scanFileFailures = scanFileFailures;
  r.scanFolderFailures = scanFolderFailures;
  r.backupFileFailures = backupFileFailures;
  r.backupFolderFailures = backupFolderFailures;
  r.shadowCopyId = borrow(shadowCopyId);
  r.vssBackup = vssBackup ? 1u : 0u;
  r.bkpAttributes = bkpAttributes;
  r.oraBackupParameters = borrow(oraBackupParameters);
  r.mediaUsageTime = mediaUsageTime;
  r.activeFile = borrow(activeFile);
  r.foldersXferred = foldersXferred;
  r.numStreams = numStreams;
  // Without a token the field keeps the zeros from the memset.
  if (!jobToken.empty()) fillToken(r.jobToken);
  r.scanType = scanType;
  r.embeddedObjects = embeddedObjects;
  r.skippedItems = skippedItems;
  r.referenceTimeBlob = borrow(referenceTimeBlob);
  r.searchedItems = searchedItems;
  r.nwTransBytes = nwTransBytes;
  r.indexingInfo = indexingInfo.empty() ? nullptr : borrow(indexingInfo);
  r.stubSize = stubSize;
  r.proxyHostName = borrow(proxyHostName);
  r.mysqlProxyStatus = mysqlProxyStatus ? 1u : 0u;
  r.uncompAppDataSize = uncompAppDataSize;
  r.compAppDataSize = compAppDataSize;
  r.committedFiles = committedFiles;
  r.committedFolders = committedFolders;
  r.readBytes = readBytes;
  r.readTime = readTime;
  r.physicalWriteBytes = physicalWriteBytes;
  r.physicalWriteTime = physicalWriteTime;
  r.nwTransTime = nwTransTime;
  r.sidbLookups = sidbLookups;
  r.sidbLookupTime = sidbLookupTime;
}

// Resets the bits and the amounts of the interval just sent. Values that describe a standing state
// stay: the to-transfer totals, foldersXferred, the failure counts, the texts, level and media. A
// new interval counter must be added here, or its amount would be sent a second time with the next
// update.
void OXBkpJobClient::clearInterval() {
  flags = 0;
  flagsEx = 0;
  flagsEx2 = 0;
  compBytes = 0;
  uncompBytes = 0;
  mediaUsageTime = 0;
  embeddedObjects = 0;
  skippedItems = 0;
  nwTransBytes = 0;
  stubSize = 0;
  uncompAppDataSize = 0;
  compAppDataSize = 0;
  filesXferred = 0;
  committedFiles = 0;
  committedFolders = 0;
  readBytes = 0;
  readTime = 0;
  physicalWriteBytes = 0;
  physicalWriteTime = 0;
  nwTransTime = 0;
  sidbLookups = 0;
  sidbLookupTime = 0;
}

bool OXBkpJobClient::updateInfo(bool isCriticalUpdate, bool* sendFailed) {
  // First, so that a changed log level already applies to this update and to the setters after it.
  refreshVerbose();
  if (verbose_)
    debugEvent.DebugJob(kVerboseLevel, kTag, jobId,
                        "OXBkpJobClient::updateInfo - isCriticalUpdate [%s]",
                        isCriticalUpdate ? "true" : "false");
  // Gives the caller a defined value on every path, including the successful one.
  if (sendFailed != nullptr) *sendFailed = false;
  // Must precede buildUpdateRecord, which copies flagsEx into the record.
  if (isCriticalUpdate) flagsEx |= kCriticalUpdate;
  debugEvent.DebugJob(3, kUpdateTag, jobId,
                      "OXBkpJobClient::updateInfo flags=0x%x flagsEx=0x%x flagsEx2=0x%x", flags,
                      flagsEx, flagsEx2);

  JMNWBkpJobUpdate111 record;
  buildUpdateRecord(record);
  const bool sent = oxjobtypes::sendProgress(*this, record, isCriticalUpdate, sendFailed);
  // Clearing only after a successful send is what carries a failed interval over: if 100 bytes
  // fail to go out and 50 more are added, the next record holds 150. Clearing earlier would lose
  // the 100.
  if (sent) clearInterval();

  delete[] scanTypeChangeReason;
  // Keeps the destructor and the next setScanTypeChangeReason from freeing the buffer a second
  // time.
  scanTypeChangeReason = nullptr;
  return sent;
}

bool OXBkpJobClient::updateInfoForStream(int otherStreamNumber, bool /*flag*/) {
  const int saved = streamNumber;
  // buildUpdateRecord reads the stream number from the field, so it is swapped for the duration of
  // the send. A client on stream 2 called with 5 sends a record for 5 and is back on 2 afterwards.
  // The amounts collected so far go out under 5 and, on success, are cleared, so they are not
  // reported again under 2.
  streamNumber = otherStreamNumber;
  const bool sent = updateInfo(false, nullptr);
  streamNumber = saved;
  return sent;
}

bool OXBkpJobClient::complete(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase,
                              OXPendingCause pendingCause) {
  // This text is for the log lines only; the completion report below gets the original status
  // values.
  const std::string statusText =
      oxjobtypes::completionStatusText(statusFor, status, "SUCCESSWITHWARNINGS");
  const std::string token = maskedToken();
  // Affects the log wording only, with 0 standing for no restart phase. The number is passed on in
  // both cases.
  if (restartPhase == 0) {
    debugEvent.DebugJob(kTag, jobId, "BKP CALLED COMPLETE (%s), %lld. Token [%s]",
                        statusText.c_str(), jobId, token.c_str());
  } else {
    debugEvent.DebugJob(kTag, jobId,
                        "BKP CALLED COMPLETE (%s), %lld Token [%s], Restarting at phase %d",
                        statusText.c_str(), jobId, token.c_str(), restartPhase);
  }
  // This method does not call updateInfo itself, so an agent reports its last interval before it
  // calls complete().
  return oxjobtypes::reportCompletion(*this, status, statusFor, OXOP_BACKUP, restartPhase, false, 1,
                                      pendingCause);
}
