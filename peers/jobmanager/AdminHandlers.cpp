// The administrative job clients' update records. Only the file-data
// collection record carries a token; the others can only name a known job.
// A critical file-data collection update is acknowledged.

#include <cstring>

#include "peers/jobmanager/JobTypeRecords.h"
#include "peers/jobmanager/JobTypeViews.h"

namespace oxpeers {

namespace {

// Bit 24 of updateFlags. The handler, the predicate given at registration and the
// criticalFdcUpdates count in adminView all test it, so a change of its meaning must reach all
// three.
constexpr uint64_t kFdcCritical = 0x1000000;

// Serves the record types whose only check is their job id, so all it needs of T is a jobId
// member. The false marks the record as not critical: no answer goes out, and the result of
// storing is not used.
template <typename T>
void onKnownJobRecord(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<T>();
  if (!r || !acceptKnownJob(jm, context, r->jobId)) return;
  storeAdminRecord(jm, r->jobId, context, false);
}

// Once the record is decoded, a critical update gets exactly one acknowledgement on either path,
// and a plain one gets none. The critical bit is read before the token check because a refusal
// must be acknowledged too.
void onFdcUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWFDCJobUpdate>();
  if (!r) return;
  const bool critical = (r->updateFlags & kFdcCritical) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  // Stored first and answered second: the client reads 0 only after storeAdminRecord has reported
  // success.
  const bool stored = storeAdminRecord(jm, r->jobId, context, critical);
  if (critical) context.replyAck(stored ? 0 : kJmErrNotStored);
}

// Keeps a missing text apart from an empty one: null gives nullopt, "" gives an engaged empty
// string. The characters are copied, so the result does not depend on the record they came from.
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// The three percent records bind to this parameter as the common type, and a copy of that part is
// returned, so adminView can treat them alike.
JMNWPercentCompleteUpdate percentOf(const JMNWPercentCompleteUpdate& r) { return r; }

}  // namespace

// Seven types go through the shared template. The file-data collection update is registered as a
// request instead, because it is the one that may be answered.
void registerAdminHandlers(JobManagerPeer::Impl& jm) {
  addJobTypeRecordSchema(jm);
  addHandler(jm, JMNWVMProvisioningUpdate100::kType, onKnownJobRecord<JMNWVMProvisioningUpdate100>);
  addHandler(jm, JMNWDROrchestrationUpdate::kType, onKnownJobRecord<JMNWDROrchestrationUpdate>);
  addHandler(jm, JMNWBLROperationUpdate::kType, onKnownJobRecord<JMNWBLROperationUpdate>);
  addHandler(jm, JMNWSendLogFileUpdate::kType, onKnownJobRecord<JMNWSendLogFileUpdate>);
  addHandler(jm, JMNWTorvaneUpdateStatus100::kType, onKnownJobRecord<JMNWTorvaneUpdateStatus100>);
  addHandler(jm, JMNWLibraryOperationsUpdate::kType, onKnownJobRecord<JMNWLibraryOperationsUpdate>);
  addHandler(jm, JMNWSelectiveDeleteUpdate::kType, onKnownJobRecord<JMNWSelectiveDeleteUpdate>);
  jm.service.handleRequest(
      JMNWFDCJobUpdate::kType, [&jm](MessageContext& context) { onFdcUpdate(jm, context); },
      [](const MessageContext& context) {
        // Must agree with onFdcUpdate about when an answer follows. A record that does not decode
        // gives false here, and the handler returns without an answer for it.
        const auto* r = context.record<JMNWFDCJobUpdate>();
        return r && (r->updateFlags & kFdcCritical) != 0;
      });
}

// Returns nullopt for an unknown job, but an empty view for a known job with no such records.
// Records keep the order in which jobTypeRecords returns them within each list.
std::optional<AdminJobView> adminView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  AdminJobView v;
  // Must name the same types as the switch below: a type left out here is never fetched, and one
  // without a case falls to the default and is ignored.
  const std::vector<uint32_t> types = {
      JMNWVMProvisioningUpdate100::kType, JMNWDROrchestrationUpdate::kType,
      JMNWBLROperationUpdate::kType,      JMNWSendLogFileUpdate::kType,
      JMNWTorvaneUpdateStatus100::kType,  JMNWLibraryOperationsUpdate::kType,
      JMNWSelectiveDeleteUpdate::kType,   JMNWFDCJobUpdate::kType};
  for (const StoredRecord& stored : jobTypeRecords(jm, jobId, types)) {
    switch (stored.type) {
      case JMNWVMProvisioningUpdate100::kType: {
        DecodedRecord<JMNWVMProvisioningUpdate100> d(stored.payload);
        // This break leaves the switch, not the loop, so a payload that does not decode is skipped
        // and the records after it are still shown.
        if (!d.get()) break;
        VMProvisioningView u;
        u.record = *d.get();
        // The view outlives d, so the copied record must not keep a pointer into it. The text is
        // then taken from d.get(), since the copy's own pointer is already null.
        u.record.clientNameToDelete = nullptr;
        u.clientNameToDelete = optionalText(d.get()->clientNameToDelete);
        v.vmProvisioning.push_back(std::move(u));
        break;
      }
      case JMNWDROrchestrationUpdate::kType: {
        DecodedRecord<JMNWDROrchestrationUpdate> d(stored.payload);
        if (d.get()) v.drOrchestration.push_back(percentOf(*d.get()));
        break;
      }
      case JMNWBLROperationUpdate::kType: {
        DecodedRecord<JMNWBLROperationUpdate> d(stored.payload);
        if (d.get()) v.blrOperation.push_back(percentOf(*d.get()));
        break;
      }
      case JMNWSendLogFileUpdate::kType: {
        DecodedRecord<JMNWSendLogFileUpdate> d(stored.payload);
        if (d.get()) v.sendLogFile.push_back(percentOf(*d.get()));
        break;
      }
      case JMNWTorvaneUpdateStatus100::kType: {
        DecodedRecord<JMNWTorvaneUpdateStatus100> d(stored.payload);
        if (!d.get()) break;
        PatchUpdateView u;
        u.record = *d.get();
        u.record.statusText = nullptr;
        u.statusText = optionalText(d.get()->statusText);
        v.patchUpdates.push_back(std::move(u));
        break;
      }
      case JMNWLibraryOperationsUpdate::kType: {
        DecodedRecord<JMNWLibraryOperationsUpdate> d(stored.payload);
        if (d.get()) v.libraryOperations.push_back(*d.get());
        break;
      }
      case JMNWSelectiveDeleteUpdate::kType: {
        DecodedRecord<JMNWSelectiveDeleteUpdate> d(stored.payload);
        const JMNWSelectiveDeleteUpdate* r = d.get();
        if (!r) break;
        SelectiveDeleteView u;
        u.record = *r;
        u.record.indexFirstValues = u.record.indexSecondValues = nullptr;
        // A null array gives an empty vector whatever its count says. The counts stay in u.record
        // as they were sent, so use the vector's size to learn how many values are held.
        if (r->indexFirstValues)
          u.indexFirstValues.assign(r->indexFirstValues, r->indexFirstValues + r->indexFirstCount);
        if (r->indexSecondValues)
          u.indexSecondValues.assign(r->indexSecondValues,
                                     r->indexSecondValues + r->indexSecondCount);
        v.selectiveDelete.push_back(std::move(u));
        break;
      }
      case JMNWFDCJobUpdate::kType: {
        DecodedRecord<JMNWFDCJobUpdate> d(stored.payload);
        if (!d.get()) break;
        FdcUpdateView u;
        u.record = *d.get();
        u.record.restartString = nullptr;
        u.restartString = optionalText(d.get()->restartString);
        // Counts only updates that were stored; one refused for its token never gets here.
        // Critical and plain updates both go into fdcUpdates.
        if (u.record.updateFlags & kFdcCritical) ++v.criticalFdcUpdates;
        v.fdcUpdates.push_back(std::move(u));
        break;
      }
      default:
        break;
    }
  }
  return v;
}

}  // namespace oxpeers
