#pragma once
// Records of the backup job client: the progress update and the requests that
// only some backup agents make (multi-instance database completion, mail
// database node, document-server streams, virtual machine status, web
// folders). Layouts are the machine's own: the session layer encodes them
// through the descriptors in BackupRecords.cpp.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

// Backup progress. The flag words tell the Job Manager which fields carry news
// and whether an amount is to be added or taken as a running total.
struct JMNWBkpJobUpdate111 {
  // A static member takes no room in the struct, so the code can sit here without shifting any
  // offset.
  static constexpr uint32_t kType = 0x13000133;
  // Members named reserved have a wire field; members named pad do not. In both, the number is the
  // byte offset in the struct.
  uint32_t reserved0;
  // Fills the gap that 8-byte alignment of jobId would leave anyway. Naming the gap makes it an
  // ordinary member that value-initialisation sets to zero.
  uint32_t pad4;
  int64_t jobId;
  int32_t streamNumber;
  uint32_t pad20;
  // First of three flag words, with flagsEx and flagsEx2 further down; they are separate wire
  // fields, not one wide value.
  uint64_t flags;
  // year, month, day, day of week, hour, minute, second
  int32_t startTime[7];
  // Starts at 32 + 7 * 4 = 60 and ends at 88, a multiple of 8, so phaseParams follows without
  // padding. Two arrays of odd length cancel out; lengthening just one of them would shift the
  // members behind it.
  int32_t endTime[7];
  // Points at text held elsewhere. The struct has no destructor, so the text must outlive the
  // encoding and be released by its owner.
  char* phaseParams;
  int32_t phaseParamsAction;
  uint32_t pad100;
  char* restartString;
  int64_t uncompBytesToXfer;
  int64_t filesToXfer;
  int64_t uncompBytes;
  int64_t compBytes;
  int64_t filesXferred;
  int32_t bkpLevel;
  uint32_t pad156;
  char* mediaAgentName;
  char* mediaName;
  int32_t mediaNumber;
  uint32_t pad180;
  int64_t referenceTime;
  int32_t subPhase;
  uint32_t pad196;
  int64_t scanFileFailures;
  int64_t scanFolderFailures;
  int64_t backupFileFailures;
  int64_t backupFolderFailures;
  char* shadowCopyId;
  // A 32-bit number rather than a bool, in keeping with its U32 wire field.
  uint32_t vssBackup;
  uint32_t pad244;
  int64_t bkpAttributes;
  char* oraBackupParameters;
  int64_t mediaUsageTime;
  uint64_t flagsEx;
  char* activeFile;
  int64_t foldersXferred;
  uint64_t numStreams;
  // Stored inline, 64 bytes from 304 to 368, so copying the struct copies the token, whereas the
  // char pointers would still share their text.
  char jobToken[64];
  int32_t scanType;
  uint32_t pad372;
  // Sent as a field, though the words on both sides of it, pad372 and pad380, are not.
  uint32_t reserved376;
  uint32_t pad380;
  uint64_t reserved384;
  int64_t embeddedObjects;
  int64_t skippedItems;
  char* referenceTimeBlob;
  int64_t searchedItems;
  int64_t nwTransBytes;
  char* indexingInfo;
  int64_t stubSize;
  char* proxyHostName;
  uint32_t mysqlProxyStatus;
  uint32_t pad460;
  uint64_t flagsEx2;
  int64_t uncompAppDataSize;
  int64_t compAppDataSize;
  int64_t committedFiles;
  int64_t committedFolders;
  int64_t readBytes;
  int64_t readTime;
  int64_t physicalWriteBytes;
  int64_t physicalWriteTime;
  int64_t nwTransTime;
  int64_t sidbLookups;
  // Ends the struct at 552 + 8 = 560. A member appended after this one changes the size check but
  // leaves the earlier offsets alone.
  int64_t sidbLookupTime;
};

// One database instance of a multi-instance completion; travels only inside
// JMNWSetMultiOracleStatus61.
struct JMNWOracleItem {
  // No kType precedes this member: the item cannot be sent by itself, and its descriptor uses code
  // 0.
  int32_t instanceStatus;
  uint32_t pad4;
  char* instanceName;
  char* instanceDetail;
};

// The count ends at 76 and items needs an 8-byte boundary, hence pad76 and the pointer at 80.
struct JMNWSetMultiOracleStatus61 {
  static constexpr uint32_t kType = 0x130000c3;
  int64_t jobId;
  char jobToken[64];
  uint32_t itemCount;
  uint32_t pad76;
  JMNWOracleItem* items;  // itemCount entries; null when the count is 0
};

struct JMNWExchangeNodeDiscoverSet {
  static constexpr uint32_t kType = 0x130000d8;
  int64_t jobId;
  uint64_t waitForAck;  // 1 when the sender waits for the acknowledgement
  // 260 bytes from offset 16 end at 276, and pad276 rounds the struct up to 280.
  char dbNode[260];
  uint32_t pad276;
};

// Request (dbNode zero) and reply (the node) share the type code.
struct JMNWExchangeNodeDiscoverGet {
  // As both directions use this code, a receiver has to know from context whether it holds the
  // request or the reply.
  static constexpr uint32_t kType = 0x130000d9;
  int64_t jobId;
  char dbNode[260];
  uint32_t pad268;
};

// Request and reply share the type code. The request carries one zero entry
// in each array.
struct JMNWGetDCTMStreamForSAClient {
  static constexpr uint32_t kType = 0x130000f0;
  int64_t jobId;
  // Counts entries of firstValues, not bytes. The three counts are independent, so the arrays may
  // differ in length.
  uint32_t firstCount;
  uint32_t pad12;
  uint64_t* firstValues;
  uint32_t secondCount;
  uint32_t pad28;
  uint64_t* secondValues;
  uint32_t thirdCount;
  uint32_t pad44;
  // 32-bit elements, unlike the two arrays above; the descriptor names that kind separately.
  int32_t* thirdValues;
};

// streamValue lies at offset 16 here but at 8 in JMNWSetDCTMStatusForClient, so the two structs
// are not interchangeable.
struct JMNWSetDCTMStreamForSAClient {
  static constexpr uint32_t kType = 0x130000f1;
  int64_t jobId;
  uint64_t reserved8;
  uint64_t streamValue;
  uint32_t reserved24;
  uint32_t pad28;
};

struct JMNWSetDCTMStatusForClient {
  static constexpr uint32_t kType = 0x130000ef;
  int64_t jobId;
  uint64_t streamValue;
  int32_t dctmStatus;
  uint32_t pad20;
};

// Status of one virtual machine; sent alone, or as an element of
// JMNWUpdateAssociationReq.
struct JMNWUpdateAssociation {
  // Used when the struct is sent alone; the same descriptor, code included, also serves as the
  // element form in the request below.
  static constexpr uint32_t kType = 0x130000fa;
  int64_t jobId;
  int64_t itemId;
  int64_t itemValue;
  // Readers must stop at 256 bytes instead of searching for a zero, or they would run on into
  // itemStatus.
  char itemText[256];  // no terminator when the text fills it
  int32_t itemStatus;
  uint32_t pad284;
};

struct JMNWUpdateAssociationReq {
  static constexpr uint32_t kType = 0x130000fe;
  uint32_t itemCount;
  uint32_t pad4;
  // itemCount structs of 288 bytes, stored one after another rather than as an array of pointers.
  // Each carries its own jobId.
  JMNWUpdateAssociation* items;
};

struct JMNWSetWebFoldersForsyncUpdate {
  static constexpr uint32_t kType = 0x1300011e;
  int64_t jobId;
  uint32_t folderCount;
  uint32_t pad12;
  uint64_t* folderIds;
};

// Checks one member's offset and builds the message from the names, for example
// "JMNWBkpJobUpdate111::jobId". It is undefined again below so that it does not leak into files
// that include this header.
#define OXJOB_BKP_AT_(S, m, off) static_assert(offsetof(S, m) == (off), #S "::" #m)

// The size check also covers what the offset checks cannot see, such as padding behind the last
// member.
static_assert(sizeof(JMNWBkpJobUpdate111) == 560, "JMNWBkpJobUpdate111 size");
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, reserved0, 0);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, jobId, 8);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, streamNumber, 16);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, flags, 24);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, startTime, 32);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, endTime, 60);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, phaseParams, 88);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, phaseParamsAction, 96);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, restartString, 104);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, uncompBytesToXfer, 112);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, filesToXfer, 120);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, uncompBytes, 128);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, compBytes, 136);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, filesXferred, 144);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, bkpLevel, 152);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, mediaAgentName, 160);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, mediaName, 168);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, mediaNumber, 176);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, referenceTime, 184);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, subPhase, 192);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, scanFileFailures, 200);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, scanFolderFailures, 208);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, backupFileFailures, 216);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, backupFolderFailures, 224);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, shadowCopyId, 232);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, vssBackup, 240);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, bkpAttributes, 248);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, oraBackupParameters, 256);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, mediaUsageTime, 264);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, flagsEx, 272);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, activeFile, 280);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, foldersXferred, 288);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, numStreams, 296);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, jobToken, 304);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, scanType, 368);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, reserved376, 376);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, reserved384, 384);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, embeddedObjects, 392);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, skippedItems, 400);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, referenceTimeBlob, 408);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, searchedItems, 416);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, nwTransBytes, 424);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, indexingInfo, 432);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, stubSize, 440);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, proxyHostName, 448);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, mysqlProxyStatus, 456);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, flagsEx2, 464);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, uncompAppDataSize, 472);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, compAppDataSize, 480);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, committedFiles, 488);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, committedFolders, 496);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, readBytes, 504);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, readTime, 512);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, physicalWriteBytes, 520);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, physicalWriteTime, 528);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, nwTransTime, 536);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, sidbLookups, 544);
OXJOB_BKP_AT_(JMNWBkpJobUpdate111, sidbLookupTime, 552);

// 4 + 4 + 8 + 8 = 24 with 8-byte pointers; with 4-byte pointers it would be 16 and the build would
// fail.
static_assert(sizeof(JMNWOracleItem) == 24, "JMNWOracleItem size");
OXJOB_BKP_AT_(JMNWOracleItem, instanceStatus, 0);
OXJOB_BKP_AT_(JMNWOracleItem, instanceName, 8);
OXJOB_BKP_AT_(JMNWOracleItem, instanceDetail, 16);

static_assert(sizeof(JMNWSetMultiOracleStatus61) == 88, "JMNWSetMultiOracleStatus61 size");
OXJOB_BKP_AT_(JMNWSetMultiOracleStatus61, jobId, 0);
OXJOB_BKP_AT_(JMNWSetMultiOracleStatus61, jobToken, 8);
OXJOB_BKP_AT_(JMNWSetMultiOracleStatus61, itemCount, 72);
OXJOB_BKP_AT_(JMNWSetMultiOracleStatus61, items, 80);

static_assert(sizeof(JMNWExchangeNodeDiscoverSet) == 280, "JMNWExchangeNodeDiscoverSet size");
OXJOB_BKP_AT_(JMNWExchangeNodeDiscoverSet, jobId, 0);
OXJOB_BKP_AT_(JMNWExchangeNodeDiscoverSet, waitForAck, 8);
OXJOB_BKP_AT_(JMNWExchangeNodeDiscoverSet, dbNode, 16);

static_assert(sizeof(JMNWExchangeNodeDiscoverGet) == 272, "JMNWExchangeNodeDiscoverGet size");
OXJOB_BKP_AT_(JMNWExchangeNodeDiscoverGet, jobId, 0);
OXJOB_BKP_AT_(JMNWExchangeNodeDiscoverGet, dbNode, 8);

static_assert(sizeof(JMNWGetDCTMStreamForSAClient) == 56, "JMNWGetDCTMStreamForSAClient size");
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, jobId, 0);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, firstCount, 8);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, firstValues, 16);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, secondCount, 24);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, secondValues, 32);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, thirdCount, 40);
OXJOB_BKP_AT_(JMNWGetDCTMStreamForSAClient, thirdValues, 48);

static_assert(sizeof(JMNWSetDCTMStreamForSAClient) == 32, "JMNWSetDCTMStreamForSAClient size");
OXJOB_BKP_AT_(JMNWSetDCTMStreamForSAClient, jobId, 0);
OXJOB_BKP_AT_(JMNWSetDCTMStreamForSAClient, reserved8, 8);
OXJOB_BKP_AT_(JMNWSetDCTMStreamForSAClient, streamValue, 16);
OXJOB_BKP_AT_(JMNWSetDCTMStreamForSAClient, reserved24, 24);

static_assert(sizeof(JMNWSetDCTMStatusForClient) == 24, "JMNWSetDCTMStatusForClient size");
OXJOB_BKP_AT_(JMNWSetDCTMStatusForClient, jobId, 0);
OXJOB_BKP_AT_(JMNWSetDCTMStatusForClient, streamValue, 8);
OXJOB_BKP_AT_(JMNWSetDCTMStatusForClient, dctmStatus, 16);

// 24 + 256 + 4 gives 284, and pad284 brings it to 288, a multiple of 8, so jobId stays aligned in
// consecutive elements of an array.
static_assert(sizeof(JMNWUpdateAssociation) == 288, "JMNWUpdateAssociation size");
OXJOB_BKP_AT_(JMNWUpdateAssociation, jobId, 0);
OXJOB_BKP_AT_(JMNWUpdateAssociation, itemId, 8);
OXJOB_BKP_AT_(JMNWUpdateAssociation, itemValue, 16);
OXJOB_BKP_AT_(JMNWUpdateAssociation, itemText, 24);
OXJOB_BKP_AT_(JMNWUpdateAssociation, itemStatus, 280);

static_assert(sizeof(JMNWUpdateAssociationReq) == 16, "JMNWUpdateAssociationReq size");
OXJOB_BKP_AT_(JMNWUpdateAssociationReq, itemCount, 0);
OXJOB_BKP_AT_(JMNWUpdateAssociationReq, items, 8);

static_assert(sizeof(JMNWSetWebFoldersForsyncUpdate) == 24, "JMNWSetWebFoldersForsyncUpdate size");
OXJOB_BKP_AT_(JMNWSetWebFoldersForsyncUpdate, jobId, 0);
OXJOB_BKP_AT_(JMNWSetWebFoldersForsyncUpdate, folderCount, 8);
OXJOB_BKP_AT_(JMNWSetWebFoldersForsyncUpdate, folderIds, 16);

#undef OXJOB_BKP_AT_

// Change bits of JMNWBkpJobUpdate111::flags. Every bit of the three words lies in
// the low 32, which is what the backup client keeps of each.
namespace bkp_flags {
constexpr uint32_t kClientStartTime = 0x1;
constexpr uint32_t kClientEndTime = 0x2;
constexpr uint32_t kPhaseParams = 0x4;
constexpr uint32_t kUnCompBytesToAdd = 0x8;
constexpr uint32_t kCompBytesToAdd = 0x10;
constexpr uint32_t kRestartString = 0x20;
constexpr uint32_t kUncompBytesToXfer = 0x40;
constexpr uint32_t kFilesToXfer = 0x80;
constexpr uint32_t kFilesXferred = 0x100;
constexpr uint32_t kMediaInfo = 0x200;
constexpr uint32_t kReferenceTime = 0x400;
constexpr uint32_t kConvertToFull = 0x800;
constexpr uint32_t kCompBytesSoFar = 0x2000;
constexpr uint32_t kUnCompBytesSoFar = 0x4000;
constexpr uint32_t kSubPhase = 0x8000;
constexpr uint32_t kBkpLevel = 0x10000;
constexpr uint32_t kFilesSoFar = 0x20000;
constexpr uint32_t kScanFileFailures = 0x40000;
constexpr uint32_t kScanFolderFailures = 0x80000;
constexpr uint32_t kBackupFileFailures = 0x100000;
constexpr uint32_t kBackupFolderFailures = 0x200000;
constexpr uint32_t kShadowCopyId = 0x400000;
constexpr uint32_t kVssBackup = 0x800000;
constexpr uint32_t kSetBkpAttributes = 0x1000000;
constexpr uint32_t kOraBackupParameters = 0x2000000;
constexpr uint32_t kContentIdxFileFailures = 0x4000000;
constexpr uint32_t kContentIdxFilesSkipped = 0x8000000;
constexpr uint32_t kContentIdxDBSize = 0x10000000;
constexpr uint32_t kFilesIndexed = 0x20000000;
constexpr uint32_t kMediaUsageTimeToAdd = 0x40000000;
}  // namespace bkp_flags

// Change bits of JMNWBkpJobUpdate111::flagsEx.
namespace bkp_flags_ex {
constexpr uint32_t kChunkCommitted = 0x1;
constexpr uint32_t kActiveFile = 0x2;
constexpr uint32_t kFoldersXferred = 0x4;
constexpr uint32_t kFoldersSoFar = 0x8;
constexpr uint32_t kNumStreams = 0x10;
constexpr uint32_t kRcidIsReservation = 0x20;
constexpr uint32_t kIndexingFailed = 0x40;
constexpr uint32_t kIndexingSucceeded = 0x80;
constexpr uint32_t kCriticalUpdate = 0x100;
constexpr uint32_t kScanType = 0x200;
constexpr uint32_t kScanTypeChangeReason = 0x400;
constexpr uint32_t kResetFastUpdate = 0x800;
constexpr uint32_t kDifferentialPhase = 0x1000;
constexpr uint32_t kSkippedItemsToAdd = 0x2000;
constexpr uint32_t kEmbeddedObjectsToAdd = 0x4000;
constexpr uint32_t kSrcMediaAgent = 0x8000;
constexpr uint32_t kReferenceTimeBlob = 0x10000;
constexpr uint32_t kMediaUsageTime = 0x20000;
constexpr uint32_t kResetBkpAttributes = 0x40000;
constexpr uint32_t kLogBkpPhase = 0x80000;
constexpr uint32_t kNwTransBytesSoFar = 0x100000;
constexpr uint32_t kNwTransBytesToAdd = 0x200000;
constexpr uint32_t kArchiveIndexPhase = 0x400000;
constexpr uint32_t kIndexingInfo = 0x800000;
constexpr uint32_t kToXferReplaced = 0x1000000;
constexpr uint32_t kOverwriteShadowCopyId = 0x2000000;
constexpr uint32_t kSkipImportAnalytics = 0x4000000;
constexpr uint32_t kStubSize = 0x8000000;
constexpr uint32_t kUncompAppDataSize = 0x10000000;
constexpr uint32_t kCompAppDataSize = 0x20000000;
constexpr uint32_t kMysqlProxyStatus = 0x40000000;
}  // namespace bkp_flags_ex

// Change bits of JMNWBkpJobUpdate111::flagsEx2.
namespace bkp_flags_ex2 {
constexpr uint32_t kProxyHostName = 0x1;
constexpr uint32_t kCommittedFilesXferred = 0x2;
constexpr uint32_t kCommittedFilesSoFar = 0x4;
constexpr uint32_t kMediaInfo2 = 0x8;
constexpr uint32_t kIndexingSecondFailure = 0x10;
constexpr uint32_t kCommittedFoldersXferred = 0x20;
constexpr uint32_t kEnableCommit = 0x40;
constexpr uint32_t kPostOperationPhase = 0x80;
constexpr uint32_t kInvalidatePreviousAttempts = 0x100;
constexpr uint32_t kResetSuccessFailCount = 0x200;
constexpr uint32_t kTurnOffMetaData = 0x400;
constexpr uint32_t kChunkHandlerInitialized = 0x800;
constexpr uint32_t kFinalizePhaseForCloudApps = 0x1000;
constexpr uint32_t kDisableCommit = 0x2000;
constexpr uint32_t kResubmitOnCompletion = 0x4000;
constexpr uint32_t kReadBytesToAdd = 0x8000;
constexpr uint32_t kReadTimeToAdd = 0x10000;
constexpr uint32_t kWriteBytesToAdd = 0x20000;
constexpr uint32_t kWriteTimeToAdd = 0x40000;
constexpr uint32_t kNwTransTimeToAdd = 0x80000;
constexpr uint32_t kSidbLookupsToAdd = 0x100000;
constexpr uint32_t kSidbLookupTimeToAdd = 0x200000;
constexpr uint32_t kIndexQueriedLargeFiles = 0x400000;
constexpr uint32_t kResetVolumesMissingExtents = 0x800000;
}  // namespace bkp_flags_ex2

namespace oxwire {

extern const RecordDesc kBackupRecords[];
// Needed because the array is declared without a bound, so sizeof cannot be applied to it outside
// the defining file.
extern const size_t kBackupRecordCount;

}  // namespace oxwire
