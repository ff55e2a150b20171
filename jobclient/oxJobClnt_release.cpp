// OXJobClient: giving streams back, the notices of a stream's begin and end,
// and the registration of a stream's notification pipeline.

#include <cstring>
#include <string>

#include "platform/wire/RecordText.h"
#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/StreamRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
// Takes the place of a stream count in the front ends that are given an id but no number of
// streams.
constexpr int64_t kEveryStream = -1;
constexpr int64_t kPipelineRegistration = 6;

// The release and the pseudo-release share their layout; the token is filled
// by the caller.
void fillRelease(JMNWFreeStreams61& record, long long jobId, int count, int id,
                 bool byReservation) {
  // Clearing comes first so that fields not set here do not carry stray stack contents to the Job
  // Manager. It also wipes jobToken, so fillToken has to be called after this function.
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.numStreams = count;
  // The id goes into one of two fields and the other stays 0: id 12 with byReservation gives rcId
  // 0 and reservationId 12. With id 0 both are 0, which logRelease words as freeing all resources.
  record.rcId = byReservation ? 0 : id;
  record.reservationId = byReservation ? id : 0;
}

// The line of a release front end: "Freeing All Resources", "Freeing
// reservationId [%d]" or "Freeing rcid [%d]"; a pseudo-release writes the
// same lines with "pseudo" in front.
void logRelease(EvEvent& log, long long jobId, int id, bool byReservation, const char* kind) {
  // Tested before byReservation, since an id of 0 names neither a reservation nor an rcid.
  if (id == 0) {
    log.DebugJob(kTag, jobId, "%sFreeing All Resources", kind);
  } else if (byReservation) {
    log.DebugJob(kTag, jobId, "%sFreeing reservationId [%d]", kind, id);
  } else {
    log.DebugJob(kTag, jobId, "%sFreeing rcid [%d]", kind, id);
  }
}

}  // namespace

// ---- Release front ends ------------------------------------------------------

bool OXJobClient::freeStreams(int id, OXJobFreeResult& result, bool byReservation) {
  // Logged before the exchange, so the request shows in the log even when no message is sent. The
  // four-argument call then reaches the exchange further down.
  logRelease(debugEvent, jobId, id, byReservation, "");
  return freeStreams(static_cast<int>(kEveryStream), id, result, byReservation);
}

// For callers that need no detail: the result code lands in a local variable and just the bool is
// passed on.
bool OXJobClient::freeStreams(int id, bool byReservation) {
  OXJobFreeResult result = OXJOB_FREE_NO_ANSWER;
  return freeStreams(id, result, byReservation);
}

// Here the first number is a count and the second an id, whereas the overload above takes an id
// first. The argument types decide between them, so a bool passed as an int would change the
// meaning of the call.
bool OXJobClient::freeStreams(int count, int id, bool byReservation) {
  OXJobFreeResult result = OXJOB_FREE_NO_ANSWER;
  return freeStreams(count, id, result, byReservation);
}

bool OXJobClient::freeNStreams(int count) {
  // Besides being meaningless, a count of -1 would equal kEveryStream and, with the id 0 used
  // below, ask for the whole job's streams back.
  if (count < 1) {
    debugEvent.debug(
        "Argument to freeNStreams() must be greater than zero. [%d] was passed in for job "
        "[%lld]\n",
        count, jobId);
    return false;
  }
  debugEvent.DebugJob(kTag, jobId, "Freeing [%d] stream(s)", count);
  OXJobFreeResult result = OXJOB_FREE_NO_ANSWER;
  // Id 0 ties the count to the job rather than to an rcid or a reservation: 3 goes out as
  // numStreams 3 with rcId and reservationId both 0.
  return freeStreams(count, 0, result, false);
}

// Follows the logging front end of freeStreams but leads to the pseudo-release exchange, which
// hands out no result code.
bool OXJobClient::pseudoFreeStreams(int id, bool byReservation) {
  logRelease(debugEvent, jobId, id, byReservation, "pseudo");
  return pseudoFreeStreams(static_cast<int>(kEveryStream), id, byReservation);
}

// ---- The release exchange, on a pooled session --------------------------------

bool OXJobClient::freeStreams(int count, int id, OXJobFreeResult& result, bool byReservation) {
  // Set before the first return, so the caller finds OXJOB_FREE_NO_ANSWER whenever no valid answer
  // came in, even beside the true returned when no message is to be sent.
  result = OXJOB_FREE_NO_ANSWER;
  const int timeout = getDefaultTimeout();
  if (ShouldSendMsgToJM(JMNWFreeStreams61::kType, false) == 0) return true;

  JMNWFreeStreams61 record;
  fillRelease(record, jobId, count, id, byReservation);
  fillToken(record.jobToken);

  // The session is borrowed. Once it is held, the paths below must reach releaseJMSessionToPool,
  // which is why the exchange sits in a try block with a single exit behind it. Without a session
  // there is nothing to give back.
  COxNetwork* session = getJMSessionFromPool();
  if (session == nullptr) return false;

  ExchangeTexts texts{};
  texts.couldNotSend = "OXJobClient::freeStreams(), could not send the FreeStream request";
  texts.noResponse =
      "OXJobClient::freeStreams(), No response from JobManager. Disconnecting the session to "
      "jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::freeStreams(), ReceiveMessage from JobManager Failed.SessionError[%ld]::[%s]";
  texts.invalidMessage = nullptr;

  bool released = false;
  try {
    JMNWFreeStreamsAnswer answer;
    released = exchangeOnSession(
        session, JMNWFreeStreams61::kType, &record, sizeof(record), &answer, sizeof(answer),
        timeout, texts, [this, &result](unsigned long type, void* reply) {
          if (type != JMNWFreeStreamsAnswer::kType) return ReplyVerdict::kUnexpected;
          const int32_t status = static_cast<const JMNWFreeStreamsAnswer*>(reply)->status;
          // Stored before the status is judged, so the caller learns the code of a refusal too.
          // Status 0 is accepted; 1 is logged as a processing problem and other values as unknown,
          // and both are refused.
          result = static_cast<OXJobFreeResult>(status);
          if (status == 0) return ReplyVerdict::kAccepted;
          debugEvent.DebugJob(kTag, jobId, "%s",
                              status == 1
                                  ? "OXJobClient::freeStreams(), Problem processing FreeStream "
                                    "Request. Please check JobManager.log on the Hubmaster"
                                  : "OXJobClient::freeStreams(), Unknown message received for "
                                    "FreeStream Request. Please check JobManager.log on the "
                                    "Hubmaster.");
          return ReplyVerdict::kRefused;
        });
  } catch (...) {
    // The exception ends here, so it cannot skip the return of the session below. The caller sees
    // a plain false.
    debugEvent.DebugJob(kTag, jobId,
                        "freeStreams threw an unknown exception while sending the message "
                        "JMNWFreeStreams61");
    released = false;
  }
  releaseJMSessionToPool(session);
  return released;
}

// ---- The pseudo-release exchange, on the own session ---------------------------

bool OXJobClient::pseudoFreeStreams(int count, int id, bool byReservation) {
  // Mirrors the release exchange, but on the own session, so there is no pooled session to return.
  // The status reaches the caller just as true or false, with the reason in the log.
  const int timeout = getDefaultTimeout();
  if (ShouldSendMsgToJM(JMNWPseudoFreeStreams61::kType, false) == 0) return true;

  JMNWPseudoFreeStreams61 record;
  fillRelease(record, jobId, count, id, byReservation);
  fillToken(record.jobToken);

  ExchangeTexts texts{};
  texts.couldNotSend = "OXJobClient::pseduoFreeStreams(), could not send the FreeStream request";
  texts.noResponse =
      "OXJobClient::pseduoFreeStreams(), No response from JobManager. Disconnecting the session "
      "to jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::pseduoFreeStreams(), ReceiveMessage from JobManager "
      "Failed.SessionError[%ld]::[%s]";
  texts.invalidMessage = nullptr;

  JMNWFreeStreamsAnswer answer;
  return exchangeOnOwnSession(
      JMNWPseudoFreeStreams61::kType, &record, sizeof(record), &answer, sizeof(answer), timeout,
      texts, [this](unsigned long type, void* reply) {
        if (type != JMNWFreeStreamsAnswer::kType) return ReplyVerdict::kUnexpected;
        const int32_t status = static_cast<const JMNWFreeStreamsAnswer*>(reply)->status;
        if (status == 0) return ReplyVerdict::kAccepted;
        debugEvent.DebugJob(kTag, jobId, "%s",
                            status == 1
                                ? "OXJobClient::pseduoFreeStreams(), Problem processing "
                                  "pseudoFreeStream Request. Please check JobManager.log on the "
                                  "Hubmaster"
                                : "OXJobClient::pseduoFreeStreams(), Unknown message received "
                                  "for pseudoFreeStream Request. Please check JobManager.log on "
                                  "the Hubmaster.");
        return ReplyVerdict::kRefused;
      });
}

// ---- Stream notices ------------------------------------------------------------

bool OXJobClient::streamBegin(int rcId, OXStreamStatus status) {
  // The result is that of sendMsgToJM; no answer from the Job Manager is read, so true does not
  // show that the notice was acted on.
  debugEvent.debug("STREAM BEGIN CALLED for rcid [%d] %lld\n", rcId, jobId);
  JMNWStreamBeginToJM record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.rcId = rcId;
  record.streamStatus = status;
  return sendMsgToJM(JMNWStreamBeginToJM::kType, &record, sizeof(record), false);
}

// Like streamBegin, but it also carries the stream's number and the destination's number, in a
// record type of its own.
bool OXJobClient::streamNumberBegin(int streamNumber, int rcId, OXStreamStatus status,
                                    int destStreamNumber) {
  debugEvent.debug(
      "STREAM NUMBER BEGIN CALLED for rcid [%d] streamNumber [%d] destStreamNumber [%d] %lld\n",
      rcId, streamNumber, destStreamNumber, jobId);
  JMNWStreamNumberBeginToJM70 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.rcId = rcId;
  record.streamStatus = status;
  record.streamNumber = streamNumber;
  record.destStreamNumber = destStreamNumber;
  return sendMsgToJM(JMNWStreamNumberBeginToJM70::kType, &record, sizeof(record), false);
}

// Both kinds of id travel in streamId, and isRcId is the field that tells them apart. A flag that
// does not fit the id would name the wrong stream.
bool OXJobClient::streamComplete(int id, OXStreamStatus status, bool isRcId) {
  if (isRcId) {
    debugEvent.debug("STREAM COMPLETE CALLED for RCID [%d] %lld\n", id, jobId);
  } else {
    debugEvent.debug("STREAM COMPLETE CALLED for reservationId [%d] %lld\n", id, jobId);
  }
  JMNWStreamCompleteToJM61 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.streamStatus = status;
  record.streamId = id;
  record.isRcId = isRcId ? 1 : 0;
  return sendMsgToJM(JMNWStreamCompleteToJM61::kType, &record, sizeof(record), false);
}

// ---- Notification pipelines ------------------------------------------------------

bool OXJobClient::initializeZDTpipeline(int rcId, const char* pipelineId,
                                        JMPipeLineType pipeLineType, bool waitForAck) {
  // Registers pipelineId for rcId under this machine's client name. With waitForAck, true means
  // that the acknowledgement came; without it, true means just that sendMsgToJM succeeded. If the
  // client name cannot be found, nothing is sent.
  debugEvent.debug("initializeZDTpipleine CALLED for rcid [%d] %lld\n", rcId, jobId);
  JMNWRegisterNotificationPipe70 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.registrationKind = kPipelineRegistration;
  // Preset so that a lookup that finds nothing leaves a defined value for the record.
  OXS_PLATFORMTYPE platformType = OXS_PLATFORMTYPE_NONE;
  fetchMyLocalPlatType(platformType);
  record.platformType = static_cast<uint64_t>(platformType);
  record.rcId = rcId;

  const std::string clientName = processWideMachineName(oxClientNameForInit);
  if (clientName.empty()) {
    debugEvent.DebugJob(kTag, jobId, "initializeZDTpipeline Failed. Unable to get ClientName");
    return false;
  }
  oxjob::copyTextField(record.clientName, clientName.c_str());
  fillToken(record.jobToken);
  oxjob::copyTextField(record.pipelineId, pipelineId);
  record.pipeLineType = pipeLineType;

  bool result = false;
  if (waitForAck) {
    // Set before the send, as the record itself has to tell the receiver that an acknowledgement
    // is awaited. A failed send and a missing acknowledgement both come back as false.
    record.ackRequested = 1;
    bool sendFailed = false;
    result = sendMessageAndReceiveAck(JMNWRegisterNotificationPipe70::kType, &record,
                                      sizeof(record), false, &sendFailed, 300);
  } else {
    result = sendMsgToJM(JMNWRegisterNotificationPipe70::kType, &record, sizeof(record), false);
  }
  if (!result) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::initializeZDTpipeline(), did not receive pipeline "
                        "registration acknowledgement");
  }
  return result;
}

// Removes a registration by client name, pipelineId and pipeLineType, so the caller has to pass
// the same values as for registering. There is no variant that waits for an acknowledgement.
bool OXJobClient::deinitializeZDTpipeline(const char* pipelineId, JMPipeLineType pipeLineType) {
  // Printing a null pointer with %s is undefined, hence the empty text in its place.
  debugEvent.debug("deinitializeZDTpipeline CALLED for pipelineID [%s] %lld\n",
                   pipelineId != nullptr ? pipelineId : "", jobId);
  JMNWUnRegNotificationPipe70 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.registrationKind = static_cast<int32_t>(kPipelineRegistration);

  const std::string clientName = processWideMachineName(oxClientNameForDeinit);
  if (clientName.empty()) {
    debugEvent.DebugJob(kTag, jobId, "deinitializeZDTpipeline failed. Unable to get ClientName");
    return false;
  }
  oxjob::copyTextField(record.clientName, clientName.c_str());
  oxjob::copyTextField(record.pipelineId, pipelineId);
  record.pipeLineType = pipeLineType;

  const bool result =
      sendMsgToJM(JMNWUnRegNotificationPipe70::kType, &record, sizeof(record), false);
  if (!result) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::deinitializeZDTpipeline(), could not send the delete "
                        "request");
  }
  return result;
}
