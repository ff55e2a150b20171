// OXCdrJobClient: replication state, its update record, the start requests,
// the job of a pair and the recovery of the state after a restart.

#include "jobtypes/OXCdrJobClnt.h"

#include <cstdint>
#include <cstring>

#include "jobclient/LogTag.h"
#include "jobtypes/JobTypeUpdate.h"
#include "platform/MDTime.h"
#include "platform/wire/records/CdrRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
constexpr int kValueLevel = 3;

// A restarted replication process waits this long for its state.
constexpr int kStateTimeoutSeconds = 120;

// A request's kind decides what its id means: stopStartAttempt sends kind 0 with the job id,
// startReplication sends kind 1 with the pair id.
constexpr uint32_t kRequestAttemptStart = 0;
constexpr uint32_t kRequestReplicationStart = 1;

using namespace cdr_update_flags;

long long now() { return oxplat::nowSeconds(); }

}  // namespace

OXCdrJobClient::OXCdrJobClient() : OXCdrJobClient(0) {}

// -1 stands for a log number or time that has not been set. The log number setters refuse
// negatives, so once a real number is stored they cannot bring -1 back.
OXCdrJobClient::OXCdrJobClient(int pair)
    : pairId(pair),
      currentStatus(CDR_JOB_STATE_NONE),
      lastStateChangeTime(-1),
      stateExtra(-1),
      currentPhase(CDR_PHASE_NONE),
      currentSourceLogNumber(-1),
      currentDestinationLogNumber(-1),
      lastPlayedLogNumber(-1),
      lastLogPlayedTime(-1),
      dataToTransfer(0),
      dataTransfered(0),
      numberOfFilesToTransfer(0),
      numberOfTransferedFiles(0),
      abortReason(0),
      currentThroughput(0.0f),
      updateFlags(0) {}

OXCdrJobClient::OXCdrJobClient(const OXCdrJobClient& other) : OXCdrJobClient(0) {
  // The copy reports for the same job, so it also reaches the same Job
  // Manager; without the server name it could send nothing until init, and
  // init would take the job id away again.
  if (other.serverName != nullptr) OXJobClient::init(other.serverName, OXS_PLATFORMTYPE_NONE, 0LL);
  jobId = other.jobId;
  setToken(other.jobToken.c_str());
  setPairId(other.pairId);
  setCurrentStatus(other.currentStatus);
  // Must follow setCurrentStatus, which stamps the current time; the copy keeps the moment the
  // other client changed state.
  lastStateChangeTime = other.lastStateChangeTime;
  setCurrentFile(other.currentFile.c_str());
  setCurrentSourceLogNumber(other.currentSourceLogNumber);
  setCurrentDestinationLogNumber(other.currentDestinationLogNumber);
  setLastPlayedLoggedNumber(other.lastPlayedLogNumber);
  setLastLogPlayedTime(other.lastLogPlayedTime);
  // An amount still at 0 is refused by the setter and logged as such, but the copy's field already
  // holds 0 from the delegated constructor, so the values agree.
  setDataTransfered(other.dataTransfered);
  setDataToTransfer(other.dataToTransfer);
  setNumberOfFilesToTransfer(other.numberOfFilesToTransfer);
  setNumberOfTransferedFiles(other.numberOfTransferedFiles);
  setAbortReason(other.abortReason);
  setCurrentThroughput(other.currentThroughput);
  // Has to come last, because the setters above raise bits of their own. A source with nothing
  // left to report would otherwise give a copy that reports its values as changed.
  updateFlags = other.updateFlags;
}

OXCdrJobClient::~OXCdrJobClient() = default;

bool OXCdrJobClient::init(const char* server, OXS_PLATFORMTYPE platformType) {
  return OXJobClient::init(server, platformType, 0LL);
}

// ---- Values ------------------------------------------------------------------

bool OXCdrJobClient::setPairId(int pair) {
  // Pair 0 is accepted. No change bit is raised, since the pair identifies the record and goes out
  // with each update.
  if (pair < 0) return false;
  pairId = pair;
  return true;
}

// Stamps the time even when the state is the same as before, so calling it again moves
// lastStateChangeTime forward.
bool OXCdrJobClient::setCurrentStatus(CdrJobState state) {
  currentStatus = state;
  lastStateChangeTime = now();
  updateFlags |= kStatus | kStateChangeTime;
  return true;
}

bool OXCdrJobClient::setCurrentFile(const char* file) {
  // Null is stored as an empty name, which buildUpdateRecord then sends as a null pointer.
  currentFile = file != nullptr ? file : "";
  updateFlags |= kCurrentFile;
  return true;
}

bool OXCdrJobClient::setCurrentSourceLogNumber(int logNumber) {
  if (logNumber < 0) return false;
  currentSourceLogNumber = logNumber;
  updateFlags |= kSourceLogNumber;
  return true;
}

bool OXCdrJobClient::setCurrentDestinationLogNumber(int logNumber) {
  if (logNumber < 0) return false;
  currentDestinationLogNumber = logNumber;
  updateFlags |= kDestinationLogNumber;
  return true;
}

bool OXCdrJobClient::setLastPlayedLoggedNumber(int logNumber) {
  if (logNumber < 0) return false;
  lastPlayedLogNumber = logNumber;
  updateFlags |= kLastPlayedLogNumber;
  return true;
}

bool OXCdrJobClient::setLastLogPlayedTime(long long seconds) {
  // Only 0 is replaced by the current time; a negative value, such as the -1 default passed on by
  // the copy constructor, is stored as it is.
  lastLogPlayedTime = seconds == 0 ? now() : seconds;
  updateFlags |= kLastLogPlayedTime;
  return true;
}

// Shared by the four amount setters, which differ in field, bit and log lines. A refused value
// leaves both field and bit alone: after 4096 was stored, passing 0 returns false and the field
// still reads 4096. An amount can therefore not be set back to 0 this way.
bool OXCdrJobClient::setAmount(long long value, long long& field, uint64_t bit,
                               const char* refusedLine, const char* storedLine) {
  if (value < 1) {
    debugEvent.DebugJob(kValueLevel, kTag, jobId, refusedLine, value);
    return false;
  }
  field = value;
  updateFlags |= bit;
  debugEvent.DebugJob(kValueLevel, kTag, jobId, storedLine, value);
  return true;
}

bool OXCdrJobClient::setDataTransfered(long long bytes) {
  return setAmount(bytes, dataTransfered, kDataTransfered,
                   "OXCdrJobClient::setDataTransfered() Failed to set value [%lld]",
                   "OXCdrJobClient::setDataTransfered() Value set to [%lld]");
}

bool OXCdrJobClient::setDataToTransfer(long long bytes) {
  return setAmount(bytes, dataToTransfer, kDataToTransfer,
                   "OXCdrJobClient::setDataToTransfer() Failed to set value [%lld]",
                   "OXCdrJobClient::setDataToTransfer() Value set to [%lld]");
}

bool OXCdrJobClient::setNumberOfFilesToTransfer(long long files) {
  return setAmount(files, numberOfFilesToTransfer, kFilesToTransfer,
                   "OXCdrJobClient::setNumberOfFilesToTransfer() Failed to set value [%lld]",
                   "OXCdrJobClient::setNumberOfFilesToTransfer() Value set to [%lld]");
}

bool OXCdrJobClient::setNumberOfTransferedFiles(long long files) {
  return setAmount(files, numberOfTransferedFiles, kTransferedFiles,
                   "OXCdrJobClient::setNumberOfTransferedFiles() Failed to set value [%lld]",
                   "OXCdrJobClient::setNumberOfTransferedFiles() Value set to [%lld]");
}

bool OXCdrJobClient::setAbortReason(int reason) {
  // 0 is allowed, so a reason set earlier can be cleared and the clearing is reported.
  if (reason < 0) return false;
  abortReason = reason;
  updateFlags |= kAbortReason;
  return true;
}

bool OXCdrJobClient::setCurrentThroughput(float throughput) {
  // Written as a negated comparison so that a NaN is refused as well.
  if (!(throughput >= 0.0f)) return false;
  currentThroughput = throughput;
  updateFlags |= kThroughput;
  return true;
}

// ---- Reporting ---------------------------------------------------------------

void OXCdrJobClient::buildUpdateRecord(JMNWCdrJobUpdate& r) const {
  // Whatever is not filled below goes out as zero, including the token when the client has none.
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.pairId = pairId;
  // Widening through the signed type keeps a negative state recognisable: -1 becomes
  // 0xFFFFFFFFFFFFFFFF.
  r.currentStatus = static_cast<uint64_t>(static_cast<int64_t>(currentStatus));
  r.lastStateChangeTime = static_cast<int32_t>(lastStateChangeTime);
  r.updateTime = static_cast<int32_t>(now());
  // The record borrows the string's buffer, so currentFile must not change until the record has
  // been sent.
  r.currentFile = currentFile.empty() ? nullptr : const_cast<char*>(currentFile.c_str());
  r.currentSourceLogNumber = currentSourceLogNumber;
  r.currentDestinationLogNumber = currentDestinationLogNumber;
  r.lastPlayedLogNumber = lastPlayedLogNumber;
  r.lastLogPlayedTime = static_cast<int32_t>(lastLogPlayedTime);
  r.currentThroughput = currentThroughput;
  r.dataTransfered = dataTransfered;
  r.dataToTransfer = dataToTransfer;
  r.numberOfFilesToTransfer = numberOfFilesToTransfer;
  r.numberOfTransferedFiles = numberOfTransferedFiles;
  r.abortReason = abortReason;
  if (!jobToken.empty()) fillToken(r.jobToken);
  // The values above are filled in whether or not they changed; these bits tell which of them did.
  r.updateFlags = updateFlags;
}

bool OXCdrJobClient::updateInfo(bool isCriticalUpdate, bool* sendFailed) {
  if (sendFailed != nullptr) *sendFailed = false;
  // Has to be raised before the record is built, because buildUpdateRecord copies updateFlags.
  if (isCriticalUpdate) updateFlags |= kCriticalUpdate;
  JMNWCdrJobUpdate record;
  buildUpdateRecord(record);
  const bool sent = oxjobtypes::sendProgress(*this, record, isCriticalUpdate, sendFailed);
  // After a failed send the bits stay, so the next update still marks these values as changed.
  if (sent) updateFlags = 0;
  return sent;
}

// Common exchange of both start calls. It drops state and phase to 0 and waits for the
// acknowledgement; setting the new values is left to the caller, which does so only on success. No
// change bit is raised here.
bool OXCdrJobClient::sendRequest(int64_t id, uint32_t kind, CdrJobState oldState,
                                 CdrJobState newState, CdrPhases newPhase) {
  JMNWCdrJobRequest request;
  std::memset(&request, 0, sizeof(request));
  request.id = id;
  request.requestKind = kind;
  request.oldStatus = static_cast<uint64_t>(static_cast<int64_t>(oldState));
  request.newStatus = static_cast<uint64_t>(static_cast<int64_t>(newState));
  request.newPhase = static_cast<uint64_t>(static_cast<int64_t>(newPhase));
  // Until the Job Manager has taken the change, the client claims neither the
  // old nor the new state.
  currentStatus = CDR_JOB_STATE_NONE;
  currentPhase = CDR_PHASE_NONE;
  lastStateChangeTime = now();
  return sendMessageAndReceiveAck(JMNWCdrJobRequest::kType, &request, sizeof(request), false,
                                  nullptr);
}

// The request names the pair, not the job, and gives no old state.
bool OXCdrJobClient::startReplication(CdrJobState state, CdrPhases phase) {
  const bool accepted =
      sendRequest(pairId, kRequestReplicationStart, CDR_JOB_STATE_NONE, state, phase);
  if (accepted) {
    // Assigned directly instead of through setCurrentStatus: the request already told the Job
    // Manager, so no change bit is needed for the next update.
    currentStatus = state;
    currentPhase = phase;
    lastStateChangeTime = now();
  }
  return accepted;
}

bool OXCdrJobClient::stopStartAttempt(CdrJobState oldState, CdrPhases newPhase,
                                      CdrJobState initialState) {
  // sendRequest takes the new state before the new phase, the reverse of this method's own
  // parameter order. The request goes out under the job id, so the client must already have its
  // job.
  const bool accepted = sendRequest(jobId, kRequestAttemptStart, oldState, initialState, newPhase);
  debugEvent.DebugJob(kTag, jobId,
                      accepted ? "Attempt started successfully for jobId=[%lld], pairId=[%d], "
                                 "oldStatus=[%d], newPhase=[%d] and initilaStatus=[%d]"
                               : "Start attempt failed for jobId=[%lld], pairId=[%d], "
                                 "oldStatus=[%d], newPhase=[%d] and initilaStatus=[%d]",
                      jobId, pairId, static_cast<int>(oldState), static_cast<int>(newPhase),
                      static_cast<int>(initialState));
  if (accepted) {
    currentStatus = initialState;
    currentPhase = newPhase;
    lastStateChangeTime = now();
  }
  return accepted;
}

bool OXCdrJobClient::getJobIdByPairId(int pair, long long& foundJobId) {
  JMNWCdrJobQuery query;
  std::memset(&query, 0, sizeof(query));
  query.pairId = pair;
  // The assigned-job-id answer sets the client's job id.
  const bool answered =
      sendMessageAndReceiveAck(JMNWCdrJobQuery::kType, &query, sizeof(query), false, nullptr);
  if (!answered || jobId <= 0) return false;
  setPairId(pair);
  foundJobId = jobId;
  return true;
}

int OXCdrJobClient::getJobIdByPairId(int pair) {
  long long found = 0;
  getJobIdByPairId(pair, found);
  if (jobId > INT32_MAX || jobId < INT32_MIN) {
    debugEvent.DebugJob(kTag, jobId,
                        "CDRJobClient: job id [%lld] does not fit the int result of "
                        "getJobIdByPairId(); 0 returned",
                        static_cast<long long>(jobId));
    return 0;
  }
  return static_cast<int>(jobId);
}

bool OXCdrJobClient::retrieveState() {
  // The query below identifies the state by job id alone, so without one there is nothing to ask
  // for.
  if (jobId < 1) return false;
  if (ShouldSendMsgToJM(JMNWCdrJobQuery::kType, false) == 0) {
    // Without a Job Manager nobody holds the state to hand back.
    debugEvent.DebugJob(kTag, jobId,
                        "CDRJobClient: The replication state is kept by the JobManager, which "
                        "this client does not contact.");
    return false;
  }
  JMNWCdrJobQuery query;
  std::memset(&query, 0, sizeof(query));
  query.jobId = jobId;
  JMNWCDRJobStateResponse reply;

  ExchangeTexts texts{};
  texts.noResponse = oxjobtypes::kNoReplyInTimeLine;
  texts.receiveFailed = oxjobtypes::kReceiveFailedNotTimedOutLine;
  // The result is whether the state arrived; handing the own session back
  // afterwards is housekeeping and says nothing about it.
  return exchangeOnOwnSession(
      JMNWCdrJobQuery::kType, &query, sizeof(query), &reply, sizeof(reply), kStateTimeoutSeconds,
      texts, [this](unsigned long type, void* area) {
        // The type is checked before the cast, because the area can be read as a state response
        // only if that is what arrived.
        if (type != JMNWCDRJobStateResponse::kType) {
          debugEvent.DebugJob(kTag, jobId, oxjobtypes::kWrongReplyTypeLine,
                              static_cast<long>(type));
          return ReplyVerdict::kUnexpected;
        }
        const auto& r = *static_cast<const JMNWCDRJobStateResponse*>(area);
        // A job id of 0 is the Job Manager's way of saying it has no state to give. Checking it
        // before takeState keeps the client's values intact on a refusal.
        if (r.jobId == 0) {
          debugEvent.DebugJob(kTag, jobId,
                              "CDRJobClient: Error retrieving job state. Check JobManager.log for "
                              "furter details");
          return ReplyVerdict::kRefused;
        }
        takeState(r);
        return ReplyVerdict::kAccepted;
      });
}

// Assigns the fields directly, because the setters would distort a recovered state: they refuse
// amounts of 0, replace the state change time with the current time and turn a last played time of
// 0 into now.
void OXCdrJobClient::takeState(const JMNWCDRJobStateResponse& r) {
  jobId = r.jobId;
  pairId = static_cast<int32_t>(r.pairId);
  currentStatus = static_cast<CdrJobState>(r.currentStatus);
  lastStateChangeTime = r.lastStateChangeTime;
  stateExtra = r.stateExtra;
  currentThroughput = r.currentThroughput;
  currentPhase = static_cast<CdrPhases>(r.currentPhase);
  currentSourceLogNumber = r.currentSourceLogNumber;
  currentDestinationLogNumber = r.currentDestinationLogNumber;
  lastPlayedLogNumber = r.lastPlayedLogNumber;
  lastLogPlayedTime = r.lastLogPlayedTime;
  dataToTransfer = r.dataToTransfer;
  dataTransfered = r.dataTransfered;
  abortReason = r.abortReason;
  numberOfFilesToTransfer = r.numberOfFilesToTransfer;
  numberOfTransferedFiles = r.numberOfTransferedFiles;
  // The name sits in a fixed array; bounding the length by the array size keeps the read inside it
  // even when no terminating zero is present.
  currentFile.assign(r.currentFile, strnlen(r.currentFile, sizeof(r.currentFile)));
  // The Job Manager already holds everything just taken over, so the next update marks only what
  // changes from here on.
  updateFlags = 0;
}
