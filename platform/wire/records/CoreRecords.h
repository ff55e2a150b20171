#pragma once
// Records of the job reporting core: acknowledgements, status reports,
// completion, is-job-running and the per-job queries. Each struct is the
// record exactly as it is handed to the session layer (machine byte order,
// 64-bit pointers in their 8-byte slots); the wire form comes from the
// descriptors in CoreRecords.cpp.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

// ---- Reply kinds of the acknowledged send --------------------------------

struct JMNWAck {
  static constexpr uint32_t kType = 0x130000ac;
  int32_t errorCode;  // 0 accepted
};
// Four bytes are all this reply fills of the larger reply area, so the bytes after them carry no
// meaning for this type.
static_assert(sizeof(JMNWAck) == 4, "JMNWAck layout");

// JMNWAck::errorCode values the Job Manager answers a refused record with.
constexpr int32_t kJmErrUnknownJob = 2;     // no job of that id
constexpr int32_t kJmErrJobNotRunning = 3;  // the job is known but no longer runs
constexpr int32_t kJmErrNotFound = 4;       // a lookup for a known job found nothing
constexpr int32_t kJmErrBadToken = 13;      // the record's job token is not the job's
// The record was taken but could not be stored (the database is full or
// failing): nothing of it was kept, and the sender may send it again.
constexpr int32_t kJmErrNotStored = 28;

// The largest of the reply kinds: 8 + 8 + 1024 = 1040 bytes, the same figure as kAckReplyAreaSize
// below. If errorText grows, that constant has to grow with it.
struct JMNWAckWithText {
  static constexpr uint32_t kType = 0x130000b8;
  // Twice as wide as the code in JMNWAck; reading it through the wrong struct would take in the
  // wrong number of bytes.
  int64_t errorCode;
  uint64_t notRead;  // sent as zero, never interpreted
  char errorText[1024];
};
static_assert(sizeof(JMNWAckWithText) == 1040, "JMNWAckWithText layout");
static_assert(offsetof(JMNWAckWithText, notRead) == 8, "JMNWAckWithText layout");
static_assert(offsetof(JMNWAckWithText, errorText) == 16, "JMNWAckWithText layout");

// A reply that carries a job id where the other kinds have an error code, at the same offset 0.
// Only the record type tells the two apart.
struct JMNWAssignedJobId {
  static constexpr uint32_t kType = 0x130000bd;
  int64_t jobId;
};
static_assert(sizeof(JMNWAssignedJobId) == 8, "JMNWAssignedJobId layout");

// No content at all: the payload is empty and the descriptor has size 0.
struct JMNWJobIdReset {
  static constexpr uint32_t kType = 0x1300002d;
};

// The area an acknowledged send receives its reply into.
constexpr size_t kAckReplyAreaSize = 1040;

// ---- Status reporting -----------------------------------------------------

struct JMNWUpdatePendingCauseLoc70 {
  static constexpr uint32_t kType = 0x130000c9;
  uint32_t jobCount;
  // Naming the gap means that brace initialisation sets it to zero, which the language does not
  // promise for unnamed padding.
  uint32_t pad0;
  int64_t* jobIds;  // jobCount ids
  // Value 2 precedes value 1. All three are int64_t, so positional initialisation in numeric order
  // would compile and swap them.
  int64_t pendingValue2;
  int64_t pendingValue1;
  int64_t pendingValue3;
  int64_t messageType;
  int64_t pendingFlag1;
  int64_t pendingFlag2;
  char jobToken[64];
  // Because the terminating zero counts, the text "abc" needs a length of 4.
  uint32_t eventLength;  // bytes of eventBlob, terminating zero included
  uint32_t pad1;
  char* eventBlob;
  int32_t alertColorLevel;
  int32_t popupFlags;
  uint32_t popupArgument;
  int32_t customMessageId;
};
static_assert(sizeof(JMNWUpdatePendingCauseLoc70) == 160, "JMNWUpdatePendingCauseLoc70 layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, jobCount) == 0, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, jobIds) == 8, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, pendingValue2) == 16, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, pendingValue1) == 24, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, pendingValue3) == 32, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, messageType) == 40, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, pendingFlag1) == 48, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, pendingFlag2) == 56, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, jobToken) == 64, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, eventLength) == 128, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, eventBlob) == 136, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, alertColorLevel) == 144, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, popupFlags) == 148, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, popupArgument) == 152, "layout");
static_assert(offsetof(JMNWUpdatePendingCauseLoc70, customMessageId) == 156, "layout");

// Carries the job list, token and event of the pending-cause record without its cause values and
// popup members, so the same names sit at other offsets: jobToken is at 16 here and at 64 there.
struct JMNWUpdateCurrentActivity {
  static constexpr uint32_t kType = 0x1300010f;
  uint32_t jobCount;
  uint32_t pad0;
  int64_t* jobIds;
  char jobToken[64];
  uint32_t eventLength;
  uint32_t pad1;
  char* eventBlob;
};
static_assert(sizeof(JMNWUpdateCurrentActivity) == 96, "JMNWUpdateCurrentActivity layout");
static_assert(offsetof(JMNWUpdateCurrentActivity, jobIds) == 8, "layout");
static_assert(offsetof(JMNWUpdateCurrentActivity, jobToken) == 16, "layout");
static_assert(offsetof(JMNWUpdateCurrentActivity, eventLength) == 80, "layout");
static_assert(offsetof(JMNWUpdateCurrentActivity, eventBlob) == 88, "layout");

// The job list closes this record instead of opening it. The count at 88 is followed by four bytes
// of padding so that the pointer lands on 96.
struct JMNWUpdateJobState61 {
  static constexpr uint32_t kType = 0x130000b2;
  uint64_t reserved;  // zero
  uint64_t jobState;  // OXJobState
  uint64_t stateFlag;
  char jobToken[64];
  uint32_t jobCount;
  uint32_t pad0;
  int64_t* jobIds;
};
static_assert(sizeof(JMNWUpdateJobState61) == 104, "JMNWUpdateJobState61 layout");
static_assert(offsetof(JMNWUpdateJobState61, jobState) == 8, "layout");
static_assert(offsetof(JMNWUpdateJobState61, stateFlag) == 16, "layout");
static_assert(offsetof(JMNWUpdateJobState61, jobToken) == 24, "layout");
static_assert(offsetof(JMNWUpdateJobState61, jobCount) == 88, "layout");
static_assert(offsetof(JMNWUpdateJobState61, jobIds) == 96, "layout");

struct JMNWMediaAgentUpdate {
  static constexpr uint32_t kType = 0x13000082;
  int64_t jobId;
  char* mediaAgentName;
};
static_assert(sizeof(JMNWMediaAgentUpdate) == 16, "JMNWMediaAgentUpdate layout");
// A media agent is named by its client name: the Job Manager keeps at most
// this many bytes of it (the record has no token, so anyone may send one).
constexpr size_t kMaxMediaAgentName = 255;
static_assert(offsetof(JMNWMediaAgentUpdate, mediaAgentName) == 8, "layout");

struct JMNWJobProgressUpdate {
  static constexpr uint32_t kType = 0x130000e3;
  int64_t jobId;
  // Decides how progress is to be read: with mode 0 a progress of 40 stands for the new value,
  // with mode 2 for 40 more on top of the present one.
  int64_t progressMode;  // 0 replace, 2 add
  char jobToken[64];
  int32_t progress;
  uint32_t pad0;
};
static_assert(sizeof(JMNWJobProgressUpdate) == 88, "JMNWJobProgressUpdate layout");
static_assert(offsetof(JMNWJobProgressUpdate, progressMode) == 8, "layout");
static_assert(offsetof(JMNWJobProgressUpdate, jobToken) == 16, "layout");
static_assert(offsetof(JMNWJobProgressUpdate, progress) == 80, "layout");

// Has the same 72-byte layout as JMNWIsJobRunningToJM61; kType alone separates the report from the
// question.
struct JMNWMarkJobAliveUpdate {
  static constexpr uint32_t kType = 0x13000119;
  int64_t jobId;
  char jobToken[64];
};
static_assert(sizeof(JMNWMarkJobAliveUpdate) == 72, "JMNWMarkJobAliveUpdate layout");
static_assert(offsetof(JMNWMarkJobAliveUpdate, jobToken) == 8, "layout");

// ---- Completion -----------------------------------------------------------

struct JMNWJobCompleteToJM61 {
  static constexpr uint32_t kType = 0x130000af;
  int64_t jobId;
  int32_t opType;
  int32_t jobStatus;
  int32_t statusFor;
  int32_t restartPhase;
  int32_t completeFlag;
  // A bit test is needed, not a comparison with 1: the values 1 and 3 both ask for the wait, 0 and
  // 2 do not.
  int32_t completionMode;  // bit 0: wait for the acknowledgement
  int32_t completeValue;
  int32_t pendingCause;
  // Starts at 40, after the id and eight 32-bit members (8 + 8 * 4), and its 256 bytes put the
  // token at 296.
  char applicationName[256];
  char jobToken[64];
};
static_assert(sizeof(JMNWJobCompleteToJM61) == 360, "JMNWJobCompleteToJM61 layout");
static_assert(offsetof(JMNWJobCompleteToJM61, opType) == 8, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, jobStatus) == 12, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, statusFor) == 16, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, restartPhase) == 20, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, completeFlag) == 24, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, completionMode) == 28, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, completeValue) == 32, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, pendingCause) == 36, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, applicationName) == 40, "layout");
static_assert(offsetof(JMNWJobCompleteToJM61, jobToken) == 296, "layout");

// Sent to OXD as kType; OXD answers into the same 8 bytes with kAckType.
struct JMNWJobCompleteToOXD {
  static constexpr uint32_t kType = 0x13000047;
  static constexpr uint32_t kAckType = 0x13000048;
  int64_t jobId;
};
static_assert(sizeof(JMNWJobCompleteToOXD) == 8, "JMNWJobCompleteToOXD layout");

struct JMNWIsJobRunningToJM61 {
  static constexpr uint32_t kType = 0x130000c2;
  int64_t jobId;
  char jobToken[64];
};
static_assert(sizeof(JMNWIsJobRunningToJM61) == 72, "JMNWIsJobRunningToJM61 layout");
static_assert(offsetof(JMNWIsJobRunningToJM61, jobToken) == 8, "layout");

// ---- Per-job queries -------------------------------------------------------

struct JMNWLookupRestartString90 {
  static constexpr uint32_t kType = 0x130000ee;
  int64_t jobId;
  int32_t lookupType;  // JMRestartLookupType
  uint32_t pad0;
};
static_assert(sizeof(JMNWLookupRestartString90) == 16, "JMNWLookupRestartString90 layout");
static_assert(offsetof(JMNWLookupRestartString90, lookupType) == 8, "layout");

struct JMNWLookupRestartStringResp {
  static constexpr uint32_t kType = 0x130000a1;
  int32_t errorCode;  // 0 found
  uint32_t pad0;
  // Check errorCode first; the string belongs to a successful lookup.
  char* restartString;
};
static_assert(sizeof(JMNWLookupRestartStringResp) == 16, "JMNWLookupRestartStringResp layout");
static_assert(offsetof(JMNWLookupRestartStringResp, restartString) == 8, "layout");

struct JmJobQuitReasonReq {
  static constexpr uint32_t kType = 0x130000e4;
  int64_t jobId;
};
static_assert(sizeof(JmJobQuitReasonReq) == 8, "JmJobQuitReasonReq layout");

struct JmJobQuitReasonRes {
  static constexpr uint32_t kType = 0x130000e5;
  int32_t quitReason;  // OXJobCntlOp
};
static_assert(sizeof(JmJobQuitReasonRes) == 4, "JmJobQuitReasonRes layout");

struct JMNWSetXmlBlob {
  static constexpr uint32_t kType = 0x130000eb;
  int64_t jobId;
  // JMNWGetXmlBlobReq has just 32 bits for its key, so a blob that is to be asked for again needs
  // a key within the int32_t range.
  int64_t blobKey;
  int32_t zero;  // always 0
  uint32_t pad0;
  char* xmlBlob;
};
static_assert(sizeof(JMNWSetXmlBlob) == 32, "JMNWSetXmlBlob layout");
static_assert(offsetof(JMNWSetXmlBlob, blobKey) == 8, "layout");
static_assert(offsetof(JMNWSetXmlBlob, zero) == 16, "layout");
static_assert(offsetof(JMNWSetXmlBlob, xmlBlob) == 24, "layout");

struct JMNWSetXmlBlobResp {
  static constexpr uint32_t kType = 0x130000fd;
  int32_t errorCode;
  uint32_t pad0;
  int64_t notRead;
};
static_assert(sizeof(JMNWSetXmlBlobResp) == 16, "JMNWSetXmlBlobResp layout");
static_assert(offsetof(JMNWSetXmlBlobResp, notRead) == 8, "layout");

struct JMNWGetXmlBlobReq {
  static constexpr uint32_t kType = 0x130000ec;
  int64_t jobId;
  int32_t blobKey;
  uint32_t pad0;
};
static_assert(sizeof(JMNWGetXmlBlobReq) == 16, "JMNWGetXmlBlobReq layout");
static_assert(offsetof(JMNWGetXmlBlobReq, blobKey) == 8, "layout");

struct JMNWGetXmlBlobResp {
  static constexpr uint32_t kType = 0x130000ed;
  int32_t errorCode;
  uint32_t pad0;
  int64_t notRead;
  char* xmlBlob;
};
static_assert(sizeof(JMNWGetXmlBlobResp) == 24, "JMNWGetXmlBlobResp layout");
static_assert(offsetof(JMNWGetXmlBlobResp, notRead) == 8, "layout");
static_assert(offsetof(JMNWGetXmlBlobResp, xmlBlob) == 16, "layout");

// The attribute and level requests share one layout.
struct JMNWGetBkpAttrReq {
  static constexpr uint32_t kType = 0x130000fb;
  int64_t jobId;
  int64_t queryKey;
  int32_t querySelector;
  uint32_t pad0;
};
static_assert(sizeof(JMNWGetBkpAttrReq) == 24, "JMNWGetBkpAttrReq layout");
static_assert(offsetof(JMNWGetBkpAttrReq, queryKey) == 8, "layout");
static_assert(offsetof(JMNWGetBkpAttrReq, querySelector) == 16, "layout");

struct JMNWGetBkpLevelReq : JMNWGetBkpAttrReq {
  // Hides the inherited kType, so the same 24 bytes go out as a level request. Naming the base
  // type's kType by mistake would ask for the attributes instead.
  static constexpr uint32_t kType = 0x130000ff;
};
// Guards the shared layout: a member added to the derived struct would enlarge it past 24 bytes,
// beyond what the shared field array describes.
static_assert(sizeof(JMNWGetBkpLevelReq) == 24, "JMNWGetBkpLevelReq layout");

struct JMNWGetBkpAttrResp {
  static constexpr uint32_t kType = 0x130000fc;
  uint64_t backupAttributes;
};
static_assert(sizeof(JMNWGetBkpAttrResp) == 8, "JMNWGetBkpAttrResp layout");

struct JMNWGetBkpLevelResp {
  static constexpr uint32_t kType = 0x13000100;
  // Four bytes, against eight in the attribute reply, so the two answers need separate structs
  // although their requests share one.
  int32_t backupLevel;
};
static_assert(sizeof(JMNWGetBkpLevelResp) == 4, "JMNWGetBkpLevelResp layout");

namespace oxwire {
extern const RecordDesc kCoreRecords[];
extern const size_t kCoreRecordCount;
}  // namespace oxwire
