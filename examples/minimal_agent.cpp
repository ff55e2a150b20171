// The smallest whole agent: register, take a data stream, report progress
// and a restart string, complete, unregister. Copy it to start a new agent;
// backup_agent.cpp shows the same steps doing real work.
//
//   minimal_agent -j <job id> -jt <token> -cn <client> [-items <n>]
//
// Exit status: 0 success, 2 failure, 3 stopped.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <oxjob/oxjob.h>

namespace {

int fail(OXBkpJobClient& job, const char* why) {
  std::fprintf(stderr, "minimal_agent: %s\n", why);
  job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const CCommandLineArgumentsPtr args = boost::make_shared<CCommandLineArguments>(argc, argv);
  std::string itemsText = "10";
  args->GetOption("items", itemsText);  // absent: the default stays
  const long long items = std::atoll(itemsText.c_str());

  CJobManagerRegistration registration;
  CZuError err = registration.ConfigureFromCommandLine(args);
  if (!err.IsError()) err = registration.Register();
  if (err.IsError()) {
    std::fprintf(stderr, "minimal_agent: %s\n", err.AsString().c_str());
    return 2;
  }
  CRegistrationGuard guard(registration);  // UnRegister on every way out
  OXBkpJobClient& job = *registration.GetBackupJobClient();
  OXJobCtrlClient& control = *registration.GetJobControlClient();

  // A data stream, waited for in slices so that a stop is seen meanwhile.
  if (!job.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0))
    return fail(job, "the stream request was refused");
  int rcId = 0;
  for (;;) {
    bool timedOut = false;
    char why[256] = {};
    if (!job.getStreamAllocationResponse(rcId, timedOut, why, sizeof why, 200))
      return fail(job, why);
    if (!timedOut) break;
    if (control.checkQuitFlag()) {
      job.freeOpenHandles();
      job.complete(OXJOB_STATUS_KILLED, OXJOB_STATUS_FOR_JOB);
      return 3;
    }
  }

  job.setSubPhase(1);
  job.setFilesToXfer(items);
  for (long long i = 1; i <= items; ++i) {
    // ... one unit of real work here ...
    job.addFilesXferred(1);
    job.setRestartString(("done=" + std::to_string(i)).c_str());
    if (i % 5 == 0) job.updateInfo(false);  // sends on every call: throttle it
    if (control.checkQuitFlag()) {
      job.updateInfo(true);
      job.freeStreams(rcId, false);
      job.complete(OXJOB_STATUS_KILLED, OXJOB_STATUS_FOR_JOB);
      return 3;
    }
  }

  job.freeStreams(rcId, false);
  job.updateInfo(true);  // critical: acknowledged by the Job Manager
  job.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_PHASE);
  if (!job.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB)) return 2;
  std::printf("minimal_agent: job %lld: %lld items\n", registration.GetJobId(), items);
  return 0;
}
