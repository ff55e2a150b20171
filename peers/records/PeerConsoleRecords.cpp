/*
 * Describes the console request and its reply to the wire codec field by field, as one family that
 * registerPeerRecords adds.
 */
#include "peers/records/PeerConsoleRecords.h"

namespace oxpeers {
namespace {

constexpr oxwire::FieldDesc kRequestFields[] = {
    OXWIRE_I32(JMNWPeerConsoleRequest, operation),    OXWIRE_U32(JMNWPeerConsoleRequest, pad0),
    OXWIRE_I64(JMNWPeerConsoleRequest, jobId),        OXWIRE_I64(JMNWPeerConsoleRequest, value),
    OXWIRE_CHARS(JMNWPeerConsoleRequest, consoleKey), OXWIRE_TEXT(JMNWPeerConsoleRequest, text),
};

// pad0 is listed like any field, so the entries cover the struct without a gap: 4 + 4 + 8 and the
// 8-byte text pointer make 24.
constexpr oxwire::FieldDesc kReplyFields[] = {
    OXWIRE_I32(JMNWPeerConsoleReply, errorCode),
    OXWIRE_U32(JMNWPeerConsoleReply, pad0),
    OXWIRE_I64(JMNWPeerConsoleReply, jobId),
    OXWIRE_TEXT(JMNWPeerConsoleReply, text),
};

}  // namespace

const oxwire::RecordDesc kPeerConsoleRecords[] = {
    OXWIRE_RECORD(JMNWPeerConsoleRequest, JMNWPeerConsoleRequest::kType, kRequestFields),
    OXWIRE_RECORD(JMNWPeerConsoleReply, JMNWPeerConsoleReply::kType, kReplyFields),
};
// Counted here because the header declares the array without a bound.
const size_t kPeerConsoleRecordCount = sizeof(kPeerConsoleRecords) / sizeof(kPeerConsoleRecords[0]);

}  // namespace oxpeers
