#pragma once
// OXBkpJobClient: the job client of a backup agent. The agent feeds it
// counters and job attributes between two reports; every setter stores its
// value and raises one change bit in `flags`, `flagsEx` or `flagsEx2`.
// `updateInfo` packs everything into one JMNWBkpJobUpdate111 and sends it; the
// bits tell the Job Manager which fields carry news and, for fields that
// several setters share, whether the value is an amount to add or a running
// total. A successful update clears the bits and the interval amounts; a
// failed one keeps them, so the next update carries both intervals.
//
// Where the operations live:
//   OXBkpJobClnt.cpp           fields, setters, updateInfo, complete
//   OXBkpJobClnt_requests.cpp  the requests only some agents make (database
//                              instances, mail node, document-server streams,
//                              virtual machines, web folders)
//
// Threads: no lock of its own. The setters and updateInfo touch the fields
// unguarded, so one worker drives a client at a time (or the agent
// serialises the calls). The setters do not allocate and make no system call
// (the text setters reuse the capacity their strings already hold).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "platform/MDTime.h"
#include "platform/oxjob_export.h"

struct JMNWBkpJobUpdate111;

// How the Job Manager combines the phase parameters with what it holds; the
// values are the Job Manager's and pass through unchanged.
enum OXJobStrCatAction : int32_t { OXJOB_STRCAT_NONE = 0 };
// The scan type the agent chose; the Job Manager's values.
enum JMScanType : int32_t { JM_SCAN_TYPE_NONE = 0 };
// The level a job is changed to; other values are the Job Manager's.
enum OXBkpLevel : int32_t { OXBKP_LEVEL_NONE = 0, OXBKP_LEVEL_FULL = 1 };

// One database instance of a multi-instance backup.
struct oracleBkpInstance {
  int32_t instanceStatus = 0;
  std::string instanceName;
  std::string instanceDetail;
};

class OXJOB_API OXBkpJobClient : public OXJobClient {
 public:
  OXBkpJobClient();
  ~OXBkpJobClient() override;

  // ---- Set-up and identity -------------------------------------------------
  // initialize() of the base, then the stream number (not negative). A
  // negative stream number gives false with the base initialised. `flag` is
  // accepted and not used.
  bool init(const char* serverName, long long jobId, int streamNumber,
            OXS_PLATFORMTYPE platformType, bool flag = false, const char* token = nullptr);
  int getStreamNumber() const { return streamNumber; }
  int getRCID() const { return streamNumber; }
  void setRCID(int rcId) { streamNumber = rcId; }
  // The stream number is then the reader-stream reservation id: every record
  // carries flagsEx 0x20 while this is set.
  void useRcidAsReservationId(bool useAsReservation) { useRcidAsReservation = useAsReservation; }
  void releaseOpenResources() { freeOpenHandles(); }

  // ---- Counters --------------------------------------------------------------
  // Validated ones refuse a negative value (and 0 where noted in the log
  // label's setter) and then change nothing. "ToAdd" and "add" setters add to
  // the interval amount unless noted; "SoFar" setters replace the running
  // total.
  bool setUncompBytesToXfer(long long bytes);
  bool addUncompBytesToXfer(long long bytes, bool replace = false);
  void setFilesToXfer(long long files);
  void addFilesToXfer(long long files, bool replace = false);
  void addFilesXferred(long long files);
  bool setFilesSoFar(long long files);
  bool addFilesIndexed(long long files);  // replaces
  void addCommittedFilesXferred(long long files);
  bool setCommittedFilesSoFar(long long files);
  void addFoldersXferred(long long folders);  // replaces
  bool setFoldersSoFar(long long folders);
  void addCommittedFoldersXferred(long long folders);
  bool setCompBytesToAdd(long long bytes);
  bool setCompBytesSoFar(long long bytes);
  bool setUnCompBytesToAdd(long long bytes);
  bool setUnCompBytesSoFar(long long bytes);
  bool addContentIdxDBSize(long long bytes);
  void setUncompAppDataSizeToAdd(long long bytes);
  void setCompAppDataSizeToAdd(long long bytes);
  bool setNwTransBytesToAdd(long long bytes);
  bool setNwTransBytesSoFar(long long bytes);
  bool setStubSize(long long bytes);
  bool addStubSize(long long bytes);
  // The failure counters replace: the agent reports its running count.
  bool addScanFileFailures(long long count);
  bool addScanFolderFailures(long long count);
  bool addBackupFileFailures(long long count);
  bool addBackupFolderFailures(long long count);
  bool addContentIdxFileFailures(long long count);
  bool addContentIdxFilesSkipped(long long count);
  void setNumStreams(unsigned long long streams);
  bool setReadBytesToAdd(long long bytes);
  bool setPhysicalWriteBytesToAdd(long long bytes);
  bool setSidbLookupsToAdd(long long lookups);
  bool setReadTimeToAdd(long long time);
  bool setPhysicalWriteTimeToAdd(long long time);
  bool setNwTransTimeToAdd(long long time);
  bool setSidbLookupTimeToAdd(long long time);
  bool setMediaUsageTimeToAdd(long long time);
  bool setMediaUsageTime(long long time);
  bool setEmbeddedObjectsToAdd(long long count);
  bool setSkippedItemsToAdd(long long count);
  bool setSearchedItems(long long count);  // raises no bit

  // ---- Texts -----------------------------------------------------------------
  // A null text is stored as empty, except for the restart string, which
  // refuses it.
  bool setRestartString(const char* restartString);
  bool setIndexingInfo(const char* info);
  void setReferenceTimeBlob(const char* blob);
  void setActiveFile(const char* file);
  void setShadowCopyId(const char* id);
  void overwriteShadowCopyId(const char* id);
  void setProxyHostName(const char* host);
  void setOraBackupParameters(const char* parameters);
  // Up to 1,023 characters; the action travels with the record (the client
  // itself concatenates nothing).
  bool concatPhaseParams(const char* params, OXJobStrCatAction action);

  // ---- Values ----------------------------------------------------------------
  bool setClientStartTime();
  // Raises the bit only: the end time is the constructed value.
  bool setClientEndTime();
  bool setReferenceTime(long long seconds);
  void convertToFull();
  void changeBkpLevelTo(OXBkpLevel level);
  void changeBkpLevelToFull();
  bool setSubPhase(int subPhase);
  void setVSSBackup(bool vss);
  void setMYSQLProxyStatus(bool status);
  void setScanType(JMScanType type);
  void setIndexingFailureFlag(bool failed, bool alsoSecond = false);
  // Within one update interval either a set or a reset goes out, never both:
  // the second of the two is refused with a log line.
  void setBkpAttributes(long long bits);
  void resetBkpAttributes(long long bits);
  // The reason is kept as a message event until the next update has run.
  void setScanTypeChangeReason(EvMessageContainer* reason);
  // For a full network host name; setMediaInfo2 for the short client name.
  bool setMediaInfo(const char* mediaAgentName, const char* mediaName, int mediaNumber);
  bool setMediaInfo2(const char* mediaAgentName, const char* mediaName, int mediaNumber);
  bool setSrcMediaAgent(const char* mediaAgentName);

  // ---- Bit-only operations -----------------------------------------------
  void setChunkCommitted();
  void resetFastUpdate();
  void runDifferentialPhase();
  void runLogBkpPhase();
  void setRunArchiveIndexPhase();
  void SkipImportAnalyticsPhase();
  void enableCommit();
  void runPostOperationPhase();
  void invalidatePreviousAttempts();
  void resetSuccessFailCount();
  void turnOffMetaDataCollection();
  void setChunkHandlerInitialized();
  void runFinalizePhaseForCloudApps();
  void disableCommit();
  void resubmitJobOnCompletion();
  bool setIndexQueriedForIncompleteLargeFiles();
  bool resetListOfVolumesWithMissingExtents();

  // ---- Reporting -------------------------------------------------------------
  // A critical update waits for the Job Manager's acknowledgement on a pooled
  // session; a periodic one goes out on the own session without waiting. True
  // when it went out (and was acknowledged). `sendFailed` (may be null) is set
  // when the acknowledged send failed.
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed = nullptr);
  // A periodic update sent under another stream number; the client's own
  // stream number is left as it was. `flag` is accepted and not used.
  bool updateInfoForStream(int streamNumber, bool flag = false);
  // Tells OXD and the Job Manager (acknowledged) that the phase or the job has
  // ended, then closes the pooled sessions of the process.
  bool complete(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase = 0,
                OXPendingCause pendingCause = OXPENDING_CAUSE_NONE);

  // ---- Requests of some agents ---------------------------------------------
  // Job id 0: the job id of the client's event base; null token: the client's.
  bool sendMultiOracleDone(const std::vector<oracleBkpInstance>& instances, long long jobId = 0,
                           const char* token = nullptr);
  bool setExchangeVururiziDBNode(const char* dbNode, bool wait);
  // With query false the node last obtained (empty at first); with query true
  // the Job Manager is asked. Null on failure. The text stays valid until the
  // next call.
  const char* getExchangeVururiziDBNode(bool query);
  bool getAllocatedStreamsForDCTMClient(std::vector<uint64_t>& first, std::vector<uint64_t>& second,
                                        std::vector<int32_t>& third);
  // The count is accepted and not carried.
  bool setAllocatedStreamsForDCTMClient(uint64_t streamValue, int count);
  bool setStatusForDCTMClient(uint64_t streamValue, int status);
  bool updateVMStatus(int itemId, int itemStatus, int itemValue, const char* itemText);
  // The three lists must be of one length.
  bool updateBulkVMStatus(const std::vector<int>& itemIds, int itemStatus,
                          const std::vector<int>& itemValues,
                          const std::vector<std::string>& itemTexts);
  bool setWebFoldersForSync(const std::vector<uint64_t>& folderIds);

 protected:
  // Fills `record` from the fields; texts point into the client's own
  // strings, valid until the next setter call.
  void buildUpdateRecord(JMNWBkpJobUpdate111& record) const;
  // Validated store shared by the counter setters.
  bool checked(long long value, bool zeroAccepted, const char* label);
  // Whether level-5 lines are written; sampled at set-up and at each update
  // so that the per-file setters need not read the settings.
  bool verbose() const { return verbose_; }

  // Fields, in declaration order.
  int streamNumber;
  MDTime clientStartTime;
  MDTime clientEndTime;
  char phaseParams[1024];
  OXJobStrCatAction phaseParamsAction;
  long long filesToXfer;
  long long filesXferred;
  long long foldersXferred;
  long long uncompBytesToXfer;
  long long uncompBytes;
  long long compBytes;
  long long mediaUsageTime;
  char* mediaAgentName;
  char* mediaName;
  int mediaNumber;
  long long referenceTime;
  std::string referenceTimeBlob;
  std::string restartString;
  std::string indexingInfo;
  OXBkpLevel bkpLevel;
  int subPhase;
  bool useRcidAsReservation;
  long long scanFileFailures;
  long long scanFolderFailures;
  long long backupFileFailures;
  long long backupFolderFailures;
  std::string shadowCopyId;
  std::string proxyHostName;
  std::string oraBackupParameters;
  bool vssBackup;
  long long bkpAttributes;
  std::string activeFile;
  unsigned long long numStreams;
  JMScanType scanType;
  unsigned char* scanTypeChangeReason;
  uint32_t flags;
  uint32_t flagsEx;
  uint32_t flagsEx2;
  std::string exchangeDbNode;
  long long embeddedObjects;
  long long skippedItems;
  long long searchedItems;
  long long nwTransBytes;
  long long uncompAppDataSize;
  long long compAppDataSize;
  long long committedFiles;
  long long stubSize;
  bool mysqlProxyStatus;
  long long committedFolders;
  long long readBytes;
  long long readTime;
  long long physicalWriteBytes;
  long long physicalWriteTime;
  long long nwTransTime;
  long long sidbLookups;
  long long sidbLookupTime;

 private:
  bool storeMediaInfo(const char* mediaAgentName, const char* mediaName, int mediaNumber,
                      bool secondForm);
  bool replaceMediaAgent(const char* name, const char* line);
  void refreshVerbose();
  void clearInterval();

  bool verbose_;
};
