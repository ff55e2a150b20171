#include "platform/wire/records/ControlRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kRegisterFields[] = {
    OXWIRE_I64(JMNWRegisterToOXD70, jobId),
    OXWIRE_I64(JMNWRegisterToOXD70, processId),
    OXWIRE_I32(JMNWRegisterToOXD70, registrationType),
    OXWIRE_CHARS(JMNWRegisterToOXD70, serverName),
    OXWIRE_CHARS(JMNWRegisterToOXD70, clientName),
    OXWIRE_U32(JMNWRegisterToOXD70, isThread),
    OXWIRE_I64(JMNWRegisterToOXD70, objectId),
    OXWIRE_CHARS(JMNWRegisterToOXD70, processName),
    OXWIRE_U64(JMNWRegisterToOXD70, startTimeWord0),
    OXWIRE_U64(JMNWRegisterToOXD70, startTimeWord1),
    OXWIRE_CHARS(JMNWRegisterToOXD70, jobToken),
};

constexpr FieldDesc kUnRegisterFields[] = {
    OXWIRE_I64(JMNWUnRegisterToOXD70, jobId),
    OXWIRE_I64(JMNWUnRegisterToOXD70, processId),
    OXWIRE_CHARS(JMNWUnRegisterToOXD70, serverName),
    OXWIRE_CHARS(JMNWUnRegisterToOXD70, clientName),
    OXWIRE_CHARS(JMNWUnRegisterToOXD70, processName),
    OXWIRE_U64(JMNWUnRegisterToOXD70, startTimeWord0),
    OXWIRE_U64(JMNWUnRegisterToOXD70, startTimeWord1),
    OXWIRE_U32(JMNWUnRegisterToOXD70, isThread),
    OXWIRE_I64(JMNWUnRegisterToOXD70, objectId),
    OXWIRE_CHARS(JMNWUnRegisterToOXD70, jobToken),
};
constexpr PadDesc kUnRegisterPadding[] = {OXWIRE_PAD(JMNWUnRegisterToOXD70, pad0)};

constexpr FieldDesc kRegisterAckFields[] = {
    OXWIRE_U64(JMNWJobRegisterToOXDAck, notInterpreted),
    OXWIRE_I32(JMNWJobRegisterToOXDAck, errorCode),
    OXWIRE_CHARS(JMNWJobRegisterToOXDAck, errorText),
};
constexpr PadDesc kRegisterAckPadding[] = {OXWIRE_PAD(JMNWJobRegisterToOXDAck, pad0)};

}  // namespace

const RecordDesc kControlRecords[] = {
    OXWIRE_RECORD(JMNWRegisterToOXD70, JMNWRegisterToOXD70::kType, kRegisterFields),
    OXWIRE_RECORD_PADDED(JMNWUnRegisterToOXD70, JMNWUnRegisterToOXD70::kType, kUnRegisterFields,
                         kUnRegisterPadding),
    OXWIRE_RECORD_PADDED(JMNWJobRegisterToOXDAck, JMNWJobRegisterToOXDAck::kType,
                         kRegisterAckFields, kRegisterAckPadding),
};
// Computed from the array, so adding a record above needs no second edit.
const size_t kControlRecordCount = sizeof(kControlRecords) / sizeof(kControlRecords[0]);

}  // namespace oxwire
