#include "registration/RestoreJobManagerRegistration.h"

#include <string>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/oxRstJobClnt.h"
#include "platform/EvEvent.h"
#include "platform/FXString.h"
#include "registration/JobManagerRegistrationPrivate.h"

namespace {

// OXD registers the process and hears of its end; nothing to wait on.
constexpr ControlFlags kRegistrationOnly = static_cast<ControlFlags>(4);

}  // namespace

class CRestoreJobManagerRegistration::CRestoreJobManagerRegistrationPrivate {
 public:
  // The control client goes first: it may still reference the process's job.
  ~CRestoreJobManagerRegistrationPrivate() {
    // Drops this object's reference only. A caller that still holds the pointer from
    // GetJobControlClient keeps the client alive, and with it the order of destruction is no
    // longer decided here.
    jobControlClient.reset();
    restoreJobClient.reset();
  }

  boost::shared_ptr<OXRstJobClient> restoreJobClient;
  boost::shared_ptr<OXJobCtrlClient> jobControlClient;
  long long jobId = 0;
  std::string hubmasterHostName;
  std::string clientName;
  std::string jobManagerToken;
  OXS_PLATFORMTYPE platformType = OXS_PLATFORMTYPE_NONE;
};

CRestoreJobManagerRegistration::CRestoreJobManagerRegistration()
    : d_(new CRestoreJobManagerRegistrationPrivate()) {}

CRestoreJobManagerRegistration::~CRestoreJobManagerRegistration() = default;

CZuError CRestoreJobManagerRegistration::SetJobInformation(long long jobId,
                                                           const char* hubmasterHostName,
                                                           const char* clientName,
                                                           const char* jobManagerToken,
                                                           OXS_PLATFORMTYPE platformType) {
  d_->jobId = jobId;
  d_->hubmasterHostName = hubmasterHostName ? hubmasterHostName : "";
  d_->clientName = clientName ? clientName : "";
  d_->jobManagerToken = jobManagerToken ? jobManagerToken : "";
  d_->platformType = platformType;
  return CZuError();
}

CZuError CRestoreJobManagerRegistration::Register() {
  if (registrationLogOn(1))
    g_ptrLogWriter->Write(
        1, FX_CODE_LOCATION,
        "JobId=[%lld], Hubmaster=[%s], ClientName=[%s], PlatformType=[%d], JobManagerToken=[%s]",
        d_->jobId, d_->hubmasterHostName.c_str(), d_->clientName.c_str(),
        static_cast<int>(d_->platformType), maskToken(d_->jobManagerToken.c_str()).c_str());
  CZuError err = CreateRestoreJobClient();
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION);
    return err;
  }
  err = CreateJobControlClient();
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION);
    return err;
  }
  return CZuError();
}

CZuError CRestoreJobManagerRegistration::CreateRestoreJobClient() {
  d_->restoreJobClient = createObject<OXRstJobClient>();
  if (!d_->restoreJobClient)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kCouldNotCreate);
  if (!d_->restoreJobClient->init(d_->hubmasterHostName.c_str(), d_->jobId, d_->platformType, false,
                                  d_->jobManagerToken.c_str()))
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION, oxerr::kCentralServerUnknown,
        "Failed to initialize restore job client, JobId=[%lld], Hubmaster=[%s], "
        "JobManagerToken=[%s]",
        d_->jobId, d_->hubmasterHostName.c_str(), maskToken(d_->jobManagerToken.c_str()).c_str());
  return CZuError();
}

CZuError CRestoreJobManagerRegistration::CreateJobControlClient() {
  // The earlier client goes before its successor registers the same process.
  d_->jobControlClient.reset();
  d_->jobControlClient = createObject<OXJobCtrlClient>(OXJobCtrlClient::VERBOSE_QUIET);
  if (!d_->jobControlClient)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kCouldNotCreate);
  const char* cn = d_->clientName.empty() ? nullptr : d_->clientName.c_str();
  if (!d_->jobControlClient->Init2(d_->jobId, d_->hubmasterHostName.c_str(), kRegistrationOnly,
                                   d_->platformType, d_->jobManagerToken.c_str(), cn))
    return FXErrorUtil::ErrorWin32(
        FX_CODE_LOCATION, oxerr::kCentralServerUnknown,
        "Failed to initialize job control client, JobId=[%lld], Hubmaster=[%s], "
        "ClientName=[%s], JobManagerToken=[%s]",
        d_->jobId, d_->hubmasterHostName.c_str(), d_->clientName.c_str(),
        maskToken(d_->jobManagerToken.c_str()).c_str());
  return CZuError();
}

CZuError CRestoreJobManagerRegistration::UnRegister() {
  if (d_->jobControlClient && !d_->jobControlClient->finishedWorkWithoutExit(5000))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to unregister job control object");
  return CZuError();
}

boost::shared_ptr<OXRstJobClient> CRestoreJobManagerRegistration::GetRestoreJobClient() const {
  return d_->restoreJobClient;
}

boost::shared_ptr<OXJobCtrlClient> CRestoreJobManagerRegistration::GetJobControlClient() const {
  return d_->jobControlClient;
}
