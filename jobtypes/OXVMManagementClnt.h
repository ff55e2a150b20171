#pragma once
// OXVMManagementClnt: the job client of a virtual machine management job.
// Percentage, child job, a client to be deleted and the pre-emptable
// sub-phase travel in one JMNWVMProvisioningUpdate100; each setter raises its
// bit in `updateFlags`.

#include <cstdint>
#include <string>

#include "jobtypes/OXBaseAdminJobClnt.h"

// The sub-phase in which the job may be pre-empted; the Job Manager's values.
enum OXVirtualizeMESubPhases : int32_t { OXVIRTUALIZE_ME_SUBPHASE_NONE = 0 };

class OXJOB_API OXVMManagementClnt : public OXBaseAdminJobClient {
 public:
  OXVMManagementClnt();
  ~OXVMManagementClnt() override;

  bool init(const char* serverName, long long jobId, const char* token, OXOpType opType);
  void setChildJobId(long long childJobId);
  void setPercentComplete(int percentComplete);
  void setClientNameToDelete(const char* clientName);
  // Empties the name and tells the Job Manager it was withdrawn.
  void resetClientNameToDelete();
  void setPreemtablity(OXVirtualizeMESubPhases preemptability);
  // On success the percentage, the child job and the bits start again from
  // 0; the client name and the pre-emptability stay.
  bool updateInfo();

 protected:
  long long childJobId;
  int percentComplete;
  uint32_t updateFlags;
  std::string clientNameToDelete;
  OXVirtualizeMESubPhases preemptability;
};
