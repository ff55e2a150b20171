#include "registration/JobManagerRegistration.h"

#include <boost/make_shared.hpp>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "registration/JobManagerRegistrationPrivate.h"

CJobManagerRegistration::CJobManagerRegistration()
    : d_(boost::make_shared<CJobManagerRegistrationPrivate>()) {}

CJobManagerRegistration::~CJobManagerRegistration() = default;

CZuError CJobManagerRegistration::ConfigureFromCommandLine(
    const CCommandLineArgumentsPtr& arguments) {
  if (!arguments)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "No command line given");
  return d_->ConfigureFromCommandLine(*arguments);
}

CZuError CJobManagerRegistration::SetJobInformation(long long jobId, const char* jobManagerToken,
                                                    const char* clientName) {
  return d_->SetJobInformation(jobId, jobManagerToken, clientName);
}

CZuError CJobManagerRegistration::Register() { return d_->Register(); }
CZuError CJobManagerRegistration::RegisterAsNonCtrlMonitor() {
  return d_->RegisterAsNonCtrlMonitor();
}
CZuError CJobManagerRegistration::UnRegister() { return d_->UnRegister(); }

const std::string& CJobManagerRegistration::GetHubmasterHostName() const {
  return d_->hubmasterHostName;
}
long long CJobManagerRegistration::GetJobId() const { return d_->jobId; }
const std::string& CJobManagerRegistration::GetJobManagerToken() const {
  return d_->jobManagerToken;
}
const std::string& CJobManagerRegistration::GetClientName() const { return d_->clientName; }

// The caller gets its own share of the client, which stays alive even if a later Register drops
// the one held here.
boost::shared_ptr<OXBkpJobClient> CJobManagerRegistration::GetBackupJobClient() const {
  return d_->backupJobClient;
}

boost::shared_ptr<OXJobCtrlClient> CJobManagerRegistration::GetJobControlClient() const {
  return d_->jobControlClient;
}
