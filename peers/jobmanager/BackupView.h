#pragma once
// What the reference Job Manager keeps of a backup job: the totals of each
// stream as the progress records' bits say to read them (amounts added,
// running totals replaced), the job's texts and media information, the last
// record as decoded, and the agent-specific requests.
//
// Where things live in the store (for other record families that read them):
//   backup_jobs(job_id)                     texts, media, restart_string,
//                                           db_node, the last record's payload
//   backup_streams(job_id, stream_number)   the counters of each stream
//   backup_requests(job_id, type, ...)      the one-way requests, in order

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxpeers {

class JobManagerPeer;

// The counters of one stream (or, summed, of the job).
struct BackupTotals {
  int64_t filesToXfer = 0, filesXferred = 0, foldersXferred = 0;
  int64_t uncompBytesToXfer = 0, uncompBytes = 0, compBytes = 0;
  int64_t mediaUsageTime = 0;
  int64_t scanFileFailures = 0, scanFolderFailures = 0;
  int64_t backupFileFailures = 0, backupFolderFailures = 0;
  int64_t embeddedObjects = 0, skippedItems = 0, searchedItems = 0;
  int64_t nwTransBytes = 0, stubSize = 0;
  int64_t uncompAppDataSize = 0, compAppDataSize = 0;
  int64_t committedFiles = 0, committedFolders = 0;
  int64_t readBytes = 0, readTime = 0, physicalWriteBytes = 0, physicalWriteTime = 0;
  int64_t nwTransTime = 0, sidbLookups = 0, sidbLookupTime = 0;
};

struct BackupStreamView {
  int32_t streamNumber = 0;
  bool reservation = false;  // the number is a reader-stream reservation id
  uint64_t updates = 0;
  BackupTotals totals;
};

// A progress record as the peer decoded it; absent texts are nullopt.
struct BackupUpdateView {
  uint32_t reserved0 = 0;
  int64_t jobId = 0;
  int32_t streamNumber = 0;
  uint64_t flags = 0, flagsEx = 0, flagsEx2 = 0;
  int32_t startTime[7] = {}, endTime[7] = {};
  std::optional<std::string> phaseParams, restartString, mediaAgentName, mediaName;
  std::optional<std::string> shadowCopyId, oraBackupParameters, activeFile;
  std::optional<std::string> referenceTimeBlob, indexingInfo, proxyHostName;
  int32_t phaseParamsAction = 0, bkpLevel = 0, mediaNumber = 0, subPhase = 0, scanType = 0;
  int64_t referenceTime = 0, bkpAttributes = 0;
  uint32_t vssBackup = 0, mysqlProxyStatus = 0, reserved376 = 0;
  uint64_t numStreams = 0, reserved384 = 0;
  std::string jobToken;
  BackupTotals values;  // the counters exactly as the record carried them
};

struct BackupRequestView {
  uint32_t type = 0;
  int64_t value1 = 0, value2 = 0, value3 = 0;  // per type: see BackupHandlers.cpp
  std::string text;
};

struct BackupJobView {
  // What the progress records said, per stream and summed over the streams.
  std::vector<BackupStreamView> streams;
  BackupTotals totals;
  uint64_t updates = 0, criticalUpdates = 0;
  // Every bit any update raised.
  uint64_t flagsSeen = 0, flagsExSeen = 0, flagsEx2Seen = 0;
  std::string phaseParams, restartString, activeFile, shadowCopyId, oraBackupParameters;
  std::string referenceTimeBlob, indexingInfo, proxyHostName, mediaAgentName, mediaName;
  int32_t phaseParamsAction = 0, mediaNumber = 0, bkpLevel = 0, subPhase = 0, scanType = 0;
  int64_t referenceTime = 0, bkpAttributes = 0;
  bool vssBackup = false, mysqlProxyStatus = false, convertedToFull = false;
  uint64_t numStreams = 0;
  std::optional<BackupUpdateView> lastUpdate;
  std::string dbNode;
  // The one-way requests of some agents, in arrival order.
  std::vector<BackupRequestView> requests;
};

// Null for a job the peer does not know.
std::optional<BackupJobView> backupView(JobManagerPeer& jm, int64_t jobId);
// The views of every job with backup records (onlyJob 0) or of one, from one
// statement per table. Without `withRecords`, only what a job table shows:
// updates, sub-phase, active file, restart string, media name and totals.
std::map<int64_t, BackupJobView> backupViews(JobManagerPeer& jm, int64_t onlyJob, bool withRecords);

// What the job table shows of a backup job.
struct BackupTableFacts {
  int64_t jobId = 0;
  uint64_t updates = 0;
  int32_t subPhase = 0;
  // The restart string, in BackupTable::texts.
  size_t restartAt = 0, restartSize = 0;
  int64_t filesToXfer = 0, filesXferred = 0, bytesToXfer = 0, bytesXferred = 0;
};
struct BackupTable {
  std::vector<BackupTableFacts> jobs;
  // The jobs' texts one after the other: one block, not one per job.
  std::string texts;
  std::string_view restartString(const BackupTableFacts& f) const {
    return std::string_view(texts).substr(f.restartAt, f.restartSize);
  }
};
// Those of every job with backup records, in job order, from one pass over
// each backup table and without a map: the list of thousands of jobs.
BackupTable backupTableFacts(JobManagerPeer& jm);

}  // namespace oxpeers
