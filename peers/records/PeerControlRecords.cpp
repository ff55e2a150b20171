#include "peers/records/PeerControlRecords.h"

namespace oxpeers {
namespace {

constexpr oxwire::FieldDesc kStopFields[] = {
    OXWIRE_I64(JMNWPeerStopJob, jobId),
    OXWIRE_I32(JMNWPeerStopJob, operation),
    OXWIRE_U32(JMNWPeerStopJob, waitMs),
    OXWIRE_CHARS(JMNWPeerStopJob, jobToken),
};

constexpr oxwire::FieldDesc kStopReplyFields[] = {
    OXWIRE_I64(JMNWPeerStopJobReply, jobId),        OXWIRE_I32(JMNWPeerStopJobReply, errorCode),
    OXWIRE_U32(JMNWPeerStopJobReply, processCount), OXWIRE_U32(JMNWPeerStopJobReply, stoppedCount),
    OXWIRE_CHARS(JMNWPeerStopJobReply, errorText),
};
constexpr oxwire::PadDesc kStopReplyPadding[] = {OXWIRE_PAD(JMNWPeerStopJobReply, pad0)};

}  // namespace

const oxwire::RecordDesc kPeerControlRecords[] = {
    OXWIRE_RECORD(JMNWPeerStopJob, JMNWPeerStopJob::kType, kStopFields),
    OXWIRE_RECORD_PADDED(JMNWPeerStopJobReply, JMNWPeerStopJobReply::kType, kStopReplyFields,
                         kStopReplyPadding),
};
const size_t kPeerControlRecordCount = sizeof(kPeerControlRecords) / sizeof(kPeerControlRecords[0]);

}  // namespace oxpeers
