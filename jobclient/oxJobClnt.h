#pragma once
// OXJobClient: the base of every job client. An agent creates one for its job,
// initialises it with the Hubmaster's name, the job id and the job token, and
// reports to the Job Manager through it.
//
// Where the operations live:
//   oxJobClnt.cpp           construction, init, sessions, sendMsgToJM,
//                           sendMessageAndReceiveAck, the request/response
//                           exchange, platform role, freeOpenHandles
//   oxJobClnt_status.cpp    pending causes, activity, job state, media agent,
//                           progress, keep-alive, checkNumber
//   oxJobClnt_complete.cpp  completion to OXD and to the Job Manager,
//                           isJobRunningToJM
//   oxJobClnt_queries.cpp   restart string, quit reason, XML blob, backup
//                           attributes and level, verifyIndexingCheckpoint
//   oxJobClnt_xml.cpp       processXmlReq and the foreign-job queries
//   oxJobClnt_streams.cpp   stream allocation and the generic resource request
//   oxJobClnt_release.cpp   stream release, stream notices, ZDT pipelines
//   oxJobClnt_cache.cpp     the job cache bridge
//
// Threads: sessionLock serialises every use of any client's own session in
// the process. Acknowledged sends, the keep-alive and the pooled-session
// requests run without it. One object is meant to be driven by one worker at
// a time; the one-shot pending-cause settings, the duplicate-suppression fields
// and the keep-alive clock are nevertheless safe to touch from several threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jobclient/oxJobTypes.h"
#include "platform/CZuError.h"
#include "platform/EvEvent.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OxCriticalSection.h"
#include "platform/oxjob_export.h"

class COxNetwork;
class CNMessageBase;
namespace oxplat {
class RegistrySettings;
}
class CCacheManager;
struct JMNWAllocateAdditionalStreams80;
struct JMNWAllocateStreamsResponse80;
namespace JobManager {
class JobInfoReq;
class ForeginJobsReq;
class ForeginJobsResp;
class PreparedJobsFromForeignReq;
class PreparedJobsFromForeignResp;
}  // namespace JobManager

// The client-cache library's manager, or null when this machine keeps no job
// cache (only cloud laptop clients do).
OXJOB_API CCacheManager* getCacheManager();

class OXJOB_API OXJobClient : public EvEvent {
 public:
  OXJobClient();
  // Frees serverName and the stream-request handles. A still-open own session
  // is not handed back: the process ends its sessions with
  // terminateAllSessions.
  virtual ~OXJobClient();
  OXJobClient(const OXJobClient&) = delete;
  OXJobClient& operator=(const OXJobClient&) = delete;

  // ---- Set-up and identity -------------------------------------------------
  // The platform type is accepted and not used; any job id is stored.
  bool init(const char* hubmasterName, OXS_PLATFORMTYPE platformType, long long jobId);
  bool init(const char* hubmasterName, long long jobId, OXS_PLATFORMTYPE platformType);
  // init, then a job id of at least 1 and the token (null: empty).
  bool initialize(const char* hubmasterName, long long jobId, OXS_PLATFORMTYPE platformType,
                  const char* jobToken);

  void setToken(const char* token);
  const char* getToken() const;
  const char* GetJobToken() const;
  long long GetJobID() const;
  // The same for a client pointer that may be null (null: 0 and null).
  static long long GetJobID(const OXJobClient* client);
  static const char* GetJobToken(const OXJobClient* client);
  int getLastError() const;
  const char* getLastErrorStr() const;

  // ---- Sessions to the Job Manager -----------------------------------------
  // Opens the own session (jmSession) unless it is open already.
  bool connectToJM(bool* alreadyConnected);
  // Hands the own session back to the pool; false when there was none.
  bool disconnectFromJM();
  // A pooled session for one exchange, not stored in the object; null on
  // failure (lastErrorStr says why). Give it back with releaseJMSessionToPool.
  COxNetwork* getJMSessionFromPool();
  bool releaseJMSessionToPool(COxNetwork*& session);
  // Closes every pooled Job Manager session of the process.
  static void terminateAllSessions();

  // ---- Sending ---------------------------------------------------------------
  // Sends the record as a message of `type`, on `session` or (null) on the own
  // session under sessionLock, opened for the send and closed after it unless
  // an exchange holds it. Without a Job Manager the record goes to the job
  // cache instead and the result is true. The record always stays with the
  // caller; `recordTaken` is only cleared.
  bool sendMsgToJM(unsigned long type, void* record, size_t length, bool withRetry = false,
                   bool unused = false, bool* recordTaken = nullptr, COxNetwork* session = nullptr);
  // Sends on a pooled session and waits for the Job Manager's acknowledgement;
  // true when accepted. `sendFailed` is set when the message may not have
  // reached the Job Manager or it refused it; a JMNWJobIdReset or an
  // unexpected reply gives false with it clear. `unusedSeconds` has no effect.
  bool sendMessageAndReceiveAck(unsigned long type, void* record, size_t length, bool withRetry,
                                bool* sendFailed, int unusedSeconds = 300);

  // Job Manager response time-out in seconds (300 unless configured).
  int getDefaultTimeout();
  // Non-zero: talk to the Job Manager; zero: this job is kept locally.
  int ShouldSendMsgToJM(unsigned long type = 0, bool flag = false);
  OXS_PLATFORMTYPE getMyPlatformType();
  bool fetchMyLocalPlatType(OXS_PLATFORMTYPE& platformType);

  // ---- Status reporting ----------------------------------------------------
  bool setPendingCause(int messageId, const OXJobIdList* jobIds = nullptr,
                       bool pendingFlag1 = false,
                       EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT, int pendingValue1 = 0,
                       int pendingValue2 = 0, int pendingValue3 = 0, bool pendingFlag2 = false,
                       JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
                       JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE,
                       unsigned popupArgument = 0, unsigned customMessageId = 0);
  bool setPendingCause(const CZuError& error, const OXJobIdList* jobIds = nullptr,
                       bool pendingFlag1 = false,
                       EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT, int pendingValue1 = 0,
                       int pendingValue2 = 0, int pendingValue3 = 0, bool pendingFlag2 = false,
                       JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
                       JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE,
                       unsigned popupArgument = 0, unsigned customMessageId = 0);
  // Also raises the pending cause as a local event of that level.
  bool setPendingCauseAndEvent(int messageId, int eventLevel, int eventFlags = 0,
                               bool pendingFlag1 = false,
                               EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT,
                               bool pendingFlag2 = false,
                               JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
                               JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE,
                               unsigned popupArgument = 0, unsigned customMessageId = 0);
  bool setPendingCauseAndEvent(const CZuError& error, int eventLevel, int eventFlags = 0,
                               bool pendingFlag1 = false,
                               EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT,
                               bool pendingFlag2 = false,
                               JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
                               JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE,
                               unsigned popupArgument = 0, unsigned customMessageId = 0);
  bool setPendingCauseAndCriticalEvent(
      int messageId, int eventFlags = 0, bool pendingFlag1 = false,
      EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT, bool pendingFlag2 = false,
      JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
      JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE, unsigned popupArgument = 0,
      unsigned customMessageId = 0);
  bool setPendingCauseAndCriticalEvent(
      const CZuError& error, int eventFlags = 0, bool pendingFlag1 = false,
      EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT, bool pendingFlag2 = false,
      JMGUIAlertColorLevel alertColorLevel = JM_GUI_ALERT_COLOR_NONE,
      JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE, unsigned popupArgument = 0,
      unsigned customMessageId = 0);
  bool resetPendingCause(const OXJobIdList* jobIds = nullptr,
                         JMPendingCauseFlags popupFlags = JM_PENDING_CAUSE_FLAGS_NONE,
                         unsigned popupArgument = 0);
  // One-shot defaults, consumed by the next pending cause that is built.
  void setGUIAlertColorLevel(JMGUIAlertColorLevel level);
  void setPopupSettings(JMPendingCauseFlags flags, unsigned argument);
  void setCustomMessageId(int messageId);

  bool setCurrentActivity(int messageId, const OXJobIdList* jobIds = nullptr);
  bool setJobState(OXJobState state, const OXJobIdList* jobIds = nullptr, bool flag = false);
  bool setMediaAgent(const char* mediaAgentName);
  bool updateJobProgress(int progress);
  bool addJobProgress(int progress);
  // Keep-alive; at most one every 20 minutes per process (the clock is shared
  // by all clients).
  bool markJobAlive();
  bool checkNumber(long long number, bool zeroAllowed, const char* label);

  // ---- Completion ------------------------------------------------------------
  // Bit 0 of completionMode: wait for the Job Manager's acknowledgement.
  bool sendCompleteToJM(OXJobStatus status, OXJobStatusFor statusFor, int opType, int restartPhase,
                        bool completeFlag, int completionMode, int value,
                        OXPendingCause pendingCause);
  bool completeToOXD();
  bool connectToOXD(COxNetwork& session);
  bool disconnectFromOXD(COxNetwork& session);
  // 0 and null: the object's own job and token.
  bool isJobRunningToJM(long long jobId = 0, const char* jobToken = nullptr);

  // ---- Queries -------------------------------------------------------------
  bool getRestartString(std::string* restartString, JMRestartLookupType lookupType);
  bool GetJobQuitReason(OXJobCntlOp& quitReason);
  bool setXmlBlob(const char* xmlBlob, long long blobKey);
  bool getXmlBlob(std::string& xmlBlob, int blobKey);
  bool getBkpAttrs(uint64_t& backupAttributes, long long queryKey, int querySelector);
  bool getBkpLevel(int& backupLevel, long long queryKey, int querySelector);
  bool verifyIndexingCheckpoint(const char* firstToken, const char* secondToken);

  // ---- XML requests --------------------------------------------------------
  // On success `response` holds the reply (null when none came back, e.g. a
  // request a cloud laptop does not send); the caller deletes it.
  bool processXmlReq(CNMessageBase& request, CNMessageBase** response);
  bool getForegingJobs(JobManager::ForeginJobsReq& request, JobManager::ForeginJobsResp& response);
  bool getPreparedJobFromForeignJob(JobManager::PreparedJobsFromForeignReq& request,
                                    JobManager::PreparedJobsFromForeignResp& response);

  // ---- Stream allocation -----------------------------------------------------
  bool allocateStreams(int numStreams, int dataType);
  bool allocateAdditionalStreams(int numStreams, int dataType, bool callerFlag,
                                 unsigned long callerValue, int callerNumber);
  bool allocateAdditionalStreamsWithFlag(int numStreams, int dataType, int requestFlags,
                                         bool callerFlag, unsigned long callerValue,
                                         int callerNumber);
  bool reserveReaderStreams(const char* mediaAgent, int first, int second, bool oneAttempt);
  bool exchangeReserveStreams(int first, int second, int third);
  bool dravoCopyReserveStreams(int numStreams, bool noRunningStreams);
  // True: accepted; the semaphore and shared memory stay open for the wait.
  bool allocateGenericResource(JMNWAllocateAdditionalStreams80& request);
  // True when the grant arrived or the wait timed out (`timedOut` set; the
  // handles stay open so that the next call waits on the same request). A
  // negative waitTime waits without limit.
  bool allocateGenericResourceResponse(JMNWAllocateStreamsResponse80& grant, bool& timedOut,
                                       char* errorText, int errorTextSize, int waitTime);
  // Both answer false for a grant with a non-zero error code (its text in
  // `errorText`) and leave the id as it was.
  bool getStreamAllocationResponse(int& rcId, bool& timedOut, char* errorText, int errorTextSize,
                                   int waitTime);
  bool getReserveReaderStreamsResponse(int& reservationId, bool& timedOut, char* errorText,
                                       int errorTextSize, int waitTime);
  bool getExchangeReserveStreamsResponse(bool& timedOut, char* errorText, int errorTextSize,
                                         int waitTime);
  // Releases the semaphore and shared memory of the outstanding request.
  void freeOpenHandles();

  // ---- Stream release and notices ------------------------------------------
  bool freeStreams(int id, OXJobFreeResult& result, bool byReservation);
  bool freeStreams(int id, bool byReservation);
  bool freeStreams(int count, int id, OXJobFreeResult& result, bool byReservation);
  bool freeStreams(int count, int id, bool byReservation);
  bool freeNStreams(int count);
  bool pseudoFreeStreams(int id, bool byReservation);
  bool pseudoFreeStreams(int count, int id, bool byReservation);
  bool streamBegin(int rcId, OXStreamStatus status);
  bool streamNumberBegin(int streamNumber, int rcId, OXStreamStatus status, int destStreamNumber);
  bool streamComplete(int id, OXStreamStatus status, bool isRcId);
  bool initializeZDTpipeline(int rcId, const char* pipelineId, JMPipeLineType pipeLineType,
                             bool waitForAck);
  bool deinitializeZDTpipeline(const char* pipelineId, JMPipeLineType pipeLineType);

  // ---- Job cache -----------------------------------------------------------
  // Writes what the cache keeps of a record that would have gone to the Job
  // Manager; true when the job's cache was reached.
  bool UpdateCacheIfRequired(int type, unsigned char* record);
  // Answers a request from the cache as the Job Manager would.
  bool QueryCacheIfRequired(int type, unsigned long& replyType, unsigned char* reply);
  CZuError getJobInfoXMLResponseFromCache(JobManager::JobInfoReq* request,
                                          CNMessageBase** response);
  bool updateRestartStringInCache(int rcId, std::string restartText);
  bool getRestartStringFromCache(std::string& restartString);

  // ---- Process-wide --------------------------------------------------------
  // Re-entrant: an exchange on the own session holds it while sendMsgToJM
  // takes it again.
  static OxCriticalSection sessionLock;
  // Short client name of stream requests; filled on first use.
  static std::string shortClientName;
  // Client names of the pipeline registration and removal; each filled once.
  static std::string oxClientNameForInit;
  static std::string oxClientNameForDeinit;
  // Time (seconds) of the last keep-alive that reached the Job Manager.
  static std::atomic<int64_t> lastUpdatedTime;

 protected:
  // Texts an exchange writes on its failure paths. A null text writes no line.
  struct ExchangeTexts {
    const char* couldNotSend;    // no argument
    const char* noResponse;      // %s: the receive's error text
    const char* receiveFailed;   // %ld %s: the session's last error and text
    const char* invalidMessage;  // no argument; after the unexpected-type event
    // Record the failures in lastErrorStr as the stream requests do: event
    // 0x13000006 on a time-out, 0x13000005 on a receive error.
    bool recordLastError = false;
    // %ld %s: the session's last error and text, after a failed send on a
    // session the caller holds (the own session is gone by then).
    const char* sendFailed = nullptr;
  };
  // What an operation makes of a reply. kUnexpected: a type it does not
  // expect; the exchange raises event 0x13000007 and writes invalidMessage.
  enum class ReplyVerdict { kAccepted, kRefused, kUnexpected };
  // Interprets a reply of `type` decoded in the reply area. It must copy out
  // what it keeps: the reply's texts are freed when it returns.
  typedef std::function<ReplyVerdict(unsigned long type, void* reply)> ReplyInterpreter;

  // One request and one response on the own session, under sessionLock:
  // connect, send, receive within `timeoutSeconds`, interpret, hand the
  // session back. The caller has already consulted ShouldSendMsgToJM. True
  // when the interpreter accepted the reply.
  bool exchangeOnOwnSession(unsigned long requestType, void* request, size_t requestLength,
                            void* reply, size_t replyLength, int timeoutSeconds,
                            const ExchangeTexts& texts, const ReplyInterpreter& interpret);
  // The same on a session the caller holds (a pooled one), without the lock;
  // the caller releases the session afterwards.
  bool exchangeOnSession(COxNetwork* session, unsigned long requestType, void* request,
                         size_t requestLength, void* reply, size_t replyLength, int timeoutSeconds,
                         const ExchangeTexts& texts, const ReplyInterpreter& interpret);

  // Asks for one value of the job under a query key and selector (backup
  // attributes, backup level); `take` copies it out of the reply.
  template <typename Request, typename Reply, typename Take>
  bool queryByKey(long long queryKey, int querySelector, const ExchangeTexts& texts, Take take);

  // Every pending-cause form ends in one of these.
  bool setPendingCauseBackend(int messageId, const OXJobIdList* jobIds, int eventLevel,
                              int eventFlags, bool pendingFlag1, EvMessageType messageType,
                              int pendingValue1, int pendingValue2, int pendingValue3,
                              bool pendingFlag2, JMGUIAlertColorLevel alertColorLevel,
                              JMPendingCauseFlags popupFlags, unsigned popupArgument,
                              unsigned customMessageId);
  bool setPendingCauseBackend(const CZuError& error, const OXJobIdList* jobIds, int eventLevel,
                              int eventFlags, bool pendingFlag1, EvMessageType messageType,
                              int pendingValue1, int pendingValue2, int pendingValue3,
                              bool pendingFlag2, JMGUIAlertColorLevel alertColorLevel,
                              JMPendingCauseFlags popupFlags, unsigned popupArgument,
                              unsigned customMessageId);

  // Copies the token into a record's 64-byte field, cut to 63 characters.
  void fillToken(char (&field)[64], const char* token = nullptr) const;
  // The token as log lines show it.
  std::string maskedToken() const;
  // The local client name under which sessions to the Job Manager are asked
  // for (the Hubmaster client name on a Hubmaster, else the machine name).
  std::string localClientName() const;
  // The Job Manager's address derived from serverName.
  std::string jobManagerAddress() const;
  // A pooled session without touching lastErrorStr (the keep-alive's).
  COxNetwork* takePooledSession();
  // Fills a process-wide name once with the physical machine name; empty when
  // the platform gives none, so the next caller asks again.
  static std::string processWideMachineName(std::string& name);
  // The steps of allocateGenericResource, in order: the request's own
  // fields, the semaphore the grant releases (its name starts the request
  // id), the area the grant is written into (its key ends the request id),
  // and the exchange with the Job Manager. Each logs its own failure.
  void fillGenericRequest(JMNWAllocateAdditionalStreams80& request);
  bool createGrantSemaphore(JMNWAllocateAdditionalStreams80& request);
  bool createGrantArea(JMNWAllocateAdditionalStreams80& request);
  bool sendGenericRequest(JMNWAllocateAdditionalStreams80& request, int timeout);

  // Fields, in the order job-type clients rely on.
  long long jobId;
  char* serverName;
  COxNetwork* jmSession;
  EvEvent debugEvent;
  std::string jobToken;
  void* resourceShm;
  OXSemaphoreHandle resourceSemaphore;
  int resourceShmId;
  std::string lastErrorStr;
  int lastError;
  std::atomic<int32_t> alertColorLevel;
  std::atomic<int32_t> popupFlags;
  std::atomic<uint32_t> popupArgument;
  std::atomic<int32_t> customMessageId;
  std::atomic<int64_t> lastPendingCauseJobId;
  std::atomic<int32_t> lastPendingCauseMsgId;
  std::atomic<int64_t> lastPendingCauseTime;

 private:
  bool reachJobManager(COxNetwork*& session, bool recordErrors);
  // Receives and reads the reply of an acknowledged send; `failed` is set
  // when the Job Manager refused or nothing usable arrived.
  bool receiveAcknowledgement(COxNetwork* session, bool& failed);
  // After a reply of an unexpected type: the session is out of step with
  // its peer and must not be used again.
  void dropOutOfStepSession(COxNetwork* session);
  // The address and local client name of the Job Manager sessions, worked
  // out once per init: the settings they come from are read with a file
  // check each time, which would otherwise cost more than the send.
  // Shared rather than copied: two string copies per send cost more than the
  // pool's lookup they feed.
  struct SessionTarget {
    std::string address;
    std::string clientName;
  };
  std::shared_ptr<const SessionTarget> sessionTarget();
  // Guards the process-wide names the clients share.
  static std::mutex processNamesMutex_;
  // Guards target_ (null until worked out, reset by init).
  std::mutex targetMutex_;
  std::shared_ptr<const SessionTarget> target_;
  // ShouldSendMsgToJM's last answer, kept while the settings it was read from
  // are unchanged and for no longer than their recheck interval (see
  // oxplat::RegistrySettings::Mark).
  int readShouldSend(const OXPI_Focus& focus);
  // Guards the shouldSend* members below.
  std::mutex shouldSendMutex_;
  int shouldSendAnswer_ = -1;  // -1: none kept
  std::string shouldSendInstance_;
  long long shouldSendJobId_ = 0;
  std::shared_ptr<oxplat::RegistrySettings> shouldSendSettings_;
  uint64_t shouldSendVersion_ = 0;
  uint64_t shouldSendEpoch_ = 0;
};
