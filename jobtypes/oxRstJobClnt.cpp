// OXRstJobClient: counters, texts, the restore progress record and its send,
// and completion.

#include "jobtypes/oxRstJobClnt.h"

#include <cstring>

#include "jobclient/LogTag.h"
#include "jobtypes/JobTypeUpdate.h"
#include "platform/EvMessageIds.h"
#include "platform/wire/records/RestoreRecords.h"

using oxjobtypes::reportCompletion;
using oxjobtypes::sendProgress;
using oxjobtypes::Store;
using oxjobtypes::storeCounter;
using oxjobtypes::storePhaseParams;
using oxjobtypes::textFits;

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// Limits with the terminating zero: the Job Manager keeps these texts in
// fields of that size.
constexpr size_t kCurrentDatabaseLimit = 256;
constexpr size_t kRestartStringLimit = 8192;
// An agent that skips more than this many items at once is worth a line.
constexpr long long kManySkipped = 100000;
constexpr int kStatisticsLevel = 3;
constexpr int kVerboseLevel = 5;

using namespace rst_flags;
using namespace rst_flags_ex;

// The session layer only reads the record's texts.
char* borrow(const std::string& text) { return const_cast<char*>(text.c_str()); }

}  // namespace

// Both bit sets start at 0, so an update sent before any setter was called marks no value as
// changed.
OXRstJobClient::OXRstJobClient()
    : streamNumber(0),
      totFiles2Xfer(0),
      totFiles2Add(0),
      numSuccessful(0),
      numFailures(0),
      numSkipped(0),
      compBytes(0),
      uncompBytes(0),
      totBytes2Xfer(0),
      flags(0),
      flagsEx(0),
      percentage(0),
      subPhase(OXRST_SUBPHASE_NONE),
      searchedItems(0),
      currentThroughput(0.0f),
      averageThroughput(0.0f),
      readBytes(0),
      readTime(0),
      physicalWriteBytes(0),
      physicalWriteTime(0),
      nwTransBytes(0),
      nwTransTime(0),
      sidbLookups(0),
      sidbLookupTime(0),
      phaseParamsAction(OXJOB_STRCAT_NONE) {
  // The array is not in the list above. Zeroing it makes a record built before the first
  // concatPhaseParams point to an empty text.
  std::memset(phaseParams, 0, sizeof(phaseParams));
}

OXRstJobClient::~OXRstJobClient() = default;

bool OXRstJobClient::init(const char* server, long long newJobId, OXS_PLATFORMTYPE platformType,
                          bool /*flag*/, const char* token) {
  return initialize(server, newJobId, platformType, token);
}

// ---- Counters --------------------------------------------------------------

void OXRstJobClient::setNumSuccessful2Add(long long count) {
  // Amounts add up over the interval: a call with 5 and one with 3 leave 8 in numSuccessful under
  // a single bit. The bit goes into the set passed here, flags, which a successful update clears
  // together with the amount.
  storeCounter(*this, count, true, "::setNumSuccessful2Add()", Store::kAdd, numSuccessful, flags,
               kNumSuccessful2Add);
}

void OXRstJobClient::setNumFailures2Add(long long count) {
  storeCounter(*this, count, false, "::setNumFailures2Add()", Store::kAdd, numFailures, flags,
               kNumFailures2Add);
}

// A large count is logged, not refused: 100001 writes the line, 100000 does not, and both go on to
// storeCounter.
void OXRstJobClient::setNumSkipped2Add(long long count) {
  // A count this large always passes the check.
  if (count > kManySkipped)
    debugEvent.DebugJob(
        kTag, jobId, "OXRstJobClient::setNumSkipped2Add() The skipped file count is [%lld]", count);
  storeCounter(*this, count, true, "::setNumSkipped2Add()", Store::kAdd, numSkipped, flags,
               kNumSkipped2Add);
}

void OXRstJobClient::setTotFiles2Xfer(long long files) {
  storeCounter(*this, files, false, "::setTotFiles2Xfer()", Store::kReplace, totFiles2Xfer, flags,
               kTotFiles2Xfer);
}

// Shares field and bit with setTotFiles2Xfer, so the record cannot tell databases from files and
// the later call wins: 40 files followed by 3 databases sends 3.
bool OXRstJobClient::setNoDBsToRestore(long long databases) {
  return storeCounter(*this, databases, false, "::setNoDBsToRestore()", Store::kReplace,
                      totFiles2Xfer, flags, kTotFiles2Xfer);
}

void OXRstJobClient::setTotFiles2Add(long long files) {
  storeCounter(*this, files, false, "::setTotFiles2Add()", Store::kReplace, totFiles2Add, flags,
               kTotFiles2Add);
}

void OXRstJobClient::setTotBytes2Xfer(long long bytes) {
  storeCounter(*this, bytes, false, "::setTotBytes2Xfer()", Store::kReplace, totBytes2Xfer, flags,
               kTotBytes2Xfer);
}

void OXRstJobClient::setCompBytes2Add(long long bytes) {
  storeCounter(*this, bytes, false, "::setCompBytes2Add()", Store::kAdd, compBytes, flags,
               kCompBytes2Add);
}

void OXRstJobClient::setUncompBytes2Add(long long bytes) {
  storeCounter(*this, bytes, false, "::setUncompBytes2Add()", Store::kAdd, uncompBytes, flags,
               kUncompBytes2Add);
}

// Replaces the same uncompBytes that setUncompBytes2Add adds to, under a bit of its own. Adding
// 100 and then setting 500 here leaves 500 with both bits raised, so an interval should use only
// one of the two. A successful send zeroes the field, so the running total has to be given in full
// each time.
bool OXRstJobClient::setUnCompBytesSoFar(long long bytes) {
  return storeCounter(*this, bytes, true, "::setUnCompBytesSoFar()", Store::kReplace, uncompBytes,
                      flags, kUnCompBytesSoFar);
}

// Writes numSuccessful, the field setNumSuccessful2Add adds to; only the different bit tells a
// running total from an increment in the record.
bool OXRstJobClient::setNoDBsRestoredSoFar(long long databases) {
  return storeCounter(*this, databases, true, "::setNoDBsRestoredSoFar()", Store::kReplace,
                      numSuccessful, flags, kNoDBsRestoredSoFar);
}

bool OXRstJobClient::setPercentage(int value) {
  return storeCounter(*this, value, true, "::setPercentage()", Store::kReplace, percentage, flags,
                      kPercentage);
}

// The statistics setters log the value before they look at it.

bool OXRstJobClient::setReadBytesToAdd(long long bytes) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId, "OXRstJobClient:setReadBytesToAdd - [%lld]",
                      bytes);
  // The bit goes into flagsEx and outlives the send, while readBytes returns to 0. After 4096
  // bytes have been sent, a next record without new reads still has the bit, with the amount 0.
  return storeCounter(*this, bytes, false, "::setReadBytesToAdd()", Store::kAdd, readBytes, flagsEx,
                      kReadBytesToAdd);
}

bool OXRstJobClient::setReadTimeToAdd(long long time) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId, "OXRstJobClient::setReadTimeToAdd - [%lld]",
                      time);
  // Times do not pass through storeCounter: the value is added as given, 0 included, and the call
  // always returns true. The other three time setters work the same way.
  readTime += time;
  flagsEx |= kReadTimeToAdd;
  return true;
}

bool OXRstJobClient::setPhysicalWriteBytesToAdd(long long bytes) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId,
                      "OXRstJobClient::setPhysicalWriteBytesToAdd - [%lld]", bytes);
  return storeCounter(*this, bytes, false, "::setPhysicalWriteBytesToAdd()", Store::kAdd,
                      physicalWriteBytes, flagsEx, kWriteBytesToAdd);
}

bool OXRstJobClient::setPhysicalWriteTimeToAdd(long long time) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId,
                      "OXRstJobClient:setPhysicalWriteTimeToAdd - [%lld]", time);
  physicalWriteTime += time;
  flagsEx |= kWriteTimeToAdd;
  return true;
}

bool OXRstJobClient::setNwTransBytesToAdd(long long bytes) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId, "OXRstJobClient:setNwTransBytesToAdd - [%lld]",
                      bytes);
  return storeCounter(*this, bytes, false, "::setNwTransBytesToAdd()", Store::kAdd, nwTransBytes,
                      flagsEx, kNwTransBytesToAdd);
}

bool OXRstJobClient::setNwTransTimeToAdd(long long time) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId, "OXRstJobClient:setNwTransTimeToAdd - [%lld]",
                      time);
  nwTransTime += time;
  flagsEx |= kNwTransTimeToAdd;
  return true;
}

bool OXRstJobClient::setSidbLookupsToAdd(long long lookups) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId, "OXRstJobClient:setSIDBLookupsToAdd - [%lld]",
                      lookups);
  return storeCounter(*this, lookups, false, "::setSIDBLookupsToAdd()", Store::kAdd, sidbLookups,
                      flagsEx, kSidbLookupsToAdd);
}

bool OXRstJobClient::setSidbLookupTimeToAdd(long long time) {
  debugEvent.DebugJob(kStatisticsLevel, kTag, jobId,
                      "OXRstJobClient:setSidbLookupTimeToAdd - [%lld]", time);
  sidbLookupTime += time;
  flagsEx |= kSidbLookupTimeToAdd;
  return true;
}

bool OXRstJobClient::setSearchedItems(long long items) {
  // clearInterval leaves this value alone, so every later record carries the last number given,
  // with no bit to show whether it is new.
  searchedItems = items;
  return true;
}

// ---- Texts and values --------------------------------------------------------

bool OXRstJobClient::setCurrentDatabase(const char* database) {
  if (database == nullptr) {
    debugEvent.MajorEvent(kEvNoCurrentDatabase, jobId);
    return false;
  }
  size_t length = 0;
  // textFits also hands back the length, so the assign below need not measure the text again. On a
  // refusal the earlier name and the bit stay as they were.
  if (!textFits(debugEvent, jobId, database, kCurrentDatabaseLimit, kEvCurrentDatabaseTooLong,
                length))
    return false;
  currentDatabase.assign(database, length);
  flags |= kCurrentDatabase;
  return true;
}

bool OXRstJobClient::setRestartString(const char* text) {
  size_t length = 0;
  // The null case is handled in this call, with the message passed to it, which is why no separate
  // null test stands before it as in setCurrentDatabase.
  if (!oxjobtypes::restartStringFits(debugEvent, jobId, text, "OXRstJobClient:setRestartString",
                                     "Restart String cannot be NULL", kRestartStringLimit, length))
    return false;
  restartString.assign(text, length);
  flags |= kRestartString;
  return true;
}

// No length limit applies here. The null test is needed because a std::string cannot be assigned
// from a null pointer.
bool OXRstJobClient::setActiveFile(const char* file) {
  if (file == nullptr) {
    debugEvent.Debug("OXRstJobClient:setActiveFile", "Active File cannot be NULL");
    return false;
  }
  activeFile.assign(file);
  flags |= kActiveFile;
  return true;
}

bool OXRstJobClient::setSubPhase(OXRstSubPhases value) {
  // The enum is an int32_t underneath, so a caller can pass values it does not list; the cast lets
  // the negative ones be refused. 0 passes, which resetSubPhase relies on.
  if (static_cast<int32_t>(value) < 0) return false;
  subPhase = value;
  flags |= kSubPhase;
  return true;
}

// Going through setSubPhase raises the bit, so the next update reports the return to no sub-phase.
// clearInterval writes the same value without a bit, which marks no change.
void OXRstJobClient::resetSubPhase() { setSubPhase(OXRST_SUBPHASE_NONE); }

bool OXRstJobClient::setCurrentThroughput(float throughput) {
  // A reading, not an amount: it replaces the last one and is not zeroed after a send. With its
  // bit lasting in flagsEx, later updates repeat it until a new reading arrives.
  currentThroughput = throughput;
  flagsEx |= kCurrentThroughput;
  return true;
}

bool OXRstJobClient::setAverageThroughput(float throughput) {
  averageThroughput = throughput;
  flagsEx |= kAverageThroughput;
  return true;
}

bool OXRstJobClient::concatPhaseParams(const char* params, OXJobStrCatAction action) {
  // A refused text returns before the action and the bit are touched, so a failed call marks
  // nothing for the next update.
  if (!storePhaseParams(debugEvent, jobId, params, phaseParams)) return false;
  phaseParamsAction = action;
  flags |= kPhaseParams;
  return true;
}

bool OXRstJobClient::SetIndexRestorePhase() {
  // The mark lasts until one update succeeds; clearInterval then drops it, and a later update has
  // to be marked again. The same holds for the next three setters.
  flags |= kIndexRestorePhase;
  return true;
}

bool OXRstJobClient::SetLiveRestoreJob() {
  flags |= kLiveRestoreJob;
  return true;
}

bool OXRstJobClient::resetSuccessFailCount() {
  // Only the request is noted. Amounts pending in numSuccessful and numFailures are kept and
  // travel in the same record as this bit.
  flags |= kResetSuccessFailCount;
  return true;
}

bool OXRstJobClient::runPostOperationPhase() {
  flags |= kPostOperationPhase;
  return true;
}

// Unlike the bit-only setters above, this one uses flagsEx, so the mark stays raised for the rest
// of the client's life.
void OXRstJobClient::invalidateSizes() { flagsEx |= kInvalidateSizes; }

// ---- Reporting ---------------------------------------------------------------

void OXRstJobClient::buildUpdateRecord(JMNWRstJobUpdate112& r) const {
  // Zeroing first keeps stack contents out of the record. The token depends on it: with an empty
  // jobToken it is not filled below and stays all zero.
  std::memset(&r, 0, sizeof(r));
  r.flags = flags;
  r.numSuccessful = numSuccessful;
  r.numFailures = numFailures;
  r.totFiles2Xfer = totFiles2Xfer;
  r.totFiles2Add = totFiles2Add;
  r.compBytes = compBytes;
  r.uncompBytes = uncompBytes;
  r.jobId = jobId;
  // Texts go along whether or not their bit is raised. One that was never set arrives as an empty
  // string, not as null.
  r.currentDatabase = borrow(currentDatabase);
  r.totBytes2Xfer = totBytes2Xfer;
  r.percentage = percentage;
  r.subPhase = subPhase;
  r.streamNumber = streamNumber;
  r.restartString = borrow(restartString);
  r.activeFile = borrow(activeFile);
  r.numSkipped = numSkipped;
  if (!jobToken.empty()) fillToken(r.jobToken);
  r.searchedItems = searchedItems;
  r.flagsEx = flagsEx;
  r.currentThroughput = currentThroughput;
  r.averageThroughput = averageThroughput;
  r.readBytes = readBytes;
  r.readTime = readTime;
  r.physicalWriteBytes = physicalWriteBytes;
  r.physicalWriteTime = physicalWriteTime;
  r.nwTransBytes = nwTransBytes;
  r.nwTransTime = nwTransTime;
  r.sidbLookups = sidbLookups;
  r.sidbLookupTime = sidbLookupTime;
  r.phaseParams = const_cast<char*>(phaseParams);
  r.phaseParamsAction = phaseParamsAction;
}

void OXRstJobClient::clearInterval() {
  // Clearing flags also unmarks the values kept here: totals, percentage and texts stay in their
  // fields and travel unmarked until they are set again. The added amounts must go to 0, or they
  // would be counted twice: after 150 bytes were sent, 50 more have to go out as 50, not 200.
  flags = 0;
  compBytes = 0;
  uncompBytes = 0;
  totFiles2Add = 0;
  numSuccessful = 0;
  numSkipped = 0;
  numFailures = 0;
  subPhase = OXRST_SUBPHASE_NONE;
  readBytes = 0;
  readTime = 0;
  physicalWriteBytes = 0;
  physicalWriteTime = 0;
  nwTransBytes = 0;
  nwTransTime = 0;
  sidbLookups = 0;
  sidbLookupTime = 0;
}

bool OXRstJobClient::updateInfo(bool isCriticalUpdate, bool* sendFailed) {
  debugEvent.DebugJob(kVerboseLevel, kTag, jobId,
                      "OXRstJobClient::updateInfo - isCriticalUpdate [%s]",
                      isCriticalUpdate ? "true" : "false");
  // Reset before the send, so that a true left over from an earlier call is not taken for the
  // result of this one.
  if (sendFailed != nullptr) *sendFailed = false;
  // Has to come before buildUpdateRecord, which copies flags; raised later, the bit would be
  // absent from this record.
  if (isCriticalUpdate) flags |= kCriticalUpdate;

  JMNWRstJobUpdate112 record;
  buildUpdateRecord(record);
  const bool sent = sendProgress(*this, record, isCriticalUpdate, sendFailed);
  // Cleared only once the send succeeded: if 100 compressed bytes fail to go out and 50 more are
  // added, the next record carries 150.
  if (sent) clearInterval();
  return sent;
}

bool OXRstJobClient::complete(OXJobStatus status, OXJobStatusFor statusFor,
                              OXPendingCause pendingCause) {
  // Mode 0 has bit 0 off, so this short form does not ask to wait for the acknowledgement. It also
  // passes false for the flag and 0 as the restart phase.
  return complete(status, 0, false, statusFor, pendingCause, 0);
}

bool OXRstJobClient::complete(OXJobStatus status, int completionMode, bool flag,
                              OXJobStatusFor statusFor, OXPendingCause pendingCause) {
  return complete(status, completionMode, flag, statusFor, pendingCause, 0);
}

bool OXRstJobClient::complete(OXJobStatus status, int completionMode, bool flag,
                              OXJobStatusFor statusFor, OXPendingCause pendingCause,
                              int restartPhase) {
  const char* line = nullptr;
  // Chooses only the log line. A status other than these four leaves it null and is still reported
  // below. The cases are plain numbers, so they have to be kept in step with OXJobStatus by hand.
  switch (static_cast<int>(status)) {
    case 1:
      line = "Sending SUCCESS complete message to JM, %lld";
      break;
    case 2:
      line = "Sending FAILED complete message to JM, %lld";
      break;
    case 3:
      line = "Sending PARTIALSUCCESS complete message to JM, %lld";
      break;
    case 14:
      line = "Sending PARTIALSUCCESSWITHWARNINGS complete message to JM, %lld";
      break;
    default:
      break;
  }
  // The job id is passed twice: first as the job the line belongs to, then as the value for the
  // %lld in the text.
  if (line != nullptr) debugEvent.DebugJob(kTag, jobId, line, jobId);
  return reportCompletion(*this, status, statusFor, OXOP_RESTORE, restartPhase, flag,
                          completionMode, pendingCause);
}
