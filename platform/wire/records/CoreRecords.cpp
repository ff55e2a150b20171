#include "platform/wire/records/CoreRecords.h"

namespace oxwire {
namespace {

constexpr FieldDesc kAckFields[] = {OXWIRE_I32(JMNWAck, errorCode)};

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

constexpr FieldDesc kCurrentActivityFields[] = {
    OXWIRE_U32(JMNWUpdateCurrentActivity, jobCount),
    OXWIRE_ARRAY(JMNWUpdateCurrentActivity, jobIds, jobCount, FieldKind::kInt64),
    OXWIRE_CHARS(JMNWUpdateCurrentActivity, jobToken),
    OXWIRE_U32(JMNWUpdateCurrentActivity, eventLength),
    OXWIRE_BLOB(JMNWUpdateCurrentActivity, eventBlob, eventLength),
};

constexpr FieldDesc kJobStateFields[] = {
    OXWIRE_U64(JMNWUpdateJobState61, reserved),
    OXWIRE_U64(JMNWUpdateJobState61, jobState),
    OXWIRE_U64(JMNWUpdateJobState61, stateFlag),
    OXWIRE_CHARS(JMNWUpdateJobState61, jobToken),
    OXWIRE_U32(JMNWUpdateJobState61, jobCount),
    OXWIRE_ARRAY(JMNWUpdateJobState61, jobIds, jobCount, FieldKind::kInt64),
};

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

constexpr FieldDesc kMarkJobAliveFields[] = {
    OXWIRE_I64(JMNWMarkJobAliveUpdate, jobId),
    OXWIRE_CHARS(JMNWMarkJobAliveUpdate, jobToken),
};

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

constexpr FieldDesc kJobCompleteToOXDFields[] = {OXWIRE_I64(JMNWJobCompleteToOXD, jobId)};

constexpr FieldDesc kIsJobRunningFields[] = {
    OXWIRE_I64(JMNWIsJobRunningToJM61, jobId),
    OXWIRE_CHARS(JMNWIsJobRunningToJM61, jobToken),
};

constexpr FieldDesc kLookupRestartStringFields[] = {
    OXWIRE_I64(JMNWLookupRestartString90, jobId),
    OXWIRE_I32(JMNWLookupRestartString90, lookupType),
};

constexpr FieldDesc kLookupRestartStringRespFields[] = {
    OXWIRE_I32(JMNWLookupRestartStringResp, errorCode),
    OXWIRE_TEXT(JMNWLookupRestartStringResp, restartString),
};

constexpr FieldDesc kQuitReasonReqFields[] = {OXWIRE_I64(JmJobQuitReasonReq, jobId)};
constexpr FieldDesc kQuitReasonResFields[] = {OXWIRE_I32(JmJobQuitReasonRes, quitReason)};

constexpr FieldDesc kSetXmlBlobFields[] = {
    OXWIRE_I64(JMNWSetXmlBlob, jobId),
    OXWIRE_I64(JMNWSetXmlBlob, blobKey),
    OXWIRE_I32(JMNWSetXmlBlob, zero),
    OXWIRE_TEXT(JMNWSetXmlBlob, xmlBlob),
};

constexpr FieldDesc kSetXmlBlobRespFields[] = {
    OXWIRE_I32(JMNWSetXmlBlobResp, errorCode),
    OXWIRE_I64(JMNWSetXmlBlobResp, notRead),
};

constexpr FieldDesc kGetXmlBlobReqFields[] = {
    OXWIRE_I64(JMNWGetXmlBlobReq, jobId),
    OXWIRE_I32(JMNWGetXmlBlobReq, blobKey),
};

constexpr FieldDesc kGetXmlBlobRespFields[] = {
    OXWIRE_I32(JMNWGetXmlBlobResp, errorCode),
    OXWIRE_I64(JMNWGetXmlBlobResp, notRead),
    OXWIRE_TEXT(JMNWGetXmlBlobResp, xmlBlob),
};

constexpr FieldDesc kGetBkpAttrReqFields[] = {
    OXWIRE_I64(JMNWGetBkpAttrReq, jobId),
    OXWIRE_I64(JMNWGetBkpAttrReq, queryKey),
    OXWIRE_I32(JMNWGetBkpAttrReq, querySelector),
};

constexpr FieldDesc kGetBkpAttrRespFields[] = {OXWIRE_U64(JMNWGetBkpAttrResp, backupAttributes)};
constexpr FieldDesc kGetBkpLevelRespFields[] = {OXWIRE_I32(JMNWGetBkpLevelResp, backupLevel)};

}  // namespace

const RecordDesc kCoreRecords[] = {
    OXWIRE_RECORD(JMNWAck, JMNWAck::kType, kAckFields),
    OXWIRE_RECORD(JMNWAckWithText, JMNWAckWithText::kType, kAckWithTextFields),
    OXWIRE_RECORD(JMNWAssignedJobId, JMNWAssignedJobId::kType, kAssignedJobIdFields),
    RecordDesc{JMNWJobIdReset::kType, "JMNWJobIdReset", 0, nullptr, 0},
    OXWIRE_RECORD(JMNWUpdatePendingCauseLoc70, JMNWUpdatePendingCauseLoc70::kType,
                  kPendingCauseFields),
    OXWIRE_RECORD(JMNWUpdateCurrentActivity, JMNWUpdateCurrentActivity::kType,
                  kCurrentActivityFields),
    OXWIRE_RECORD(JMNWUpdateJobState61, JMNWUpdateJobState61::kType, kJobStateFields),
    OXWIRE_RECORD(JMNWMediaAgentUpdate, JMNWMediaAgentUpdate::kType, kMediaAgentFields),
    OXWIRE_RECORD(JMNWJobProgressUpdate, JMNWJobProgressUpdate::kType, kJobProgressFields),
    OXWIRE_RECORD(JMNWMarkJobAliveUpdate, JMNWMarkJobAliveUpdate::kType, kMarkJobAliveFields),
    OXWIRE_RECORD(JMNWJobCompleteToJM61, JMNWJobCompleteToJM61::kType, kJobCompleteToJMFields),
    OXWIRE_RECORD(JMNWJobCompleteToOXD, JMNWJobCompleteToOXD::kType, kJobCompleteToOXDFields),
    OXWIRE_RECORD(JMNWJobCompleteToOXD, JMNWJobCompleteToOXD::kAckType, kJobCompleteToOXDFields),
    OXWIRE_RECORD(JMNWIsJobRunningToJM61, JMNWIsJobRunningToJM61::kType, kIsJobRunningFields),
    OXWIRE_RECORD(JMNWLookupRestartString90, JMNWLookupRestartString90::kType,
                  kLookupRestartStringFields),
    OXWIRE_RECORD(JMNWLookupRestartStringResp, JMNWLookupRestartStringResp::kType,
                  kLookupRestartStringRespFields),
    OXWIRE_RECORD(JmJobQuitReasonReq, JmJobQuitReasonReq::kType, kQuitReasonReqFields),
    OXWIRE_RECORD(JmJobQuitReasonRes, JmJobQuitReasonRes::kType, kQuitReasonResFields),
    OXWIRE_RECORD(JMNWSetXmlBlob, JMNWSetXmlBlob::kType, kSetXmlBlobFields),
    OXWIRE_RECORD(JMNWSetXmlBlobResp, JMNWSetXmlBlobResp::kType, kSetXmlBlobRespFields),
    OXWIRE_RECORD(JMNWGetXmlBlobReq, JMNWGetXmlBlobReq::kType, kGetXmlBlobReqFields),
    OXWIRE_RECORD(JMNWGetXmlBlobResp, JMNWGetXmlBlobResp::kType, kGetXmlBlobRespFields),
    OXWIRE_RECORD(JMNWGetBkpAttrReq, JMNWGetBkpAttrReq::kType, kGetBkpAttrReqFields),
    OXWIRE_RECORD(JMNWGetBkpLevelReq, JMNWGetBkpLevelReq::kType, kGetBkpAttrReqFields),
    OXWIRE_RECORD(JMNWGetBkpAttrResp, JMNWGetBkpAttrResp::kType, kGetBkpAttrRespFields),
    OXWIRE_RECORD(JMNWGetBkpLevelResp, JMNWGetBkpLevelResp::kType, kGetBkpLevelRespFields),
};
const size_t kCoreRecordCount = sizeof(kCoreRecords) / sizeof(kCoreRecords[0]);

}  // namespace oxwire
