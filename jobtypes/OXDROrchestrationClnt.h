#pragma once
// OXDROrchestrationClnt: the job client of a disaster-recovery orchestration
// job. The percentage goes out in a JMNWDROrchestrationUpdate; its change bit
// is kept here and not sent.

#include <cstdint>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXDROrchestrationClnt : public OXBaseAdminJobClient {
 public:
  OXDROrchestrationClnt();
  ~OXDROrchestrationClnt() override;

  bool init(const char* serverName, long long jobId, const char* token, OXOpType opType);
  void setPercentComplete(int percentComplete);
  bool updateInfo();

 protected:
  int percentComplete;
  uint32_t updateFlags;  // 0x1: the percentage changed
};
