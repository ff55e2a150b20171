// The virtual-server job control client: the VM quit signal semaphore.

#include <cstdio>

#include "common/JobManager/oxjobctrlclient.h"
#include "platform/CZuError.h"

// Adds a per-process quit signal to the job control client. Initialize runs the base Init and, for
// CONTROL_FLAG_CONTROL alone, creates a named semaphore that checkVMQuitFlag later polls. The
// semaphore is optional: without it the client still works, and the poll answers false.
OXVSAJobCtrlClient::OXVSAJobCtrlClient() : OXJobCtrlClient(VERBOSE_QUIET) {}

OXVSAJobCtrlClient::~OXVSAJobCtrlClient() {
  if (vmQuitSemaphore) {
    vmQuitSemaphore.reset();
    debugEvent.DebugLvl("OXVSAJobCtrlClient::~OXVSAJobCtrlClient", 3, jobId,
                        "Closing VM Quit Signal Semaphore handle.");
  } else {
    // Also reached by a client set up with another control flag, or one whose semaphore could not
    // be created.
    debugEvent.DebugLvl("OXVSAJobCtrlClient::~OXVSAJobCtrlClient", 1, jobId,
                        "VM Quit Signal Semaphore Does Not Exist.");
  }
}

// The buffer must hold kMaxSemaphoreName bytes. Job 42 in process 1234 gives "42_1234_VMQUIT".
void OXVSAJobCtrlClient::getVMQuitSemaphoreName(char* name) {
  snprintf(name, kMaxSemaphoreName, "%lld_%li_VMQUIT", jobId, process.getProcessId());
}

bool OXVSAJobCtrlClient::Initialize(long long inJobId, const char* inServerName,
                                    ControlFlags controlFlag, OXS_PLATFORMTYPE inPlatformType,
                                    bool inIsAthread, bool inSingleThreaded, const char* token,
                                    const char* cn, bool inThreadSafe) {
  static const char* const kTag = "OXVSAJobCtrlClient::Initialize";
  if (!Init(inJobId, inServerName, controlFlag, inPlatformType, inIsAthread, inSingleThreaded,
            token, cn, inThreadSafe))
    return false;
  if (controlFlag != CONTROL_FLAG_CONTROL) return true;
  // Declared outside the try so that the handler can still log it.
  char name[kMaxSemaphoreName];
  getVMQuitSemaphoreName(name);
  try {
    bool existed = false;
    vmQuitSemaphore.reset(new OxNamedSemaphore(name, 0, existed, false));
    debugEvent.DebugLvl(kTag, 3, jobId,
                        "Created VM\tQuit Signal\tSemaphore handle [%s] successfully.", name);
  } catch (const OxException& e) {
    debugEvent.DebugJob(
        kTag, jobId, "Error : Failed\tto create VM Quit Signal Semaphore handle [%s]. Error[%s].",
        name, e.formatError().c_str());
    // A throwing constructor skips the reset above, so this drops a semaphore left from an earlier
    // call.
    vmQuitSemaphore.reset();
  }
  // True even when creation failed; only the log tells.
  return true;
}

bool OXVSAJobCtrlClient::checkVMQuitFlag() {
  if (!vmQuitSemaphore || !vmQuitSemaphore->wait(0)) return false;
  debugEvent.DebugJob("OXVSAJobCtrlClient::checkVMQuitFlag", jobId,
                      "VM Quit flag received from OXD.");
  return true;
}
