// OXBaseAdminJobClient: set-up with the operation type, and completion.

#include "jobtypes/OXBaseAdminJobClnt.h"

#include <cstdio>

namespace {

constexpr const char* kTag = "JM Client ";

const char* statusName(OXJobStatus status) {
  switch (static_cast<int>(status)) {
    case 1:
      return "SUCCESS";
    case 2:
      return "FAIL";
    case 3:
      return "PARTIALSUCCESS";
    case 14:
      return "PARTIALSUCCESSWITHWARNINGS";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

OXBaseAdminJobClient::OXBaseAdminJobClient() : opType(static_cast<OXOpType>(0)) {}

OXBaseAdminJobClient::~OXBaseAdminJobClient() = default;

bool OXBaseAdminJobClient::init(OXOpType type, const char* server, long long newJobId,
                                const char* token) {
  opType = type;
  return initialize(server, newJobId, OXS_PLATFORMTYPE_HUBMASTER, token);
}

bool OXBaseAdminJobClient::complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%s",
                statusFor == OXJOB_STATUS_FOR_JOB ? "JOB Status::" : "PHASE Status::",
                statusName(status));
  debugEvent.DebugJob(kTag, jobId, "COMPLETE CALLED (%s), Job ID = %lld\n", text, jobId);
  completeToOXD();
  const bool result = sendCompleteToJM(status, statusFor, opType, 0, flag, 0, 0,
                                       OXPENDING_CAUSE_NONE);
  terminateAllSessions();
  return result;
}
