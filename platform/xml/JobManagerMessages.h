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

}  // namespace JobManager

// The archive-check client names these without the namespace.
using JobManager::JMArchCheckJobUpdate;
using JobManager::JMArchCheckJobUpdateBulk;
using JobManager::StreamBeginInfo;
using JobManager::StreamCompleteInfo;
using JobManager::StreamMessage;
