#include "platform/wire/records/BackupRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kBkpJobUpdate111Fields[] = {
    OXWIRE_U32(JMNWBkpJobUpdate111, reserved0),
    OXWIRE_I64(JMNWBkpJobUpdate111, jobId),
    OXWIRE_I32(JMNWBkpJobUpdate111, streamNumber),
    OXWIRE_U64(JMNWBkpJobUpdate111, flags),
    OXWIRE_I32(JMNWBkpJobUpdate111, startTime),
    OXWIRE_I32(JMNWBkpJobUpdate111, endTime),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, phaseParams),
    OXWIRE_I32(JMNWBkpJobUpdate111, phaseParamsAction),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, restartString),
    OXWIRE_I64(JMNWBkpJobUpdate111, uncompBytesToXfer),
    OXWIRE_I64(JMNWBkpJobUpdate111, filesToXfer),
    OXWIRE_I64(JMNWBkpJobUpdate111, uncompBytes),
    OXWIRE_I64(JMNWBkpJobUpdate111, compBytes),
    OXWIRE_I64(JMNWBkpJobUpdate111, filesXferred),
    OXWIRE_I32(JMNWBkpJobUpdate111, bkpLevel),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, mediaAgentName),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, mediaName),
    OXWIRE_I32(JMNWBkpJobUpdate111, mediaNumber),
    OXWIRE_I64(JMNWBkpJobUpdate111, referenceTime),
    OXWIRE_I32(JMNWBkpJobUpdate111, subPhase),
    OXWIRE_I64(JMNWBkpJobUpdate111, scanFileFailures),
    OXWIRE_I64(JMNWBkpJobUpdate111, scanFolderFailures),
    OXWIRE_I64(JMNWBkpJobUpdate111, backupFileFailures),
    OXWIRE_I64(JMNWBkpJobUpdate111, backupFolderFailures),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, shadowCopyId),
    OXWIRE_U32(JMNWBkpJobUpdate111, vssBackup),
    OXWIRE_I64(JMNWBkpJobUpdate111, bkpAttributes),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, oraBackupParameters),
    OXWIRE_I64(JMNWBkpJobUpdate111, mediaUsageTime),
    OXWIRE_U64(JMNWBkpJobUpdate111, flagsEx),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, activeFile),
    OXWIRE_I64(JMNWBkpJobUpdate111, foldersXferred),
    OXWIRE_U64(JMNWBkpJobUpdate111, numStreams),
    OXWIRE_CHARS(JMNWBkpJobUpdate111, jobToken),
    OXWIRE_I32(JMNWBkpJobUpdate111, scanType),
    OXWIRE_U32(JMNWBkpJobUpdate111, reserved376),
    OXWIRE_U64(JMNWBkpJobUpdate111, reserved384),
    OXWIRE_I64(JMNWBkpJobUpdate111, embeddedObjects),
    OXWIRE_I64(JMNWBkpJobUpdate111, skippedItems),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, referenceTimeBlob),
    OXWIRE_I64(JMNWBkpJobUpdate111, searchedItems),
    OXWIRE_I64(JMNWBkpJobUpdate111, nwTransBytes),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, indexingInfo),
    OXWIRE_I64(JMNWBkpJobUpdate111, stubSize),
    OXWIRE_TEXT(JMNWBkpJobUpdate111, proxyHostName),
    OXWIRE_U32(JMNWBkpJobUpdate111, mysqlProxyStatus),
    OXWIRE_U64(JMNWBkpJobUpdate111, flagsEx2),
    OXWIRE_I64(JMNWBkpJobUpdate111, uncompAppDataSize),
    OXWIRE_I64(JMNWBkpJobUpdate111, compAppDataSize),
    OXWIRE_I64(JMNWBkpJobUpdate111, committedFiles),
    OXWIRE_I64(JMNWBkpJobUpdate111, committedFolders),
    OXWIRE_I64(JMNWBkpJobUpdate111, readBytes),
    OXWIRE_I64(JMNWBkpJobUpdate111, readTime),
    OXWIRE_I64(JMNWBkpJobUpdate111, physicalWriteBytes),
    OXWIRE_I64(JMNWBkpJobUpdate111, physicalWriteTime),
    OXWIRE_I64(JMNWBkpJobUpdate111, nwTransTime),
    OXWIRE_I64(JMNWBkpJobUpdate111, sidbLookups),
    OXWIRE_I64(JMNWBkpJobUpdate111, sidbLookupTime),
};
constexpr PadDesc kBkpJobUpdate111Padding[] = {
    OXWIRE_PAD(JMNWBkpJobUpdate111, pad4),   OXWIRE_PAD(JMNWBkpJobUpdate111, pad20),
    OXWIRE_PAD(JMNWBkpJobUpdate111, pad100), OXWIRE_PAD(JMNWBkpJobUpdate111, pad156),
    OXWIRE_PAD(JMNWBkpJobUpdate111, pad180), OXWIRE_PAD(JMNWBkpJobUpdate111, pad196),
    OXWIRE_PAD(JMNWBkpJobUpdate111, pad244), OXWIRE_PAD(JMNWBkpJobUpdate111, pad372),
    OXWIRE_PAD(JMNWBkpJobUpdate111, pad380), OXWIRE_PAD(JMNWBkpJobUpdate111, pad460)};

constexpr FieldDesc kOracleItemFields[] = {
    OXWIRE_I32(JMNWOracleItem, instanceStatus),
    OXWIRE_TEXT(JMNWOracleItem, instanceName),
    OXWIRE_TEXT(JMNWOracleItem, instanceDetail),
};
constexpr PadDesc kOracleItemPadding[] = {OXWIRE_PAD(JMNWOracleItem, pad4)};
constexpr RecordDesc kOracleItemDesc =
    OXWIRE_RECORD_PADDED(JMNWOracleItem, 0u, kOracleItemFields, kOracleItemPadding);

constexpr FieldDesc kSetMultiOracleStatus61Fields[] = {
    OXWIRE_I64(JMNWSetMultiOracleStatus61, jobId),
    OXWIRE_CHARS(JMNWSetMultiOracleStatus61, jobToken),
    OXWIRE_U32(JMNWSetMultiOracleStatus61, itemCount),
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the width of the pointer slot
    OXWIRE_RECORDS(JMNWSetMultiOracleStatus61, items, itemCount, kOracleItemDesc),
};
constexpr PadDesc kSetMultiOracleStatus61Padding[] = {
    OXWIRE_PAD(JMNWSetMultiOracleStatus61, pad76)};

constexpr FieldDesc kExchangeNodeDiscoverSetFields[] = {
    OXWIRE_I64(JMNWExchangeNodeDiscoverSet, jobId),
    OXWIRE_U64(JMNWExchangeNodeDiscoverSet, waitForAck),
    OXWIRE_CHARS(JMNWExchangeNodeDiscoverSet, dbNode),
};
constexpr PadDesc kExchangeNodeDiscoverSetPadding[] = {
    OXWIRE_PAD(JMNWExchangeNodeDiscoverSet, pad276)};

constexpr FieldDesc kExchangeNodeDiscoverGetFields[] = {
    OXWIRE_I64(JMNWExchangeNodeDiscoverGet, jobId),
    OXWIRE_CHARS(JMNWExchangeNodeDiscoverGet, dbNode),
};
constexpr PadDesc kExchangeNodeDiscoverGetPadding[] = {
    OXWIRE_PAD(JMNWExchangeNodeDiscoverGet, pad268)};

constexpr FieldDesc kGetDCTMStreamForSAClientFields[] = {
    OXWIRE_I64(JMNWGetDCTMStreamForSAClient, jobId),
    OXWIRE_U32(JMNWGetDCTMStreamForSAClient, firstCount),
    OXWIRE_ARRAY(JMNWGetDCTMStreamForSAClient, firstValues, firstCount, FieldKind::kUInt64),
    OXWIRE_U32(JMNWGetDCTMStreamForSAClient, secondCount),
    OXWIRE_ARRAY(JMNWGetDCTMStreamForSAClient, secondValues, secondCount, FieldKind::kUInt64),
    OXWIRE_U32(JMNWGetDCTMStreamForSAClient, thirdCount),
    OXWIRE_ARRAY(JMNWGetDCTMStreamForSAClient, thirdValues, thirdCount, FieldKind::kInt32),
};
constexpr PadDesc kGetDCTMStreamForSAClientPadding[] = {
    OXWIRE_PAD(JMNWGetDCTMStreamForSAClient, pad12),
    OXWIRE_PAD(JMNWGetDCTMStreamForSAClient, pad28),
    OXWIRE_PAD(JMNWGetDCTMStreamForSAClient, pad44)};

constexpr FieldDesc kSetDCTMStreamForSAClientFields[] = {
    OXWIRE_I64(JMNWSetDCTMStreamForSAClient, jobId),
    OXWIRE_U64(JMNWSetDCTMStreamForSAClient, reserved8),
    OXWIRE_U64(JMNWSetDCTMStreamForSAClient, streamValue),
    OXWIRE_U32(JMNWSetDCTMStreamForSAClient, reserved24),
};
constexpr PadDesc kSetDCTMStreamForSAClientPadding[] = {
    OXWIRE_PAD(JMNWSetDCTMStreamForSAClient, pad28)};

constexpr FieldDesc kSetDCTMStatusForClientFields[] = {
    OXWIRE_I64(JMNWSetDCTMStatusForClient, jobId),
    OXWIRE_U64(JMNWSetDCTMStatusForClient, streamValue),
    OXWIRE_I32(JMNWSetDCTMStatusForClient, dctmStatus),
};
constexpr PadDesc kSetDCTMStatusForClientPadding[] = {
    OXWIRE_PAD(JMNWSetDCTMStatusForClient, pad20)};

constexpr FieldDesc kUpdateAssociationFields[] = {
    OXWIRE_I64(JMNWUpdateAssociation, jobId),      OXWIRE_I64(JMNWUpdateAssociation, itemId),
    OXWIRE_I64(JMNWUpdateAssociation, itemValue),  OXWIRE_CHARS(JMNWUpdateAssociation, itemText),
    OXWIRE_I32(JMNWUpdateAssociation, itemStatus),
};
constexpr PadDesc kUpdateAssociationPadding[] = {OXWIRE_PAD(JMNWUpdateAssociation, pad284)};
constexpr RecordDesc kUpdateAssociationDesc =
    OXWIRE_RECORD_PADDED(JMNWUpdateAssociation, JMNWUpdateAssociation::kType,
                         kUpdateAssociationFields, kUpdateAssociationPadding);

constexpr FieldDesc kUpdateAssociationReqFields[] = {
    OXWIRE_U32(JMNWUpdateAssociationReq, itemCount),
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the width of the pointer slot
    OXWIRE_RECORDS(JMNWUpdateAssociationReq, items, itemCount, kUpdateAssociationDesc),
};
constexpr PadDesc kUpdateAssociationReqPadding[] = {OXWIRE_PAD(JMNWUpdateAssociationReq, pad4)};

constexpr FieldDesc kSetWebFoldersForsyncUpdateFields[] = {
    OXWIRE_I64(JMNWSetWebFoldersForsyncUpdate, jobId),
    OXWIRE_U32(JMNWSetWebFoldersForsyncUpdate, folderCount),
    OXWIRE_ARRAY(JMNWSetWebFoldersForsyncUpdate, folderIds, folderCount, FieldKind::kUInt64),
};
constexpr PadDesc kSetWebFoldersForsyncUpdatePadding[] = {
    OXWIRE_PAD(JMNWSetWebFoldersForsyncUpdate, pad12)};

}  // namespace

const RecordDesc kBackupRecords[] = {
    OXWIRE_RECORD_PADDED(JMNWBkpJobUpdate111, JMNWBkpJobUpdate111::kType, kBkpJobUpdate111Fields,
                         kBkpJobUpdate111Padding),
    OXWIRE_RECORD_PADDED(JMNWSetMultiOracleStatus61, JMNWSetMultiOracleStatus61::kType,
                         kSetMultiOracleStatus61Fields, kSetMultiOracleStatus61Padding),
    OXWIRE_RECORD_PADDED(JMNWExchangeNodeDiscoverSet, JMNWExchangeNodeDiscoverSet::kType,
                         kExchangeNodeDiscoverSetFields, kExchangeNodeDiscoverSetPadding),
    OXWIRE_RECORD_PADDED(JMNWExchangeNodeDiscoverGet, JMNWExchangeNodeDiscoverGet::kType,
                         kExchangeNodeDiscoverGetFields, kExchangeNodeDiscoverGetPadding),
    OXWIRE_RECORD_PADDED(JMNWGetDCTMStreamForSAClient, JMNWGetDCTMStreamForSAClient::kType,
                         kGetDCTMStreamForSAClientFields, kGetDCTMStreamForSAClientPadding),
    OXWIRE_RECORD_PADDED(JMNWSetDCTMStreamForSAClient, JMNWSetDCTMStreamForSAClient::kType,
                         kSetDCTMStreamForSAClientFields, kSetDCTMStreamForSAClientPadding),
    OXWIRE_RECORD_PADDED(JMNWSetDCTMStatusForClient, JMNWSetDCTMStatusForClient::kType,
                         kSetDCTMStatusForClientFields, kSetDCTMStatusForClientPadding),
    kUpdateAssociationDesc,
    OXWIRE_RECORD_PADDED(JMNWUpdateAssociationReq, JMNWUpdateAssociationReq::kType,
                         kUpdateAssociationReqFields, kUpdateAssociationReqPadding),
    OXWIRE_RECORD_PADDED(JMNWSetWebFoldersForsyncUpdate, JMNWSetWebFoldersForsyncUpdate::kType,
                         kSetWebFoldersForsyncUpdateFields, kSetWebFoldersForsyncUpdatePadding),
};
// Ten entries at present; dividing the array size by the element size keeps the count right when
// records are added or removed.
const size_t kBackupRecordCount = sizeof(kBackupRecords) / sizeof(kBackupRecords[0]);

}  // namespace oxwire
