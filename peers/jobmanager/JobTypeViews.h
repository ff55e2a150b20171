#pragma once
// What the reference Job Manager holds for the restore, continuous-
// replication, administrative and archive-check jobs, worked out from the
// records it accepted (JobTypeRecords.h). Each record also appears as it was
// decoded, field by field: its layout with the text members cleared, and the
// texts beside it (nullopt: absent on the wire).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/wire/records/AdminRecords.h"
#include "platform/wire/records/ArchCheckRecords.h"
#include "platform/wire/records/CdrRecords.h"
#include "platform/wire/records/RestoreRecords.h"

namespace oxpeers {

class JobManagerPeer;

// ---- Restore -------------------------------------------------------------------

struct RestoreUpdateView {
  JMNWRstJobUpdate112 record{};  // texts cleared
  std::optional<std::string> currentDatabase, restartString, activeFile, phaseParams;
};

struct RestoreJobView {
  std::vector<RestoreUpdateView> updates;  // in arrival order
  uint64_t criticalUpdates = 0;
  uint32_t flagsSeen = 0;
  uint64_t flagsExSeen = 0;
  // Amounts added up and running totals replaced as the bits say; a
  // success/failure reset starts both counts again.
  int64_t numSuccessful = 0, numFailures = 0, numSkipped = 0;
  int64_t totFiles2Xfer = 0, totFiles2Add = 0, totBytes2Xfer = 0;
  int64_t compBytes = 0, uncompBytes = 0, searchedItems = 0;
  int64_t readBytes = 0, readTime = 0, physicalWriteBytes = 0, physicalWriteTime = 0;
  int64_t nwTransBytes = 0, nwTransTime = 0, sidbLookups = 0, sidbLookupTime = 0;
  int32_t percentage = 0, subPhase = 0, phaseParamsAction = 0;
  float currentThroughput = 0.0f, averageThroughput = 0.0f;
  std::string currentDatabase, restartString, activeFile, phaseParams;
};

std::optional<RestoreJobView> restoreView(JobManagerPeer& jm, int64_t jobId);

// ---- Continuous replication --------------------------------------------------

struct CdrUpdateView {
  JMNWCdrJobUpdate record{};  // currentFile cleared
  std::optional<std::string> currentFile;
};

struct CdrJobView {
  int32_t pairId = 0;  // 0: no pair known for the job
  std::vector<CdrUpdateView> updates;
  std::vector<JMNWCdrJobRequest> requests;  // start requests accepted
  // The replication state as a state query answers it.
  JMNWCDRJobStateResponse state{};
};

std::optional<CdrJobView> cdrView(JobManagerPeer& jm, int64_t jobId);

// ---- Administrative ----------------------------------------------------------

struct VMProvisioningView {
  JMNWVMProvisioningUpdate100 record{};
  std::optional<std::string> clientNameToDelete;
};
struct PatchUpdateView {
  JMNWTorvaneUpdateStatus100 record{};
  std::optional<std::string> statusText;
};
struct SelectiveDeleteView {
  JMNWSelectiveDeleteUpdate record{};  // arrays cleared
  std::vector<uint64_t> indexFirstValues, indexSecondValues;
};
struct FdcUpdateView {
  JMNWFDCJobUpdate record{};
  std::optional<std::string> restartString;
};

struct AdminJobView {
  std::vector<VMProvisioningView> vmProvisioning;
  std::vector<JMNWPercentCompleteUpdate> drOrchestration, blrOperation, sendLogFile;
  std::vector<PatchUpdateView> patchUpdates;
  std::vector<JMNWLibraryOperationsUpdate> libraryOperations;
  std::vector<SelectiveDeleteView> selectiveDelete;
  std::vector<FdcUpdateView> fdcUpdates;
  uint64_t criticalFdcUpdates = 0;
};

std::optional<AdminJobView> adminView(JobManagerPeer& jm, int64_t jobId);

// ---- Archive check -----------------------------------------------------------

struct ArchCheckRecordView {
  JMNWArchCheckJobUpdate record{};  // texts cleared
  std::optional<std::string> restartString, srcMediaAgent;
};

// One XML update entry; `fields` names the indexes that were set.
struct ArchCheckEntryView {
  std::vector<int> fields;
  int64_t updateFlags = 0, jobId = 0, percentDone = 0, copyId = 0, extraAmount = 0;
  int64_t dataProcessed = 0, totalDataToProcess = 0, mediaUsageTime = 0;
  int64_t sourceStream = 0, sourceRcid = 0, totalToCopy = 0;
  int64_t streamDataProcessed = 0, streamMediaUsageTime = 0;
  std::string restartString, srcMediaAgent, jobToken;
  bool has(int index) const;
};

struct ArchCheckBulkView {
  int64_t jobId = 0, reserved = 0;
  std::optional<std::string> jobToken;
  std::vector<ArchCheckEntryView> entries;
};

struct StreamNoticeView {
  bool begin = true;  // false: a completion
  int64_t status = 0, rcid = 0, stream = 0, fourthValue = 0, flag = 0;
};

struct ArchCheckCopyTotals {
  int64_t dataProcessed = 0, mediaUsageTime = 0, extraAmount = 0;
};
struct ArchCheckStreamTotals {
  int64_t dataProcessed = 0, mediaUsageTime = 0, totalToCopy = 0;
  int32_t rcid = 0;
};

struct ArchCheckJobView {
  std::vector<ArchCheckRecordView> records;  // fixed records
  std::vector<ArchCheckBulkView> bulks;      // XML batches
  std::vector<StreamNoticeView> notices;     // in arrival order
  uint64_t streamMessages = 0;
  // Every report (fixed record or entry) with bit 0x4 adds its copy amounts;
  // one with bit 0x80 replaces the stream's running totals unless they were
  // larger already; key (copy, stream).
  std::map<int64_t, ArchCheckCopyTotals> copies;
  std::map<std::pair<int64_t, int64_t>, ArchCheckStreamTotals> streams;
  std::string restartString, srcMediaAgent;
  int64_t totalDataToProcess = 0, percentDone = 0;
};

std::optional<ArchCheckJobView> archCheckView(JobManagerPeer& jm, int64_t jobId);

}  // namespace oxpeers
