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
    i64(1, 0x10e429, "requestKind"),
    list(2, 0xbfb754, "queryInfo", QueryInfo::kTagId),
};
const CNMessageFieldDesc kQueryInfo[] = {
    i64(1, 0x94e0e5, "queryKind"),
    i64(2, 0x9a998, "jobId"),
    i64(3, 0x7f1886, "subclientId"),
};
const CNMessageFieldDesc kJobInfoResp[] = {
    list(2, 0x2e7549, "jobInfo", JobInfo::kTagId),
};
const CNMessageFieldDesc kJobInfo[] = {
    i64(2, 0x9a998, "jobId"),
    i64(8, 0x4dd60f, "status"),
    i64(9, 0xf9f10e, "secondDisposition"),
    i64(10, 0x443315, "firstDisposition"),
    i64(12, 0x5cf312, "startTime"),
};

const CNMessageFieldDesc kOperationWindowRuleConfig[] = {
    list(1, 0xd239ff, "opWindowEntities", OpWindowRuleEntity::kTagId),
};
const CNMessageFieldDesc kOpWindowRuleEntity[] = {
    msg(1, 0x9de3e3, "entity", App::Entity::kTagId),
    list(2, 0x3596fc, "rules", OperationWindowRule::kTagId),
};
// The dates are tested for presence by one index and read by another; the
// read index is the field's own and the test index its alias.
const CNMessageFieldDesc kOperationWindowRule[] = {
    i64(3, 0xe5da2, "dayOfWeek"),
    {13, 10, 0, 0xe2730, K::Int64, "startDate", 0},
    {14, 11, 0, 0x2c0729, K::Int64, "endDate", 0},
    i64(4, 0x158a4f, "startTime"),
    i64(5, 0x336a48, "endTime"),
    i64(6, 0x952583, "operation"),
};

const CNMessageFieldDesc kActivityControlConfig[] = {
    list(1, 0xe4b4e, "activityEntities", ActivityControlEntity::kTagId),
};
const CNMessageFieldDesc kActivityControlEntity[] = {
    msg(1, 0x9de3e3, "entity", App::Entity::kTagId),
    list(2, 0xb21f70, "activityControlOptions", App::ActivityControlOptions::kTagId),
    i64(3, 0x51ca40, "level"),
};

const CNMessageFieldDesc kJMArchCheckJobUpdate[] = {
    i64(1, 0xcfee87, "updateFlags", 1),
    i64(2, 0x9a998, "jobId", 2),
    str(3, 0x6a9e0f, "restartString", 3),
    i64(4, 0xa35167, "percentDone", 7),
    str(5, 0x2dbe85, "srcMediaAgent", 8),
    i64(6, 0x40af70, "copyId", 12),
    i64(7, 0x91cac7, "extraAmount", 13),
    i64(8, 0x247ac4, "dataProcessed", 14),
    i64(9, 0xfd6a06, "totalDataToProcess", 15),
    i64(10, 0xbcdc8a, "mediaUsageTime", 16),
    str(11, 0x96b9f9, "jobToken", 17),
    i64(12, 0x4d2ed, "sourceStream", 21),
    i64(13, 0x354f2c, "sourceRcid", 22),
    i64(14, 0x81c0f4, "totalToCopy", 23),
    i64(15, 0x2b8b24, "streamDataProcessed", 24),
    i64(16, 0x53ceed, "streamMediaUsageTime", 25),
};
const CNMessageFieldDesc kJMArchCheckJobUpdateBulk[] = {
    i64(1, 0x9a998, "jobId", 1),
    i64(2, 0x228a61, "reserved", 2),
    str(3, 0x96b9f9, "jobToken", 3),
    list(4, 0xd19523, "updates", JMArchCheckJobUpdate::kTagId, 7),
};
const CNMessageFieldDesc kStreamMessage[] = {
    i64(1, 0x9a9b8, "jobId", 1),
    list(2, 0x61e909, "streamBegins", StreamBeginInfo::kTagId, 2),
    list(4, 0x6d64d9, "streamCompletes", StreamCompleteInfo::kTagId, 4),
};
const CNMessageFieldDesc kStreamBeginInfo[] = {
    i64(1, 0xde9056, "status"),
    i64(2, 0x354f2c, "rcid"),
    i64(3, 0x4d2ed, "stream"),
    i64(4, 0x90e6ab, "extraValue"),
};
const CNMessageFieldDesc kStreamCompleteInfo[] = {
    i64(1, 0xde9056, "status"),
    i64(2, 0x354f2c, "rcid"),
    i64(3, 0x57ee3e, "completeFlag"),
};

#define OX_CLASS(Name, fields, open)                                               \
  {                                                                                \
    Name::kNamespace, Name::kClassType, Name::kTagId, "JobManager_" #Name, fields, \
        sizeof(fields) / sizeof(fields[0]), open                                   \
  }
#define OX_OPEN_CLASS(Name) \
  { Name::kNamespace, Name::kClassType, Name::kTagId, "JobManager_" #Name, nullptr, 0, true }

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

void RegisterSubsystem() {
  static std::once_flag once;
  std::call_once(once, [] {
    App::RegisterSubsystem();
    oxxml::registerClasses(kClasses, sizeof(kClasses) / sizeof(kClasses[0]));
  });
}

}  // namespace JobManager
