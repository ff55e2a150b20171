#include "registration/JobManagerRegistrationPrivate.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "platform/EvEvent.h"
#include "platform/FXString.h"

bool registrationLogOn(int level) {
  return g_ptrLogWriter != nullptr && g_ptrLogWriter->GetLevel() >= level;
}

namespace {

// Automatic base as strtoll gives it: decimal, "0x" hexadecimal, leading 0
// octal; conversion stops at the first character that does not fit, and
// text without a number is 0.
long long parseJobId(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }

}  // namespace

// The job control client's thread (if any) is joined by its own destructor;
// drop it before the job client it works beside.
CJobManagerRegistrationPrivate::~CJobManagerRegistrationPrivate() {
  // A reset gives up only this object's share; a client that an agent still holds lives on.
  jobControlClient.reset();
  backupJobClient.reset();
}

CZuError CJobManagerRegistrationPrivate::GetJobId(const CCommandLineArguments& arguments) {
  std::string text;
  CZuError err = arguments.GetOption("j", text);
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION, "GetOption failed, Option=j");
    return err;
  }
  // A malformed id is not an error: "12ab" gives 12, "010" gives 8 and "abc" gives 0. A value too
  // large for long long is clamped to its limit.
  jobId = parseJobId(text);
  return CZuError();
}

CZuError CJobManagerRegistrationPrivate::ConfigureFromCommandLine(
    const CCommandLineArguments& arguments) {
  CZuError err = GetJobId(arguments);
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION, "Failed to obtain JobId from command line");
    return err;
  }

  err = arguments.GetOption("jt", jobManagerToken);
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION, "GetOption failed, Option=jt");
    err.Push(FX_CODE_LOCATION, "Failed to obtain JobManagerToken from command line");
    return err;
  }

  err = arguments.GetOption("cn", clientName);
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION, "GetOption failed, Option=cn");
    err.Push(FX_CODE_LOCATION, "Failed to obtain ClientName from command line");
    return err;
  }
  // Launchers pass the client's folder-like name with a separator at the end.
  FXString::TrimRight(clientName, "/\\");
  std::printf("ClientName=%s\n", clientName.c_str());
  std::fflush(stdout);
  return CZuError();
}

CZuError CJobManagerRegistrationPrivate::SetJobInformation(long long newJobId, const char* token,
                                                           const char* name) {
  jobId = newJobId;
  // A null pointer becomes an empty string, since building a std::string from null is undefined.
  jobManagerToken = token ? token : "";
  clientName = name ? name : "";
  return CZuError();
}

CZuError CJobManagerRegistrationPrivate::IdentifyHubmasterHostName() {
  // Cleared first, so that a failed search cannot leave the name of an earlier one behind.
  hubmasterHostName.clear();
  std::string name;
  const OXPI_CommClient client;
  if (!client.invalidOXPlatform()) name = client.getHubmasterHostName();
  // The second lookup also runs when a client installation exists but gives an empty name.
  if (name.empty()) {
    const OXPI_Hubmaster hubmaster;
    if (!hubmaster.invalidOXPlatform()) name = hubmaster.getHubmasterHostName();
  }
  if (name.empty())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kCentralServerUnknown,
                                   "Error obtaining Hubmaster name");
  hubmasterHostName = name;
  return CZuError();
}

// Goes by which installation is present, not by which one supplied the server name. A machine with
// both counts as a client.
OXS_PLATFORMTYPE CJobManagerRegistrationPrivate::localPlatformType() {
  if (!OXPI_CommClient().invalidOXPlatform()) return OXS_PLATFORMTYPE_CLIENT;
  if (!OXPI_Hubmaster().invalidOXPlatform()) return OXS_PLATFORMTYPE_HUBMASTER;
  return OXS_PLATFORMTYPE_CLIENT;
}

CZuError CJobManagerRegistrationPrivate::Register() {
  std::optional<OXDebugFunction> trace;
  if (registrationLogOn(1)) trace.emplace(__PRETTY_FUNCTION__, jobId, 1);

  jobControlClient.reset();
  backupJobClient.reset();

  OXPI_Focus::setFocusClientName(clientName.c_str());

  CZuError err = IdentifyHubmasterHostName();
  if (err.IsError()) {
    err.Push(FX_CODE_LOCATION, "Failed to identify Hubmaster Host Name");
    return err;
  }

  const OXS_PLATFORMTYPE platformType = localPlatformType();
  if (registrationLogOn(1))
    g_ptrLogWriter->Write(
        1, FX_CODE_LOCATION, "Hubmaster=%s, JobId=%lld, JobManagerToken=%s, PlatformType=%d",
        hubmasterHostName.c_str(), jobId, maskToken(jobManagerToken.c_str()).c_str(),
        static_cast<int>(platformType));

  boost::shared_ptr<OXBkpJobClient> job = createObject<OXBkpJobClient>();
  if (!job)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kCouldNotCreate,
                                   "Failed to create job object");
  if (!job->init(hubmasterHostName.c_str(), jobId, 0, platformType, false, jobManagerToken.c_str()))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to initialize job object");

  boost::shared_ptr<OXJobCtrlClient> control =
      createObject<OXJobCtrlClient>(OXJobCtrlClient::VERBOSE_QUIET);
  if (!control)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kCouldNotCreate,
                                   "Failed to create job control object");
  const ControlFlags flag = nonCtrlMonitor ? CONTROL_FLAG_MONITOR : CONTROL_FLAG_CONTROL;
  if (!control->Init2(jobId, hubmasterHostName.c_str(), flag, platformType, jobManagerToken.c_str(),
                      nullptr))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to initialize job control object");

  backupJobClient = job;
  jobControlClient = control;
  return CZuError();
}

CZuError CJobManagerRegistrationPrivate::RegisterAsNonCtrlMonitor() {
  // Set before Register, which reads it to choose the flag, and not cleared afterwards even on
  // failure.
  nonCtrlMonitor = true;
  CZuError err = Register();
  if (err.IsError()) err.Push(FX_CODE_LOCATION);
  return err;
}

CZuError CJobManagerRegistrationPrivate::UnRegister() {
  std::optional<OXDebugFunction> trace;
  if (registrationLogOn(1)) trace.emplace(__PRETTY_FUNCTION__, jobId, 1);
  // Without a control client this counts as success. After a failure the client is still held, so
  // the call can be repeated.
  if (jobControlClient && !jobControlClient->finishedWorkWithoutExit(5000))
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kFunctionFailed,
                                   "Failed to unregister job control object");
  return CZuError();
}
