#include "jobtypes/OXPatchUpdateClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXPatchUpdateClnt::OXPatchUpdateClnt()
    : totalAmount(0),
      intervalAmount(0),
      intervalValue(0),
      doneAmount(0),
      unsentAmount(0),
      unsentValue(0) {}
OXPatchUpdateClnt::~OXPatchUpdateClnt() = default;

bool OXPatchUpdateClnt::init(const char* server, long long newJobId, const char* token) {
  return OXBaseAdminJobClient::init(OXOP_SOFTWARE_UPDATE, server, newJobId, token);
}

bool OXPatchUpdateClnt::sendUpdate() {
  // What a failed send could not deliver goes out with this interval.
  const long long amount = unsentAmount + intervalAmount;
  const long long value = unsentValue + intervalValue;
  const long long done = doneAmount + amount;
  JMNWTorvaneUpdateStatus100 r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.remainingAmount = totalAmount - done;
  r.intervalAmount = amount;
  r.intervalValue = value;
  r.statusText = const_cast<char*>(statusText.c_str());
  const bool sent = oxjobtypes::sendRecord(*this, r);
  // The agent writes the next interval into fields that start from 0 after
  // every send, as it always has; the client keeps what nobody received and
  // counts it as done only once it went out.
  intervalAmount = 0;
  intervalValue = 0;
  if (sent) {
    doneAmount = done;
    unsentAmount = 0;
    unsentValue = 0;
  } else {
    unsentAmount = amount;
    unsentValue = value;
  }
  return sent;
}
