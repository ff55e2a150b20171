/*
 * Joins a validity check to the action that follows it, so that job clients refuse bad text and
 * end work in the same way. The text checks build on each other: restartStringFits and
 * storePhaseParams deal with null first, then leave the length to textFits, which raises the event
 * on refusal. The completion pair is separate: one function words the status for a log line, the
 * other runs the closing calls in a fixed order.
 */
#include "jobtypes/JobTypeUpdate.h"
#include "platform/EvMessageIds.h"
#include "platform/wire/RecordText.h"

namespace oxjobtypes {

namespace {

constexpr size_t kPhaseParamsLimit = 1024;  // with the terminating zero

}  // namespace

bool textFits(EvEvent& debug, long long jobId, const char* text, size_t limit,
              uint32_t tooLongEvent, size_t& length) {
  // strnlen stops at limit, so 1,023 characters under a limit of 1,024 pass, while 1,024 or more
  // give length == limit and are refused.
  length = strnlen(text, limit);
  if (length < limit) return true;
  debug << static_cast<int>(limit);
  debug.MajorEvent(tooLongEvent, jobId);
  return false;
}

bool restartStringFits(EvEvent& debug, long long jobId, const char* text, const char* nullLabel,
                       const char* nullLine, size_t limit, size_t& length) {
  if (text == nullptr) {
    debug.Debug(nullLabel, "%s", nullLine);
    return false;
  }
  return textFits(debug, jobId, text, limit, kEvRestartStringTooLong, length);
}

bool storePhaseParams(EvEvent& debug, long long jobId, const char* params, char (&field)[1024]) {
  if (params == nullptr) {
    debug.MajorEvent(kEvNoPhaseParams, jobId);
    return false;
  }
  size_t length = 0;
  if (!textFits(debug, jobId, params, kPhaseParamsLimit, kEvPhaseParamsTooLong, length))
    return false;
  // Copying comes last, so a refused text leaves the previous parameters in field.
  oxjob::copyTextField(field, params);
  return true;
}

bool reportCompletion(OXJobClient& client, OXJobStatus status, OXJobStatusFor statusFor, int opType,
                      int restartPhase, bool flag, int completionMode,
                      OXPendingCause pendingCause) {
  client.completeToOXD();
  // The result is kept before the sessions are closed, which happens even when this send fails.
  const bool result = client.sendCompleteToJM(status, statusFor, opType, restartPhase, flag,
                                              completionMode, 0, pendingCause);
  OXJobClient::terminateAllSessions();
  return result;
}

std::string completionStatusText(OXJobStatusFor statusFor, OXJobStatus status,
                                 const char* successWithWarningsName) {
  std::string text = statusFor == OXJOB_STATUS_FOR_JOB ? "JOB Status::" : "PHASE Status::";
  switch (static_cast<int>(status)) {
    case OXJOB_STATUS_SUCCESS:
      return text + "SUCCESS";
    case OXJOB_STATUS_FAILURE:
      return text + "FAIL";
    case OXJOB_STATUS_PARTIAL_SUCCESS:
      return text + "PARTIALSUCCESS";
    case OXJOB_STATUS_SUCCESS_WITH_WARNINGS:
      return text + successWithWarningsName;
    default:
      return text + "UNKNOWN";
  }
}

}  // namespace oxjobtypes
