// OXJobClient: the end of a phase or job, told to the local daemon OXD and to
// the Job Manager, and the question whether a job is still running.

#include <cstring>
#include <string>

#include "jobclient/SessionRecord.h"
#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordText.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

}  // namespace

bool OXJobClient::sendCompleteToJM(OXJobStatus status, OXJobStatusFor statusFor, int opType,
                                   int restartPhase, bool completeFlag, int completionMode,
                                   int value, OXPendingCause pendingCause) {
  JMNWJobCompleteToJM61 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.opType = opType;
  record.jobStatus = status;
  record.statusFor = statusFor;
  record.restartPhase = restartPhase;
  record.completeFlag = completeFlag ? 1 : 0;
  record.completionMode = completionMode;
  record.completeValue = value;
  record.pendingCause = pendingCause;
  oxjob::copyTextField(record.applicationName, debugEvent.getApplicationName());
  fillToken(record.jobToken);

  if ((completionMode & 1) != 0) {
    return sendMessageAndReceiveAck(JMNWJobCompleteToJM61::kType, &record, sizeof(record), true,
                                    nullptr, 300);
  }
  return sendMsgToJM(JMNWJobCompleteToJM61::kType, &record, sizeof(record), true);
}

// Attaches, sends the record, waits for the acknowledgement and disconnects, in that order. The
// session belongs to this one call.
bool OXJobClient::completeToOXD() {
  JMNWJobCompleteToOXD record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  const int timeout = getDefaultTimeout();

  COxNetwork session;
  if (!connectToOXD(session)) return false;

  oxjob::SessionFailure failure;
  if (!oxjob::sendSessionRecord(session, JMNWJobCompleteToOXD::kType, &record, sizeof(record),
                                failure)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::completeToOXD(), Coult not send COMPLETE Sync Message to "
                        "OXD. SessionError[%ld], errorString[%s], err[%s]",
                        failure.code, failure.text.c_str(), failure.error.AsString().c_str());
    return false;
  }

  oxsDatabuf_v2 buffer;
  // The acknowledgement is received into the storage of the record just sent. The record must
  // therefore outlive the buffer, and its sent contents cannot be relied on afterwards.
  buffer.setExternalBuffer(&record, sizeof(record));
  unsigned long replyType = JMNWJobCompleteToOXD::kAckType;
  bool timedOut = false;
  CZuError result = session.ReceiveXDRMessage(replyType, buffer, nullptr, 0, timeout, timedOut);
  // A timeout is reported through its own flag, so both must be tested. The arrival of the
  // acknowledgement is enough: its contents are not looked at.
  if (result.IsError() || timedOut) {
    oxjob::noteSessionFailure(session, result, timedOut, failure);
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::completeToOXD(), Coult not receive ACK Message from OXD. "
                        "SessionError[%ld], errorString[%s], timedOut[%s]",
                        failure.code, failure.text.c_str(), failure.flagText());
    return false;
  }
  session.FreeReceivedMessage(replyType, buffer);
  // A failed disconnect is logged there but does not change the result, since OXD has already
  // acknowledged the completion.
  disconnectFromOXD(session);
  return true;
}

bool OXJobClient::connectToOXD(COxNetwork& session) {
  OXPlatformInfo info(OXPI_Focus::getFocus());
  std::string machine = info.getPhysicalMachine();
  std::string address = info.getClientHostNameMangled(machine.c_str());
  bool failed = false;
  CZuError result = session.Attach_RemoteService(address.c_str(), kOxdService, nullptr,
                                                 kSessionWaitSeconds, failed);
  if (result.IsError() || failed) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(session, result, failed, failure);
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::connectToOXD(), Attach to OXD failed.SessionError[%ld]::[%s]",
                        failure.code, failure.text.c_str());
    return false;
  }
  return true;
}

bool OXJobClient::disconnectFromOXD(COxNetwork& session) {
  // A session that is not connected counts as disconnected, so a repeated call does no harm.
  if (!session.IsConnected()) return true;
  bool failed = false;
  CZuError result = session.Disconnect(kSessionWaitSeconds, failed);
  if (result.IsError() || failed) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(session, result, failed, failure);
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::disconnectFromOXD() failed. SessionError[%ld]::[%s]",
                        failure.code, failure.text.c_str());
    return false;
  }
  return true;
}

bool OXJobClient::isJobRunningToJM(long long askedJobId, const char* askedToken) {
  JMNWIsJobRunningToJM61 record;
  std::memset(&record, 0, sizeof(record));
  // Zero asks about this client's own job: with jobId 41, asking for 0 queries job 41 and asking
  // for 57 queries job 57.
  record.jobId = askedJobId != 0 ? askedJobId : jobId;
  fillToken(record.jobToken, askedToken);
  return sendMessageAndReceiveAck(JMNWIsJobRunningToJM61::kType, &record, sizeof(record), true,
                                  nullptr, 300);
}
