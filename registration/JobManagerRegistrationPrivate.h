#pragma once
// The state behind CJobManagerRegistration, shared by its copies. Not for
// agents: they use CJobManagerRegistration.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <exception>
#include <string>
#include <utility>

#include "platform/CCommandLineArguments.h"
#include "platform/CZuError.h"
#include "platform/OXPlatformInfo.h"

class OXBkpJobClient;
class OXJobCtrlClient;

class CJobManagerRegistrationPrivate {
 public:
  CJobManagerRegistrationPrivate() = default;
  ~CJobManagerRegistrationPrivate();
  CJobManagerRegistrationPrivate(const CJobManagerRegistrationPrivate&) = delete;
  CJobManagerRegistrationPrivate& operator=(const CJobManagerRegistrationPrivate&) = delete;

  CZuError ConfigureFromCommandLine(const CCommandLineArguments& arguments);
  CZuError SetJobInformation(long long newJobId, const char* token, const char* name);
  // Finds the central server: the client installation's, else that of a
  // central-server installation on this machine.
  CZuError IdentifyHubmasterHostName();
  CZuError Register();
  CZuError RegisterAsNonCtrlMonitor();
  CZuError UnRegister();

  std::string hubmasterHostName;
  long long jobId = 0;
  std::string jobManagerToken;
  std::string clientName;
  bool nonCtrlMonitor = false;
  boost::shared_ptr<OXBkpJobClient> backupJobClient;
  boost::shared_ptr<OXJobCtrlClient> jobControlClient;

 private:
  CZuError GetJobId(const CCommandLineArguments& arguments);
  // Client when the client installation is there, else central server when
  // that one is, else client.
  static OXS_PLATFORMTYPE localPlatformType();
};

// Whether the process log writer takes lines of `level`.
bool registrationLogOn(int level);

// A new T, or an empty pointer when it cannot be made: the front ends report
// that as error 14 rather than let an exception reach the agent.
template <typename T, typename... Args>
boost::shared_ptr<T> createObject(Args&&... args) {
  try {
    return boost::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return boost::shared_ptr<T>();
  }
}
