#include "platform/wire/records/CoreRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kAckFields[] = {OXWIRE_I32(JMNWAck, errorCode)};

// The error code is 64 bits wide here but 32 bits in JMNWAck, so the entry kinds differ although
// the member names agree.
constexpr FieldDesc kAckWithTextFields[] = {
    OXWIRE_I64(JMNWAckWithText, errorCode),
    OXWIRE_U64(JMNWAckWithText, notRead),
    OXWIRE_CHARS(JMNWAckWithText, errorText),
};

constexpr FieldDesc kAssignedJobIdFields[] = {OXWIRE_I64(JMNWAssignedJobId, jobId)};

constexpr FieldDesc kPendingCauseFields[] = {
    OXWIRE_U32(JMNWUpdatePendingCauseLoc70, jobCount),
    OXWIRE_ARRAY(JMNWUpdatePendingCauseLoc70, jobIds, jobCount, FieldKind::kInt64),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, pendingValue2),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, pendingValue1),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, pendingValue3),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, messageType),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, pendingFlag1),
    OXWIRE_I64(JMNWUpdatePendingCauseLoc70, pendingFlag2),
    OXWIRE_CHARS(JMNWUpdatePendingCauseLoc70, jobToken),
    OXWIRE_U32(JMNWUpdatePendingCauseLoc70, eventLength),
    OXWIRE_BLOB(JMNWUpdatePendingCauseLoc70, eventBlob, eventLength),
    OXWIRE_I32(JMNWUpdatePendingCauseLoc70, alertColorLevel),
    OXWIRE_I32(JMNWUpdatePendingCauseLoc70, popupFlags),
    OXWIRE_U32(JMNWUpdatePendingCauseLoc70, popupArgument),
    OXWIRE_I32(JMNWUpdatePendingCauseLoc70, customMessageId),
};
constexpr PadDesc kPendingCausePadding[] = {OXWIRE_PAD(JMNWUpdatePendingCauseLoc70, pad0),
                                            OXWIRE_PAD(JMNWUpdatePendingCauseLoc70, pad1)};

constexpr FieldDesc kCurrentActivityFields[] = {
    OXWIRE_U32(JMNWUpdateCurrentActivity, jobCount),
    OXWIRE_ARRAY(JMNWUpdateCurrentActivity, jobIds, jobCount, FieldKind::kInt64),
    OXWIRE_CHARS(JMNWUpdateCurrentActivity, jobToken),
    OXWIRE_U32(JMNWUpdateCurrentActivity, eventLength),
    OXWIRE_BLOB(JMNWUpdateCurrentActivity, eventBlob, eventLength),
};
constexpr PadDesc kCurrentActivityPadding[] = {OXWIRE_PAD(JMNWUpdateCurrentActivity, pad0),
                                               OXWIRE_PAD(JMNWUpdateCurrentActivity, pad1)};

constexpr FieldDesc kJobStateFields[] = {
    OXWIRE_U64(JMNWUpdateJobState61, reserved),
    OXWIRE_U64(JMNWUpdateJobState61, jobState),
    OXWIRE_U64(JMNWUpdateJobState61, stateFlag),
    OXWIRE_CHARS(JMNWUpdateJobState61, jobToken),
    OXWIRE_U32(JMNWUpdateJobState61, jobCount),
    OXWIRE_ARRAY(JMNWUpdateJobState61, jobIds, jobCount, FieldKind::kInt64),
};
constexpr PadDesc kJobStatePadding[] = {OXWIRE_PAD(JMNWUpdateJobState61, pad0)};

// A text entry names no length member, in contrast to the blob entries above; the struct has just
// the pointer.
constexpr FieldDesc kMediaAgentFields[] = {
    OXWIRE_I64(JMNWMediaAgentUpdate, jobId),
    OXWIRE_TEXT(JMNWMediaAgentUpdate, mediaAgentName),
};

constexpr FieldDesc kJobProgressFields[] = {
    OXWIRE_I64(JMNWJobProgressUpdate, jobId),
    OXWIRE_I64(JMNWJobProgressUpdate, progressMode),
    OXWIRE_CHARS(JMNWJobProgressUpdate, jobToken),
    OXWIRE_I32(JMNWJobProgressUpdate, progress),
};
constexpr PadDesc kJobProgressPadding[] = {OXWIRE_PAD(JMNWJobProgressUpdate, pad0)};

constexpr FieldDesc kMarkJobAliveFields[] = {
    OXWIRE_I64(JMNWMarkJobAliveUpdate, jobId),
    OXWIRE_CHARS(JMNWMarkJobAliveUpdate, jobToken),
};

// The eight members from opType to pendingCause are all int32_t, so two swapped entries would
// still compile. Check them against the struct by name.
constexpr FieldDesc kJobCompleteToJMFields[] = {
    OXWIRE_I64(JMNWJobCompleteToJM61, jobId),
    OXWIRE_I32(JMNWJobCompleteToJM61, opType),
    OXWIRE_I32(JMNWJobCompleteToJM61, jobStatus),
    OXWIRE_I32(JMNWJobCompleteToJM61, statusFor),
    OXWIRE_I32(JMNWJobCompleteToJM61, restartPhase),
    OXWIRE_I32(JMNWJobCompleteToJM61, completeFlag),
    OXWIRE_I32(JMNWJobCompleteToJM61, completionMode),
    OXWIRE_I32(JMNWJobCompleteToJM61, completeValue),
    OXWIRE_I32(JMNWJobCompleteToJM61, pendingCause),
    OXWIRE_CHARS(JMNWJobCompleteToJM61, applicationName),
    OXWIRE_CHARS(JMNWJobCompleteToJM61, jobToken),
};

// Used twice in the table below, once for the notice under kType and once for OXD's answer under
// kAckType, since both consist of the same eight bytes.
constexpr FieldDesc kJobCompleteToOXDFields[] = {OXWIRE_I64(JMNWJobCompleteToOXD, jobId)};

constexpr FieldDesc kIsJobRunningFields[] = {
    OXWIRE_I64(JMNWIsJobRunningToJM61, jobId),
    OXWIRE_CHARS(JMNWIsJobRunningToJM61, jobToken),
};

constexpr FieldDesc kLookupRestartStringFields[] = {
    OXWIRE_I64(JMNWLookupRestartString90, jobId),
    OXWIRE_I32(JMNWLookupRestartString90, lookupType),
};
constexpr PadDesc kLookupRestartStringPadding[] = {OXWIRE_PAD(JMNWLookupRestartString90, pad0)};

constexpr FieldDesc kLookupRestartStringRespFields[] = {
    OXWIRE_I32(JMNWLookupRestartStringResp, errorCode),
    OXWIRE_TEXT(JMNWLookupRestartStringResp, restartString),
};
constexpr PadDesc kLookupRestartStringRespPadding[] = {
    OXWIRE_PAD(JMNWLookupRestartStringResp, pad0)};

constexpr FieldDesc kQuitReasonReqFields[] = {OXWIRE_I64(JmJobQuitReasonReq, jobId)};
constexpr FieldDesc kQuitReasonResFields[] = {OXWIRE_I32(JmJobQuitReasonRes, quitReason)};

constexpr FieldDesc kSetXmlBlobFields[] = {
    OXWIRE_I64(JMNWSetXmlBlob, jobId),
    OXWIRE_I64(JMNWSetXmlBlob, blobKey),
    OXWIRE_I32(JMNWSetXmlBlob, zero),
    OXWIRE_TEXT(JMNWSetXmlBlob, xmlBlob),
};
constexpr PadDesc kSetXmlBlobPadding[] = {OXWIRE_PAD(JMNWSetXmlBlob, pad0)};

constexpr FieldDesc kSetXmlBlobRespFields[] = {
    OXWIRE_I32(JMNWSetXmlBlobResp, errorCode),
    OXWIRE_I64(JMNWSetXmlBlobResp, notRead),
};
constexpr PadDesc kSetXmlBlobRespPadding[] = {OXWIRE_PAD(JMNWSetXmlBlobResp, pad0)};

constexpr FieldDesc kGetXmlBlobReqFields[] = {
    OXWIRE_I64(JMNWGetXmlBlobReq, jobId),
    OXWIRE_I32(JMNWGetXmlBlobReq, blobKey),
};
constexpr PadDesc kGetXmlBlobReqPadding[] = {OXWIRE_PAD(JMNWGetXmlBlobReq, pad0)};

constexpr FieldDesc kGetXmlBlobRespFields[] = {
    OXWIRE_I32(JMNWGetXmlBlobResp, errorCode),
    OXWIRE_I64(JMNWGetXmlBlobResp, notRead),
    OXWIRE_TEXT(JMNWGetXmlBlobResp, xmlBlob),
};
constexpr PadDesc kGetXmlBlobRespPadding[] = {OXWIRE_PAD(JMNWGetXmlBlobResp, pad0)};

constexpr FieldDesc kGetBkpAttrReqFields[] = {
    OXWIRE_I64(JMNWGetBkpAttrReq, jobId),
    OXWIRE_I64(JMNWGetBkpAttrReq, queryKey),
    OXWIRE_I32(JMNWGetBkpAttrReq, querySelector),
};
constexpr PadDesc kGetBkpAttrReqPadding[] = {OXWIRE_PAD(JMNWGetBkpAttrReq, pad0)};

constexpr FieldDesc kGetBkpAttrRespFields[] = {OXWIRE_U64(JMNWGetBkpAttrResp, backupAttributes)};
constexpr FieldDesc kGetBkpLevelRespFields[] = {OXWIRE_I32(JMNWGetBkpLevelResp, backupLevel)};

}  // namespace

const RecordDesc kCoreRecords[] = {
    OXWIRE_RECORD(JMNWAck, JMNWAck::kType, kAckFields),
    OXWIRE_RECORD(JMNWAckWithText, JMNWAckWithText::kType, kAckWithTextFields),
    OXWIRE_RECORD(JMNWAssignedJobId, JMNWAssignedJobId::kType, kAssignedJobIdFields),
    RecordDesc{JMNWJobIdReset::kType, "JMNWJobIdReset", 0, nullptr, 0, nullptr, 0},
    OXWIRE_RECORD_PADDED(JMNWUpdatePendingCauseLoc70, JMNWUpdatePendingCauseLoc70::kType,
                         kPendingCauseFields, kPendingCausePadding),
    OXWIRE_RECORD_PADDED(JMNWUpdateCurrentActivity, JMNWUpdateCurrentActivity::kType,
                         kCurrentActivityFields, kCurrentActivityPadding),
    OXWIRE_RECORD_PADDED(JMNWUpdateJobState61, JMNWUpdateJobState61::kType, kJobStateFields,
                         kJobStatePadding),
    OXWIRE_RECORD(JMNWMediaAgentUpdate, JMNWMediaAgentUpdate::kType, kMediaAgentFields),
    OXWIRE_RECORD_PADDED(JMNWJobProgressUpdate, JMNWJobProgressUpdate::kType, kJobProgressFields,
                         kJobProgressPadding),
    OXWIRE_RECORD(JMNWMarkJobAliveUpdate, JMNWMarkJobAliveUpdate::kType, kMarkJobAliveFields),
    OXWIRE_RECORD(JMNWJobCompleteToJM61, JMNWJobCompleteToJM61::kType, kJobCompleteToJMFields),
    OXWIRE_RECORD(JMNWJobCompleteToOXD, JMNWJobCompleteToOXD::kType, kJobCompleteToOXDFields),
    OXWIRE_RECORD(JMNWJobCompleteToOXD, JMNWJobCompleteToOXD::kAckType, kJobCompleteToOXDFields),
    OXWIRE_RECORD(JMNWIsJobRunningToJM61, JMNWIsJobRunningToJM61::kType, kIsJobRunningFields),
    OXWIRE_RECORD_PADDED(JMNWLookupRestartString90, JMNWLookupRestartString90::kType,
                         kLookupRestartStringFields, kLookupRestartStringPadding),
    OXWIRE_RECORD_PADDED(JMNWLookupRestartStringResp, JMNWLookupRestartStringResp::kType,
                         kLookupRestartStringRespFields, kLookupRestartStringRespPadding),
    OXWIRE_RECORD(JmJobQuitReasonReq, JmJobQuitReasonReq::kType, kQuitReasonReqFields),
    OXWIRE_RECORD(JmJobQuitReasonRes, JmJobQuitReasonRes::kType, kQuitReasonResFields),
    OXWIRE_RECORD_PADDED(JMNWSetXmlBlob, JMNWSetXmlBlob::kType, kSetXmlBlobFields,
                         kSetXmlBlobPadding),
    OXWIRE_RECORD_PADDED(JMNWSetXmlBlobResp, JMNWSetXmlBlobResp::kType, kSetXmlBlobRespFields,
                         kSetXmlBlobRespPadding),
    OXWIRE_RECORD_PADDED(JMNWGetXmlBlobReq, JMNWGetXmlBlobReq::kType, kGetXmlBlobReqFields,
                         kGetXmlBlobReqPadding),
    OXWIRE_RECORD_PADDED(JMNWGetXmlBlobResp, JMNWGetXmlBlobResp::kType, kGetXmlBlobRespFields,
                         kGetXmlBlobRespPadding),
    OXWIRE_RECORD_PADDED(JMNWGetBkpAttrReq, JMNWGetBkpAttrReq::kType, kGetBkpAttrReqFields,
                         kGetBkpAttrReqPadding),
    OXWIRE_RECORD_PADDED(JMNWGetBkpLevelReq, JMNWGetBkpLevelReq::kType, kGetBkpAttrReqFields,
                         kGetBkpAttrReqPadding),
    OXWIRE_RECORD(JMNWGetBkpAttrResp, JMNWGetBkpAttrResp::kType, kGetBkpAttrRespFields),
    OXWIRE_RECORD(JMNWGetBkpLevelResp, JMNWGetBkpLevelResp::kType, kGetBkpLevelRespFields),
};
// A namespace-scope const is normally private to its source; the extern declarations in the
// included header are what make the table and this count linkable from elsewhere.
const size_t kCoreRecordCount = sizeof(kCoreRecords) / sizeof(kCoreRecords[0]);

}  // namespace oxwire
