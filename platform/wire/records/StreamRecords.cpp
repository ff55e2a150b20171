/*
 * Describes the stream messages to the wire layer. A field table per layout gives the member order
 * and wire kind, and kStreamRecords pairs each layout with the type code it travels under. Two
 * layouts are shared: the allocation answer appears under two codes, and release and
 * pseudo-release use one field table. The grant has a descriptor of its own outside the table
 * because it has no type code.
 */
#include "platform/wire/records/StreamRecords.h"

namespace oxwire {
namespace {

// The members of this and the other layouts here fill their structs without gaps (here 8 + 4 + 4 =
// 16 bytes), so they use the plain record macro and need no padding table.
constexpr FieldDesc kAllocateStreamsFields[] = {
    OXWIRE_I64(JMNWAllocateStreams_31GSP, jobId),
    OXWIRE_I32(JMNWAllocateStreams_31GSP, numStreams),
    OXWIRE_I32(JMNWAllocateStreams_31GSP, dataType),
};

// Serves both type codes of the answer. notUsed is listed as well, since it occupies the 4 bytes
// before the pointer.
constexpr FieldDesc kAllocateStreamsAnswerFields[] = {
    OXWIRE_I32(JMNWAllocateStreamsAnswer_420, status),
    OXWIRE_U32(JMNWAllocateStreamsAnswer_420, notUsed),
    OXWIRE_TEXT(JMNWAllocateStreamsAnswer_420, errorText),
};

// The kinds must match the member types: numStreams and dataType are 64-bit here but 32-bit in
// JMNWAllocateStreams_31GSP.
constexpr FieldDesc kAllocateAdditionalFields[] = {
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, jobId),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, numStreams),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, dataType),
    OXWIRE_U64(JMNWAllocateAdditionalStreams80, callerFlag),
    OXWIRE_U64(JMNWAllocateAdditionalStreams80, platformType),
    OXWIRE_CHARS(JMNWAllocateAdditionalStreams80, clientName),
    OXWIRE_CHARS(JMNWAllocateAdditionalStreams80, requestId),
    OXWIRE_CHARS(JMNWAllocateAdditionalStreams80, jobToken),
    OXWIRE_U64(JMNWAllocateAdditionalStreams80, callerValue),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, callerNumber),
    OXWIRE_U64(JMNWAllocateAdditionalStreams80, requestFlags),
    OXWIRE_CHARS(JMNWAllocateAdditionalStreams80, mediaAgent),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, resourceArg1),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, resourceArg2),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, resourceArg3),
    OXWIRE_I64(JMNWAllocateAdditionalStreams80, resourceArg4),
};

// errorText is an inline character array here, while the allocation answer above holds its text
// through a pointer, hence CHARS here and TEXT there.
constexpr FieldDesc kInitialResponseFields[] = {
    OXWIRE_I32(JMNWAllocateStreamsInitialResponse, accepted),
    OXWIRE_I32(JMNWAllocateStreamsInitialResponse, errorCode),
    OXWIRE_CHARS(JMNWAllocateStreamsInitialResponse, errorText),
};

// Used by the standalone grant descriptor below, not by an entry of kStreamRecords.
constexpr FieldDesc kAllocateResponse80Fields[] = {
    OXWIRE_I64(JMNWAllocateStreamsResponse80, jobId),
    OXWIRE_I64(JMNWAllocateStreamsResponse80, grantValue),
    OXWIRE_I64(JMNWAllocateStreamsResponse80, rcId),
    OXWIRE_I64(JMNWAllocateStreamsResponse80, errorCode),
    OXWIRE_CHARS(JMNWAllocateStreamsResponse80, grantText),
    OXWIRE_CHARS(JMNWAllocateStreamsResponse80, errorText),
    OXWIRE_I64(JMNWAllocateStreamsResponse80, reservationId),
};

// Also used for JMNWPseudoFreeStreams61. That type derives from JMNWFreeStreams61 and adds no data
// members, so the offsets taken from the base hold for it too.
constexpr FieldDesc kFreeStreamsFields[] = {
    OXWIRE_I64(JMNWFreeStreams61, jobId),      OXWIRE_I64(JMNWFreeStreams61, rcId),
    OXWIRE_I64(JMNWFreeStreams61, numStreams), OXWIRE_I64(JMNWFreeStreams61, reservationId),
    OXWIRE_CHARS(JMNWFreeStreams61, jobToken),
};

constexpr FieldDesc kFreeStreamsAnswerFields[] = {OXWIRE_I32(JMNWFreeStreamsAnswer, status)};

constexpr FieldDesc kStreamBeginFields[] = {
    OXWIRE_I64(JMNWStreamBeginToJM, jobId),
    OXWIRE_I32(JMNWStreamBeginToJM, rcId),
    OXWIRE_I32(JMNWStreamBeginToJM, streamStatus),
};

// Begins with the same three members as JMNWStreamBeginToJM and adds the two stream numbers.
constexpr FieldDesc kStreamNumberBeginFields[] = {
    OXWIRE_I64(JMNWStreamNumberBeginToJM70, jobId),
    OXWIRE_I32(JMNWStreamNumberBeginToJM70, rcId),
    OXWIRE_I32(JMNWStreamNumberBeginToJM70, streamStatus),
    OXWIRE_I32(JMNWStreamNumberBeginToJM70, streamNumber),
    OXWIRE_I32(JMNWStreamNumberBeginToJM70, destStreamNumber),
};

// The trailing zero member is described like the others, so the table covers all 24 bytes.
constexpr FieldDesc kStreamCompleteFields[] = {
    OXWIRE_I64(JMNWStreamCompleteToJM61, jobId),
    OXWIRE_I32(JMNWStreamCompleteToJM61, streamStatus),
    OXWIRE_I32(JMNWStreamCompleteToJM61, streamId),
    OXWIRE_U32(JMNWStreamCompleteToJM61, isRcId),
    OXWIRE_U32(JMNWStreamCompleteToJM61, zero),
};

// registrationKind is 64-bit here and 32-bit in the unregister record below, so the two tables
// cannot be merged.
constexpr FieldDesc kRegisterPipeFields[] = {
    OXWIRE_I64(JMNWRegisterNotificationPipe70, jobId),
    OXWIRE_I64(JMNWRegisterNotificationPipe70, registrationKind),
    OXWIRE_U64(JMNWRegisterNotificationPipe70, platformType),
    OXWIRE_I64(JMNWRegisterNotificationPipe70, rcId),
    OXWIRE_CHARS(JMNWRegisterNotificationPipe70, clientName),
    OXWIRE_CHARS(JMNWRegisterNotificationPipe70, jobToken),
    OXWIRE_CHARS(JMNWRegisterNotificationPipe70, pipelineId),
    OXWIRE_I32(JMNWRegisterNotificationPipe70, pipeLineType),
    OXWIRE_I64(JMNWRegisterNotificationPipe70, ackRequested),
};

// The order differs from the register record: clientName comes straight after jobId, and
// registrationKind sits between the two texts.
constexpr FieldDesc kUnRegPipeFields[] = {
    OXWIRE_I64(JMNWUnRegNotificationPipe70, jobId),
    OXWIRE_CHARS(JMNWUnRegNotificationPipe70, clientName),
    OXWIRE_I32(JMNWUnRegNotificationPipe70, registrationKind),
    OXWIRE_CHARS(JMNWUnRegNotificationPipe70, pipelineId),
    OXWIRE_I32(JMNWUnRegNotificationPipe70, pipeLineType),
    OXWIRE_U32(JMNWUnRegNotificationPipe70, zero),
};

}  // namespace

// Type code 0 marks a layout that is not sent as a message by itself.
const RecordDesc kAllocateStreamsResponse80Desc =
    OXWIRE_RECORD(JMNWAllocateStreamsResponse80, 0, kAllocateResponse80Fields);

// One entry per type code, not per struct: JMNWAllocateStreamsAnswer_420 appears twice with the
// same fields. A new message needs its struct, a field table and an entry here.
const RecordDesc kStreamRecords[] = {
    OXWIRE_RECORD(JMNWAllocateStreams_31GSP, JMNWAllocateStreams_31GSP::kType,
                  kAllocateStreamsFields),
    OXWIRE_RECORD(JMNWAllocateStreamsAnswer_420, JMNWAllocateStreamsAnswer_420::kType,
                  kAllocateStreamsAnswerFields),
    OXWIRE_RECORD(JMNWAllocateStreamsAnswer_420, JMNWAllocateStreamsAnswer_420::kTypeWithText,
                  kAllocateStreamsAnswerFields),
    OXWIRE_RECORD(JMNWAllocateAdditionalStreams80, JMNWAllocateAdditionalStreams80::kType,
                  kAllocateAdditionalFields),
    OXWIRE_RECORD(JMNWAllocateStreamsInitialResponse, JMNWAllocateStreamsInitialResponse::kType,
                  kInitialResponseFields),
    OXWIRE_RECORD(JMNWFreeStreams61, JMNWFreeStreams61::kType, kFreeStreamsFields),
    OXWIRE_RECORD(JMNWPseudoFreeStreams61, JMNWPseudoFreeStreams61::kType, kFreeStreamsFields),
    OXWIRE_RECORD(JMNWFreeStreamsAnswer, JMNWFreeStreamsAnswer::kType, kFreeStreamsAnswerFields),
    OXWIRE_RECORD(JMNWStreamBeginToJM, JMNWStreamBeginToJM::kType, kStreamBeginFields),
    OXWIRE_RECORD(JMNWStreamNumberBeginToJM70, JMNWStreamNumberBeginToJM70::kType,
                  kStreamNumberBeginFields),
    OXWIRE_RECORD(JMNWStreamCompleteToJM61, JMNWStreamCompleteToJM61::kType, kStreamCompleteFields),
    OXWIRE_RECORD(JMNWRegisterNotificationPipe70, JMNWRegisterNotificationPipe70::kType,
                  kRegisterPipeFields),
    OXWIRE_RECORD(JMNWUnRegNotificationPipe70, JMNWUnRegNotificationPipe70::kType,
                  kUnRegPipeFields),
};
// Computed here, where the array bound is known; the header declares the array without one.
const size_t kStreamRecordCount = sizeof(kStreamRecords) / sizeof(kStreamRecords[0]);

}  // namespace oxwire
