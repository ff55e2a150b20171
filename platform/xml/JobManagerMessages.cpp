#include "platform/xml/JobManagerMessages.h"

#include <mutex>

#include "platform/xml/AppMessages.h"
#include "platform/xml/CNMessageRegistry.h"

namespace JobManager {
namespace {

using K = CNFieldKind;

constexpr CNMessageFieldDesc i64(int index, uint32_t key, const char* name, int number = 0) {
  return {index, -1, number, key, K::Int64, name, 0};
}
constexpr CNMessageFieldDesc str(int index, uint32_t key, const char* name, int number = 0) {
  return {index, -1, number, key, K::String, name, 0};
}
constexpr CNMessageFieldDesc msg(int index, uint32_t key, const char* name, uint32_t tag) {
  return {index, -1, 0, key, K::Message, name, tag};
}
constexpr CNMessageFieldDesc list(int index, uint32_t key, const char* name, uint32_t tag,
                                  int number = 0) {
  return {index, -1, number, key, K::List, name, tag};
}

const CNMessageFieldDesc kJobInfoReq[] = {
    i64(1, key::kRequestKind, "requestKind"),
    list(2, key::kQueryInfo, "queryInfo", QueryInfo::kTagId),
};
const CNMessageFieldDesc kQueryInfo[] = {
    i64(1, key::kQueryKind, "queryKind"),
    i64(2, key::kJobId, "jobId"),
    i64(3, key::kSubclientId, "subclientId"),
};
const CNMessageFieldDesc kJobInfoResp[] = {
    list(2, key::kJobInfo, "jobInfo", JobInfo::kTagId),
};
const CNMessageFieldDesc kJobInfo[] = {
    i64(2, key::kJobId, "jobId"),
    i64(8, key::kJobStatus, "status"),
    i64(9, key::kSecondDisposition, "secondDisposition"),
    i64(10, key::kFirstDisposition, "firstDisposition"),
    i64(12, key::kJobStartTime, "startTime"),
};

const CNMessageFieldDesc kOperationWindowRuleConfig[] = {
    list(1, key::kOpWindowEntities, "opWindowEntities", OpWindowRuleEntity::kTagId),
};
const CNMessageFieldDesc kOpWindowRuleEntity[] = {
    msg(1, key::kEntity, "entity", App::Entity::kTagId),
    list(2, key::kRules, "rules", OperationWindowRule::kTagId),
};
// The dates are tested for presence by one index and read by another; the
// read index is the field's own and the test index its alias.
const CNMessageFieldDesc kOperationWindowRule[] = {
    i64(3, key::kDayOfWeek, "dayOfWeek"),
    {13, 10, 0, key::kStartDate, K::Int64, "startDate", 0},
    {14, 11, 0, key::kEndDate, K::Int64, "endDate", 0},
    i64(4, key::kRuleStartTime, "startTime"),
    i64(5, key::kEndTime, "endTime"),
    i64(6, key::kOperation, "operation"),
};

const CNMessageFieldDesc kActivityControlConfig[] = {
    list(1, key::kActivityEntities, "activityEntities", ActivityControlEntity::kTagId),
};
const CNMessageFieldDesc kActivityControlEntity[] = {
    msg(1, key::kEntity, "entity", App::Entity::kTagId),
    list(2, key::kActivityControlOptions, "activityControlOptions",
         App::ActivityControlOptions::kTagId),
    i64(3, key::kLevel, "level"),
};

const CNMessageFieldDesc kJMArchCheckJobUpdate[] = {
    i64(1, key::kUpdateFlags, "updateFlags", 1),
    i64(2, key::kJobId, "jobId", 2),
    str(3, key::kRestartString, "restartString", 3),
    i64(4, key::kPercentDone, "percentDone", 7),
    str(5, key::kSrcMediaAgent, "srcMediaAgent", 8),
    i64(6, key::kCopyId, "copyId", 12),
    i64(7, key::kExtraAmount, "extraAmount", 13),
    i64(8, key::kDataProcessed, "dataProcessed", 14),
    i64(9, key::kTotalDataToProcess, "totalDataToProcess", 15),
    i64(10, key::kMediaUsageTime, "mediaUsageTime", 16),
    str(11, key::kJobToken, "jobToken", 17),
    i64(12, key::kSourceStream, "sourceStream", 21),
    i64(13, key::kSourceRcid, "sourceRcid", 22),
    i64(14, key::kTotalToCopy, "totalToCopy", 23),
    i64(15, key::kStreamDataProcessed, "streamDataProcessed", 24),
    i64(16, key::kStreamMediaUsageTime, "streamMediaUsageTime", 25),
};
const CNMessageFieldDesc kJMArchCheckJobUpdateBulk[] = {
    i64(1, key::kJobId, "jobId", 1),
    i64(2, key::kReserved, "reserved", 2),
    str(3, key::kJobToken, "jobToken", 3),
    list(4, key::kUpdates, "updates", JMArchCheckJobUpdate::kTagId, 7),
};
const CNMessageFieldDesc kStreamMessage[] = {
    i64(1, key::kStreamJobId, "jobId", 1),
    list(2, key::kStreamBegins, "streamBegins", StreamBeginInfo::kTagId, 2),
    list(4, key::kStreamCompletes, "streamCompletes", StreamCompleteInfo::kTagId, 4),
};
const CNMessageFieldDesc kStreamBeginInfo[] = {
    i64(1, key::kStreamStatus, "status"),
    i64(2, key::kRcid, "rcid"),
    i64(3, key::kStream, "stream"),
    i64(4, key::kExtraValue, "extraValue"),
};
const CNMessageFieldDesc kStreamCompleteInfo[] = {
    i64(1, key::kStreamStatus, "status"),
    i64(2, key::kRcid, "rcid"),
    i64(3, key::kCompleteFlag, "completeFlag"),
};

#define OX_CLASS(Name, fields, open)                                               \
  {                                                                                \
    Name::kNamespace, Name::kClassType, Name::kTagId, "JobManager_" #Name, fields, \
        sizeof(fields) / sizeof((fields)[0]), open                                 \
  }
#define OX_OPEN_CLASS(Name) \
  { Name::kNamespace, Name::kClassType, Name::kTagId, "JobManager_" #Name, nullptr, 0, true }

// Being a namespace-scope constant, the table has the static lifetime that registerClasses
// demands. A class declared in the header also needs its row here to become known to the registry.
const CNMessageClassDesc kClasses[] = {
    OX_CLASS(JobInfoReq, kJobInfoReq, false),
    OX_CLASS(QueryInfo, kQueryInfo, false),
    OX_CLASS(JobInfoResp, kJobInfoResp, false),
    OX_CLASS(JobInfo, kJobInfo, false),
    OX_OPEN_CLASS(ForeginJobsReq),
    OX_OPEN_CLASS(ForeginJobsResp),
    OX_OPEN_CLASS(PreparedJobsFromForeignReq),
    OX_OPEN_CLASS(PreparedJobsFromForeignResp),
    OX_CLASS(OperationWindowRuleConfig, kOperationWindowRuleConfig, false),
    OX_CLASS(OpWindowRuleEntity, kOpWindowRuleEntity, false),
    OX_CLASS(OperationWindowRule, kOperationWindowRule, false),
    OX_CLASS(ActivityControlConfig, kActivityControlConfig, false),
    OX_CLASS(ActivityControlEntity, kActivityControlEntity, false),
    OX_CLASS(JMArchCheckJobUpdate, kJMArchCheckJobUpdate, false),
    OX_CLASS(JMArchCheckJobUpdateBulk, kJMArchCheckJobUpdateBulk, false),
    OX_CLASS(StreamMessage, kStreamMessage, false),
    OX_CLASS(StreamBeginInfo, kStreamBeginInfo, false),
    OX_CLASS(StreamCompleteInfo, kStreamCompleteInfo, false),
};

}  // namespace

// Threads that arrive during the first call wait until the tables are in. If the lambda throws,
// the flag stays unset and the next call tries again.
void RegisterSubsystem() {
  static std::once_flag once;
  std::call_once(once, [] {
    App::RegisterSubsystem();
    oxxml::registerClasses(kClasses, sizeof(kClasses) / sizeof(kClasses[0]));
  });
}

}  // namespace JobManager
