// The restore job client's progress record: accepted when its token matches,
// acknowledged when it was a critical update, kept as it arrived; the view
// adds the amounts up as the bits say.

#include <cstring>

#include "peers/common/PeerCounters.h"
#include "peers/jobmanager/JobTypeRecords.h"
#include "peers/jobmanager/JobTypeViews.h"

namespace oxpeers {

namespace {

namespace bit {
using namespace ::rst_flags;
using namespace ::rst_flags_ex;
}  // namespace bit

// Checks the token first, then stores, then answers. A record that could not be had from the
// context is dropped with neither a reply nor a refusal mark.
void onRestoreUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWRstJobUpdate112>();
  if (!r) return;
  const bool critical = (r->flags & bit::kCriticalUpdate) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    // The sender of an update that is not critical gets no reply, even on refusal; only
    // markRefused() notes it.
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  // Stored before the acknowledgement, so a critical update is answered with 0 only once
  // storeJobTypeRecord has reported success.
  const bool stored = storeJobTypeRecord(jm, r->jobId, context, critical);
  if (critical) context.replyAck(stored ? 0 : kJmErrNotStored);
}

std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Folds one update into the running view, so the result depends on calling it in the order of the
// updates. A field whose bit is clear keeps what earlier updates left there.
void apply(RestoreJobView& v, const JMNWRstJobUpdate112& r) {
  const uint32_t f = r.flags;
  const uint64_t fx = r.flagsEx;
  // The reset comes before the additions so that one record can do both: with 5 successes so far,
  // a reset together with an addition of 3 gives 3.
  if (f & bit::kResetSuccessFailCount) {
    v.numSuccessful = 0;
    v.numFailures = 0;
  }
  // The absolute count wins over the increment when both bits are set: 10 in the view and 4 in the
  // record give 4, not 14.
  if (f & bit::kNoDBsRestoredSoFar)
    v.numSuccessful = r.numSuccessful;
  else if (f & bit::kNumSuccessful2Add)
    addTo(v.numSuccessful, r.numSuccessful);
  if (f & bit::kNumFailures2Add) addTo(v.numFailures, r.numFailures);
  if (f & bit::kNumSkipped2Add) addTo(v.numSkipped, r.numSkipped);
  if (f & bit::kTotFiles2Xfer) v.totFiles2Xfer = r.totFiles2Xfer;
  if (f & bit::kTotFiles2Add) addTo(v.totFiles2Add, r.totFiles2Add);
  if (f & bit::kTotBytes2Xfer) v.totBytes2Xfer = r.totBytes2Xfer;
  if (f & bit::kCompBytes2Add) addTo(v.compBytes, r.compBytes);
  if (f & bit::kUnCompBytesSoFar)
    v.uncompBytes = r.uncompBytes;
  else if (f & bit::kUncompBytes2Add)
    addTo(v.uncompBytes, r.uncompBytes);
  if (f & bit::kPercentage) v.percentage = r.percentage;
  if (f & bit::kSubPhase) v.subPhase = r.subPhase;
  // With the bit set, a null text clears the view's text to empty; without it the earlier text
  // stays.
  if (f & bit::kCurrentDatabase) v.currentDatabase = r.currentDatabase ? r.currentDatabase : "";
  if (f & bit::kRestartString) v.restartString = r.restartString ? r.restartString : "";
  if (f & bit::kActiveFile) v.activeFile = r.activeFile ? r.activeFile : "";
  if (f & bit::kPhaseParams) {
    v.phaseParams = r.phaseParams ? r.phaseParams : "";
    v.phaseParamsAction = r.phaseParamsAction;
  }
  // Taken without a bit, so the view shows the last update's value, even a zero.
  v.searchedItems = r.searchedItems;
  // From here the bits come from flagsEx, a separate word: a bit of one set must not be tested
  // against the other.
  if (fx & bit::kCurrentThroughput) v.currentThroughput = r.currentThroughput;
  if (fx & bit::kAverageThroughput) v.averageThroughput = r.averageThroughput;
  if (fx & bit::kReadBytesToAdd) addTo(v.readBytes, r.readBytes);
  if (fx & bit::kReadTimeToAdd) addTo(v.readTime, r.readTime);
  if (fx & bit::kWriteBytesToAdd) addTo(v.physicalWriteBytes, r.physicalWriteBytes);
  if (fx & bit::kWriteTimeToAdd) addTo(v.physicalWriteTime, r.physicalWriteTime);
  if (fx & bit::kNwTransBytesToAdd) addTo(v.nwTransBytes, r.nwTransBytes);
  if (fx & bit::kNwTransTimeToAdd) addTo(v.nwTransTime, r.nwTransTime);
  if (fx & bit::kSidbLookupsToAdd) addTo(v.sidbLookups, r.sidbLookups);
  if (fx & bit::kSidbLookupTimeToAdd) addTo(v.sidbLookupTime, r.sidbLookupTime);
  if (f & bit::kCriticalUpdate) ++v.criticalUpdates;
  v.flagsSeen |= f;
  v.flagsExSeen |= fx;
}

}  // namespace

void registerRestoreHandlers(JobManagerPeer::Impl& jm) {
  addJobTypeRecordSchema(jm);
  // The second callback makes the same test as onRestoreUpdate, so both agree on which updates are
  // critical.
  jm.service.handleRequest(
      JMNWRstJobUpdate112::kType, [&jm](MessageContext& context) { onRestoreUpdate(jm, context); },
      [](const MessageContext& context) {
        const auto* r = context.record<JMNWRstJobUpdate112>();
        return r && (r->flags & bit::kCriticalUpdate) != 0;
      });
}

// Replays the job's stored updates on each call. A job without a token gives nullopt; a known job
// without updates gives a view with an empty list.
std::optional<RestoreJobView> restoreView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  RestoreJobView v;
  for (const StoredRecord& stored : jobTypeRecords(jm, jobId, {JMNWRstJobUpdate112::kType})) {
    DecodedRecord<JMNWRstJobUpdate112> decoded(stored.payload);
    const JMNWRstJobUpdate112* r = decoded.get();
    // A payload that does not decode counts neither in the totals nor in the list.
    if (!r) continue;
    apply(v, *r);
    RestoreUpdateView u;
    u.record = *r;
    // The struct copy shares r's text pointers, and decoded ends with this pass, so they are
    // cleared and the texts copied into strings below.
    u.record.currentDatabase = u.record.restartString = u.record.activeFile = nullptr;
    u.record.phaseParams = nullptr;
    // Here a null text stays distinct from an empty one, which apply() does not preserve.
    u.currentDatabase = optionalText(r->currentDatabase);
    u.restartString = optionalText(r->restartString);
    u.activeFile = optionalText(r->activeFile);
    u.phaseParams = optionalText(r->phaseParams);
    v.updates.push_back(std::move(u));
  }
  return v;
}

}  // namespace oxpeers
