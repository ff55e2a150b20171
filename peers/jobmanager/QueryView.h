#pragma once
// What the reference Job Manager answers to a job's queries, how tests set
// it, and the requests as the peer decoded them.
//
// Answers (none of these requests carries a token, so they can only name an
// existing job; an unknown job gets kJmErrUnknownJob where the reply has an
// error code, and zeros where it has none):
//   restart string   the value set for (job, lookup type) with setRestartString;
//                    else the last restart string the job's backup progress
//                    carried (backup_jobs.restart_string), for any lookup
//                    type; else kJmErrNotFound
//   quit reason      the value set with setQuitReason; else the operation of
//                    the job's last stop (stopJob); else 0
//   XML blob         stored per (job, key) by the set request and read back
//                    by the get request (the get's 32-bit key is the stored
//                    key sign-extended); a key never set gives kJmErrNotFound
//   backup attributes, level
//                    the value set with setBackupAttributes / setBackupLevel;
//                    else what the job's backup progress last carried; else 0
//   JobInfoReq       a JobManager::JobInfoResp with one JobManager::JobInfo per
//                    QueryInfo that names a known job: job id, the two
//                    disposition values and the start time in Unix seconds
//                    (the time the peer created the job unless set)
//   ForeginJobsReq, PreparedJobsFromForeignReq
//                    an empty response of the matching class
//
// Tables (for other record families that read them):
//   job_info(job_id)                  start time, dispositions, quit reason,
//                                     backup attributes and level as set
//   restart_strings(job_id, lookup_type)
//   xml_blobs(job_id, blob_key)
//   query_requests, xml_requests      every request as decoded, in order
// A job's rows go when the job is deleted (createJob with its id again).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wire/records/CoreRecords.h"

namespace oxpeers {

class JobManagerPeer;

// The requests' history (queryRequests, xmlRequests) is for looking back at
// what agents asked, not a record of the jobs: only the newest are kept, and
// a text only up to a bound, so that no sender can grow the store without
// limit. What a query reads back (the XML blob itself) is kept whole.
constexpr int64_t kKeptRequests = 1000;
constexpr size_t kKeptRequestText = 64 * 1024;

// `text` nullopt: a good answer without a text. `errorCode` non-zero: the
// lookup of that type fails with it.
void setRestartString(JobManagerPeer& jm, int64_t jobId, int32_t lookupType,
                      std::optional<std::string> text, int32_t errorCode = 0);
void setQuitReason(JobManagerPeer& jm, int64_t jobId, int32_t quitReason);
void setBackupAttributes(JobManagerPeer& jm, int64_t jobId, uint64_t attributes);
void setBackupLevel(JobManagerPeer& jm, int64_t jobId, int32_t level);

struct JobInfoValues {
  int64_t firstDisposition = 0;
  int64_t secondDisposition = 0;
  int64_t startTime = 0;  // Unix seconds; 0: none
};
void setJobInfo(JobManagerPeer& jm, int64_t jobId, const JobInfoValues& values);
// Null for a job the peer does not know.
std::optional<JobInfoValues> jobInfo(JobManagerPeer& jm, int64_t jobId);

// The blob stored for (job, key), or nothing.
std::optional<std::string> xmlBlob(JobManagerPeer& jm, int64_t jobId, int64_t blobKey);

// One query record as the peer decoded it. Values by type:
//   0x130000ee restart string  value1 lookupType
//   0x130000e4 quit reason     -
//   0x130000eb set XML blob    value1 blobKey, value2 the 32-bit value, text
//                              the blob (hasText false when absent)
//   0x130000ec get XML blob    value1 blobKey
//   0x130000fb, 0x130000ff     value1 queryKey, value2 querySelector
struct QueryRequestView {
  uint32_t type = 0;
  int64_t jobId = 0;
  int64_t value1 = 0, value2 = 0;
  bool hasText = false;
  std::string text;
};
std::vector<QueryRequestView> queryRequests(JobManagerPeer& jm);

// One XML request as the peer parsed it, serialised again (empty when the
// text did not parse or its class is unknown).
struct XmlRequestView {
  uint32_t tagId = 0;
  std::string xml;
};
std::vector<XmlRequestView> xmlRequests(JobManagerPeer& jm);

}  // namespace oxpeers
