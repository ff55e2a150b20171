#include "registration/OXIndexRestoreClnt.h"

#include <cstring>
#include <new>
#include <string>

#include "jobclient/LogTag.h"
#include "jobclient/SessionRecord.h"
#include "platform/EvMessageIds.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
constexpr int kJmDefaultPort = 8400;
constexpr int kJmDefaultPort2 = 8402;
constexpr int32_t kOpTypeIndexRestore = 12;

// Returns an empty pointer when memory runs out instead of throwing, so callers can test it. The
// text must not be null; length + 1 takes the terminator along, so "abc" needs 4 bytes.
std::unique_ptr<char[]> copyText(const char* text) {
  const size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (copy) std::memcpy(copy.get(), text, length + 1);
  return copy;
}

// Copying the bytes avoids the alignment and aliasing trouble of reading through a cast pointer.
// The caller must make sure that 8 bytes are there from offset on.
int64_t readInt64(const unsigned char* area, size_t offset) {
  int64_t value = 0;
  std::memcpy(&value, area + offset, sizeof value);
  return value;
}

}  // namespace

// The placeholder stays in the field until setMediaAgent replaces it, so a request always carries
// some text.
OXIndexRestoreClnt::OXIndexRestoreClnt() : debugEvent(new EvEvent()) {
  std::memset(mediaAgent, 0, sizeof mediaAgent);
  std::strcpy(mediaAgent, "Not Specified");
}

OXIndexRestoreClnt::~OXIndexRestoreClnt() = default;

// Gives the address to attach to, or an empty string before init has stored a server name. A name
// that already contains a first port is used untouched; otherwise this machine's client name and
// the default ports are worked into it.
std::string OXIndexRestoreClnt::jobManagerAddress() const {
  if (!serverName) return std::string();
  std::string host, name;
  int port1 = 0, port2 = 0;
  DemangleHostName(serverName.get(), host, name, port1, port2);
  if (port1 != 0) return serverName.get();
  const OXPlatformInfo info(OXPI_Focus::getFocus());
  std::string client = info.findHubmasterClientName();
  // Leaves room for the terminator in a 256-byte field: a name of 300 characters is cut to 255.
  if (client.size() > kMaxHubmasterClientName - 1) client.resize(kMaxHubmasterClientName - 1);
  return MangleHostName(serverName.get(), client.c_str(), kJmDefaultPort, kJmDefaultPort2);
}

bool OXIndexRestoreClnt::attachSession(oxjob::SessionFailure& failure) {
  const std::string address = jobManagerAddress();
  bool failed = false;
  CZuError err = session.Attach_RemoteService(address.c_str(), kJobManagerService, nullptr,
                                              kSessionWaitSeconds, failed);
  if (!err.IsError() && !failed) return true;
  // An attach that reports an error has failed whatever its flag says.
  oxjob::noteSessionFailure(session, err, true, failure);
  return false;
}

void OXIndexRestoreClnt::disconnectSession() {
  bool failed = false;
  CZuError err = session.Disconnect(kSessionWaitSeconds, failed);
  if (err.IsError() || failed) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(session, err, failed, failure);
    debugEvent->DebugJob(kTag, jobId, "Failed to disconnect from JM, ErrorString [%s]",
                         failure.text.c_str());
  }
}

void OXIndexRestoreClnt::setMediaAgent(const char* name) {
  if (name == nullptr) return;
  const size_t length = strnlen(name, sizeof mediaAgent);
  if (length >= sizeof mediaAgent)
    debugEvent->DebugJob(
        kTag, jobId,
        "OXIndexRestoreClnt::setMediaAgent - name of %zu characters or more cut to %zu",
        sizeof mediaAgent, sizeof mediaAgent - 1);
  std::memset(mediaAgent, 0, sizeof mediaAgent);
  std::memcpy(mediaAgent, name, length < sizeof mediaAgent ? length : sizeof mediaAgent - 1);
}

bool OXIndexRestoreClnt::init(const char* server, int arg1, int arg2, int arg3, long long arg4) {
  if (server == nullptr) {
    debugEvent->Debug(kTag, "OXIndexRestoreClnt:init - No server name specified");
    return false;
  }
  std::unique_ptr<char[]> copy = copyText(server);
  if (!copy) {
    debugEvent->CriticalEvent(kEvOutOfMemory, 0);
    return false;
  }
  serverName = std::move(copy);
  requestArg1 = arg1;
  requestArg2 = arg2;
  requestArg3 = arg3;
  requestArg4 = arg4;

  const OXPlatformInfo info(OXPI_Focus::getFocus());
  if (!info.getMediaAgentHMHostName().empty() || !info.getHubmasterHostName().empty() ||
      !info.getCommClientHMHostName().empty()) {
    setMediaAgent(info.getPhysicalMachine().c_str());
  } else {
    debugEvent->MajorEvent(kEvNoCentralServer, 0);
  }

  oxjob::SessionFailure failure;
  if (!attachSession(failure)) {
    *debugEvent << serverName.get() << serverName.get();
    debugEvent->MajorEvent(kEvAttachFailed, 0);
    debugEvent->DebugJob(
        kTag, 0,
        "Failed to attach to JobMgr. Either OXD or JobManager on the Hubmaster is down. Also "
        "check the DNS from this machine.SessionError[%ld]::Error String[%s], timedOut[%s]",
        failure.code, failure.text.c_str(), failure.flagText());
    return false;
  }
  return true;
}

bool OXIndexRestoreClnt::sendRequestMessage() {
  JMNWIndRstRequest70 request{};
  request.requestArg1 = requestArg1;
  request.requestArg2 = requestArg2;
  request.requestArg3 = requestArg3;
  request.requestArg4 = requestArg4;
  std::unique_ptr<char[]> agent = copyText(mediaAgent);
  request.mediaAgent = agent.get();

  oxjob::SessionFailure failure;
  if (!oxjob::sendSessionRecord(session, JMNWIndRstRequest70::kType, &request, sizeof request,
                                failure)) {
    debugEvent->DebugJob(kTag, jobId,
                         "IndexRestoreRequest: SendMessage to JobManager Failed.MessageType[%ld], "
                         "SessionError[%ld] ErrorString[%s] timedOut[%s]",
                         static_cast<long>(JMNWIndRstRequest70::kType), failure.code,
                         failure.text.c_str(), failure.flagText());
    return false;
  }
  return true;
}

bool OXIndexRestoreClnt::recvJobID() {
  alignas(8) unsigned char area[kIndRstReplyAreaSize] = {};
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(area, sizeof area);
  unsigned long type = 0;
  bool timedOut = false;
  CZuError err = session.ReceiveXDRMessage(type, buffer, nullptr, 0, replyTimeoutSeconds, timedOut);
  // The session reports a time-out as an error too; it is the more telling of the two.
  if (timedOut) {
    debugEvent->DebugJob(kTag, jobId, "IndexRestoreReq: No response from JobManager");
    return false;
  }
  if (err.IsError()) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(session, err, timedOut, failure);
    debugEvent->DebugJob(
        kTag, jobId,
        "IndexRestore: ReceiveMessage from JobManager Failed.SessionError[%ld] SessionError[%s]",
        failure.code, failure.text.c_str());
    return false;
  }

  bool accepted = true;
  switch (type) {
    case JMNWAssignedJobId::kType:
      jobId = readInt64(area, 0);
      break;
    case JMNWIndRstAccepted::kType:
      jobId = readInt64(area, offsetof(JMNWIndRstAccepted, jobId));
      break;
    case JMNWJobIdReset::kType:
      break;
    default:
      accepted = false;
      break;
  }
  session.FreeReceivedMessage(type, buffer);
  if (!accepted) {
    *debugEvent << serverName.get();
    debugEvent->MajorEvent(kEvUnexpectedReply, 0);
    return false;
  }
  return true;
}

bool OXIndexRestoreClnt::allocateJobID() {
  if (!sendRequestMessage()) {
    *debugEvent << (serverName ? serverName.get() : "");
    debugEvent->MajorEvent(kEvRequestNotSent, 0);
    return false;
  }
  // The result is kept rather than returned at once, so that the session is closed whether or not
  // an id arrived.
  const bool received = recvJobID();
  if (!received) {
    *debugEvent << (serverName ? serverName.get() : "");
    debugEvent->MajorEvent(kEvNoJobId, 0);
  }
  disconnectSession();
  return received;
}

// Asks the Job Manager anew on each call instead of returning a stored id. The result of
// allocateJobID is not passed on: after a failure the caller gets whatever jobId held before, and
// the reason is found only in the events.
long long OXIndexRestoreClnt::getJobID() {
  allocateJobID();
  return jobId;
}

bool OXIndexRestoreClnt::sendCompleteMessage(OXJobStatus status) {
  JMNWJobCompleteToJM61 record{};
  record.jobId = jobId;
  record.opType = kOpTypeIndexRestore;
  record.jobStatus = status;
  const char* application = debugEvent->getApplicationName();
  std::strncpy(record.applicationName, application ? application : "",
               sizeof record.applicationName - 1);

  oxjob::SessionFailure failure;
  if (!oxjob::sendSessionRecord(session, JMNWJobCompleteToJM61::kType, &record, sizeof record,
                                failure)) {
    debugEvent->DebugJob(kTag, jobId,
                         "IndexRestoreComplete: SendMessage to JobManager Failed.MessageType[%ld], "
                         "SessionError[%ld] ErrorString[%s] TimedOut[%s]",
                         static_cast<long>(JMNWJobCompleteToJM61::kType), failure.code,
                         failure.text.c_str(), failure.flagText());
    return false;
  }
  return true;
}

bool OXIndexRestoreClnt::complete(OXJobStatus status) {
  if (!serverName) {
    debugEvent->DebugJob(kTag, jobId,
                         "OXIndexRestoreClnt::complete - No server name, init was not called");
    return false;
  }
  oxjob::SessionFailure failure;
  if (!attachSession(failure)) {
    *debugEvent << serverName.get() << serverName.get();
    debugEvent->MajorEvent(kEvAttachFailed, jobId);
    debugEvent->DebugJob(
        kTag, jobId,
        "Failed to attach to JobMgr. Either OXD or JobManager on the Hubmaster is down. Also "
        "check the DNS from this machine.Server [%s], SessionError[%ld], String[%s], timedOut[%s]",
        serverName.get(), failure.code, failure.text.c_str(), failure.flagText());
    return false;
  }
  if (!sendCompleteMessage(status)) {
    *debugEvent << serverName.get();
    debugEvent->MajorEvent(kEvCompletionNotSent, jobId);
    // complete attached this session for the one record; a later complete
    // attaches afresh, so nothing is gained by holding it open.
    disconnectSession();
    return false;
  }
  disconnectSession();
  return true;
}
