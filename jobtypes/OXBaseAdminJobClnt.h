#pragma once
// OXBaseAdminJobClient: the base of the administrative job clients (virtual
// machine management, disaster-recovery orchestration, block-level
// replication, software update, log collection, Hubmaster disaster-recovery
// backup, library operations, selective delete, file-data collection, archive
// check). It fixes the job's operation type at set-up and reports the end of
// a phase or of the job with it; each subclass adds its progress values and
// the one record that carries them.
//
// Threads: no lock of its own; the agent serialises its calls on one client.

#include "jobclient/oxJobClnt.h"
#include "platform/oxjob_export.h"

class OXJOB_API OXBaseAdminJobClient : public OXJobClient {
 public:
  OXBaseAdminJobClient();
  ~OXBaseAdminJobClient() override;

  // Stores the operation type, then initialize() of the base on a Hubmaster
  // platform type.
  bool init(OXOpType opType, const char* serverName, long long jobId, const char* token);
  OXOpType getOpType() const { return opType; }

  // Tells OXD and the Job Manager (without waiting for an acknowledgement)
  // that the phase or the job has ended, with the client's operation type,
  // then closes the pooled sessions of the process.
  virtual bool complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag);

 protected:
  OXOpType opType;
};
