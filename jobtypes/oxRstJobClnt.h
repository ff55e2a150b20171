#pragma once
// OXRstJobClient: the job client of a restore agent. The agent feeds it
// counters and texts between two reports; each setter stores its value and
// raises one change bit in `flags` or `flagsEx`. `updateInfo` sends them all
// in one JMNWRstJobUpdate112. A successful update clears `flags`, the
// interval amounts and the sub-phase; `flagsEx` is never cleared, so a
// throughput or statistics bit, once raised, travels with every later update.
// A failed update keeps everything, so the next one carries both intervals.
//
// Threads: no lock of its own; the agent serialises its calls on one client.

#include <cstdint>
#include <string>

#include "jobclient/oxJobClnt.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "platform/oxjob_export.h"

struct JMNWRstJobUpdate112;

// The restore sub-phase; the values are the Job Manager's.
enum OXRstSubPhases : int32_t { OXRST_SUBPHASE_NONE = 0 };

class OXJOB_API OXRstJobClient : public OXJobClient {
 public:
  OXRstJobClient();
  ~OXRstJobClient() override;

  // initialize() of the base; `flag` is accepted and not used.
  bool init(const char* serverName, long long jobId, OXS_PLATFORMTYPE platformType,
            bool flag = false, const char* token = nullptr);
  void setRCID(int rcId) { streamNumber = rcId; }

  // ---- Counters --------------------------------------------------------------
  // Validated ones refuse a negative value (and 0 where the setter says so)
  // and then change nothing. "2Add"/"ToAdd" setters add to the interval
  // amount, the others replace.
  void setNumSuccessful2Add(long long count);
  void setNumFailures2Add(long long count);
  void setNumSkipped2Add(long long count);
  void setTotFiles2Xfer(long long files);
  bool setNoDBsToRestore(long long databases);
  // Replaces: the agent reports the files to add in this interval once.
  void setTotFiles2Add(long long files);
  void setTotBytes2Xfer(long long bytes);
  void setCompBytes2Add(long long bytes);
  void setUncompBytes2Add(long long bytes);
  bool setUnCompBytesSoFar(long long bytes);
  bool setNoDBsRestoredSoFar(long long databases);
  bool setPercentage(int percentage);
  bool setReadBytesToAdd(long long bytes);
  bool setReadTimeToAdd(long long time);
  bool setPhysicalWriteBytesToAdd(long long bytes);
  bool setPhysicalWriteTimeToAdd(long long time);
  bool setNwTransBytesToAdd(long long bytes);
  bool setNwTransTimeToAdd(long long time);
  bool setSidbLookupsToAdd(long long lookups);
  bool setSidbLookupTimeToAdd(long long time);
  bool setSearchedItems(long long items);  // raises no bit

  // ---- Texts and values ------------------------------------------------------
  // At most 255 characters.
  bool setCurrentDatabase(const char* database);
  // At most 8,191 characters.
  bool setRestartString(const char* restartString);
  bool setActiveFile(const char* file);
  // A negative sub-phase is ignored (false).
  bool setSubPhase(OXRstSubPhases subPhase);
  void resetSubPhase();
  bool setCurrentThroughput(float throughput);
  bool setAverageThroughput(float throughput);
  // Up to 1,023 characters; the action travels with the record.
  bool concatPhaseParams(const char* params, OXJobStrCatAction action);

  // ---- Bit-only operations -----------------------------------------------
  bool SetIndexRestorePhase();
  bool SetLiveRestoreJob();
  bool resetSuccessFailCount();
  bool runPostOperationPhase();
  void invalidateSizes();

  // ---- Reporting -------------------------------------------------------------
  // A critical update waits for the Job Manager's acknowledgement on a pooled
  // session; a periodic one goes out on the own session without waiting.
  // `sendFailed` (may be null) is set when the acknowledged send failed.
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed = nullptr);
  // Tells OXD and the Job Manager that the phase or the job has ended, then
  // closes the pooled sessions. Bit 0 of completionMode: wait for the Job
  // Manager's acknowledgement.
  bool complete(OXJobStatus status, OXJobStatusFor statusFor, OXPendingCause pendingCause);
  bool complete(OXJobStatus status, int completionMode, bool flag, OXJobStatusFor statusFor,
                OXPendingCause pendingCause);
  bool complete(OXJobStatus status, int completionMode, bool flag, OXJobStatusFor statusFor,
                OXPendingCause pendingCause, int restartPhase);

 protected:
  // Fills `record` from the fields; its texts point into the client's own
  // strings, valid until the next setter call.
  void buildUpdateRecord(JMNWRstJobUpdate112& record) const;

  // Fields, in declaration order.
  int streamNumber;
  long long totFiles2Xfer;
  long long totFiles2Add;
  long long numSuccessful;
  long long numFailures;
  long long numSkipped;
  long long compBytes;
  long long uncompBytes;
  long long totBytes2Xfer;
  uint32_t flags;
  uint64_t flagsEx;
  std::string currentDatabase;
  int percentage;
  std::string restartString;
  OXRstSubPhases subPhase;
  std::string activeFile;
  long long searchedItems;
  float currentThroughput;
  float averageThroughput;
  long long readBytes;
  long long readTime;
  long long physicalWriteBytes;
  long long physicalWriteTime;
  long long nwTransBytes;
  long long nwTransTime;
  long long sidbLookups;
  long long sidbLookupTime;
  char phaseParams[1024];
  OXJobStrCatAction phaseParamsAction;

 private:
  void clearInterval();
};
