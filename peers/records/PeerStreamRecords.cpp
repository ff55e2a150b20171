/*
 * Describes the stream grant and its reply to the wire codec, as the family that
 * registerPeerRecords adds between the control and the console records.
 */
#include "peers/records/PeerStreamRecords.h"

namespace oxpeers {
namespace {

// The entries follow the struct's order and cover it fully: 8 + 256 + 3 * 8 + 256 + 1024 + 8 is
// 1576, so no padding is declared.
constexpr oxwire::FieldDesc kGrantFields[] = {
    OXWIRE_I64(JMNWPeerStreamGrant, jobId),       OXWIRE_CHARS(JMNWPeerStreamGrant, requestId),
    OXWIRE_I64(JMNWPeerStreamGrant, grantValue),  OXWIRE_I64(JMNWPeerStreamGrant, rcId),
    OXWIRE_I64(JMNWPeerStreamGrant, errorCode),   OXWIRE_CHARS(JMNWPeerStreamGrant, grantText),
    OXWIRE_CHARS(JMNWPeerStreamGrant, errorText), OXWIRE_I64(JMNWPeerStreamGrant, reservationId),
};

constexpr oxwire::FieldDesc kGrantReplyFields[] = {
    OXWIRE_I64(JMNWPeerStreamGrantReply, jobId),
    OXWIRE_I32(JMNWPeerStreamGrantReply, errorCode),
    OXWIRE_U32(JMNWPeerStreamGrantReply, pad0),
    OXWIRE_CHARS(JMNWPeerStreamGrantReply, errorText),
};

}  // namespace

const oxwire::RecordDesc kPeerStreamRecords[] = {
    OXWIRE_RECORD(JMNWPeerStreamGrant, JMNWPeerStreamGrant::kType, kGrantFields),
    OXWIRE_RECORD(JMNWPeerStreamGrantReply, JMNWPeerStreamGrantReply::kType, kGrantReplyFields),
};
// The element count must be taken where the array's bound is known; users of the header see only
// an unbounded declaration.
const size_t kPeerStreamRecordCount = sizeof(kPeerStreamRecords) / sizeof(kPeerStreamRecords[0]);

}  // namespace oxpeers
