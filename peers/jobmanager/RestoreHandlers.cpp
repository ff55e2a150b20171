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
constexpr uint32_t kNumSuccessful2Add = 0x1, kNumFailures2Add = 0x2, kTotFiles2Xfer = 0x4;
constexpr uint32_t kCompBytes2Add = 0x8, kUncompBytes2Add = 0x10, kUnCompBytesSoFar = 0x40;
constexpr uint32_t kCurrentDatabase = 0x80, kTotBytes2Xfer = 0x100, kPercentage = 0x200;
constexpr uint32_t kTotFiles2Add = 0x400, kRestartString = 0x800, kSubPhase = 0x1000;
constexpr uint32_t kActiveFile = 0x2000, kNoDBsRestoredSoFar = 0x4000, kNumSkipped2Add = 0x8000;
constexpr uint32_t kCritical = 0x10000, kResetSuccessFailCount = 0x80000;
constexpr uint32_t kPhaseParams = 0x200000;
constexpr uint64_t kCurrentThroughput = 0x1, kAverageThroughput = 0x2, kReadBytes = 0x8;
constexpr uint64_t kReadTime = 0x10, kWriteBytes = 0x20, kWriteTime = 0x40;
constexpr uint64_t kNwTransBytes = 0x80, kNwTransTime = 0x100, kSidbLookups = 0x200;
constexpr uint64_t kSidbLookupTime = 0x400;
}  // namespace bit

void onRestoreUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWRstJobUpdate112>();
  if (!r) return;
  const bool critical = (r->flags & bit::kCritical) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  const bool stored = storeJobTypeRecord(jm, r->jobId, context, critical);
  if (critical) context.replyAck(stored ? 0 : kJmErrNotStored);
}

std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

void apply(RestoreJobView& v, const JMNWRstJobUpdate112& r) {
  const uint32_t f = r.flags;
  const uint64_t fx = r.flagsEx;
  if (f & bit::kResetSuccessFailCount) {
    v.numSuccessful = 0;
    v.numFailures = 0;
  }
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
  if (f & bit::kCurrentDatabase) v.currentDatabase = r.currentDatabase ? r.currentDatabase : "";
  if (f & bit::kRestartString) v.restartString = r.restartString ? r.restartString : "";
  if (f & bit::kActiveFile) v.activeFile = r.activeFile ? r.activeFile : "";
  if (f & bit::kPhaseParams) {
    v.phaseParams = r.phaseParams ? r.phaseParams : "";
    v.phaseParamsAction = r.phaseParamsAction;
  }
  v.searchedItems = r.searchedItems;
  if (fx & bit::kCurrentThroughput) v.currentThroughput = r.currentThroughput;
  if (fx & bit::kAverageThroughput) v.averageThroughput = r.averageThroughput;
  if (fx & bit::kReadBytes) addTo(v.readBytes, r.readBytes);
  if (fx & bit::kReadTime) addTo(v.readTime, r.readTime);
  if (fx & bit::kWriteBytes) addTo(v.physicalWriteBytes, r.physicalWriteBytes);
  if (fx & bit::kWriteTime) addTo(v.physicalWriteTime, r.physicalWriteTime);
  if (fx & bit::kNwTransBytes) addTo(v.nwTransBytes, r.nwTransBytes);
  if (fx & bit::kNwTransTime) addTo(v.nwTransTime, r.nwTransTime);
  if (fx & bit::kSidbLookups) addTo(v.sidbLookups, r.sidbLookups);
  if (fx & bit::kSidbLookupTime) addTo(v.sidbLookupTime, r.sidbLookupTime);
  if (f & bit::kCritical) ++v.criticalUpdates;
  v.flagsSeen |= f;
  v.flagsExSeen |= fx;
}

}  // namespace

void registerRestoreHandlers(JobManagerPeer::Impl& jm) {
  addJobTypeRecordSchema(jm);
  jm.service.handleRequest(
      JMNWRstJobUpdate112::kType, [&jm](MessageContext& context) { onRestoreUpdate(jm, context); },
      [](const MessageContext& context) {
        const auto* r = context.record<JMNWRstJobUpdate112>();
        return r && (r->flags & bit::kCritical) != 0;
      });
}

std::optional<RestoreJobView> restoreView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  RestoreJobView v;
  for (const StoredRecord& stored : jobTypeRecords(jm, jobId, {JMNWRstJobUpdate112::kType})) {
    DecodedRecord<JMNWRstJobUpdate112> decoded(stored.payload);
    const JMNWRstJobUpdate112* r = decoded.get();
    if (!r) continue;
    apply(v, *r);
    RestoreUpdateView u;
    u.record = *r;
    u.record.currentDatabase = u.record.restartString = u.record.activeFile = nullptr;
    u.record.phaseParams = nullptr;
    u.currentDatabase = optionalText(r->currentDatabase);
    u.restartString = optionalText(r->restartString);
    u.activeFile = optionalText(r->activeFile);
    u.phaseParams = optionalText(r->phaseParams);
    v.updates.push_back(std::move(u));
  }
  return v;
}

}  // namespace oxpeers
