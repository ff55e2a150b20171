#pragma once
// How the reference Job Manager keeps the records of the restore,
// continuous-replication, administrative and archive-check job clients: each
// accepted record as it arrived on the wire, in arrival order per job. The
// views decode them again and work out what the Job Manager holds (totals as
// the change bits say, the replication state, per-copy and per-stream
// amounts), so the stored bytes stay the single source of truth.
//
//   jobtype_records(seq, job_id, type, payload)
//   cdr_pairs(pair_id, job_id)      the job of each replication pair

#include <cstdint>
#include <cstring>
#include <vector>

#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/wire/RecordCodec.h"

namespace oxpeers {

struct StoredRecord {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// Registers the tables (idempotent; every family that stores records calls
// it before the peer starts).
void addJobTypeRecordSchema(JobManagerPeer::Impl& jm);
// Keeps the record of `context` for the job and notes it in the job's
// history; durably when its sender waits for the answer. Call inside a write
// of the store or on its own. False when it could not be stored.
bool storeJobTypeRecord(JobManagerPeer::Impl& jm, int64_t jobId, MessageContext& context,
                        bool acknowledged);

// The administrative records carry no token, so any local client can send
// them for a known job: their history is kept bounded. Of each job and type
// the newest kKeptAdminRecords are kept, and a record larger than
// kMaxAdminRecordBytes is not kept at all (logged and counted as refused).
constexpr int64_t kKeptAdminRecords = 100;
constexpr size_t kMaxAdminRecordBytes = 64 * 1024;
bool storeAdminRecord(JobManagerPeer::Impl& jm, int64_t jobId, MessageContext& context,
                      bool acknowledged);
// The archive-check stream notices carry no token either. An agent sends the
// notices gathered since its last report in one message, which under load
// can be thousands: the bound is larger, and a message above it is not kept.
constexpr size_t kMaxStreamXmlBytes = 1024 * 1024;
// The jobs that have records of `type`.
std::vector<int64_t> jobsWithRecords(JobManagerPeer::Impl& jm, uint32_t type);
// The job's records of the given types, in arrival order.
std::vector<StoredRecord> jobTypeRecords(JobManagerPeer::Impl& jm, int64_t jobId,
                                         const std::vector<uint32_t>& types);

// A stored payload decoded into its layout again; the members the decoder
// allocated are freed with it.
template <typename T>
class DecodedRecord {
 public:
  DecodedRecord(uint32_t type, const std::vector<uint8_t>& payload)
      : desc_(oxwire::findRecord(type)) {
    std::memset(static_cast<void*>(&record_), 0, sizeof record_);
    ok_ = desc_ != nullptr && oxwire::decodeRecord(*desc_, payload.data(), payload.size(), &record_,
                                                   sizeof record_, nullptr);
  }
  explicit DecodedRecord(const std::vector<uint8_t>& payload) : DecodedRecord(T::kType, payload) {}
  ~DecodedRecord() {
    if (ok_) oxwire::freeRecordMembers(*desc_, &record_);
  }
  DecodedRecord(const DecodedRecord&) = delete;
  DecodedRecord& operator=(const DecodedRecord&) = delete;

  const T* get() const { return ok_ ? &record_ : nullptr; }

 private:
  const oxwire::RecordDesc* desc_;
  T record_;
  bool ok_ = false;
};

// Records without a token can only name an existing job; a refusal is logged
// and counted.
bool acceptKnownJob(JobManagerPeer::Impl& jm, MessageContext& context, int64_t jobId);

}  // namespace oxpeers
