#pragma once
// OXHMDRBkpClient: the job client of the Hubmaster's disaster-recovery backup
// (operation type 11). It reports only its completion.

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXHMDRBkpClient : public OXBaseAdminJobClient {
 public:
  OXHMDRBkpClient();
  ~OXHMDRBkpClient() override;

  bool init(const char* serverName, long long jobId, const char* token);
};
