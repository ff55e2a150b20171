// The job control client's set-up: names shared with OXD, the control
// semaphore and thread, and the registration records on a session to OXD.

#include "common/JobManager/oxjobctrlclient.h"

#include <strings.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "jobclient/LogTag.h"
#include "jobclient/SessionRecord.h"
#include "jobclient/oxJobClnt.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXSharedMemUtil.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordText.h"

namespace {

// The wait before the second attempt to reach OXD; a setting so that a test
// installation (the demo, a CI run) need not sit through it.
constexpr long long kDefaultReattachDelayMs = 30000;
constexpr uint64_t kForeverStepMs = 10000;
constexpr long long kDefaultRegistrationTimeout = 1200;
constexpr long long kDefaultDelayRegMs = 10000;
constexpr size_t kDebugValueSize = 1024;

// Copies the terminator as well. text must not be null; takeIdentity checks its pointers before it
// calls.
std::unique_ptr<char[]> copyText(const char* text) {
  const size_t length = strlen(text);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  memcpy(copy.get(), text, length + 1);
  return copy;
}

// The fallback covers a key that cannot be read, not an unusable value: a stored 0 or -5 comes
// back unchanged. Callers that need a positive number pass 0 and replace any result that is not
// positive by their default.
long long settingNumber(const OXPlatformInfo& info, const char* section, const char* key,
                        long long fallback) {
  long long value = 0;
  if (!info.getNumber(section, key, value)) return fallback;
  return value;
}

}  // namespace

// Shared by all objects of the process, so each client gets a different number and thread-style
// names stay apart.
std::atomic<long long> OXJobCtrlClient::objId{0};

// Object numbers start at 1, because 0 in a registration record goes with a client that is not a
// thread. Nothing is acquired here; Init does that, and initStage_ records how far it got.
OXJobCtrlClient::OXJobCtrlClient(verboselevel level)
    : jobId(0),
      singleThreaded(false),
      controlSemaphore(nullptr),
      quitFlag(false),
      ignoreQuit(false),
      finished(false),
      workerFinished(false),
      registrationType(CONTROL_FLAG_REGISTER_ONLY),
      platformType(OXS_PLATFORMTYPE_NONE),
      isAThread(false),
      objectId(objId.fetch_add(1) + 1),
      threadSafe(false),
      jmControlOperation(0),
      verboseLevel(level),
      initStage_(InitStage::kNotStarted),
      shuttingDown_(false),
      threadEnded_(false) {
  memset(serverName, 0, sizeof serverName);
}

// Wakes and joins the control thread before the semaphore is closed and the area detached, since
// closing first would take the semaphore from a thread still waiting on it. On the control thread
// itself the join is left out, as a thread cannot wait for its own end.
OXJobCtrlClient::~OXJobCtrlClient() {
  if (controlThreadHandle.isStarted() && !controlThreadHandle.isCurrentThread()) {
    if (!threadEnded_.load(std::memory_order_acquire)) {
      // The thread still waits (no release came, or the registration failed):
      // wake it so that it ends without acting, then wait for it.
      shuttingDown_.store(true, std::memory_order_release);
      std::lock_guard<std::mutex> lock(semaphoreMutex_);
      int error = 0;
      if (controlSemaphore) {
        OXSemaphorUtil::releaseResource(controlSemaphore, error);
      } else {
        // A monitor that found the semaphore already there holds no handle (see setupMonitor), so
        // the release goes by name.
        char name[kMaxSemaphoreName];
        getSemaphoreName(name);
        OXSemaphorUtil::releaseResource(name, error);
      }
    }
    controlThreadHandle.joinThread();
  }
  closeSemaphor();
  closeThreadHandle();
  detachControlArea();
}

// ---- names ------------------------------------------------------------------

void OXJobCtrlClient::getSemaphoreName(char* name) {
  // Job 42 in process 100 gives 42_100; as a thread with objectId 3 it gives 42_100_3. jobId,
  // process and isAThread must therefore be set before the semaphore is created and stay the same
  // while it is in use. name needs room for kMaxSemaphoreName characters.
  const long pid = process.getProcessId();
  if (isAThread)
    snprintf(name, kMaxSemaphoreName, "%lld_%li_%lld", jobId, pid, objectId);
  else
    snprintf(name, kMaxSemaphoreName, "%lld_%li", jobId, pid);
}

// The same scheme with a suffix: 42_100_WAIT, or 42_100_3_WAIT for a thread.
void OXJobCtrlClient::buildName(char* name, const char* suffix) {
  const long pid = process.getProcessId();
  if (isAThread)
    snprintf(name, kMaxSemaphoreName, "%lld_%li_%lld_%s", jobId, pid, objectId, suffix);
  else
    snprintf(name, kMaxSemaphoreName, "%lld_%li_%s", jobId, pid, suffix);
}

void OXJobCtrlClient::getWaitSemaphoreName(char* name) { buildName(name, "WAIT"); }

void OXJobCtrlClient::getThreadSafeSemaphoreName(char* name) { buildName(name, "THREADSAFE"); }

// The process id is the key unless OXDHOME is set and ftok succeeds on it; ftok fails, for one,
// when the path does not exist. The result has to match the key under which OXD makes the area.
void OXJobCtrlClient::getSharedMemoryKey(int& key) {
  const long pid = process.getProcessId();
  key = static_cast<int>(pid);
  const char* home = getenv("OXDHOME");
  if (!home) return;
  const key_t k = ftok(home, static_cast<int>(pid));
  if (k != -1) key = static_cast<int>(k);
}

namespace {

// The process's control area as OXD makes it, attached; null with the error
// when it is missing or too small to hold the operation.
void* attachArea(int key, int& error) {
  size_t size = 0;
  void* area = OXSharedMemUtil::getSharedMemory(static_cast<key_t>(key), size, error);
  // An area shorter than JobControlArea is given back at once, so callers can copy the operation
  // without a size check of their own. The error is set by hand because the attach itself
  // succeeded.
  if (area && size < sizeof(JobControlArea)) {
    int ignored = 0;
    OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
    area = nullptr;
    error = 22;
  }
  return area;
}

}  // namespace

void OXJobCtrlClient::attachControlArea() {
  int key = 0;
  getSharedMemoryKey(key);
  int error = 0;
  void* area = attachArea(key, error);
  // Without it a wake attaches for itself, as it always could.
  if (!area) return;
  std::lock_guard<std::mutex> lock(areaMutex_);
  // The attach ran outside the lock, so an area may already be kept, from another call or an
  // earlier registration. The new attachment is then given back and the kept pointer stays.
  if (controlArea_) {
    int ignored = 0;
    OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
    return;
  }
  controlArea_ = area;
}

void OXJobCtrlClient::detachControlArea() {
  // The pointer is swapped out under the lock and released after it, so no reader can pick it up
  // any more and one in the middle of its copy has finished. A second call finds null and does
  // nothing.
  void* area = nullptr;
  {
    std::lock_guard<std::mutex> lock(areaMutex_);
    std::swap(area, controlArea_);
  }
  int ignored = 0;
  if (area) OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
}

// Copies the operation at the start of the area into jmControlOperation, from the kept attachment
// if there is one and otherwise by attaching for this single read. The area holds 64 bits; the low
// 32 are kept.
void OXJobCtrlClient::fetchValuesFromSharedMemory() {
  {
    // The copy stays under the lock so that detachControlArea cannot release the memory halfway
    // through.
    std::lock_guard<std::mutex> lock(areaMutex_);
    if (controlArea_) {
      int64_t operation = 0;
      memcpy(&operation, controlArea_, sizeof operation);
      jmControlOperation.store(static_cast<int32_t>(operation), std::memory_order_release);
      return;
    }
  }
  int key = 0;
  getSharedMemoryKey(key);
  int error = 0;
  void* area = attachArea(key, error);
  if (!area) {
    debugEvent.DebugJob("ControlThread", jobId, "Failed to Attach to Shared Memory errno =%d",
                        error);
    // Without the area the requested operation is unknown, and the wake is then treated as a kill
    // rather than ignored.
    jmControlOperation.store(OXJOB_CNTL_OP_KILL, std::memory_order_release);
    return;
  }
  int64_t operation = 0;
  memcpy(&operation, area, sizeof operation);
  jmControlOperation.store(static_cast<int32_t>(operation), std::memory_order_release);
  int ignored = 0;
  OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
}

// ---- Init -------------------------------------------------------------------

bool OXJobCtrlClient::Init2(long long inJobId, const char* inServerName, ControlFlags controlFlag,
                            OXS_PLATFORMTYPE inPlatformType, const char* token, const char* cn) {
  // The short form means not a thread, not single-threaded and not thread-safe. Init can still
  // turn the thread flag on inside a service.
  return Init(inJobId, inServerName, controlFlag, inPlatformType, false, false, token, cn, false);
}

void OXJobCtrlClient::sleepForever(const char* text) {
  if (detail()) debugEvent.DebugJob("OXJobCtrlClient::Init", jobId, "%s", text);
  for (;;) ZUSLEEP(kForeverStepMs);
}

// The token is optional, the client name is not: a given cn wins, then the focus client name, and
// with neither Init fails. Both texts are copied, so the caller's buffers need not outlive the
// call.
bool OXJobCtrlClient::takeIdentity(const char* token, const char* cn) {
  static const char* const kTag = "OXJobCtrlClient::Init";
  if (token) jobToken = copyText(token);
  if (cn) {
    clientName = copyText(cn);
    debugEvent.DebugLvl(kTag, 3, jobId, "cn set to <%s>", cn);
    return true;
  }
  const std::string focusName = OXPI_Focus::getFocusClientName(true);
  if (focusName.empty()) {
    debugEvent.DebugJob(kTag, jobId,
                        "No cn (short client name) passed in. The process registration will fail");
    return false;
  }
  clientName = copyText(focusName.c_str());
  debugEvent.DebugLvl(kTag, 3, jobId, "cn set from getFocusClientName <%s>", focusName.c_str());
  return true;
}

// A zero result from getString counts as no key and leaves value untouched. Init reads the key
// once and applies the same text before and after registration.
bool OXJobCtrlClient::readDebugKey(const OXPlatformInfo& info, std::string& value) {
  char debugValue[kDebugValueSize + 1] = {0};
  if (info.getString("Base", "sJobCtrlDebug", debugValue, sizeof debugValue) == 0) return false;
  if (detail()) debugEvent.DebugJob("OXJobCtrlClient::Init", jobId, "Debug key present");
  value = debugValue;
  return true;
}

// Case does not matter, so "no reg" works like "NO REG". That key stops here for good, before the
// semaphore and thread exist; "DELAY REG" sleeps JobCtrlDelay milliseconds, 10000 if unset and
// none if 0 or less, and goes on.
void OXJobCtrlClient::applyDebugKeyBeforeRegistration(const OXPlatformInfo& info,
                                                      const std::string& value) {
  static const char* const kTag = "OXJobCtrlClient::Init";
  if (strcasecmp(value.c_str(), "NO REG") == 0) sleepForever("Debug key set to NO REG, so loop");
  if (strcasecmp(value.c_str(), "DELAY REG") == 0) {
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Debug key set to DELAY REG, so sleep");
    const long delay =
        static_cast<long>(settingNumber(info, "Base", "JobCtrlDelay", kDefaultDelayRegMs));
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Sleep for %ld", delay);
    if (delay > 0) ZUSLEEP(static_cast<unsigned long>(delay));
  }
}

void OXJobCtrlClient::applyDebugKeyAfterRegistration(const std::string& value) {
  static const char* const kTag = "OXJobCtrlClient::Init";
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Debug key present");
  if (strcasecmp(value.c_str(), "QUIT") == 0) {
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Debug key set to QUIT, so exit");
    // _exit skips destructors and exit handlers, so nothing in this object is undone on the way
    // out.
    _exit(1);
  }
  if (strcasecmp(value.c_str(), "NO RESP") == 0) sleepForever("Debug key set to NO RESP, so sleep");
}

void OXJobCtrlClient::logInitialization(ControlFlags controlFlag, const char* inServerName) {
  // The token is masked for the log. The server name can still be null here, as Init logs before
  // it refuses one. Both formats below take the same arguments in the same order and have to
  // change together.
  const std::string maskedToken = jobToken ? maskToken(jobToken.get()) : std::string("No Token");
  const char* cnText = clientName ? clientName.get() : "null";
  const char* serverText = inServerName ? inServerName : "";
  debugEvent.DebugJob("OXJobCtrlClient::Init", jobId,
                      singleThreaded ? "Initializing job control [token=%s,cn=%s] in single "
                                       "threaded mode, serverName [%s], ControlFlag [%d], Job Id "
                                       "[%lld]"
                                     : "Initializing job control [token=%s,cn=%s], serverName "
                                       "[%s], ControlFlag [%d], Job Id [%lld]",
                      maskedToken.c_str(), cnText, serverText, static_cast<int>(controlFlag),
                      jobId);
}

// Control and monitor need a semaphore and, unless single-threaded, a thread; other flags pass
// through with success. initStage_ moves on after each step that succeeded, so it names what
// exists.
bool OXJobCtrlClient::setUpControlAndThread(ControlFlags controlFlag) {
  static const char* const kTag = "OXJobCtrlClient::Init";
  if (controlFlag != CONTROL_FLAG_CONTROL && controlFlag != CONTROL_FLAG_MONITOR) return true;
  const bool control = controlFlag == CONTROL_FLAG_CONTROL;
  const char* kind = control ? "control" : "monitor";
  if (!(control ? setupControl() : setupMonitor())) {
    debugEvent.DebugJob(kTag, jobId, "Failed to setup %s semaphore for JobID [%lld]", kind, jobId);
    return false;
  }
  initStage_ = InitStage::kControlSetUp;
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Created %s semaphore : %lld", kind, jobId);
  if (singleThreaded) {
    if (detail())
      debugEvent.DebugJob(kTag, jobId, "Using Single Threaded Job Control, jid : %lld", jobId);
    return true;
  }
  // Undoes the semaphore and steps the stage back, so a failure here leaves the object as it was
  // once the server name was stored.
  if (!createControlThread()) {
    debugEvent.DebugJob(kTag, jobId, "Failed to create %s thread for JobID [%lld]", kind, jobId);
    closeSemaphor();
    initStage_ = InitStage::kServerNamed;
    return false;
  }
  initStage_ = InitStage::kThreadStarted;
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Created %s thread, jid : %lld", kind, jobId);
  return true;
}

// The order matters: identity first, then the fields that the shared names are built from, then
// semaphore and thread, and registration last, so that the means of control exist before OXD
// learns of the process. A false return can leave earlier steps in place.
bool OXJobCtrlClient::Init(long long inJobId, const char* inServerName, ControlFlags controlFlag,
                           OXS_PLATFORMTYPE inPlatformType, bool inIsAthread, bool inSingleThreaded,
                           const char* token, const char* cn, bool inThreadSafe) {
  static const char* const kTag = "OXJobCtrlClient::Init";
  platformType = inPlatformType;
  jobId = inJobId;
  debugEvent.setJobId(jobId);
  const OXPlatformInfo info(OXPI_Focus::getFocus());
  finished.store(false, std::memory_order_release);
  if (!takeIdentity(token, cn)) return false;

  // The thread form adds objectId to the names, which keeps several clients of one service process
  // apart. A register-only call in a service therefore returns true just below without
  // registering.
  if (!inIsAthread && OXPI_Focus::AmIAService()) {
    debugEvent.DebugJob(kTag, jobId,
                        "Setting inIsAthread as true as the object is initiated from a service");
    inIsAthread = true;
  }
  // A thread of a shared process without anything to wait on is not
  // registered at all.
  if (inIsAthread && controlFlag != CONTROL_FLAG_CONTROL && controlFlag != CONTROL_FLAG_MONITOR)
    return true;

  std::string debugValue;
  const bool debugKey = readDebugKey(info, debugValue);
  if (debugKey) applyDebugKeyBeforeRegistration(info, debugValue);

  singleThreaded = inSingleThreaded;
  logInitialization(controlFlag, inServerName);
  process.setProcessInfo();
  isAThread = inIsAthread;
  threadSafe = inThreadSafe;
  memset(serverName, 0, sizeof serverName);
  if (!inServerName) return false;
  // At most the field's width is copied. A name that fills it has no terminator, so readers must
  // bound serverName by its size, as reportRegistrationFailure does.
  memcpy(serverName, inServerName, strnlen(inServerName, sizeof serverName));
  registrationType = controlFlag;
  // From here on the end of the work has something to undo, whatever the
  // server name holds (it may be empty).
  initStage_ = InitStage::kServerNamed;

  if (!setUpControlAndThread(controlFlag)) return false;

  // A failure does not undo the semaphore and thread set up above; the destructor ends them, and
  // initStage_ stays at the stage reached.
  if (!registerJob()) {
    debugEvent.DebugJob(kTag, jobId,
                        "Error registering JOB with the Communications Service for JobID [%lld]",
                        jobId);
    debugEvent.MajorEvent(kEvRegistrationFailed, 0);
    debugEvent.DebugJob(kTag, jobId, "registerJob failed. Returning failure");
    return false;
  }
  initStage_ = InitStage::kRegistered;

  if (debugKey) applyDebugKeyAfterRegistration(debugValue);
  return true;
}

// ---- semaphores and the thread ------------------------------------------------

bool OXJobCtrlClient::createControlSemaphore(char* name, int& error) {
  // The name is filled in before anything can fail, so callers can log it either way.
  getSemaphoreName(name);
  error = 0;
  OXSemaphoreHandle handle = nullptr;
  if (!OXSemaphorUtil::createSemaphor(handle, name, error, 1)) return false;
  std::lock_guard<std::mutex> lock(semaphoreMutex_);
  controlSemaphore = handle;
  return true;
}

// A control client has to create the semaphore itself: one that already exists under this name is
// a failure here, while setupMonitor accepts it.
bool OXJobCtrlClient::setupControl() {
  static const char* const kTag = "OXJobCtrlClient::setupControl";
  char name[kMaxSemaphoreName];
  int error = 0;
  if (!createControlSemaphore(name, error)) {
    debugEvent.DebugJob(kTag, jobId, "Failed to create SemName : %s lastError=%d", name, error);
    return false;
  }
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Created SemName : %s", name);
  return true;
}

bool OXJobCtrlClient::setupMonitor() {
  static const char* const kTag = "OXJobCtrlClient::setupMonitor";
  char name[kMaxSemaphoreName];
  int error = 0;
  if (createControlSemaphore(name, error)) {
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Created SemName : %s", name);
    return true;
  }
  // The name is already in use, which a monitor accepts. controlSemaphore stays null, so
  // closeSemaphor leaves that semaphore standing and a release has to go by name.
  if (error == 17) {
    if (detail())
      debugEvent.DebugJob(kTag, jobId,
                          "Semaphore already exists. Opening the existing SemName : %s", name);
    return true;
  }
  debugEvent << error;
  debugEvent.MajorEvent(kEvMonitorSemaphoreFailed, 0);
  debugEvent.debug("Failed to create semaphore SemName: %s, Errno: %d", name, error);
  return false;
}

bool OXJobCtrlClient::createControlThread() {
  static const char* const kTag = "OXJobCtrlClient::createControlThread";
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Call to create thread, %lld", jobId);
  // Cleared before the start, because a thread that ends quickly could set the flag first and a
  // later clear would wipe that out.
  threadEnded_.store(false, std::memory_order_release);
  if (controlThreadHandle.createThread(&controlThread, this) != 0) {
    debugEvent.DebugJob(kTag, jobId, "Error creating a thread for JobID [%lld]", jobId);
    debugEvent.MajorEvent(kEvThreadFailed, 0);
    return false;
  }
  return true;
}

void OXJobCtrlClient::closeSemaphor() {
  std::lock_guard<std::mutex> lock(semaphoreMutex_);
  if (controlSemaphore) OXSemaphorUtil::destroySemaphor(controlSemaphore);
  controlSemaphore = nullptr;
}

void OXJobCtrlClient::closeThreadHandle() {}

bool OXJobCtrlClient::ShouldNotifyJobManager() {
  return !OXPlatformInfo(OXPI_Focus::getFocus()).IsCloudLaptopClient();
}

// ---- the session to OXD and the records ----------------------------------------

bool OXJobCtrlClient::startSession(COxNetwork& network) {
  static const char* const kTag = "OXJobCtrlClient::startSession";
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  const OXPlatformInfo info(focus);
  std::string host;
  // The lowest bit of the platform type selects the host: clear means the physical machine, set
  // means the hubmaster's client name.
  if ((info.getOXPlatformType() & 1) == 0)
    host = info.getPhysicalMachine();
  else
    host = OXPI_PlatformBase(OXS_PLATFORMTYPE_NONE, focus).getHubmasterClientName();
  const std::string address = info.getClientHostNameMangled(host.c_str());

  bool failed = false;
  CZuError error = network.Attach_RemoteService(address.c_str(), kOxdService, nullptr,
                                                kSessionWaitSeconds, failed);
  // An error or the flag alone counts as failure; one wait and one more attempt follow. With
  // nOxdReattachDelayMs missing or not positive the wait is 30000 ms, which blocks the caller of
  // registerJob or unRegisterProcess.
  if (error.IsError() || failed) {
    debugEvent.DebugJob(oxjob::kJobClientLogTag, jobId,
                        "Failed to attach to remote service on retry %d.  We will try again after "
                        "some time",
                        1);
    long long delay = settingNumber(info, "Base", "nOxdReattachDelayMs", 0);
    if (delay <= 0) delay = kDefaultReattachDelayMs;
    ZUSLEEP(static_cast<unsigned long>(delay));
    // Cleared so that the first attempt's flag does not count against the second.
    failed = false;
    error = network.Attach_RemoteService(address.c_str(), kOxdService, nullptr, kSessionWaitSeconds,
                                         failed);
  }
  if (error.IsError() || failed) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(network, error, failed, failure);
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to start a session with OXD. SessionError[%ld]::Error String[%s], "
                        "timedOut[%s]",
                        failure.code, failure.text.c_str(), failure.flagText());
    return false;
  }
  return true;
}

bool OXJobCtrlClient::endSession(COxNetwork& network) {
  bool failed = false;
  CZuError error = network.Disconnect(kSessionWaitSeconds, failed);
  return !error.IsError() && !failed;
}

void OXJobCtrlClient::constructSessionRegMessage(JMNWRegisterToOXD70& message) {
  // Zeroing first means that fields not set below go out as zeros rather than as stray stack
  // contents.
  memset(&message, 0, sizeof message);
  message.jobId = jobId;
  message.processId = process.getProcessId();
  message.registrationType = registrationType;
  // The field takes a name of the full width without a terminator.
  memcpy(message.serverName, serverName, sizeof message.serverName);
  oxjob::copyTextField(message.clientName, clientName.get());
  message.isThread = isAThread ? 1u : 0u;
  message.objectId = isAThread ? objectId : 0;
  oxjob::copyTextField(message.processName, process.getProcessName());
  process.getStartTime(message.startTimeWord0, message.startTimeWord1);
  oxjob::copyTextField(message.jobToken, jobToken.get());
}

// Repeats the identity sent at registration, including start time and object number, but without
// the registration type. A change to how one record names the process belongs in the other as
// well.
void OXJobCtrlClient::constructSessionUnRegMessage(JMNWUnRegisterToOXD70& message) {
  memset(&message, 0, sizeof message);
  message.jobId = jobId;
  message.processId = process.getProcessId();
  memcpy(message.serverName, serverName, sizeof message.serverName);
  oxjob::copyTextField(message.clientName, clientName.get());
  oxjob::copyTextField(message.processName, process.getProcessName());
  process.getStartTime(message.startTimeWord0, message.startTimeWord1);
  message.isThread = isAThread ? 1u : 0u;
  message.objectId = isAThread ? objectId : 0;
  oxjob::copyTextField(message.jobToken, jobToken.get());
}

// Returns 0 for an accepted registration and otherwise the event number that registerJob passes
// on. oxdText is filled when OXD refused, with the text it sent.
uint32_t OXJobCtrlClient::awaitRegistrationAck(COxNetwork& network, std::string& oxdText) {
  static const char* const kTag = "OXJobCtrlClient::registerJob";
  const OXPlatformInfo info(OXPI_Focus::getFocus());
  long long timeout = settingNumber(info, "Session", "nJobProcessRegistrationTimeout", 0);
  if (timeout <= 0) timeout = kDefaultRegistrationTimeout;

  JMNWJobRegisterToOXDAck ack;
  memset(&ack, 0, sizeof ack);
  oxsDatabuf_v2 ackBuffer;
  // The reply lands in ack itself, so ack has to live as long as ackBuffer is in use, and its
  // fields count only after type has been checked.
  ackBuffer.setExternalBuffer(&ack, sizeof ack);
  unsigned long type = 0;
  bool timedOut = false;
  CZuError received =
      network.ReceiveXDRMessage(type, ackBuffer, nullptr, 0, static_cast<long>(timeout), timedOut);
  // A receive that timed out also reports an error: the time-out decides.
  if (timedOut) {
    debugEvent.DebugJob(kTag, jobId,
                        "Did not receive job registration acknowledgement from OXD within the "
                        "timeout period [%ld].",
                        static_cast<long>(timeout));
    return kEvRegisterNoAck;
  }
  if (received.IsError()) {
    oxjob::SessionFailure failure;
    oxjob::noteSessionFailure(network, received, timedOut, failure);
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to get an acknowledgement for job registration. SessionError[%ld], "
                        "errorString[%s], timedOut[%s]",
                        failure.code, failure.text.c_str(), failure.flagText());
    return kEvRegisterReceiveFailed;
  }

  uint32_t failure = 0;
  if (type == JMNWJobRegisterToOXDAck::kType) {
    if (ack.errorCode == 0) {
      if (detail())
        debugEvent.DebugJob(kTag, jobId,
                            "Successfully received acknowledgement for job registration.");
    } else {
      // The text comes from the wire and may fill the whole field, so it is terminated by force
      // before it is used as a string.
      ack.errorText[sizeof ack.errorText - 1] = '\0';
      oxdText = ack.errorText;
      debugEvent.DebugJob(kTag, jobId,
                          "OXD replied with a non-zero error code [%d] for the job registration "
                          "message. Error = [%s]",
                          ack.errorCode, ack.errorText);
      failure = kEvRegisterRefused;
    }
  } else {
    debugEvent.DebugJob(kTag, jobId,
                        "Wrong message type [%ld] received while waiting for job complete "
                        "acknowledgement from OXD for job registration.",
                        static_cast<long>(type));
    failure = kEvRegisterWrongReply;
  }
  // Reached for accepted, refused and wrong-type replies alike; the time-out and receive-error
  // paths return earlier. oxdText is a copy, so it outlasts the message.
  network.FreeReceivedMessage(type, ackBuffer);
  return failure;
}

void OXJobCtrlClient::reportRegistrationFailure(uint32_t failure, const std::string& oxdText) {
  // The operator sees why the job cannot be controlled against the job.
  OXJobClient reporter;
  const std::string server(serverName, strnlen(serverName, sizeof serverName));
  reporter.init(server.c_str(), platformType, jobId);
  if (jobToken) reporter.setToken(jobToken.get());
  if (failure == kEvRegisterRefused) reporter << oxdText.c_str();
  reporter.setPendingCause(static_cast<int>(failure), nullptr, false, EV_MESSAGE_TYPE_DEFAULT);
}

// Opens a session, sends the record, waits for an answer where one is expected and gathers any
// failure in one event number, so that reporting and the result are decided together at the end.
bool OXJobCtrlClient::registerJob() {
  static const char* const kTag = "OXJobCtrlClient::registerJob";
  JMNWRegisterToOXD70 message;
  constructSessionRegMessage(message);
  COxNetwork network;

  uint32_t failure = 0;
  std::string oxdText;
  if (!startSession(network)) {
    failure = kEvRegisterNoSession;
  } else {
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Started Session , %lld", jobId);
    oxjob::SessionFailure sent;
    if (!oxjob::sendSessionRecord(network, JMNWRegisterToOXD70::kType, &message, sizeof message,
                                  sent)) {
      debugEvent.DebugJob(kTag, jobId,
                          "Failed to register job with OXD. SessionError[%ld], errorString[%s], "
                          "timedOut[%s]",
                          sent.code, sent.text.c_str(), sent.flagText());
      failure = kEvRegisterSendFailed;
    } else {
      if (detail()) debugEvent.DebugJob(kTag, jobId, "Sent Message to OXD, %lld", jobId);
      // Only a control registration waits for the answer; the other types count as registered once
      // the record was sent.
      if (registrationType == CONTROL_FLAG_CONTROL)
        failure = awaitRegistrationAck(network, oxdText);
      endSession(network);
      if (detail()) debugEvent.DebugJob(kTag, jobId, "End Session, %lld", jobId);
    }
  }

  // Monitor and register-only clients get log entries from this method, but no cause set against
  // the job.
  if (failure != 0 && registrationType == CONTROL_FLAG_CONTROL)
    reportRegistrationFailure(failure, oxdText);
  // OXD makes the area before it accepts a control registration.
  if (failure == 0 && registrationType == CONTROL_FLAG_CONTROL) attachControlArea();
  return failure == 0;
}

// Sends the counterpart of registerJob without waiting for an answer: true means that the record
// was sent, not that OXD acted on it.
bool OXJobCtrlClient::unRegisterProcess() {
  static const char* const kTag = "OXJobCtrlClient::unRegisterProcess";
  JMNWUnRegisterToOXD70 message;
  constructSessionUnRegMessage(message);
  COxNetwork network;
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Send Message to OXD %lld", jobId);
  if (!startSession(network)) return false;
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Started Session %lld", jobId);
  oxjob::SessionFailure sent;
  if (!oxjob::sendSessionRecord(network, JMNWUnRegisterToOXD70::kType, &message, sizeof message,
                                sent)) {
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to unregister job with OXD. SessionError[%ld], errorString[%s], "
                        "timedOut[%s]",
                        sent.code, sent.text.c_str(), sent.flagText());
    return false;
  }
  if (detail()) debugEvent.DebugJob(kTag, jobId, "Send Message Successfully %lld", jobId);
  endSession(network);
  // Comes after a successful send; if the session or the send fails, the area stays attached until
  // a later call succeeds or the destructor detaches it.
  detachControlArea();
  return true;
}
