#pragma once
// CJobManagerRegistration: the one-call set-up of a backup agent. It reads the
// job from the command line ("-j <job id> -jt <token> -cn <client name>"),
// finds the central server from the local installation, creates and
// initialises the backup job client and the job control client, and at the
// end reports the end of the work to the job control client.
//
// Use, from the agent's main thread:
//   CJobManagerRegistration registration;
//   CZuError err = registration.ConfigureFromCommandLine(arguments);
//   if (!err.IsError()) err = registration.Register();
//   ... work with GetBackupJobClient() and GetJobControlClient() ...
//   registration.UnRegister();
//
// Every operation returns a CZuError whose chain names each layer that saw
// the failure, innermost first. Copies of a registration share one state:
// what one copy registers, the others hand out.

#include <boost/shared_ptr.hpp>

#include <string>

#include "platform/CCommandLineArguments.h"
#include "platform/CZuError.h"
#include "platform/oxjob_export.h"

class OXBkpJobClient;
class OXJobCtrlClient;
class CJobManagerRegistrationPrivate;

typedef boost::shared_ptr<CCommandLineArguments> CCommandLineArgumentsPtr;

class OXJOB_API CJobManagerRegistration {
 public:
  CJobManagerRegistration();
  ~CJobManagerRegistration();

  // Reads "j" (decimal, hexadecimal after "0x", octal after a leading 0; text
  // without a number gives 0), "jt" and "cn" (trailing '/' and '\' removed,
  // then "ClientName=<name>" printed on standard output). Values read before
  // a missing option stay stored.
  CZuError ConfigureFromCommandLine(const CCommandLineArgumentsPtr& arguments);
  // Stores the three values instead of reading a command line.
  CZuError SetJobInformation(long long jobId, const char* jobManagerToken, const char* clientName);

  // Drops the clients of an earlier Register, makes the client name the
  // process's focus client name, finds the central server, and creates and
  // initialises the backup job client and the job control client (control
  // registration). A failure leaves no client held.
  CZuError Register();
  // The same with a monitor registration; the choice stays for later calls.
  CZuError RegisterAsNonCtrlMonitor();
  // Reports the end of the work to the job control client (without ending
  // the process). Nothing to do before Register. Both clients stay held;
  // completing the job is the agent's, through the backup job client.
  CZuError UnRegister();

  const std::string& GetHubmasterHostName() const;
  long long GetJobId() const;
  const std::string& GetJobManagerToken() const;
  const std::string& GetClientName() const;
  // Empty before a successful Register.
  boost::shared_ptr<OXBkpJobClient> GetBackupJobClient() const;
  boost::shared_ptr<OXJobCtrlClient> GetJobControlClient() const;

 private:
  boost::shared_ptr<CJobManagerRegistrationPrivate> d_;
};
