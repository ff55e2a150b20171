#pragma once
// CRestoreJobManagerRegistration: the one-call set-up of a restore agent. It
// takes the job from its caller (job id, central server, client name, token,
// platform type), creates and initialises the restore job client, and
// registers the process with OXD for registration only: OXD learns of the
// process and is told when it ends, but no control semaphore and no control
// thread are set up.
//
// Use, from the agent's main thread: SetJobInformation, Register, the restore
// work with GetRestoreJobClient() and GetJobControlClient(), UnRegister.
// Every operation returns a CZuError with the chain of the layers that saw
// the failure, innermost first. The object is not copied.

#include <boost/shared_ptr.hpp>

#include <memory>

#include "platform/CZuError.h"
#include "platform/OXPlatformInfo.h"
#include "platform/oxjob_export.h"

class OXRstJobClient;
class OXJobCtrlClient;

class OXJOB_API CRestoreJobManagerRegistration {
 public:
  CRestoreJobManagerRegistration();
  ~CRestoreJobManagerRegistration();
  CRestoreJobManagerRegistration(const CRestoreJobManagerRegistration&) = delete;
  CRestoreJobManagerRegistration& operator=(const CRestoreJobManagerRegistration&) = delete;

  // An empty client name makes the job control client take the process's
  // focus client name.
  CZuError SetJobInformation(long long jobId, const char* hubmasterHostName, const char* clientName,
                             const char* jobManagerToken, OXS_PLATFORMTYPE platformType);
  // CreateRestoreJobClient, then CreateJobControlClient. A failure keeps
  // whatever client was created.
  CZuError Register();
  // Each replaces the client held before.
  CZuError CreateRestoreJobClient();
  CZuError CreateJobControlClient();
  // Sends the unregistration to OXD; nothing to do before Register.
  CZuError UnRegister();

  boost::shared_ptr<OXRstJobClient> GetRestoreJobClient() const;
  boost::shared_ptr<OXJobCtrlClient> GetJobControlClient() const;

 private:
  class CRestoreJobManagerRegistrationPrivate;
  std::unique_ptr<CRestoreJobManagerRegistrationPrivate> d_;
};
