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
  const long long done = doneAmount + intervalAmount;
  JMNWTorvaneUpdateStatus100 r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.remainingAmount = totalAmount - done;
  r.intervalAmount = intervalAmount;
  r.intervalValue = intervalValue;
  r.statusText = const_cast<char*>(statusText.c_str());
  if (!oxjobtypes::sendRecord(*this, r)) {
    // Nobody received the interval: it stays for the next send, and is
    // counted as done only once that one goes out.
    return false;
  }
  doneAmount = done;
  intervalAmount = 0;
  intervalValue = 0;
  return true;
}
