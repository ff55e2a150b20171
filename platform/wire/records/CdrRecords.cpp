#include "platform/wire/records/CdrRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kCdrJobUpdateFields[] = {
    OXWIRE_I64(JMNWCdrJobUpdate, jobId),
    OXWIRE_I32(JMNWCdrJobUpdate, pairId),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved12),
    OXWIRE_U64(JMNWCdrJobUpdate, currentStatus),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved24),
    OXWIRE_I32(JMNWCdrJobUpdate, lastStateChangeTime),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved32),
    OXWIRE_I32(JMNWCdrJobUpdate, updateTime),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved40),
    OXWIRE_TEXT(JMNWCdrJobUpdate, currentFile),
    OXWIRE_U64(JMNWCdrJobUpdate, reserved56),
    OXWIRE_I32(JMNWCdrJobUpdate, currentSourceLogNumber),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved68),
    OXWIRE_I32(JMNWCdrJobUpdate, currentDestinationLogNumber),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved76),
    OXWIRE_I32(JMNWCdrJobUpdate, lastPlayedLogNumber),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved84),
    OXWIRE_I32(JMNWCdrJobUpdate, lastLogPlayedTime),
    OXWIRE_OPAQUE(JMNWCdrJobUpdate, reserved92),
    OXWIRE_F32(JMNWCdrJobUpdate, currentThroughput),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved108),
    OXWIRE_I64(JMNWCdrJobUpdate, dataTransfered),
    OXWIRE_I64(JMNWCdrJobUpdate, dataToTransfer),
    OXWIRE_I64(JMNWCdrJobUpdate, numberOfFilesToTransfer),
    OXWIRE_I64(JMNWCdrJobUpdate, numberOfTransferedFiles),
    OXWIRE_I32(JMNWCdrJobUpdate, abortReason),
    OXWIRE_U32(JMNWCdrJobUpdate, reserved148),
    OXWIRE_CHARS(JMNWCdrJobUpdate, jobToken),
    OXWIRE_U64(JMNWCdrJobUpdate, reserved216),
    OXWIRE_U64(JMNWCdrJobUpdate, updateFlags),
};
constexpr PadDesc kCdrJobUpdatePadding[] = {OXWIRE_PAD(JMNWCdrJobUpdate, pad44)};

constexpr FieldDesc kCdrJobRequestFields[] = {
    OXWIRE_I64(JMNWCdrJobRequest, id),        OXWIRE_U32(JMNWCdrJobRequest, requestKind),
    OXWIRE_U64(JMNWCdrJobRequest, oldStatus), OXWIRE_U64(JMNWCdrJobRequest, newStatus),
    OXWIRE_U64(JMNWCdrJobRequest, newPhase),
};
constexpr PadDesc kCdrJobRequestPadding[] = {OXWIRE_PAD(JMNWCdrJobRequest, pad12)};

// The same two 64-bit ids open the response, which lets a reply be matched to its query.
constexpr FieldDesc kCdrJobQueryFields[] = {
    OXWIRE_I64(JMNWCdrJobQuery, jobId),
    OXWIRE_I64(JMNWCdrJobQuery, pairId),
};

constexpr FieldDesc kCDRJobStateResponseFields[] = {
    OXWIRE_I64(JMNWCDRJobStateResponse, jobId),
    OXWIRE_I64(JMNWCDRJobStateResponse, pairId),
    OXWIRE_I32(JMNWCDRJobStateResponse, currentStatus),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved20),
    OXWIRE_I32(JMNWCDRJobStateResponse, lastStateChangeTime),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved28),
    OXWIRE_I32(JMNWCDRJobStateResponse, stateExtra),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved36),
    OXWIRE_F32(JMNWCDRJobStateResponse, currentThroughput),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved44),
    OXWIRE_I32(JMNWCDRJobStateResponse, currentPhase),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved52),
    OXWIRE_I32(JMNWCDRJobStateResponse, currentSourceLogNumber),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved60),
    OXWIRE_I32(JMNWCDRJobStateResponse, currentDestinationLogNumber),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved68),
    OXWIRE_I32(JMNWCDRJobStateResponse, lastPlayedLogNumber),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved76),
    OXWIRE_I32(JMNWCDRJobStateResponse, lastLogPlayedTime),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved84),
    OXWIRE_I64(JMNWCDRJobStateResponse, dataToTransfer),
    OXWIRE_I64(JMNWCDRJobStateResponse, dataTransfered),
    OXWIRE_I32(JMNWCDRJobStateResponse, abortReason),
    OXWIRE_U32(JMNWCDRJobStateResponse, reserved108),
    OXWIRE_I64(JMNWCDRJobStateResponse, numberOfFilesToTransfer),
    OXWIRE_I64(JMNWCDRJobStateResponse, numberOfTransferedFiles),
    OXWIRE_CHARS(JMNWCDRJobStateResponse, currentFile),
};
constexpr PadDesc kCDRJobStateResponsePadding[] = {OXWIRE_PAD(JMNWCDRJobStateResponse, pad388)};

}  // namespace

const RecordDesc kCdrRecords[] = {
    OXWIRE_RECORD_PADDED(JMNWCdrJobUpdate, JMNWCdrJobUpdate::kType, kCdrJobUpdateFields,
                         kCdrJobUpdatePadding),
    OXWIRE_RECORD_PADDED(JMNWCdrJobRequest, JMNWCdrJobRequest::kType, kCdrJobRequestFields,
                         kCdrJobRequestPadding),
    OXWIRE_RECORD(JMNWCdrJobQuery, JMNWCdrJobQuery::kType, kCdrJobQueryFields),
    OXWIRE_RECORD_PADDED(JMNWCDRJobStateResponse, JMNWCDRJobStateResponse::kType,
                         kCDRJobStateResponseFields, kCDRJobStateResponsePadding),
};
// Four entries now; the value follows the array.
const size_t kCdrRecordCount = sizeof(kCdrRecords) / sizeof(kCdrRecords[0]);

}  // namespace oxwire
