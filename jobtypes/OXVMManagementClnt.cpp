/*
 * Collects what a virtual machine management job has to report and sends it as one record. The
 * setters only store a value and mark it in updateFlags; nothing leaves before updateInfo copies
 * values and marks into the record and passes it to sendRecord. init has to come first, because
 * the record takes its job id and operation type from the base client.
 */
#include "jobtypes/OXVMManagementClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

namespace {
constexpr uint32_t kPercentComplete = 0x1;
constexpr uint32_t kChildJobId = 0x2;
constexpr uint32_t kClientNameToDelete = 0x4;
constexpr uint32_t kPreemptability = 0x8;
constexpr uint32_t kClientNameWithdrawn = 0x10;
}  // namespace

OXVMManagementClnt::OXVMManagementClnt()
    : childJobId(0),
      percentComplete(0),
      updateFlags(0),
      preemptability(OXVIRTUALIZE_ME_SUBPHASE_NONE) {}

OXVMManagementClnt::~OXVMManagementClnt() = default;

bool OXVMManagementClnt::init(const char* server, long long newJobId, const char* token,
                              OXOpType type) {
  return OXBaseAdminJobClient::init(type, server, newJobId, token);
}

void OXVMManagementClnt::setChildJobId(long long child) {
  childJobId = child;
  updateFlags |= kChildJobId;
}

void OXVMManagementClnt::setPercentComplete(int percent) {
  percentComplete = percent;
  updateFlags |= kPercentComplete;
}

void OXVMManagementClnt::setClientNameToDelete(const char* clientName) {
  clientNameToDelete = clientName != nullptr ? clientName : "";
  updateFlags |= kClientNameToDelete;
}

// Lowers the name's own bit as well, so a deletion request not yet sent is replaced by the
// withdrawal in the next record.
void OXVMManagementClnt::resetClientNameToDelete() {
  clientNameToDelete.clear();
  updateFlags &= ~kClientNameToDelete;
  updateFlags |= kClientNameWithdrawn;
}

void OXVMManagementClnt::setPreemtablity(OXVirtualizeMESubPhases value) {
  preemptability = value;
  updateFlags |= kPreemptability;
}

bool OXVMManagementClnt::updateInfo() {
  JMNWVMProvisioningUpdate100 r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.opType = getOpType();
  r.percentComplete = percentComplete;
  r.childJobId = childJobId;
  r.updateFlags = updateFlags;
  r.preemptability = preemptability;
  // The record borrows the string's buffer, which stays unchanged during the send; an empty name
  // travels as null.
  r.clientNameToDelete =
      clientNameToDelete.empty() ? nullptr : const_cast<char*>(clientNameToDelete.c_str());
  const bool sent = oxjobtypes::sendRecord(*this, r);
  if (sent) {
    percentComplete = 0;
    childJobId = 0;
    updateFlags = 0;
  }
  return sent;
}
