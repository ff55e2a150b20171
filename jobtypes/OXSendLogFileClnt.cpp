#include "jobtypes/OXSendLogFileClnt.h"

#include <cstring>

#include "jobclient/LogTag.h"
#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// Pairs the status to report with a log line whose one %lld takes the job id.
struct ResultMapping {
  OXJobStatus status;
  const char* line;  // written after the send; null: none
};

// The collector's result codes: 0 done, 21 suspended, 22 killed; the codes
// of a collection that got some of the logs are a partial success; anything
// else failed.
ResultMapping mapResult(int resultCode) {
  // Gaps in the list matter: 14 and 17 reach the default and are reported as a failure, and so is
  // a negative code.
  switch (resultCode) {
    case 0:
      return {OXJOB_STATUS_SUCCESS, "SEND LOGS OPERATION COMPLETED, Job ID = %lld\n"};
    case 3:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
    case 16:
    case 18:
    case 19:
      return {OXJOB_STATUS_PARTIAL_SUCCESS, nullptr};
    case 21:
      return {OXJOB_STATUS_SUSPENDED, "SEND LOGS JOB SUSPENDED, Job ID = %lld\n"};
    case 22:
      return {OXJOB_STATUS_KILLED, "SEND LOGS JOB KILLED, Job ID = %lld\n"};
    default:
      return {OXJOB_STATUS_FAILURE, nullptr};
  }
}

}  // namespace

OXSendLogFileClnt::OXSendLogFileClnt() : percentComplete(0) {}
OXSendLogFileClnt::~OXSendLogFileClnt() = default;

bool OXSendLogFileClnt::init(const char* server, long long newJobId, const char* token,
                             OXOpType type) {
  return OXBaseAdminJobClient::init(type, server, newJobId, token);
}

void OXSendLogFileClnt::setPercentComplete(int percent) { percentComplete = percent; }

bool OXSendLogFileClnt::updateInfo() {
  JMNWSendLogFileUpdate r;
  // Keeps every field not assigned below at 0.
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.percentComplete = percentComplete;
  return oxjobtypes::sendRecord(*this, r);
}

bool OXSendLogFileClnt::complete(int resultCode) {
  const ResultMapping mapping = mapResult(resultCode);
  const bool result =
      oxjobtypes::reportCompletion(*this, mapping.status, OXJOB_STATUS_FOR_JOB, OXOP_LOG_COLLECTION,
                                   0, false, 0, OXPENDING_CAUSE_NONE);
  // Written whatever the send returned, so the line shows the mapped outcome; the result of the
  // report is in the return value.
  if (mapping.line != nullptr) debugEvent.DebugJob(kTag, jobId, mapping.line, jobId);
  return result;
}
