/*
 * Holds one percentage between a setter and updateInfo(), which copies it with the job id into a
 * zeroed record and hands that to the shared sender.
 */
#include "jobtypes/OXBLROperationClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXBLROperationClnt::OXBLROperationClnt() : percentComplete(0) {}
OXBLROperationClnt::~OXBLROperationClnt() = default;

bool OXBLROperationClnt::init(const char* server, long long newJobId, const char* token,
                              OXOpType type) {
  return OXBaseAdminJobClient::init(type, server, newJobId, token);
}

void OXBLROperationClnt::setPercentComplete(int percent) { percentComplete = percent; }

bool OXBLROperationClnt::updateInfo() {
  JMNWBLROperationUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.percentComplete = percentComplete;
  const bool sent = oxjobtypes::sendRecord(*this, r);
  // A failed send keeps the value, so the next call reports it again.
  if (sent) percentComplete = 0;
  return sent;
}
