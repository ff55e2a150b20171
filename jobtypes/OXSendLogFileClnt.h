#pragma once
// OXSendLogFileClnt: the job client of a log collection job. The
// percentage goes out in a JMNWSendLogFileUpdate and is kept, so every update
// carries the last value. Completion maps the collector's result code to a
// job status.

#include <cstdint>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXSendLogFileClnt : public OXBaseAdminJobClient {
 public:
  OXSendLogFileClnt();
  ~OXSendLogFileClnt() override;

  bool init(const char* serverName, long long jobId, const char* token, OXOpType opType);
  void setPercentComplete(int percentComplete);
  bool updateInfo();
  // Maps the collector's result code to a job status and reports the end of
  // the job as a log collection (operation type 92).
  bool complete(int resultCode);
  using OXBaseAdminJobClient::complete;

 protected:
  int percentComplete;
};
