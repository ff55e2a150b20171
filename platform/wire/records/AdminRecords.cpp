#include "platform/wire/records/AdminRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kVMProvisioningUpdate100Fields[] = {
    OXWIRE_I64(JMNWVMProvisioningUpdate100, jobId),
    OXWIRE_I32(JMNWVMProvisioningUpdate100, percentComplete),
    OXWIRE_I32(JMNWVMProvisioningUpdate100, opType),
    OXWIRE_I64(JMNWVMProvisioningUpdate100, childJobId),
    OXWIRE_U32(JMNWVMProvisioningUpdate100, updateFlags),
    OXWIRE_TEXT(JMNWVMProvisioningUpdate100, clientNameToDelete),
    OXWIRE_I32(JMNWVMProvisioningUpdate100, preemptability),
};
constexpr PadDesc kVMProvisioningUpdate100Padding[] = {
    OXWIRE_PAD(JMNWVMProvisioningUpdate100, pad28), OXWIRE_PAD(JMNWVMProvisioningUpdate100, pad44)};

constexpr FieldDesc kPercentCompleteUpdateFields[] = {
    OXWIRE_I64(JMNWPercentCompleteUpdate, jobId),
    OXWIRE_I32(JMNWPercentCompleteUpdate, percentComplete),
};
constexpr PadDesc kPercentCompleteUpdatePadding[] = {OXWIRE_PAD(JMNWDROrchestrationUpdate, pad12)};

constexpr FieldDesc kTorvaneUpdateStatus100Fields[] = {
    OXWIRE_I64(JMNWTorvaneUpdateStatus100, jobId),
    OXWIRE_I64(JMNWTorvaneUpdateStatus100, remainingAmount),
    OXWIRE_I64(JMNWTorvaneUpdateStatus100, intervalAmount),
    OXWIRE_I64(JMNWTorvaneUpdateStatus100, intervalValue),
    OXWIRE_TEXT(JMNWTorvaneUpdateStatus100, statusText),
};

// No variable members: the payload is 8 bytes of jobId plus four 4-byte ints, 24 in all.
constexpr FieldDesc kLibraryOperationsUpdateFields[] = {
    OXWIRE_I64(JMNWLibraryOperationsUpdate, jobId),
    OXWIRE_I32(JMNWLibraryOperationsUpdate, progressValue1),
    OXWIRE_I32(JMNWLibraryOperationsUpdate, progressValue2),
    OXWIRE_I32(JMNWLibraryOperationsUpdate, progressValue3),
    OXWIRE_I32(JMNWLibraryOperationsUpdate, progressValue4),
};

constexpr FieldDesc kSelectiveDeleteUpdateFields[] = {
    OXWIRE_I64(JMNWSelectiveDeleteUpdate, jobId),
    OXWIRE_I64(JMNWSelectiveDeleteUpdate, totalNoOfObjects),
    OXWIRE_I64(JMNWSelectiveDeleteUpdate, objectsDone),
    OXWIRE_U32(JMNWSelectiveDeleteUpdate, indexSecondCount),
    OXWIRE_ARRAY(JMNWSelectiveDeleteUpdate, indexSecondValues, indexSecondCount,
                 FieldKind::kUInt64),
    OXWIRE_U32(JMNWSelectiveDeleteUpdate, indexFirstCount),
    OXWIRE_ARRAY(JMNWSelectiveDeleteUpdate, indexFirstValues, indexFirstCount, FieldKind::kUInt64),
};
constexpr PadDesc kSelectiveDeleteUpdatePadding[] = {OXWIRE_PAD(JMNWSelectiveDeleteUpdate, pad28),
                                                     OXWIRE_PAD(JMNWSelectiveDeleteUpdate, pad44)};

constexpr FieldDesc kFDCJobUpdateFields[] = {
    OXWIRE_I64(JMNWFDCJobUpdate, jobId),          OXWIRE_U64(JMNWFDCJobUpdate, updateFlags),
    OXWIRE_I64(JMNWFDCJobUpdate, chunksNumber),   OXWIRE_U64(JMNWFDCJobUpdate, percentDone),
    OXWIRE_TEXT(JMNWFDCJobUpdate, restartString), OXWIRE_I64(JMNWFDCJobUpdate, updateTime),
    OXWIRE_CHARS(JMNWFDCJobUpdate, jobToken),
};

}  // namespace

const RecordDesc kAdminRecords[] = {
    OXWIRE_RECORD_PADDED(JMNWVMProvisioningUpdate100, JMNWVMProvisioningUpdate100::kType,
                         kVMProvisioningUpdate100Fields, kVMProvisioningUpdate100Padding),
    OXWIRE_RECORD_PADDED(JMNWDROrchestrationUpdate, JMNWDROrchestrationUpdate::kType,
                         kPercentCompleteUpdateFields, kPercentCompleteUpdatePadding),
    OXWIRE_RECORD_PADDED(JMNWBLROperationUpdate, JMNWBLROperationUpdate::kType,
                         kPercentCompleteUpdateFields, kPercentCompleteUpdatePadding),
    OXWIRE_RECORD_PADDED(JMNWSendLogFileUpdate, JMNWSendLogFileUpdate::kType,
                         kPercentCompleteUpdateFields, kPercentCompleteUpdatePadding),
    OXWIRE_RECORD(JMNWTorvaneUpdateStatus100, JMNWTorvaneUpdateStatus100::kType,
                  kTorvaneUpdateStatus100Fields),
    OXWIRE_RECORD(JMNWLibraryOperationsUpdate, JMNWLibraryOperationsUpdate::kType,
                  kLibraryOperationsUpdateFields),
    OXWIRE_RECORD_PADDED(JMNWSelectiveDeleteUpdate, JMNWSelectiveDeleteUpdate::kType,
                         kSelectiveDeleteUpdateFields, kSelectiveDeleteUpdatePadding),
    OXWIRE_RECORD(JMNWFDCJobUpdate, JMNWFDCJobUpdate::kType, kFDCJobUpdateFields),
};
// Computed here because sizeof needs the complete array, which other files see only as an extern
// declaration without a bound.
const size_t kAdminRecordCount = sizeof(kAdminRecords) / sizeof(kAdminRecords[0]);

}  // namespace oxwire
