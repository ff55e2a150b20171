#pragma once
// OXSelectiveDeleteClient: the job client of a selective delete job
// (operation type 38). The objects done in an interval and the pairs of
// index values added since the last update go out in a
// JMNWSelectiveDeleteUpdate; the index lists travel only when both hold an
// entry, and both are emptied by a successful update either way.

#include <cstdint>
#include <vector>

#include "jobtypes/OXBaseAdminJobClnt.h"

class OXJOB_API OXSelectiveDeleteClient : public OXBaseAdminJobClient {
 public:
  OXSelectiveDeleteClient();
  ~OXSelectiveDeleteClient() override;

  // The platform type is accepted and not used.
  bool init(const char* serverName, long long jobId, OXS_PLATFORMTYPE platformType,
            const char* token);
  void setTotalNoOfObjects(long long objects) { totalNoOfObjects = objects; }
  long long getTotalNoOfObjects() const { return totalNoOfObjects; }
  // Replaces: the agent reports the objects of the interval once.
  void addObjectsDone(long long objects) { objectsDone = objects; }
  void addIndexCreationTime(uint64_t first, uint64_t second);
  bool sendUpdate();

 protected:
  long long totalNoOfObjects;
  long long objectsDone;
  std::vector<uint64_t> indexFirstValues;
  std::vector<uint64_t> indexSecondValues;
};
