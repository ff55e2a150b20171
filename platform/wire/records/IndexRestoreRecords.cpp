#include "platform/wire/records/IndexRestoreRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kRequestFields[] = {
    OXWIRE_I64(JMNWIndRstRequest70, requestArg1), OXWIRE_I64(JMNWIndRstRequest70, requestArg2),
    OXWIRE_I64(JMNWIndRstRequest70, requestArg3), OXWIRE_I64(JMNWIndRstRequest70, requestArg4),
    OXWIRE_TEXT(JMNWIndRstRequest70, mediaAgent),
};

constexpr FieldDesc kAcceptedFields[] = {
    OXWIRE_I64(JMNWIndRstAccepted, reserved),
    OXWIRE_I64(JMNWIndRstAccepted, jobId),
};

}  // namespace

const RecordDesc kIndexRestoreRecords[] = {
    OXWIRE_RECORD(JMNWIndRstRequest70, JMNWIndRstRequest70::kType, kRequestFields),
    OXWIRE_RECORD(JMNWIndRstAccepted, JMNWIndRstAccepted::kType, kAcceptedFields),
};
const size_t kIndexRestoreRecordCount =
    sizeof(kIndexRestoreRecords) / sizeof(kIndexRestoreRecords[0]);

}  // namespace oxwire
