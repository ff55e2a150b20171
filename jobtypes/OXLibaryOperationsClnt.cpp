/*
 * Sends four progress values for a job whose operation type the caller picks at init. The values
 * start at 0 and are neither checked nor reset here, so each sendUpdate reports whatever they hold
 * at that moment, and repeating it sends unchanged values again.
 */
#include "jobtypes/OXLibaryOperationsClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/records/AdminRecords.h"

OXLibraryOperationsClient::OXLibraryOperationsClient()
    : progressValue1(0), progressValue2(0), progressValue3(0), progressValue4(0) {}
OXLibraryOperationsClient::~OXLibraryOperationsClient() = default;

bool OXLibraryOperationsClient::init(OXOpType type, const char* server, long long newJobId,
                                     const char* token) {
  return OXBaseAdminJobClient::init(type, server, newJobId, token);
}

bool OXLibraryOperationsClient::sendUpdate() {
  JMNWLibraryOperationsUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.progressValue1 = progressValue1;
  r.progressValue2 = progressValue2;
  r.progressValue3 = progressValue3;
  r.progressValue4 = progressValue4;
  return oxjobtypes::sendRecord(*this, r);
}
