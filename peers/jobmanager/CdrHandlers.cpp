// The continuous-replication records: the state update, the replication and
// attempt starts (acknowledged), the query for the job of a pair (answered
// with JMNWAssignedJobId) and the query for a job's state (answered with
// JMNWCDRJobStateResponse from what the peer holds).
//
// A replication start names only its pair: the first start of a pair creates
// the pair's job (without a token, as the replication process has none until
// it finds its job), later ones find it again. A state update also ties its
// job to the pair it names.

#include <cstring>

#include "peers/jobmanager/JobTypeRecords.h"
#include "peers/jobmanager/JobTypeViews.h"

namespace oxpeers {

namespace {

// The operation type the peer gives the jobs it creates for a pair.
constexpr int32_t kCdrJobType = 0;
// Marks the one request kind whose id is a pair id; onCdrRequest reads the id of the other kinds
// as a job id.
constexpr uint32_t kReplicationStart = 1;

namespace bit {
using namespace ::cdr_update_flags;
}  // namespace bit

std::optional<int64_t> jobOfPair(JobManagerPeer::Impl& jm, int64_t pairId) {
  std::optional<int64_t> job;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT job_id FROM cdr_pairs WHERE pair_id = ?");
    s.bind(1, pairId);
    if (s.step()) job = s.int64("job_id");
  });
  return job;
}

// Call inside the write of the record that ties them.
void tiePair(JobManagerPeer::Impl& jm, int64_t pairId, int64_t jobId) {
  jm.store.prepare("INSERT OR REPLACE INTO cdr_pairs (pair_id, job_id) VALUES (?, ?)")
      .bind(1, pairId)
      .bind(2, jobId)
      .run();
}

std::optional<int32_t> pairOfJob(JobManagerPeer::Impl& jm, int64_t jobId) {
  std::optional<int32_t> pair;
  jm.store.read([&] {
    Statement s =
        jm.store.prepare("SELECT pair_id FROM cdr_pairs WHERE job_id = ? ORDER BY pair_id LIMIT 1");
    s.bind(1, jobId);
    if (s.step()) pair = static_cast<int32_t>(s.int64("pair_id"));
  });
  return pair;
}

void onCdrUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWCdrJobUpdate>();
  if (!r) return;
  const bool critical = (r->updateFlags & bit::kCriticalUpdate) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  const bool stored = jm.storeRecord(context, r->jobId, critical, [&] {
    if (r->pairId > 0) tiePair(jm, r->pairId, r->jobId);
    storeJobTypeRecord(jm, r->jobId, context, critical);
  });
  if (critical) context.replyAck(stored ? 0 : kJmErrNotStored);
}

void onCdrRequest(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWCdrJobRequest>();
  if (!r) return;
  if (r->requestKind == kReplicationStart) {
    if (r->id <= 0) {
      jm.log.write("JobManager: replication start without a pair refused");
      context.markRefused();
      context.replyAck(kJmErrUnknownJob);
      return;
    }
    int64_t created = 0;
    const bool stored = jm.storeRecord(context, 0, true, [&] {
      std::optional<int64_t> job = jobOfPair(jm, r->id);
      if (!job) {
        NewJob fresh;
        fresh.client = context.clientName();
        fresh.jobType = kCdrJobType;
        fresh.token = std::string();
        std::optional<CreatedJob> made = jm.store.createJob(fresh);
        if (!made) return;
        job = created = made->jobId;
        tiePair(jm, r->id, *job);
      }
      storeJobTypeRecord(jm, *job, context, true);
    });
    if (stored && created != 0)
      jm.log.write("JobManager: created job %lld for replication pair %lld",
                   static_cast<long long>(created), static_cast<long long>(r->id));
    context.replyAck(stored ? 0 : kJmErrNotStored);
    return;
  }
  if (!acceptKnownJob(jm, context, r->id)) {
    context.replyAck(kJmErrUnknownJob);
    return;
  }
  context.replyAck(storeJobTypeRecord(jm, r->id, context, true) ? 0 : kJmErrNotStored);
}

// Declared ahead because onCdrQuery needs it, while its body depends on fold further down.
JMNWCDRJobStateResponse heldState(JobManagerPeer::Impl& jm, int64_t jobId);

void onCdrQuery(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWCdrJobQuery>();
  if (!r) return;
  if (r->jobId == 0) {
    std::optional<int64_t> job = r->pairId > 0 ? jobOfPair(jm, r->pairId) : std::nullopt;
    if (!job) {
      jm.log.write("JobManager: no job for replication pair %lld",
                   static_cast<long long>(r->pairId));
      context.markRefused();
      context.replyAck(kJmErrUnknownJob);
      return;
    }
    context.replyAssignedJobId(*job);
    return;
  }
  JMNWCDRJobStateResponse reply;
  std::memset(&reply, 0, sizeof reply);
  if (jm.store.tokenOf(r->jobId)) {
    reply = heldState(jm, r->jobId);
  } else {
    // Job id 0 tells the client the state could not be retrieved.
    jm.log.write("JobManager: state of unknown job %lld asked for",
                 static_cast<long long>(r->jobId));
    context.markRefused();
  }
  context.reply(JMNWCDRJobStateResponse::kType, &reply, sizeof reply);
}

// Copies at most 259 characters; the cleared last byte remains as the terminator, which strncpy
// would not write for a longer text. A path of 300 characters keeps its first 259, and a null
// pointer gives an empty name.
void copyFile(char (&out)[260], const char* text) {
  std::memset(out, 0, sizeof out);
  if (text) std::strncpy(out, text, sizeof out - 1);
}

// Folds the job's records into the state the Job Manager holds.
void fold(CdrJobView& v, JobManagerPeer::Impl& jm, int64_t jobId) {
  JMNWCDRJobStateResponse& s = v.state;
  std::memset(&s, 0, sizeof s);
  s.jobId = jobId;
  s.currentSourceLogNumber = s.currentDestinationLogNumber = s.lastPlayedLogNumber = -1;
  s.lastStateChangeTime = s.lastLogPlayedTime = -1;
  for (const StoredRecord& stored :
       jobTypeRecords(jm, jobId, {JMNWCdrJobUpdate::kType, JMNWCdrJobRequest::kType})) {
    if (stored.type == JMNWCdrJobRequest::kType) {
      DecodedRecord<JMNWCdrJobRequest> decoded(stored.payload);
      if (const JMNWCdrJobRequest* r = decoded.get()) {
        s.currentStatus = static_cast<int32_t>(r->newStatus);
        s.currentPhase = static_cast<int32_t>(r->newPhase);
        v.requests.push_back(*r);
      }
      continue;
    }
    DecodedRecord<JMNWCdrJobUpdate> decoded(stored.payload);
    const JMNWCdrJobUpdate* r = decoded.get();
    if (!r) continue;
    const uint64_t f = r->updateFlags;
    if (f & bit::kStatus) s.currentStatus = static_cast<int32_t>(r->currentStatus);
    if (f & bit::kStateChangeTime) s.lastStateChangeTime = r->lastStateChangeTime;
    if (f & bit::kCurrentFile) copyFile(s.currentFile, r->currentFile);
    if (f & bit::kSourceLogNumber) s.currentSourceLogNumber = r->currentSourceLogNumber;
    if (f & bit::kDestinationLogNumber)
      s.currentDestinationLogNumber = r->currentDestinationLogNumber;
    if (f & bit::kLastPlayedLogNumber) s.lastPlayedLogNumber = r->lastPlayedLogNumber;
    if (f & bit::kLastLogPlayedTime) s.lastLogPlayedTime = r->lastLogPlayedTime;
    if (f & bit::kDataTransfered) s.dataTransfered = r->dataTransfered;
    if (f & bit::kDataToTransfer) s.dataToTransfer = r->dataToTransfer;
    if (f & bit::kFilesToTransfer) s.numberOfFilesToTransfer = r->numberOfFilesToTransfer;
    if (f & bit::kTransferedFiles) s.numberOfTransferedFiles = r->numberOfTransferedFiles;
    if (f & bit::kThroughput) s.currentThroughput = r->currentThroughput;
    if (f & bit::kAbortReason) s.abortReason = r->abortReason;
    CdrUpdateView u;
    u.record = *r;
    u.record.currentFile = nullptr;
    if (r->currentFile) u.currentFile = std::string(r->currentFile);
    v.updates.push_back(std::move(u));
  }
  v.pairId = pairOfJob(jm, jobId).value_or(0);
  s.pairId = v.pairId;
}

JMNWCDRJobStateResponse heldState(JobManagerPeer::Impl& jm, int64_t jobId) {
  CdrJobView v;
  fold(v, jm, jobId);
  return v.state;
}

}  // namespace

void registerCdrHandlers(JobManagerPeer::Impl& jm) {
  addJobTypeRecordSchema(jm);
  jm.service.handleRequest(
      JMNWCdrJobUpdate::kType, [&jm](MessageContext& context) { onCdrUpdate(jm, context); },
      [](const MessageContext& context) {
        const auto* r = context.record<JMNWCdrJobUpdate>();
        return r && (r->updateFlags & bit::kCriticalUpdate) != 0;
      });
  jm.service.handleRequest(JMNWCdrJobRequest::kType,
                           [&jm](MessageContext& context) { onCdrRequest(jm, context); });
  jm.service.handleRequest(JMNWCdrJobQuery::kType,
                           [&jm](MessageContext& context) { onCdrQuery(jm, context); });
}

// An unknown job gives nullopt, while a known job without replication records gives a view with
// fold's starting values.
std::optional<CdrJobView> cdrView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  CdrJobView v;
  fold(v, jm, jobId);
  return v;
}

}  // namespace oxpeers
