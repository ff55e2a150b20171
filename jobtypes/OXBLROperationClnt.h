#pragma once
// OXBLROperationClnt: the job client of a block-level replication
// operation. The percentage goes out in a JMNWBLROperationUpdate and starts
// again from 0 after a successful update, so the agent reports the progress
// of each interval.

#include <cstdint>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXBLROperationClnt : public OXBaseAdminJobClient {
 public:
  OXBLROperationClnt();
  ~OXBLROperationClnt() override;

  bool init(const char* serverName, long long jobId, const char* token, OXOpType opType);
  void setPercentComplete(int percentComplete);
  bool updateInfo();

 protected:
  int percentComplete;
};
