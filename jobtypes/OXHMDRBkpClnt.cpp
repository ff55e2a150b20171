/*
 * Binds the shared admin job client to the backup's operation type; the rest is inherited.
 */
#include "jobtypes/OXHMDRBkpClnt.h"

OXHMDRBkpClient::OXHMDRBkpClient() = default;
OXHMDRBkpClient::~OXHMDRBkpClient() = default;

bool OXHMDRBkpClient::init(const char* server, long long newJobId, const char* token) {
  return OXBaseAdminJobClient::init(OXOP_HUBMASTER_DR_BACKUP, server, newJobId, token);
}
