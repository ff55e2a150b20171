#include "platform/wire/records/ArchCheckRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kArchCheckJobUpdateFields[] = {
    OXWIRE_U32(JMNWArchCheckJobUpdate, updateFlags),
    OXWIRE_I64(JMNWArchCheckJobUpdate, jobId),
    OXWIRE_TEXT(JMNWArchCheckJobUpdate, restartString),
    OXWIRE_I32(JMNWArchCheckJobUpdate, percentDone),
    OXWIRE_TEXT(JMNWArchCheckJobUpdate, srcMediaAgent),
    OXWIRE_U64(JMNWArchCheckJobUpdate, copyId),
    OXWIRE_U64(JMNWArchCheckJobUpdate, reserved48),
    OXWIRE_I64(JMNWArchCheckJobUpdate, dataProcessed),
    OXWIRE_I64(JMNWArchCheckJobUpdate, totalDataToProcess),
    OXWIRE_U64(JMNWArchCheckJobUpdate, mediaUsageTime),
    OXWIRE_CHARS(JMNWArchCheckJobUpdate, jobToken),
    OXWIRE_I32(JMNWArchCheckJobUpdate, sourceStream),
    OXWIRE_I32(JMNWArchCheckJobUpdate, sourceRcid),
    OXWIRE_I64(JMNWArchCheckJobUpdate, totalToCopy),
    OXWIRE_I64(JMNWArchCheckJobUpdate, streamDataProcessed),
    OXWIRE_U64(JMNWArchCheckJobUpdate, streamMediaUsageTime),
};
constexpr PadDesc kArchCheckJobUpdatePadding[] = {OXWIRE_PAD(JMNWArchCheckJobUpdate, pad4),
                                                  OXWIRE_PAD(JMNWArchCheckJobUpdate, pad28)};

constexpr FieldDesc kJobUpdateXMLRequestFields[] = {
    OXWIRE_I64(JobUpdateXMLRequest, jobId),
    OXWIRE_TEXT(JobUpdateXMLRequest, xmlMessage),
};

}  // namespace

const RecordDesc kArchCheckRecords[] = {
    OXWIRE_RECORD_PADDED(JMNWArchCheckJobUpdate, JMNWArchCheckJobUpdate::kType,
                         kArchCheckJobUpdateFields, kArchCheckJobUpdatePadding),
    OXWIRE_RECORD(JobUpdateXMLRequest, JobUpdateXMLRequest::kType, kJobUpdateXMLRequestFields),
};
// Computed from the array, so it is 2 now and follows by itself when a record is added.
const size_t kArchCheckRecordCount = sizeof(kArchCheckRecords) / sizeof(kArchCheckRecords[0]);

}  // namespace oxwire
