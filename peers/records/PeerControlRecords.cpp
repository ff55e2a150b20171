/*
 * Gives the codec the layout of the records that the Job Manager and OXD exchange about a job's
 * processes, and of the four that prove a session. Each record has a field table, and the family
 * array at the end ties that table to the struct and its type code. registerPeerRecords passes the
 * array and its count to the codec.
 */
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {
namespace {

// No padding entry is needed: 8 + 4 + 4 + 64 fills the 80 bytes.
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
// The fields leave bytes 20 to 23 uncovered, between stoppedCount at 16 and errorText at 24. They
// are declared as padding here, not as a field, which is why this record uses OXWIRE_RECORD_PADDED
// below.
constexpr oxwire::PadDesc kStopReplyPadding[] = {OXWIRE_PAD(JMNWPeerStopJobReply, pad0)};

constexpr oxwire::FieldDesc kRegisteredFields[] = {
    OXWIRE_I64(JMNWPeerJobRegistered, jobId),
};

// reserved is an ordinary field here, so 8 + 4 + 4 accounts for all 16 bytes.
constexpr oxwire::FieldDesc kRegisteredReplyFields[] = {
    OXWIRE_I64(JMNWPeerJobRegisteredReply, jobId),
    OXWIRE_U32(JMNWPeerJobRegisteredReply, processCount),
    OXWIRE_U32(JMNWPeerJobRegisteredReply, reserved),
};

constexpr oxwire::FieldDesc kAgentGoneFields[] = {
    OXWIRE_I64(JMNWPeerAgentGone, jobId),
    OXWIRE_I64(JMNWPeerAgentGone, processId),
    OXWIRE_CHARS(JMNWPeerAgentGone, jobToken),
    OXWIRE_CHARS(JMNWPeerAgentGone, processName),
};

constexpr oxwire::FieldDesc kJobProcessesFields[] = {
    OXWIRE_I64(JMNWPeerJobProcesses, jobId),
    OXWIRE_CHARS(JMNWPeerJobProcesses, jobToken),
};

constexpr oxwire::FieldDesc kJobProcessesReplyFields[] = {
    OXWIRE_I64(JMNWPeerJobProcessesReply, jobId),
    OXWIRE_I32(JMNWPeerJobProcessesReply, errorCode),
    OXWIRE_U32(JMNWPeerJobProcessesReply, processCount),
};

// The 72-byte array leaves 8 bytes after the 64 hex characters, room for a terminator.
constexpr oxwire::FieldDesc kAuthHelloFields[] = {
    OXWIRE_CHARS(JMNWPeerAuthHello, clientNonce),
};

// errorCode and reserved take 8 bytes together, so both 72-byte arrays follow without a gap: 8 +
// 72 + 72 is 152.
constexpr oxwire::FieldDesc kAuthChallengeFields[] = {
    OXWIRE_I32(JMNWPeerAuthChallenge, errorCode),
    OXWIRE_U32(JMNWPeerAuthChallenge, reserved),
    OXWIRE_CHARS(JMNWPeerAuthChallenge, serverNonce),
    OXWIRE_CHARS(JMNWPeerAuthChallenge, serverProof),
};

constexpr oxwire::FieldDesc kAuthProofFields[] = {
    OXWIRE_CHARS(JMNWPeerAuthProof, clientProof),
};

constexpr oxwire::FieldDesc kAuthResultFields[] = {
    OXWIRE_I32(JMNWPeerAuthResult, errorCode),
    OXWIRE_U32(JMNWPeerAuthResult, reserved),
    OXWIRE_CHARS(JMNWPeerAuthResult, errorText),
};

}  // namespace

// A field table alone has no effect: a new record must also get a line here, with its own kType,
// to be registered. The count below follows by itself.
const oxwire::RecordDesc kPeerControlRecords[] = {
    OXWIRE_RECORD(JMNWPeerStopJob, JMNWPeerStopJob::kType, kStopFields),
    OXWIRE_RECORD_PADDED(JMNWPeerStopJobReply, JMNWPeerStopJobReply::kType, kStopReplyFields,
                         kStopReplyPadding),
    OXWIRE_RECORD(JMNWPeerJobRegistered, JMNWPeerJobRegistered::kType, kRegisteredFields),
    OXWIRE_RECORD(JMNWPeerJobRegisteredReply, JMNWPeerJobRegisteredReply::kType,
                  kRegisteredReplyFields),
    OXWIRE_RECORD(JMNWPeerAgentGone, JMNWPeerAgentGone::kType, kAgentGoneFields),
    OXWIRE_RECORD(JMNWPeerJobProcesses, JMNWPeerJobProcesses::kType, kJobProcessesFields),
    OXWIRE_RECORD(JMNWPeerJobProcessesReply, JMNWPeerJobProcessesReply::kType,
                  kJobProcessesReplyFields),
    OXWIRE_RECORD(JMNWPeerAuthHello, JMNWPeerAuthHello::kType, kAuthHelloFields),
    OXWIRE_RECORD(JMNWPeerAuthChallenge, JMNWPeerAuthChallenge::kType, kAuthChallengeFields),
    OXWIRE_RECORD(JMNWPeerAuthProof, JMNWPeerAuthProof::kType, kAuthProofFields),
    OXWIRE_RECORD(JMNWPeerAuthResult, JMNWPeerAuthResult::kType, kAuthResultFields),
};
const size_t kPeerControlRecordCount = sizeof(kPeerControlRecords) / sizeof(kPeerControlRecords[0]);

}  // namespace oxpeers
