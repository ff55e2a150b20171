#pragma once
// OXLibraryOperationsClient: the job client of a library operation. The
// agent writes the four progress values directly; sendUpdate reports them in
// a JMNWLibraryOperationsUpdate and keeps them.

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXLibraryOperationsClient : public OXBaseAdminJobClient {
 public:
  OXLibraryOperationsClient();
  ~OXLibraryOperationsClient() override;

  bool init(OXOpType opType, const char* serverName, long long jobId, const char* token);
  bool sendUpdate();

  int progressValue1;
  int progressValue2;
  int progressValue3;
  int progressValue4;
};
