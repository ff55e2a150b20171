/*
 * Reports the progress of a selective delete together with pairs of index values gathered by
 * addIndexCreationTime. The total is kept, while objectsDone and both lists cover only what no
 * successful update has carried yet.
 */
#include "jobtypes/OXSelectiveDeleteClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXSelectiveDeleteClient::OXSelectiveDeleteClient() : totalNoOfObjects(0), objectsDone(0) {}
OXSelectiveDeleteClient::~OXSelectiveDeleteClient() = default;

bool OXSelectiveDeleteClient::init(const char* server, long long newJobId,
                                   OXS_PLATFORMTYPE /*platformType*/, const char* token) {
  return OXBaseAdminJobClient::init(OXOP_SELECTIVE_DELETE, server, newJobId, token);
}

void OXSelectiveDeleteClient::addIndexCreationTime(uint64_t first, uint64_t second) {
  indexFirstValues.push_back(first);
  indexSecondValues.push_back(second);
}

bool OXSelectiveDeleteClient::sendUpdate() {
  JMNWSelectiveDeleteUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.totalNoOfObjects = totalNoOfObjects;
  r.objectsDone = objectsDone;
  if (!indexFirstValues.empty() && !indexSecondValues.empty()) {
    // The session layer only reads the arrays, so the lists lend theirs.
    r.indexSecondCount = static_cast<uint32_t>(indexSecondValues.size());
    r.indexSecondValues = indexSecondValues.data();
    r.indexFirstCount = static_cast<uint32_t>(indexFirstValues.size());
    r.indexFirstValues = indexFirstValues.data();
  }
  const bool sent = oxjobtypes::sendRecord(*this, r);
  // Cleared only after success, and after the send because the record points into the lists. If 50
  // objects fail to be reported and 20 more are added, the next update carries 70.
  if (sent) {
    objectsDone = 0;
    indexFirstValues.clear();
    indexSecondValues.clear();
  }
  return sent;
}
