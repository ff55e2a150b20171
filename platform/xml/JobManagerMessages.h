#pragma once

// The Job Manager's message classes (namespace 0x15). Each class is a thin
// name over CNMessageBase whose constructor fixes (namespace, class type);
// the fields are declared in the registry that RegisterSubsystem fills and
// are addressed through the CNMessageBase operations.

#include <cstdint>

#include "platform/oxjob_export.h"
#include "platform/xml/CNMessageBase.h"

#define OX_XML_MESSAGE_CLASS(Name, Ns, Type, Tag)                                \
  class OXJOB_API Name : public CNMessageBase {                                  \
   public:                                                                       \
    static constexpr uint32_t kNamespace = (Ns);                                 \
    static constexpr uint32_t kClassType = (Type);                               \
    static constexpr uint32_t kTagId = (Tag);                                    \
    Name() : CNMessageBase(kNamespace, kClassType, classDesc()) {}               \
    Name(const CNMessageBase& other) : CNMessageBase(other) {}                   \
    Name& operator=(const CNMessageBase& other) {                                \
      CNMessageBase::operator=(other);                                           \
      return *this;                                                              \
    }                                                                            \
                                                                                 \
   private:                                                                      \
    static const CNMessageClassDesc* classDesc() {                               \
      static const CNMessageClassDesc* desc = findClass(kNamespace, kClassType); \
      return desc;                                                               \
    }                                                                            \
  };                                                                             \
  static_assert(sizeof(Name) == sizeof(CNMessageBase), #Name " must add no data")

namespace JobManager {

constexpr uint32_t kNamespace = 0x15;

// Registers the Job Manager's classes and the App classes they nest.
// Idempotent and thread-safe; after the first call it costs one atomic load.
OXJOB_API void RegisterSubsystem();

// Job information query.
OX_XML_MESSAGE_CLASS(JobInfoReq, 0x15, 0x43, 0x15470eb3);
OX_XML_MESSAGE_CLASS(QueryInfo, 0x15, 0xa0, 0x15ba6d76);
OX_XML_MESSAGE_CLASS(JobInfoResp, 0x15, 0x94, 0x159ac85b);
OX_XML_MESSAGE_CLASS(JobInfo, 0x15, 0x2f, 0x157ee5eb);

// Foreign-job requests, carried as they are.
OX_XML_MESSAGE_CLASS(ForeginJobsReq, 0x15, 0x12c, 0x15a3e6c1);
OX_XML_MESSAGE_CLASS(ForeginJobsResp, 0x15, 0x12d, 0x15a3e6c2);
// Preparing jobs from foreign ones creates them on the Job Manager, which can
// take many minutes; this is the request that gets the long time-out.
OX_XML_MESSAGE_CLASS(PreparedJobsFromForeignReq, 0x15, 0x12e, 0x15d49690);
OX_XML_MESSAGE_CLASS(PreparedJobsFromForeignResp, 0x15, 0x12f, 0x15d49691);

// Operation windows.
OX_XML_MESSAGE_CLASS(OperationWindowRuleConfig, 0x15, 0x119, 0x15c730d5);
OX_XML_MESSAGE_CLASS(OpWindowRuleEntity, 0x15, 0x11a, 0x155bf230);
OX_XML_MESSAGE_CLASS(OperationWindowRule, 0x15, 0x11b, 0x15e193b3);

// Activity control.
OX_XML_MESSAGE_CLASS(ActivityControlConfig, 0x15, 0x11d, 0x1595d810);
OX_XML_MESSAGE_CLASS(ActivityControlEntity, 0x15, 0x11e, 0x15f438b1);

// Archive-check updates and stream notices.
OX_XML_MESSAGE_CLASS(JMArchCheckJobUpdate, 0x15, 0x10b, 0x15b50b57);
OX_XML_MESSAGE_CLASS(JMArchCheckJobUpdateBulk, 0x15, 0x106, 0x15214d09);
OX_XML_MESSAGE_CLASS(StreamMessage, 0x15, 0x4d, 0x15bd0847);
OX_XML_MESSAGE_CLASS(StreamBeginInfo, 0x15, 0x56, 0x1579cd37);
OX_XML_MESSAGE_CLASS(StreamCompleteInfo, 0x15, 0x9c, 0x15f3e547);

// The field keys of the classes above, one name per field; a key shared by
// several classes is one name. Readers and writers of these messages (the
// clients, the Job Manager, the tests) address fields by these names.
namespace key {
// JobInfoReq
constexpr uint32_t kRequestKind = 0x10e429;
constexpr uint32_t kQueryInfo = 0xbfb754;
// QueryInfo
constexpr uint32_t kQueryKind = 0x94e0e5;
constexpr uint32_t kJobId = 0x9a998;
constexpr uint32_t kSubclientId = 0x7f1886;
// JobInfoResp
constexpr uint32_t kJobInfo = 0x2e7549;
// JobInfo
constexpr uint32_t kJobStatus = 0x4dd60f;
constexpr uint32_t kSecondDisposition = 0xf9f10e;
constexpr uint32_t kFirstDisposition = 0x443315;
constexpr uint32_t kJobStartTime = 0x5cf312;
// OperationWindowRuleConfig
constexpr uint32_t kOpWindowEntities = 0xd239ff;
// OpWindowRuleEntity
constexpr uint32_t kEntity = 0x9de3e3;
constexpr uint32_t kRules = 0x3596fc;
// OperationWindowRule
constexpr uint32_t kDayOfWeek = 0xe5da2;
constexpr uint32_t kStartDate = 0xe2730;
constexpr uint32_t kEndDate = 0x2c0729;
constexpr uint32_t kRuleStartTime = 0x158a4f;
constexpr uint32_t kEndTime = 0x336a48;
constexpr uint32_t kOperation = 0x952583;
// ActivityControlConfig
constexpr uint32_t kActivityEntities = 0xe4b4e;
// ActivityControlEntity
constexpr uint32_t kActivityControlOptions = 0xb21f70;
constexpr uint32_t kLevel = 0x51ca40;
// JMArchCheckJobUpdate
constexpr uint32_t kUpdateFlags = 0xcfee87;
constexpr uint32_t kRestartString = 0x6a9e0f;
constexpr uint32_t kPercentDone = 0xa35167;
constexpr uint32_t kSrcMediaAgent = 0x2dbe85;
constexpr uint32_t kCopyId = 0x40af70;
constexpr uint32_t kExtraAmount = 0x91cac7;
constexpr uint32_t kDataProcessed = 0x247ac4;
constexpr uint32_t kTotalDataToProcess = 0xfd6a06;
constexpr uint32_t kMediaUsageTime = 0xbcdc8a;
constexpr uint32_t kJobToken = 0x96b9f9;
constexpr uint32_t kSourceStream = 0x4d2ed;
constexpr uint32_t kSourceRcid = 0x354f2c;
constexpr uint32_t kTotalToCopy = 0x81c0f4;
constexpr uint32_t kStreamDataProcessed = 0x2b8b24;
constexpr uint32_t kStreamMediaUsageTime = 0x53ceed;
// JMArchCheckJobUpdateBulk
constexpr uint32_t kReserved = 0x228a61;
constexpr uint32_t kUpdates = 0xd19523;
// StreamMessage
constexpr uint32_t kStreamJobId = 0x9a9b8;
constexpr uint32_t kStreamBegins = 0x61e909;
constexpr uint32_t kStreamCompletes = 0x6d64d9;
// StreamBeginInfo
constexpr uint32_t kStreamStatus = 0xde9056;
constexpr uint32_t kRcid = 0x354f2c;
constexpr uint32_t kStream = 0x4d2ed;
constexpr uint32_t kExtraValue = 0x90e6ab;
// StreamCompleteInfo
constexpr uint32_t kCompleteFlag = 0x57ee3e;
}  // namespace key

}  // namespace JobManager

// The archive-check client names these without the namespace.
using JobManager::JMArchCheckJobUpdate;
using JobManager::JMArchCheckJobUpdateBulk;
using JobManager::StreamBeginInfo;
using JobManager::StreamCompleteInfo;
using JobManager::StreamMessage;
