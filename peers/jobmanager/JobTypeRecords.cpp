/*
 * Appends raw message payloads to one table, keyed by job and message type, and reads them back in
 * arrival order. Inserts run in the callback handed to storeRecord and queries run inside the
 * store's read, because prepared statements may only be used there. Admin records take the same
 * insert path, with a size limit before it and a trim of older rows after it.
 */
#include "peers/jobmanager/JobTypeRecords.h"

namespace oxpeers {

namespace {

// seq grows with every insert and AUTOINCREMENT never reuses a value, so ordering by it gives the
// order of storing even after rows were trimmed.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobtype_records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, type INTEGER NOT NULL, payload BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS jobtype_records_job ON jobtype_records(job_id, type);
CREATE TABLE IF NOT EXISTS cdr_pairs (
  pair_id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL);
)sql";

}  // namespace

void addJobTypeRecordSchema(JobManagerPeer::Impl& jm) { jm.store.addSchemaOnOpen(kSchema); }

bool storeJobTypeRecord(JobManagerPeer::Impl& jm, int64_t jobId, MessageContext& context,
                        bool acknowledged) {
  const oxnet::ReceivedMessage& message = context.message();
  return jm.storeRecord(context, jobId, acknowledged, [&] {
    // The result of run() can be dropped here: a failed bind or step is also noted in the store
    // and fails the surrounding write.
    jm.store.prepare("INSERT INTO jobtype_records (job_id, type, payload) VALUES (?, ?, ?)")
        .bind(1, jobId)
        .bind(2, static_cast<int64_t>(context.type()))
        .bindBlob(3, message.payload, message.payloadSize)
        .run();
    jm.noteReceived(jobId, context.type());
  });
}

std::vector<StoredRecord> jobTypeRecords(JobManagerPeer::Impl& jm, int64_t jobId,
                                         const std::vector<uint32_t>& types) {
  std::vector<StoredRecord> out;
  jm.store.read([&] {
    Statement s =
        jm.store.prepare("SELECT type, payload FROM jobtype_records WHERE job_id = ? ORDER BY seq");
    s.bind(1, jobId);
    while (s.step()) {
      const uint32_t type = static_cast<uint32_t>(s.int64("type"));
      // The break keeps a row from being returned twice when `types` repeats a value; an empty
      // `types` yields no records.
      for (uint32_t wanted : types) {
        if (wanted == type) {
          out.push_back(StoredRecord{type, s.blob("payload")});
          break;
        }
      }
    }
  });
  return out;
}

bool storeAdminRecord(JobManagerPeer::Impl& jm, int64_t jobId, MessageContext& context,
                      bool acknowledged) {
  const oxnet::ReceivedMessage& message = context.message();
  // A payload of exactly the limit is still kept.
  if (message.payloadSize > kMaxAdminRecordBytes) {
    jm.log.write("JobManager: message 0x%08x of job %lld not kept: %zu bytes, more than %zu",
                 context.type(), static_cast<long long>(jobId), message.payloadSize,
                 kMaxAdminRecordBytes);
    context.markRefused();
    return false;
  }
  return jm.storeRecord(context, jobId, acknowledged, [&] {
    if (!storeJobTypeRecord(jm, jobId, context, acknowledged)) return;
    // Keeps the newest kKeptAdminRecords rows of this job and type. Were that 3, with seq 1 to 5
    // stored, OFFSET 3 from the newest lands on 2, so 1 and 2 go. With three rows or fewer the
    // subquery is NULL, the comparison is never true and nothing is deleted.
    jm.store
        .prepare(
            "DELETE FROM jobtype_records WHERE job_id = ?1 AND type = ?2 AND seq <="
            " (SELECT seq FROM jobtype_records WHERE job_id = ?1 AND type = ?2"
            " ORDER BY seq DESC LIMIT 1 OFFSET ?3)")
        .bind(1, jobId)
        .bind(2, static_cast<int64_t>(context.type()))
        .bind(3, kKeptAdminRecords)
        .run();
  });
}

std::vector<int64_t> jobsWithRecords(JobManagerPeer::Impl& jm, uint32_t type) {
  std::vector<int64_t> out;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT DISTINCT job_id FROM jobtype_records WHERE type = ?");
    s.bind(1, static_cast<int64_t>(type));
    while (s.step()) out.push_back(s.int64("job_id"));
  });
  return out;
}

bool acceptKnownJob(JobManagerPeer::Impl& jm, MessageContext& context, int64_t jobId) {
  // Answered from the store's in-memory job table, so this check does not wait for the store's
  // lock.
  if (jm.store.tokenOf(jobId)) return true;
  jm.log.write("JobManager: message 0x%08x for unknown job %lld refused", context.type(),
               static_cast<long long>(jobId));
  context.markRefused();
  return false;
}

}  // namespace oxpeers
