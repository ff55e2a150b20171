// OXBaseAdminJobClient: set-up with the operation type, and completion.

#include "jobtypes/OXBaseAdminJobClnt.h"

#include "jobclient/LogTag.h"
#include "jobtypes/JobTypeUpdate.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

}  // namespace

// The type is 0 until init stores the real one, so complete must come after init to report the
// right operation.
OXBaseAdminJobClient::OXBaseAdminJobClient() : opType(static_cast<OXOpType>(0)) {}

OXBaseAdminJobClient::~OXBaseAdminJobClient() = default;

bool OXBaseAdminJobClient::init(OXOpType type, const char* server, long long newJobId,
                                const char* token) {
  // Stored before initialize runs, so the new type stays even if that call fails.
  opType = type;
  return initialize(server, newJobId, OXS_PLATFORMTYPE_HUBMASTER, token);
}

bool OXBaseAdminJobClient::complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag) {
  // This text serves the log line alone; the Job Manager gets the status value itself.
  const std::string text =
      oxjobtypes::completionStatusText(statusFor, status, "PARTIALSUCCESSWITHWARNINGS");
  debugEvent.DebugJob(kTag, jobId, "COMPLETE CALLED (%s), Job ID = %lld\n", text.c_str(), jobId);
  // Restart phase and completion mode are both 0 here, and no pending cause is given.
  return oxjobtypes::reportCompletion(*this, status, statusFor, opType, 0, flag, 0,
                                      OXPENDING_CAUSE_NONE);
}
