/*
 * Defines the fixed layouts exchanged when streams are requested, granted, begun, completed and
 * released, plus the records that register and unregister a notification pipe. Each message struct
 * carries its type code as a static constant, which takes no room in the object. The assertions
 * after each struct pin its size and member offsets, so a changed type or order fails to compile.
 * The field tables in the matching source file must be kept in step with the members.
 */
#pragma once
// Records of stream allocation, release and the stream lifecycle notices.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

// The short request form, with 32-bit counts. JMNWAllocateAdditionalStreams80 is the longer one
// and widens the same two members to 64 bits.
struct JMNWAllocateStreams_31GSP {
  static constexpr uint32_t kType = 0x13000040;
  int64_t jobId;
  int32_t numStreams;
  int32_t dataType;
};
// 8 + 4 + 4 bytes, with no padding.
static_assert(sizeof(JMNWAllocateStreams_31GSP) == 16, "JMNWAllocateStreams_31GSP layout");
static_assert(offsetof(JMNWAllocateStreams_31GSP, numStreams) == 8, "layout");
static_assert(offsetof(JMNWAllocateStreams_31GSP, dataType) == 12, "layout");

// Arrives as kType, or as kTypeWithText when errorText is meant to be read.
struct JMNWAllocateStreamsAnswer_420 {
  static constexpr uint32_t kType = 0x1300003b;
  static constexpr uint32_t kTypeWithText = 0x13000081;
  int32_t status;  // 0 allocated, 1 no resource, 2 could not allocate
  // Fills the 4 bytes that would otherwise be alignment padding before the pointer.
  uint32_t notUsed;
  // The assertions below require this to be 8 bytes wide: it starts at 8 and the struct ends at
  // 16.
  char* errorText;
};
static_assert(sizeof(JMNWAllocateStreamsAnswer_420) == 16, "JMNWAllocateStreamsAnswer_420 layout");
static_assert(offsetof(JMNWAllocateStreamsAnswer_420, notUsed) == 4, "layout");
static_assert(offsetof(JMNWAllocateStreamsAnswer_420, errorText) == 8, "layout");

// Fixed-size request with its texts inline, so it holds no pointers and its 928 bytes are
// self-contained.
struct JMNWAllocateAdditionalStreams80 {
  static constexpr uint32_t kType = 0x1300010b;
  int64_t jobId;
  int64_t numStreams;
  int64_t dataType;
  uint64_t callerFlag;
  uint64_t platformType;
  // The inline arrays are multiples of 8 bytes long, so the 64-bit members after them stay
  // aligned: 40 + 256 = 296, + 256 = 552, + 64 = 616.
  char clientName[256];
  char requestId[256];
  char jobToken[64];
  uint64_t callerValue;
  int64_t callerNumber;
  uint64_t requestFlags;
  char mediaAgent[256];
  int64_t resourceArg1;
  int64_t resourceArg2;
  int64_t resourceArg3;
  int64_t resourceArg4;
};
// The last member starts at 920 and takes 8 bytes, giving 928.
static_assert(sizeof(JMNWAllocateAdditionalStreams80) == 928,
              "JMNWAllocateAdditionalStreams80 layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, numStreams) == 8, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, dataType) == 16, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, callerFlag) == 24, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, platformType) == 32, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, clientName) == 40, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, requestId) == 296, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, jobToken) == 552, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, callerValue) == 616, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, callerNumber) == 624, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, requestFlags) == 632, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, mediaAgent) == 640, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, resourceArg1) == 896, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, resourceArg2) == 904, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, resourceArg3) == 912, "layout");
static_assert(offsetof(JMNWAllocateAdditionalStreams80, resourceArg4) == 920, "layout");

// Carries acceptance and an error as separate values; the granted ids are in
// JMNWAllocateStreamsResponse80.
struct JMNWAllocateStreamsInitialResponse {
  static constexpr uint32_t kType = 0x130000a4;
  int32_t accepted;
  int32_t errorCode;
  char errorText[1024];
};
// 4 + 4 + 1024 bytes. The strictest alignment is 4, so no tail padding is added.
static_assert(sizeof(JMNWAllocateStreamsInitialResponse) == 1032,
              "JMNWAllocateStreamsInitialResponse layout");
static_assert(offsetof(JMNWAllocateStreamsInitialResponse, errorCode) == 4, "layout");
static_assert(offsetof(JMNWAllocateStreamsInitialResponse, errorText) == 8, "layout");

// The grant, written by the granting side into the request's shared memory.
// It has no type code of its own; kAllocateStreamsResponse80Desc lets a peer
// that relays it carry it in a message of its own type.
struct JMNWAllocateStreamsResponse80 {
  // Both sides of the shared memory must agree on these offsets, so a member cannot be moved or
  // resized on one side alone.
  int64_t jobId;
  int64_t grantValue;
  int64_t rcId;
  int64_t errorCode;  // 0 granted
  char grantText[256];
  char errorText[1024];
  // Comes after both texts: 32 + 256 + 1024 = 1312.
  int64_t reservationId;
};
// 1312 + 8. The texts are inline because a pointer would mean nothing in another process's address
// space.
static_assert(sizeof(JMNWAllocateStreamsResponse80) == 1320,
              "JMNWAllocateStreamsResponse80 layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, grantValue) == 8, "layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, rcId) == 16, "layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, errorCode) == 24, "layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, grantText) == 32, "layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, errorText) == 288, "layout");
static_assert(offsetof(JMNWAllocateStreamsResponse80, reservationId) == 1312, "layout");

// One layout for the release and the pseudo-release.
struct JMNWFreeStreams61 {
  // The derived pseudo-release declares a kType of its own that hides this one, so the code picked
  // depends on the type named in the source, not on the object.
  static constexpr uint32_t kType = 0x130000b4;
  int64_t jobId;
  int64_t rcId;
  int64_t numStreams;  // -1: every stream of the id
  int64_t reservationId;
  char jobToken[64];
};
// Four 8-byte members and the 64-byte token: 32 + 64 = 96.
static_assert(sizeof(JMNWFreeStreams61) == 96, "JMNWFreeStreams61 layout");
static_assert(offsetof(JMNWFreeStreams61, rcId) == 8, "layout");
static_assert(offsetof(JMNWFreeStreams61, numStreams) == 16, "layout");
static_assert(offsetof(JMNWFreeStreams61, reservationId) == 24, "layout");
static_assert(offsetof(JMNWFreeStreams61, jobToken) == 32, "layout");

// Same bytes as a release; the type code is what tells the two apart. Adding a data member here
// would break the size check and the field table shared with the base.
struct JMNWPseudoFreeStreams61 : JMNWFreeStreams61 {
  static constexpr uint32_t kType = 0x130000c4;
};
static_assert(sizeof(JMNWPseudoFreeStreams61) == 96, "JMNWPseudoFreeStreams61 layout");

// A single 4-byte status, with no job or stream id to match it to a request.
struct JMNWFreeStreamsAnswer {
  static constexpr uint32_t kType = 0x13000052;
  int32_t status;  // 0 released, 1 not processed
};
static_assert(sizeof(JMNWFreeStreamsAnswer) == 4, "JMNWFreeStreamsAnswer layout");

// rcId is 32-bit here but 64-bit in the grant and release records, so copying it from those
// narrows it.
struct JMNWStreamBeginToJM {
  static constexpr uint32_t kType = 0x130000a8;
  int64_t jobId;
  int32_t rcId;
  int32_t streamStatus;  // OXStreamStatus
};
static_assert(sizeof(JMNWStreamBeginToJM) == 16, "JMNWStreamBeginToJM layout");
static_assert(offsetof(JMNWStreamBeginToJM, rcId) == 8, "layout");
static_assert(offsetof(JMNWStreamBeginToJM, streamStatus) == 12, "layout");

// The begin notice with stream numbers. Its first 16 bytes are laid out like JMNWStreamBeginToJM,
// but the type code differs.
struct JMNWStreamNumberBeginToJM70 {
  static constexpr uint32_t kType = 0x130000d3;
  int64_t jobId;
  int32_t rcId;
  int32_t streamStatus;
  int32_t streamNumber;
  int32_t destStreamNumber;
};
static_assert(sizeof(JMNWStreamNumberBeginToJM70) == 24, "JMNWStreamNumberBeginToJM70 layout");
static_assert(offsetof(JMNWStreamNumberBeginToJM70, rcId) == 8, "layout");
static_assert(offsetof(JMNWStreamNumberBeginToJM70, streamStatus) == 12, "layout");
static_assert(offsetof(JMNWStreamNumberBeginToJM70, streamNumber) == 16, "layout");
static_assert(offsetof(JMNWStreamNumberBeginToJM70, destStreamNumber) == 20, "layout");

struct JMNWStreamCompleteToJM61 {
  static constexpr uint32_t kType = 0x130000ae;
  int64_t jobId;
  int32_t streamStatus;
  int32_t streamId;  // rcId or reservationId
  // Tells the reader which of the two ids streamId holds.
  uint32_t isRcId;
  // Brings the struct to 24 bytes, a multiple of 8, with a named member instead of tail padding.
  uint32_t zero;
};
static_assert(sizeof(JMNWStreamCompleteToJM61) == 24, "JMNWStreamCompleteToJM61 layout");
static_assert(offsetof(JMNWStreamCompleteToJM61, streamStatus) == 8, "layout");
static_assert(offsetof(JMNWStreamCompleteToJM61, streamId) == 12, "layout");
static_assert(offsetof(JMNWStreamCompleteToJM61, isRcId) == 16, "layout");
static_assert(offsetof(JMNWStreamCompleteToJM61, zero) == 20, "layout");

// The counterpart of JMNWUnRegNotificationPipe70. Both hold pipelineId and pipeLineType, but at
// different offsets.
struct JMNWRegisterNotificationPipe70 {
  static constexpr uint32_t kType = 0x13000108;
  int64_t jobId;
  int64_t registrationKind;  // always 6
  uint64_t platformType;
  int64_t rcId;
  char clientName[256];
  char jobToken[64];
  // The length of 260 lets the 4-byte member after it close the gap: 352 + 260 = 612, and 612 + 4
  // = 616, which is 8-byte aligned for ackRequested.
  char pipelineId[260];
  int32_t pipeLineType;  // JMPipeLineType
  int64_t ackRequested;
};
static_assert(sizeof(JMNWRegisterNotificationPipe70) == 624,
              "JMNWRegisterNotificationPipe70 layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, registrationKind) == 8, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, platformType) == 16, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, rcId) == 24, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, clientName) == 32, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, jobToken) == 288, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, pipelineId) == 352, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, pipeLineType) == 612, "layout");
static_assert(offsetof(JMNWRegisterNotificationPipe70, ackRequested) == 616, "layout");

// Has no job token, rcId or platform type, unlike the register record.
struct JMNWUnRegNotificationPipe70 {
  static constexpr uint32_t kType = 0x1300010a;
  int64_t jobId;
  char clientName[256];
  // 32-bit here, which puts pipelineId at 268; the register record stores the same value in 64
  // bits.
  int32_t registrationKind;  // always 6
  char pipelineId[260];
  int32_t pipeLineType;
  // Ends the struct at 532 + 4 = 536, a multiple of 8, so no unnamed tail padding is left.
  uint32_t zero;
};
static_assert(sizeof(JMNWUnRegNotificationPipe70) == 536, "JMNWUnRegNotificationPipe70 layout");
static_assert(offsetof(JMNWUnRegNotificationPipe70, clientName) == 8, "layout");
static_assert(offsetof(JMNWUnRegNotificationPipe70, registrationKind) == 264, "layout");
static_assert(offsetof(JMNWUnRegNotificationPipe70, pipelineId) == 268, "layout");
static_assert(offsetof(JMNWUnRegNotificationPipe70, pipeLineType) == 528, "layout");
static_assert(offsetof(JMNWUnRegNotificationPipe70, zero) == 532, "layout");

namespace oxwire {
// Declared without a bound, so kStreamRecordCount is needed to walk it.
extern const RecordDesc kStreamRecords[];
extern const size_t kStreamRecordCount;
// The grant layout, for peers that pass it on (type 0: not in the table).
extern const RecordDesc kAllocateStreamsResponse80Desc;
}  // namespace oxwire
