#include "jobtypes/OXPatchUpdateClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXPatchUpdateClnt::OXPatchUpdateClnt()
    : totalAmount(0), intervalAmount(0), intervalValue(0), doneAmount(0) {}
OXPatchUpdateClnt::~OXPatchUpdateClnt() = default;

bool OXPatchUpdateClnt::init(const char* server, long long newJobId, const char* token) {
  return OXBaseAdminJobClient::init(OXOP_SOFTWARE_UPDATE, server, newJobId, token);
}

bool OXPatchUpdateClnt::sendUpdate() {
  doneAmount += intervalAmount;
  JMNWTorvaneUpdateStatus100 r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.remainingAmount = totalAmount - doneAmount;
  r.intervalAmount = intervalAmount;
  r.intervalValue = intervalValue;
  r.statusText = const_cast<char*>(statusText.c_str());
  const bool sent = oxjobtypes::sendRecord(*this, r);
  // The amount is already counted as done, so a failed send must not let the
  // next update count it a second time.
  intervalAmount = 0;
  intervalValue = 0;
  return sent;
}
