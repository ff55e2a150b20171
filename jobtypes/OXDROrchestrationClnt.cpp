/*
 * Reports a percentage for an orchestration job through the shared admin client. init binds
 * server, job and token, setPercentComplete stores the value unchecked, and updateInfo sends it.
 * The change bit does not hold back a send; it is cleared once one succeeds.
 */
#include "jobtypes/OXDROrchestrationClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXDROrchestrationClnt::OXDROrchestrationClnt() : percentComplete(0), updateFlags(0) {}
OXDROrchestrationClnt::~OXDROrchestrationClnt() = default;

bool OXDROrchestrationClnt::init(const char* server, long long newJobId, const char* token,
                                 OXOpType type) {
  return OXBaseAdminJobClient::init(type, server, newJobId, token);
}

void OXDROrchestrationClnt::setPercentComplete(int percent) {
  percentComplete = percent;
  updateFlags |= 0x1;
}

bool OXDROrchestrationClnt::updateInfo() {
  JMNWDROrchestrationUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.percentComplete = percentComplete;
  const bool sent = oxjobtypes::sendRecord(*this, r);
  if (sent) updateFlags = 0;
  return sent;
}
