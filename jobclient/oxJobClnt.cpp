// OXJobClient: construction, set-up, sessions to the Job Manager, the send and
// acknowledged-send operations, the request/response exchange on the own
// session, and the platform role.

#include "jobclient/oxJobClnt.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

#include "jobclient/LogTag.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSharedMemUtil.h"
#include "platform/RegistrySettings.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/SessionTimeouts.h"
#include "platform/net/OxSessionPoolServer.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordText.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// The pool is asked this many times before an acknowledged send gives up; the
// waits between the attempts give a restarting Job Manager time to come back.
constexpr int kPoolAttempts = 4;
// One entry fewer than the attempts, since nothing is waited for after the last. A send that never
// gets a session blocks its caller for 30 + 180 + 600 = 810 seconds, plus the time the attempts
// take.
constexpr unsigned long kPoolRetryWaitMs[kPoolAttempts - 1] = {30000, 180000, 600000};

// Standard ports of the Job Manager when the Hubmaster name carries none.
constexpr int kJmDefaultPort = 8400;
constexpr int kJmDefaultPort2 = 8402;

constexpr size_t kMaxMachineName = 255;

}  // namespace

// Shared by all clients in the process, while the session it guards is a member of each. Exchanges
// on own sessions therefore run one at a time, even between different clients.
OxCriticalSection OXJobClient::sessionLock;
std::string OXJobClient::shortClientName;
std::string OXJobClient::oxClientNameForInit;
std::string OXJobClient::oxClientNameForDeinit;
std::atomic<int64_t> OXJobClient::lastUpdatedTime{0};
std::mutex OXJobClient::processNamesMutex_;

// Null and zero mean "not held" to the destructor, freeOpenHandles and disconnectFromJM, so an
// object that was never set up can be destroyed.
OXJobClient::OXJobClient()
    : jobId(0),
      serverName(nullptr),
      jmSession(nullptr),
      resourceShm(nullptr),
      resourceSemaphore(nullptr),
      resourceShmId(0),
      lastError(0),
      alertColorLevel(0),
      popupFlags(0),
      popupArgument(0),
      customMessageId(0),
      lastPendingCauseJobId(0),
      lastPendingCauseMsgId(0),
      lastPendingCauseTime(0) {}

// Frees the name and the stream-request handles but not a session: whoever called connectToJM has
// to call disconnectFromJM before the object goes.
OXJobClient::~OXJobClient() {
  delete[] serverName;
  serverName = nullptr;
  freeOpenHandles();
}

// ---- Set-up and identity ---------------------------------------------------

bool OXJobClient::init(const char* hubmasterName, OXS_PLATFORMTYPE /*platformType*/,
                       long long newJobId) {
  jmSession = nullptr;
  if (hubmasterName == nullptr || *hubmasterName == '\0') {
    debugEvent.Debug("OXJobClient:init", "No server specified");
    return false;
  }
  // The new name is copied before the old one is deleted, so a failed allocation leaves the old
  // name in place and a caller may even pass the current serverName.
  size_t length = std::strlen(hubmasterName);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) {
    debugEvent.CriticalEvent(kEvOutOfMemory, newJobId, 0);
    return false;
  }
  std::memcpy(copy, hubmasterName, length + 1);
  delete[] serverName;
  serverName = copy;
  {
    // The cached address was derived from the old name; the next sessionTarget call builds it
    // again from the new one.
    std::lock_guard<std::mutex> guard(targetMutex_);
    target_.reset();
  }
  jobId = newJobId;
  return true;
}

// Differs from the other init in the order of its last two parameters, and also in that it
// requires a job id of at least 1 and clears the token.
bool OXJobClient::init(const char* hubmasterName, long long newJobId,
                       OXS_PLATFORMTYPE platformType) {
  return initialize(hubmasterName, newJobId, platformType, nullptr);
}

bool OXJobClient::initialize(const char* hubmasterName, long long newJobId,
                             OXS_PLATFORMTYPE platformType, const char* token) {
  // The name and job id are stored before the id is checked, so a call rejected for id 0 still
  // leaves the client pointing at the new Hubmaster.
  if (!init(hubmasterName, platformType, newJobId)) return false;
  if (newJobId < 1) {
    debugEvent.DebugJob(kTag, newJobId,
                        "OXJobClient::initialize(): Invalid job id passed as parameter.");
    return false;
  }
  jobId = newJobId;
  setToken(token);
  return true;
}

void OXJobClient::setToken(const char* token) { jobToken = token != nullptr ? token : ""; }
const char* OXJobClient::getToken() const { return jobToken.c_str(); }
const char* OXJobClient::GetJobToken() const { return jobToken.c_str(); }
long long OXJobClient::GetJobID() const { return jobId; }

long long OXJobClient::GetJobID(const OXJobClient* client) {
  return client != nullptr ? client->jobId : 0;
}

// A null client gives null, while a client without a token gives an empty string. The pointer
// refers to the client's own string, so it holds only until the token is set again or the client
// is destroyed.
const char* OXJobClient::GetJobToken(const OXJobClient* client) {
  return client != nullptr ? client->jobToken.c_str() : nullptr;
}

int OXJobClient::getLastError() const { return lastError; }
const char* OXJobClient::getLastErrorStr() const { return lastErrorStr.c_str(); }

// Only a null token falls back to the client's own; an empty one is written as empty. At most 63
// characters fit before the terminator.
void OXJobClient::fillToken(char (&field)[64], const char* token) const {
  oxjob::copyTextField(field, token != nullptr ? token : jobToken.c_str());
}

std::string OXJobClient::maskedToken() const { return maskToken(jobToken.c_str()); }

// ---- Sessions --------------------------------------------------------------

std::string OXJobClient::localClientName() const {
  OXPlatformInfo info(OXPI_Focus::getFocus());
  std::string name;
  if ((info.getOXPlatformType() & OXS_PLATFORMTYPE_HUBMASTER) != 0) {
    // The platform type is a set of bits, so a machine with further roles still goes by its
    // Hubmaster client name here.
    name = info.getHubmasterClientName();
    if (name.size() > kMaxHubmasterClientName - 1) name.resize(kMaxHubmasterClientName - 1);
  } else {
    name = info.getPhysicalMachine();
    if (name.size() > kMaxMachineName) name.resize(kMaxMachineName);
  }
  return name;
}

std::string OXJobClient::jobManagerAddress() const {
  if (serverName == nullptr) return std::string();
  std::string host, name;
  int port1 = 0, port2 = 0;
  DemangleHostName(serverName, host, name, port1, port2);
  // A name that already carries a port is used as it was given; only a bare one gets the standard
  // ports 8400 and 8402.
  if (port1 != 0) return serverName;
  // A bare host name: the Job Manager listens on its standard ports.
  OXPlatformInfo info(OXPI_Focus::getFocus());
  return MangleHostName(serverName, info.findHubmasterClientName().c_str(), kJmDefaultPort,
                        kJmDefaultPort2);
}

// Works out the address and client name once and keeps them until init changes the server. Callers
// hold a shared pointer, so a target in use stays valid even if init drops the cached one
// meanwhile.
std::shared_ptr<const OXJobClient::SessionTarget> OXJobClient::sessionTarget() {
  std::lock_guard<std::mutex> guard(targetMutex_);
  if (!target_)
    target_ = std::make_shared<const SessionTarget>(
        SessionTarget{jobManagerAddress(), localClientName()});
  return target_;
}

// The quiet way to a pooled session: unlike reachJobManager it neither logs nor touches the last
// error. The session stays borrowed and has to be released to the pool.
COxNetwork* OXJobClient::takePooledSession() {
  if (serverName == nullptr) return nullptr;
  COxNetwork* session = nullptr;
  const std::shared_ptr<const SessionTarget> target = sessionTarget();
  if (!OxSessionPoolServer::getSession(session, kJobManagerService, target->address.c_str(),
                                       target->clientName.c_str())) {
    return nullptr;
  }
  return session;
}

// Borrows a session from the pool for the own session as well as for separate ones. `session` is
// null on every failure, and the last error text changes only when `recordErrors` is set.
bool OXJobClient::reachJobManager(COxNetwork*& session, bool recordErrors) {
  session = nullptr;
  char text[1024];
  if (serverName == nullptr) {
    debugEvent.Error(kTag, jobId, "Trying to attach to JM without initializing the object");
    if (recordErrors) {
      debugEvent.evPrintf(kEvNotInitialised, text, sizeof(text), jobId);
      lastErrorStr = text;
    }
    return false;
  }
  const std::shared_ptr<const SessionTarget> target = sessionTarget();
  COxNetwork* pooled = nullptr;
  bool granted = OxSessionPoolServer::getSession(
      pooled, kJobManagerService, target->address.c_str(), target->clientName.c_str());
  if (!granted || pooled == nullptr) {
    if (granted)
      debugEvent.Error(kTag, jobId, "Invalid session given to to Job Manager");
    else
      debugEvent.Error(kTag, jobId, "Failed to get session to Job Manager: %s",
                       OxSessionPoolServer::lastError().c_str());
    // The pool counted this as granted although the pointer is null, so the grant is handed back
    // before failing.
    if (granted) OxSessionPoolServer::releaseSession(pooled, kJobManagerService);
    if (recordErrors) {
      debugEvent << serverName;
      debugEvent.evPrintf(kEvNoSession, text, sizeof(text), jobId);
      lastErrorStr = text;
    }
    return false;
  }
  session = pooled;
  return true;
}

// Opens the own session unless it is open already. `alreadyConnected` tells the caller which it
// was, so that only the one who opened it closes it. The member is not guarded here: callers hold
// sessionLock.
bool OXJobClient::connectToJM(bool* alreadyConnected) {
  if (jmSession != nullptr) {
    if (alreadyConnected != nullptr) *alreadyConnected = true;
    return true;
  }
  if (alreadyConnected != nullptr) *alreadyConnected = false;
  return reachJobManager(jmSession, true);
}

// Gives a session separate from the own one, so its user needs no sessionLock. The result of
// reachJobManager can be ignored because the pointer is null whenever it fails.
COxNetwork* OXJobClient::getJMSessionFromPool() {
  COxNetwork* session = nullptr;
  reachJobManager(session, true);
  return session;
}

// Hands the own session back to the pool and forgets it, so a repeated call does nothing and
// returns false. As with connectToJM, callers hold sessionLock.
bool OXJobClient::disconnectFromJM() {
  if (jmSession == nullptr) return false;
  OxSessionPoolServer::releaseSession(jmSession, kJobManagerService);
  jmSession = nullptr;
  return true;
}

// Disconnects only: the session still belongs to the caller, who must go on to release it to the
// pool.
void OXJobClient::dropOutOfStepSession(COxNetwork* session) {
  // A reply of another type than the request's may be a stray one, with the
  // real answer still on its way: a session that went back to the pool would
  // hand every later exchange the answer of the one before. Disconnected, the
  // pool closes it when it comes back.
  bool failed = false;
  session->Disconnect(kSessionWaitSeconds, failed);
}

// Clears the caller's pointer, so a second release through the same variable is a harmless false.
bool OXJobClient::releaseJMSessionToPool(COxNetwork*& session) {
  if (session == nullptr) return false;
  OxSessionPoolServer::releaseSession(session, kJobManagerService);
  session = nullptr;
  return true;
}

// Reaches the pool's sessions for the whole service, whichever client borrowed them, and leaves
// this object's jmSession pointer untouched.
void OXJobClient::terminateAllSessions() {
  OxSessionPoolServer::terminateAllSessions(kJobManagerService);
}

// ---- Settings and roles ----------------------------------------------------

int OXJobClient::getDefaultTimeout() { return oxnet::responseTimeoutSeconds(); }

// Returns 1 when messages go to the Job Manager and 0 when they go to the local cache instead. The
// type and flag play no part in the answer.
int OXJobClient::ShouldSendMsgToJM(unsigned long /*type*/, bool /*flag*/) {
  // Asked before every message: the answer is kept while the settings it
  // comes from are unchanged and the settings cache itself trusts them
  // without looking at the file, so a change is seen as soon as a read of the
  // settings would see it (RegistrySettings::Mark).
  const char* instance = std::getenv("OX_INSTANCE_DIR");
  if (instance == nullptr) instance = "";
  {
    std::lock_guard<std::mutex> guard(shouldSendMutex_);
    // An answer below 0 means none is kept. The job id and instance directory belong to the key
    // because the settings read depend on both. The settings pointer is stored along with the
    // answer, so it is set whenever this test passes.
    if (shouldSendAnswer_ >= 0 && shouldSendJobId_ == jobId && shouldSendInstance_ == instance) {
      const oxplat::RegistrySettings::Mark mark = shouldSendSettings_->mark();
      if (mark.version == shouldSendVersion_ && mark.epoch == shouldSendEpoch_ &&
          oxplat::monotonicMicros() < mark.trustedUntilMicros)
        return shouldSendAnswer_;
    }
  }
  // The mutex is not held while the settings are read, so two threads may both work the answer
  // out; the later one's result is kept.
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  std::shared_ptr<oxplat::RegistrySettings> settings =
      oxplat::RegistrySettings::forPath(focus.getSettingsPath());
  const oxplat::RegistrySettings::Mark before = settings->mark();
  const int answer = readShouldSend(focus);
  const oxplat::RegistrySettings::Mark after = settings->mark();
  std::lock_guard<std::mutex> guard(shouldSendMutex_);
  // Kept only when nothing moved while the reads ran: a reread or a change
  // announced between them could leave the two reads from two versions.
  const bool keep = before.sameAs(after) && after.trustedUntilMicros > 0;
  // The answer just read is returned either way; storing -1 only makes the next call read again.
  shouldSendAnswer_ = keep ? answer : -1;
  shouldSendInstance_ = focus.getInstanceDir();
  shouldSendJobId_ = jobId;
  shouldSendSettings_ = std::move(settings);
  shouldSendVersion_ = after.version;
  shouldSendEpoch_ = after.epoch;
  return answer;
}

// Does the uncached reading for ShouldSendMsgToJM. A cloud laptop client never sends; otherwise a
// client with a job id sends unless a setting for that job says differently.
int OXJobClient::readShouldSend(const OXPI_Focus& focus) {
  OXPlatformInfo info(focus);
  if (info.IsCloudLaptopClient()) return 0;
  if (jobId != 0) {
    char key[64];
    // For job 42 the key is LogBackupToDisk_42. The prefix takes 16 characters and a 64-bit number
    // at most 20, so the buffer is large enough.
    std::snprintf(key, sizeof(key), "LogBackupToDisk_%lld", jobId);
    int value = -1;
    if (!info.getRegInt("~iKorbit", key, value)) value = -1;
    // A missing value counts as -1 and means send. Whatever else is stored, 0 included, turns
    // sending off.
    if (value != -1) return 0;
  }
  return 1;
}

// The first role found wins, in the order client, media agent, Hubmaster. A machine that is both
// client and Hubmaster is reported as a client here, but as a Hubmaster by fetchMyLocalPlatType,
// so the two are not interchangeable.
OXS_PLATFORMTYPE OXJobClient::getMyPlatformType() {
  OXPI_Focus focus = OXPI_Focus::getFocus();
  if (!OXPI_CommClient(focus).invalidOXPlatform()) return OXS_PLATFORMTYPE_CLIENT;
  if (!OXPI_MediaAgent(focus).invalidOXPlatform()) return OXS_PLATFORMTYPE_MEDIAAGENT;
  if (!OXPI_Hubmaster(focus).invalidOXPlatform()) return OXS_PLATFORMTYPE_HUBMASTER;
  return OXS_PLATFORMTYPE_NONE;
}

// Prefers Hubmaster, then client, then media agent. With no role the output is still set, to NONE,
// and the result is false.
bool OXJobClient::fetchMyLocalPlatType(OXS_PLATFORMTYPE& platformType) {
  OXPI_Focus focus = OXPI_Focus::getFocus();
  if (!OXPI_Hubmaster(focus).invalidOXPlatform()) {
    platformType = OXS_PLATFORMTYPE_HUBMASTER;
  } else if (!OXPI_CommClient(focus).invalidOXPlatform()) {
    platformType = OXS_PLATFORMTYPE_CLIENT;
  } else if (!OXPI_MediaAgent(focus).invalidOXPlatform()) {
    platformType = OXS_PLATFORMTYPE_MEDIAAGENT;
  } else {
    platformType = OXS_PLATFORMTYPE_NONE;
    return false;
  }
  return true;
}

// Fills the given process-wide name on first use and returns a copy made under the mutex. An empty
// lookup result is not remembered as final: the next call looks again.
std::string OXJobClient::processWideMachineName(std::string& name) {
  std::lock_guard<std::mutex> guard(processNamesMutex_);
  if (name.empty()) name = OXPlatformInfo(OXPI_Focus::getFocus()).getPhysicalMachine();
  return name;
}

// ---- Sending ---------------------------------------------------------------

bool OXJobClient::sendMsgToJM(unsigned long type, void* record, size_t length, bool withRetry,
                              bool /*unused*/, bool* recordTaken, COxNetwork* session) {
  // Without a session argument the message may end in the local cache, and that counts as success.
  // A caller that passes a session has already settled this question, so it is not asked again.
  if (session == nullptr && ShouldSendMsgToJM(type, false) == 0) {
    debugEvent.DebugJob(kTag, jobId, "UpdateCacheIfRequired");
    UpdateCacheIfRequired(static_cast<int>(type), static_cast<unsigned char*>(record));
    return true;
  }
  if (recordTaken != nullptr) *recordTaken = false;

  // Locked only for the own session; a session passed in belongs to its caller.
  // exchangeOnOwnSession already holds this lock when it gets here, so the lock has to allow the
  // same thread in twice.
  std::unique_lock<OxCriticalSection> lock(sessionLock, std::defer_lock);
  bool alreadyConnected = false;
  const bool ownSession = session == nullptr;
  if (ownSession) {
    lock.lock();
    if (!connectToJM(&alreadyConnected)) {
      debugEvent.DebugJob(kTag, jobId, "Failed to connect to JM");
      return false;
    }
  }
  COxNetwork* target = ownSession ? jmSession : session;

  bool sent = false;
  try {
    oxsDatabuf_v2 buffer;
    buffer.setExternalBuffer(record, length);
    bool failed = false;
    CZuError result =
        withRetry ? target->SendMessageWithRetry(type, buffer, 0, kSessionWaitSeconds, failed)
                  : target->SendXDRMessage(type, buffer, 0, kSessionWaitSeconds, failed);
    // A failure may show in the result or in the flag alone. The error text is fetched before
    // disconnectFromJM, because afterwards the session is back in the pool.
    if (result.IsError() || failed) {
      long code = 0;
      std::string text;
      target->GetLastErrorGenericText(code, text, 0);
      debugEvent.DebugJob(kTag, jobId,
                          "JobClient: SendMessage to JobManager Failed.MessageType[%ld], "
                          "SessionError[%ld]::[%s]",
                          static_cast<long>(type), code, text.c_str());
      char formatted[1024];
      debugEvent << serverName << code;
      debugEvent.evPrintf(kEvSendFailed, formatted, sizeof(formatted), jobId);
      lastErrorStr = formatted;
      if (ownSession) disconnectFromJM();
      return false;
    }
    sent = true;
  } catch (...) {
    // The send's fate is unknown, so it is not reported as sent, and the own
    // session, which may hold part of a frame, is not used again.
    debugEvent.DebugJob(kTag, jobId,
                        "SendMsgToJM threw an unknown exception while sending the message [%ld]",
                        static_cast<long>(type));
    if (ownSession) disconnectFromJM();
  }
  // Closes only what this call opened; an exchange that connected beforehand still needs the
  // session for its reply. After an exception the session is already gone and this does nothing.
  if (ownSession && !alreadyConnected) disconnectFromJM();
  return sent;
}

// Sends on a pooled session of its own and waits for the verdict. True means accepted, or handed
// to the local cache. False with `sendFailed` still false means a reply came that neither accepted
// the message nor carried an error code.
bool OXJobClient::sendMessageAndReceiveAck(unsigned long type, void* record, size_t length,
                                           bool withRetry, bool* sendFailed,
                                           int /*unusedSeconds*/) {
  if (sendFailed != nullptr) *sendFailed = false;
  if (ShouldSendMsgToJM(type, false) == 0) {
    UpdateCacheIfRequired(static_cast<int>(type), static_cast<unsigned char*>(record));
    return true;
  }

  COxNetwork* session = nullptr;
  for (int attempt = 1; attempt <= kPoolAttempts; ++attempt) {
    session = getJMSessionFromPool();
    if (session != nullptr) break;
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to get session pool object on retry %d.  We will try again "
                        "after some time",
                        attempt);
    // May sleep for up to ten minutes on the calling thread; sessionLock is not held meanwhile, so
    // other exchanges can go on.
    if (attempt < kPoolAttempts) ZUSLEEP(kPoolRetryWaitMs[attempt - 1]);
  }
  if (session == nullptr) {
    if (sendFailed != nullptr) *sendFailed = true;
    return false;
  }

  // Passing the session keeps sendMsgToJM away from the own session and its lock, and leaves the
  // release to this method on every path.
  if (!sendMsgToJM(type, record, length, withRetry, false, nullptr, session)) {
    if (sendFailed != nullptr) *sendFailed = true;
    releaseJMSessionToPool(session);
    return false;
  }

  bool accepted = false;
  bool failed = false;
  try {
    accepted = receiveAcknowledgement(session, failed);
  } catch (...) {
    // Nothing that could have been read as an acceptance is known.
    long code = 0;
    std::string text;
    session->GetLastErrorGenericText(code, text, 0);
    debugEvent.DebugJob(kTag, jobId,
                        "JobClient: ReceiveMessage failed while waiting for message "
                        "acknowledgement from jobmanager. SessionError[%ld]::[%s]",
                        code, text.c_str());
    // How much of the reply was read is unknown, so the session is disconnected before it goes
    // back to the pool.
    bool disconnectFailed = false;
    session->Disconnect(kSessionWaitSeconds, disconnectFailed);
    accepted = false;
    failed = true;
  }
  // Set for a refused message too, not just for one that failed in transit: receiveAcknowledgement
  // reports error codes as failures.
  if (failed && sendFailed != nullptr) *sendFailed = true;
  releaseJMSessionToPool(session);
  return accepted;
}

// Reads one reply and sorts it into accepted, failed or neither. The session remains the caller's
// to release, even where it is disconnected here.
bool OXJobClient::receiveAcknowledgement(COxNetwork* session, bool& failed) {
  // The reply is viewed through several record types, some with 64-bit fields, hence the
  // alignment. Clearing it keeps fields that a reply does not fill at zero.
  alignas(8) unsigned char reply[kAckReplyAreaSize];
  std::memset(reply, 0, sizeof(reply));
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(reply, sizeof(reply));
  unsigned long replyType = 0;
  bool timedOut = false;
  CZuError received =
      session->ReceiveXDRMessage(replyType, buffer, nullptr, 0, getDefaultTimeout(), timedOut);

  bool accepted = false;
  failed = false;
  if (timedOut) {
    debugEvent.DebugJob(kTag, jobId,
                        "JobClient: Did not receive message acknowledgement from jobmanager "
                        "within the timeout period. Err[%s]",
                        received.AsString().c_str());
    // The acknowledgement may still arrive later, and the next user of the session would take it
    // for an answer to its own message.
    bool disconnectFailed = false;
    session->Disconnect(kSessionWaitSeconds, disconnectFailed);
    failed = true;
  } else if (received.IsError()) {
    long code = 0;
    std::string text;
    session->GetLastErrorGenericText(code, text, 0);
    debugEvent.DebugJob(kTag, jobId,
                        "JobClient: ReceiveMessage failed while waiting for message "
                        "acknowledgement from jobmanager. SessionError[%ld]::[%s]",
                        code, text.c_str());
    failed = true;
  } else {
    switch (replyType) {
      case JMNWAck::kType: {
        const auto* ack = reinterpret_cast<const JMNWAck*>(reply);
        if (ack->errorCode == 0) {
          debugEvent.DebugJob(kTag, jobId,
                              "JobClient: Successfully received acknowledgement from jobmanager.");
          accepted = true;
        } else {
          debugEvent.DebugJob(kTag, jobId,
                              "JobClient: Jobmanager replied with an error code of [%d] in the "
                              "acknowledgement message.",
                              ack->errorCode);
          failed = true;
        }
        break;
      }
      case JMNWAckWithText::kType: {
        const auto* ack = reinterpret_cast<const JMNWAckWithText*>(reply);
        if (ack->errorCode == 0) {
          accepted = true;
        } else {
          // The text field may be filled to its last byte without a terminator, so it is copied
          // into a buffer one byte longer before printing.
          char text[sizeof(ack->errorText) + 1];
          std::memcpy(text, ack->errorText, sizeof(ack->errorText));
          text[sizeof(ack->errorText)] = '\0';
          debugEvent.DebugJob(kTag, jobId,
                              "JobClient: Jobmanager replied with an error code of [%lld] in the "
                              "acknowledgement message. Error [%s]",
                              static_cast<long long>(ack->errorCode), text);
          failed = true;
        }
        break;
      }
      case JMNWAssignedJobId::kType:
        // This reply both accepts the message and renames the job: later log lines, setting
        // lookups and GetJobID use the new id.
        jobId = reinterpret_cast<const JMNWAssignedJobId*>(reply)->jobId;
        accepted = true;
        break;
      case JMNWJobIdReset::kType:
        // Neither accepted nor failed: the caller gets false while its failure flag stays clear,
        // and the client no longer has a job.
        jobId = 0;
        break;
      default:
        debugEvent.DebugJob(kTag, jobId,
                            "JobClient: Wrong message type [%ld] received while waiting for "
                            "message acknowledgement from jobmanager.",
                            static_cast<long>(replyType));
        debugEvent << serverName;
        debugEvent.MajorEvent(kEvUnexpectedReply, 0, 0);
        dropOutOfStepSession(session);
        break;
    }
    session->FreeReceivedMessage(replyType, buffer);
  }
  return accepted;
}

// ---- Request and response --------------------------------------------------

bool OXJobClient::exchangeOnOwnSession(unsigned long requestType, void* request,
                                       size_t requestLength, void* reply, size_t replyLength,
                                       int timeoutSeconds, const ExchangeTexts& texts,
                                       const ReplyInterpreter& interpret) {
  // Held from connecting to releasing, so no other thread can put a message between this request
  // and its reply. The session goes back to the pool afterwards even if it was open before the
  // call.
  std::lock_guard<OxCriticalSection> lock(sessionLock);
  if (!connectToJM(nullptr)) return false;
  bool result = exchangeOnSession(jmSession, requestType, request, requestLength, reply,
                                  replyLength, timeoutSeconds, texts, interpret);
  disconnectFromJM();
  return result;
}

// Sends one request, waits for one reply and lets `interpret` judge it. A session that is not the
// own one stays with the caller, who must release it even after a timeout or a wrong reply has
// disconnected it.
bool OXJobClient::exchangeOnSession(COxNetwork* session, unsigned long requestType, void* request,
                                    size_t requestLength, void* reply, size_t replyLength,
                                    int timeoutSeconds, const ExchangeTexts& texts,
                                    const ReplyInterpreter& interpret) {
  if (session == nullptr) return false;
  // The own session goes through sendMsgToJM without a session argument, so
  // that an open exchange keeps it open across the send.
  const bool own = session == jmSession;
  if (!sendMsgToJM(requestType, request, requestLength, false, false, nullptr,
                   own ? nullptr : session)) {
    // The two plain texts are printed through %s, but sendFailed and receiveFailed are themselves
    // formats taking a long and a string, and noResponse is one taking a string. Their
    // placeholders must match.
    if (texts.couldNotSend != nullptr) debugEvent.DebugJob(kTag, jobId, "%s", texts.couldNotSend);
    // Skipped for the own session, which sendMsgToJM has already given back after a failed send;
    // its error text was logged there.
    if (texts.sendFailed != nullptr && !own) {
      long code = 0;
      std::string text;
      session->GetLastErrorGenericText(code, text, 0);
      debugEvent.DebugJob(kTag, jobId, texts.sendFailed, code, text.c_str());
    }
    return false;
  }
  // `session` is only a copy of the pointer. If the member has been cleared, the session is back
  // in the pool and must not be read from.
  if (own && jmSession == nullptr) return false;

  std::memset(reply, 0, replyLength);
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(reply, replyLength);
  unsigned long replyType = 0;
  bool timedOut = false;
  CZuError received =
      session->ReceiveXDRMessage(replyType, buffer, nullptr, 0, timeoutSeconds, timedOut);
  char formatted[1024];
  if (timedOut) {
    if (texts.noResponse != nullptr) {
      debugEvent.DebugJob(kTag, jobId, texts.noResponse, received.AsString().c_str());
    }
    // Keeps a late reply from being taken as the answer to the next request on this session.
    bool failed = false;
    session->Disconnect(kSessionWaitSeconds, failed);
    if (texts.recordLastError) {
      debugEvent << serverName;
      debugEvent.evPrintf(kEvNoResponse, formatted, sizeof(formatted), jobId);
      lastErrorStr = formatted;
    }
    return false;
  }
  if (received.IsError()) {
    long code = 0;
    std::string text;
    session->GetLastErrorGenericText(code, text, 0);
    if (texts.receiveFailed != nullptr) {
      debugEvent.DebugJob(kTag, jobId, texts.receiveFailed, code, text.c_str());
    }
    if (texts.recordLastError) {
      debugEvent << serverName << code;
      debugEvent.evPrintf(kEvReceiveFailed, formatted, sizeof(formatted), jobId);
      lastErrorStr = formatted;
    }
    return false;
  }

  ReplyVerdict verdict = ReplyVerdict::kUnexpected;
  try {
    // Called only for a reply that arrived without error. It reads the caller's reply area
    // directly, so the received message is freed only once it has returned or thrown.
    verdict = interpret(replyType, reply);
  } catch (...) {
    // An operation that cannot take its reply in (memory ran out) has failed.
    session->FreeReceivedMessage(replyType, buffer);
    return false;
  }
  if (verdict == ReplyVerdict::kUnexpected) {
    debugEvent << serverName;
    debugEvent.MajorEvent(kEvUnexpectedReply, jobId, 0);
    if (texts.invalidMessage != nullptr) {
      debugEvent.DebugJob(kTag, jobId, "%s", texts.invalidMessage);
    }
    dropOutOfStepSession(session);
  }
  session->FreeReceivedMessage(replyType, buffer);
  // A reply of the right type that refuses the request also gives false, but its session stays
  // connected because request and reply are still in step.
  return verdict == ReplyVerdict::kAccepted;
}

// ---- Stream-request handles ------------------------------------------------

void OXJobClient::freeOpenHandles() {
  // Each handle is cleared once dealt with, so the method can be called again, as the destructor
  // does, without freeing anything twice.
  if (resourceSemaphore != nullptr) {
    int error = 0;
    OXSemaphorUtil::destroySemaphor(resourceSemaphore, error);
    resourceSemaphore = nullptr;
  }
  // The id, not the pointer, decides whether memory is held. Both are cleared even when deletion
  // fails, so a failure is logged once and not tried again.
  if (resourceShmId != 0) {
    int error = 0;
    if (!OXSharedMemUtil::deleteSharedMemory(resourceShm, error, resourceShmId)) {
      debugEvent.DebugJob(kTag, jobId,
                          "OXJobClient::freeOpenHandles - deleteSharedMemory failed, handle=%d, "
                          "Ptr=%p returnCode = %d",
                          resourceShmId, resourceShm, error);
    }
    resourceShmId = 0;
    resourceShm = nullptr;
  }
}
