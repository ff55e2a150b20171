#pragma once
// OXCdrJobClient: the job client of a continuous replication job. It keeps
// the replication state of one pair (state, phase, current file, log
// numbers, amounts, throughput, abort reason), reports it in one
// JMNWCdrJobUpdate, tells the Job Manager when replication or a new attempt
// starts, finds the job of a pair, and reads the whole state back when a
// replication process restarts.
//
// Threads: no lock of its own; the agent serialises its calls on one client.
// The exchanges run under the base's session lock.

#include <cstdint>
#include <string>

#include "jobclient/oxJobClnt.h"
#include "platform/oxjob_export.h"

struct JMNWCdrJobUpdate;
struct JMNWCDRJobStateResponse;

// The replication state and phase; the values are the Job Manager's.
enum CdrJobState : int32_t { CDR_JOB_STATE_NONE = 0 };
enum CdrPhases : int32_t { CDR_PHASE_NONE = 0 };

class OXJOB_API OXCdrJobClient : public OXJobClient {
 public:
  OXCdrJobClient();
  explicit OXCdrJobClient(int pairId);
  // A client for the same job and pair: the job id and token are copied, the
  // replication values go through the setters (a value a setter refuses
  // keeps the default) and the change bits are copied last. The phase and
  // the state's extra value are not copied.
  OXCdrJobClient(const OXCdrJobClient& other);
  OXCdrJobClient& operator=(const OXCdrJobClient&) = delete;
  ~OXCdrJobClient() override;

  // init() of the base without a job id: the job is found later by pair or
  // recovered with retrieveState.
  bool init(const char* serverName, OXS_PLATFORMTYPE platformType);

  // Setters that refuse a value return false and change nothing.
  bool setPairId(int pairId);
  int getPairId() const { return pairId; }
  bool setCurrentStatus(CdrJobState state);
  CdrJobState getCurrentStatus() const { return currentStatus; }
  CdrJobState getCurrentState() const { return currentStatus; }
  long long getLastStateChangeTime() const { return lastStateChangeTime; }
  CdrPhases getCurrentPhase() const { return currentPhase; }
  bool setCurrentFile(const char* file);
  const char* getCurrentFile() const { return currentFile.c_str(); }
  bool setCurrentSourceLogNumber(int logNumber);
  int getCurrentSourceLogNumber() const { return currentSourceLogNumber; }
  bool setCurrentDestinationLogNumber(int logNumber);
  int getCurrentDestinationLogNumber() const { return currentDestinationLogNumber; }
  bool setLastPlayedLoggedNumber(int logNumber);
  int getLastPlayedLoggedNumber() const { return lastPlayedLogNumber; }
  // Unix seconds; 0 means now.
  bool setLastLogPlayedTime(long long seconds);
  long long getLastLogPlayedTime() const { return lastLogPlayedTime; }
  // The amounts refuse a value below 1.
  bool setDataTransfered(long long bytes);
  long long getDataTransfered() const { return dataTransfered; }
  bool setDataToTransfer(long long bytes);
  long long getDataToTransfer() const { return dataToTransfer; }
  bool setNumberOfFilesToTransfer(long long files);
  long long getNumberOfFilesToTransfer() const { return numberOfFilesToTransfer; }
  bool setNumberOfTransferedFiles(long long files);
  long long getNumberOfTransferedFiles() const { return numberOfTransferedFiles; }
  bool setAbortReason(int reason);
  int getAbortReason() const { return abortReason; }
  bool setCurrentThroughput(float throughput);
  float getCurrentThroughput() const { return currentThroughput; }

  // A critical update waits for the acknowledgement on a pooled session.
  // Only the change bits are cleared by a successful update.
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed = nullptr);
  // Both move state and phase only once the Job Manager acknowledged; during
  // the exchange, and after a refusal, both read 0.
  bool startReplication(CdrJobState state, CdrPhases phase);
  bool stopStartAttempt(CdrJobState oldState, CdrPhases newPhase, CdrJobState initialState);
  // Asks the Job Manager for the job of the pair; on an answer the client
  // takes the job id and the pair. Returns the client's job id; an id that
  // does not fit the int result (2^31 and above) gives 0 rather than a cut,
  // wrong id: use the form below, or GetJobID() afterwards.
  int getJobIdByPairId(int pairId);
  // The same query with the whole 64-bit id: true when the Job Manager
  // answered with the pair's job, whose id is then in `foundJobId`.
  bool getJobIdByPairId(int pairId, long long& foundJobId);
  // Reads the whole replication state of the client's job back from the Job
  // Manager. False (and the client unchanged) unless the state arrived.
  bool retrieveState();

 protected:
  void buildUpdateRecord(JMNWCdrJobUpdate& record) const;
  bool sendRequest(int64_t id, uint32_t kind, CdrJobState oldState, CdrJobState newState,
                   CdrPhases newPhase);

  int pairId;
  CdrJobState currentStatus;
  long long lastStateChangeTime;
  long long stateExtra;
  CdrPhases currentPhase;
  std::string currentFile;
  int currentSourceLogNumber;
  int currentDestinationLogNumber;
  int lastPlayedLogNumber;
  long long lastLogPlayedTime;
  long long dataToTransfer;
  long long dataTransfered;
  long long numberOfFilesToTransfer;
  long long numberOfTransferedFiles;
  int abortReason;
  float currentThroughput;
  uint64_t updateFlags;

 private:
  bool setAmount(long long value, long long& field, uint64_t bit, const char* refusedLine,
                 const char* storedLine);
  // Every field of a state the Job Manager handed back; the change bits
  // start again from 0.
  void takeState(const JMNWCDRJobStateResponse& state);
};
