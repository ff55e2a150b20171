#pragma once
// OXFDCClient: the job client of a file-data collection job (operation type
// 73). Restart string, percentage and chunk count go out in a
// JMNWFDCJobUpdate with their change bits; a critical update waits for the
// Job Manager's acknowledgement.

#include <cstdint>
#include <string>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXFDCClient : public OXBaseAdminJobClient {
 public:
  OXFDCClient();
  ~OXFDCClient() override;

  bool init(const char* serverName, long long jobId, const char* token);
  // At most 1,023 characters.
  bool setRestartString(const char* restartString);
  std::string getRestartString() const { return restartString; }
  // Values above 100 are stored as 100.
  void setPercentDone(unsigned int percentDone);
  unsigned int incrementPercentDone(int increment);
  unsigned int getPercentDone() const { return percentDone; }
  // Raises the restart-string and percentage bits: the chunk count has no
  // bit of its own, and the Job Manager reads it with those.
  void setChunksNumber(int chunks);
  int incrementChunksNumber(int increment);
  int getChunksNumber() const { return chunksNumber; }
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed = nullptr);

 protected:
  char restartString[1024];
  unsigned int percentDone;
  int chunksNumber;
  uint64_t updateFlags;
};
