// The control and monitor threads, the quit flag and the end of the work.

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "common/JobManager/oxjobctrlclient.h"
#include "platform/EvMessageIds.h"
#include "platform/MDTime.h"

namespace {

// Used when JobCtrlDelay cannot be read; a configured value of 0 or less is kept and means no
// sleep at all.
constexpr long long kDefaultDelayRespMs = 3000;
constexpr size_t kDebugValueSize = 1024;

}  // namespace

// The thread borrows the client through a raw pointer, so the object must stay alive until this
// returns; the joins in finishedWorkWithoutExit and in the destructor see to that.
extern "C" void* controlThread(void* argument) {
  static_cast<OXJobCtrlClient*>(argument)->runControlThread();
  return nullptr;
}

// Marks that the control thread waits no more.
void OXJobCtrlClient::markThreadEnded() { threadEnded_.store(true, std::memory_order_release); }

// Waits by name and without taking semaphoreMutex_, since an endless wait under that mutex would
// lock out the destructor that has to wake it. A false result has two meanings, so callers look at
// shuttingDown_ to tell a shutdown from a failed wait.
bool OXJobCtrlClient::waitOnControl(const char* name, int& error) {
  error = 0;
  const bool acquired = OXSemaphorUtil::waitForResource(name, OXSemaphorUtil::kInfinite, error);
  // The destructor's wake-up is not a release by OXD or the worker.
  return acquired && !shuttingDown_.load(std::memory_order_acquire);
}

// Waits once or twice on the same semaphore. The first wake comes from OXD (stop) or from
// finishedWorkWithoutExit (work done). After a stop that the Job Manager must hear about, a second
// wait lasts until the worker has finished; then the wait semaphore is released and the process
// unregistered. For a monitor, or when no notification is due, the thread unregisters right after
// raising the quit flag, while the worker may still be running.
void OXJobCtrlClient::runControlThread() {
  const bool monitor = registrationType == CONTROL_FLAG_MONITOR;
  const char* const tag = monitor ? "monitorThread" : "controlThread";
  char name[kMaxSemaphoreName];
  getSemaphoreName(name);
  if (detail()) debugEvent.DebugJob(tag, jobId, "Going to wait on semaphore %s", name);

  int error = 0;
  if (!waitOnControl(name, error)) {
    // Only a real failure closes the semaphore here; on shutdown that is left to the destructor.
    // The end is marked before the close so that a worker whose release fails on the removed
    // semaphore finds threadEnded_ set and does not report an error.
    if (!shuttingDown_.load(std::memory_order_acquire)) {
      debugEvent.DebugJob(tag, jobId, "Control semaphore failed for JobID [%lld]", jobId);
      markThreadEnded();
      closeSemaphor();
    }
    markThreadEnded();
    return;
  }

  // The semaphore does not say who released it. The worker stores workerFinished before its
  // release, so the flag marks this wake as the end of the work and no quit flag is raised.
  if (workerFinished.load(std::memory_order_acquire)) {
    if (verboseLevel >= VERBOSE_NORMAL)
      debugEvent.DebugJob(tag, jobId, "Normal termination, Job Id %lld", jobId);
  } else {
    if (detail())
      debugEvent.DebugJob(tag, jobId, "OXD released semaphore [%s], Job Id %lld", name, jobId);
    const OXPlatformInfo info(OXPI_Focus::getFocus());
    char debugValue[kDebugValueSize + 1] = {0};
    if (info.getString("Base", "sJobCtrlDebug", debugValue, sizeof debugValue)) {
      if (detail()) debugEvent.DebugJob(tag, jobId, "Debug key present");
      // The delay comes before the quit flag is raised, so it holds back the worker's view of the
      // stop as well as the answer to OXD. The comparison ignores case.
      if (strcasecmp(debugValue, "DELAY RESP") == 0) {
        if (detail()) debugEvent.DebugJob(tag, jobId, "Debug key set to DELAY RESP");
        long long delay = kDefaultDelayRespMs;
        if (!info.getNumber("Base", "JobCtrlDelay", delay)) delay = kDefaultDelayRespMs;
        if (detail()) debugEvent.DebugJob(tag, jobId, "Sleep for %ld", static_cast<long>(delay));
        if (delay > 0) ZUSLEEP(static_cast<unsigned long>(delay));
      }
    }
    // The operation must be in place before the release store below: a worker that sees the quit
    // flag may read getJMControlOperation at once. A monitor has no control area to read.
    if (!monitor) fetchValuesFromSharedMemory();
    quitFlag.store(true, std::memory_order_release);

    if (monitor || !ShouldNotifyJobManager()) {
      debugEvent.DebugJob(tag, jobId, "Quit flag set, operation %d",
                          static_cast<int>(getJMControlOperation()));
    } else {
      debugEvent.DebugJob(tag, jobId, "Quit flag set, operation %d - waiting on semaphore %s",
                          static_cast<int>(getJMControlOperation()), name);
      // This time the release comes from finishedWorkWithoutExit, which the worker calls once it
      // has noticed the quit flag and wound up.
      if (!waitOnControl(name, error)) {
        if (!shuttingDown_.load(std::memory_order_acquire)) {
          debugEvent.DebugJob(
              tag, jobId, "Failed waiting for worker to quit, [%d] for JobID [%lld]", error, jobId);
          markThreadEnded();
          closeSemaphor();
        }
        markThreadEnded();
        return;
      }
      if (detail())
        debugEvent.DebugJob(tag, jobId, "Release wait semaphore %ld", static_cast<long>(jobId));
      if (!releaseWaitSemaphor()) {
        debugEvent.DebugJob(tag, jobId, "Failed to release wait semaphore for JobID [%lld]", jobId);
        markThreadEnded();
        closeSemaphor();
        return;
      }
    }
  }

  // From here on the thread no longer waits: nobody needs to wake it, and
  // the semaphore it removes below is not there to release.
  markThreadEnded();
  if (detail())
    debugEvent.DebugJob(tag, jobId, "Send unregister message to OXD, Job Id %lld", jobId);
  // A failure is only logged; the semaphore is still closed, and the worker joining this thread
  // does not learn of it.
  if (!unRegisterProcess())
    debugEvent.DebugJob(tag, jobId,
                        "Failed to unregister job with the Communications Service for JobID [%lld]",
                        jobId);
  if (detail()) debugEvent.DebugJob(tag, jobId, "Close control semaphore, Job Id %lld", jobId);
  closeSemaphor();
  if (detail()) debugEvent.DebugJob(tag, jobId, "Control thread done, Job Id %lld", jobId);
}

// ---- the quit flag ------------------------------------------------------------

bool OXJobCtrlClient::checkQuitFlag() {
  static const char* const kTag = "OXJobCtrlClient::checkQuitFlag";
  if (ignoreQuit.load(std::memory_order_acquire)) return false;
  const bool polls = singleThreaded && (registrationType == CONTROL_FLAG_CONTROL ||
                                        registrationType == CONTROL_FLAG_MONITOR);
  if (!polls) return quitFlag.load(std::memory_order_acquire);

  if (quitFlag.load(std::memory_order_acquire)) return true;
  MDLock* lock = lockJobCtrlClient();
  // finishedWorkWithoutExit sets `finished` under this same lock, so a poll that gets the lock
  // afterwards leaves alone a semaphore that may already be closed. Without `threadSafe` the lock
  // is null and this test is skipped.
  if (lock && finished.load(std::memory_order_acquire)) {
    unlockJobCtrlClient(lock);
    return false;
  }
  int error = 0;
  bool acquired;
  {
    // Keeps the handle from being closed during the wait; the zero timeout keeps the hold short.
    std::lock_guard<std::mutex> guard(semaphoreMutex_);
    if (controlSemaphore) {
      acquired = OXSemaphorUtil::waitForResource(controlSemaphore, 0, error);
    } else {
      char name[kMaxSemaphoreName];
      getSemaphoreName(name);
      acquired = OXSemaphorUtil::waitForResource(name, 0, error);
    }
  }
  if (acquired) {
    if (detail()) debugEvent.DebugJob(kTag, jobId, "OXD released semaphore, %lld", jobId);
    fetchValuesFromSharedMemory();
    // Taking the semaphore used up OXD's release, so the flag has to remember the stop: later
    // calls return true from the flag without polling.
    quitFlag.store(true, std::memory_order_release);
    debugEvent.DebugJob(kTag, jobId, "Quit flag set, %lld. Operation %d", jobId,
                        static_cast<int>(getJMControlOperation()));
    unlockJobCtrlClient(lock);
    return true;
  }
  unlockJobCtrlClient(lock);
  // A timeout is the normal answer while no stop is pending. Other errors are logged, but the
  // worker carries on as if not stopped.
  if (!OXSemaphorUtil::IsTimeout(error))
    debugEvent.DebugJob(kTag, jobId, "Could not open communication semaphore [%d]", error);
  return false;
}

void OXJobCtrlClient::setQuitFlag() { quitFlag.store(true, std::memory_order_release); }

bool OXJobCtrlClient::setQuitFlagManually() {
  quitFlag.store(true, std::memory_order_release);
  return true;
}

// The control thread raises the flag at most once, so after a stop it will not set it again; a
// polling client needs a new release of the semaphore.
void OXJobCtrlClient::resetQuitFlagManually() { quitFlag.store(false, std::memory_order_release); }

// Nothing here undoes this. It only silences checkQuitFlag: quitFlag is still raised, and
// finishedWorkWithoutExit still acts on it.
bool OXJobCtrlClient::ignoreQuitFlag() {
  ignoreQuit.store(true, std::memory_order_release);
  return true;
}

bool OXJobCtrlClient::checkIfWorkerFinished() {
  return workerFinished.load(std::memory_order_acquire);
}

// True also means there was nothing to release, as for a monitor or when the Job Manager need not
// be told.
bool OXJobCtrlClient::releaseWaitSemaphor() {
  static const char* const kTag = "OXJobCtrlClient::releaseWaitSemaphor";
  char name[kMaxSemaphoreName];
  getWaitSemaphoreName(name);
  if (registrationType != CONTROL_FLAG_CONTROL || !ShouldNotifyJobManager()) return true;
  int error = 0;
  if (!OXSemaphorUtil::releaseResource(name, error)) {
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to release wait semaphore, error code=[%d] for JobID [%lld]", error,
                        jobId);
    return false;
  }
  return true;
}

MDLock* OXJobCtrlClient::lockJobCtrlClient() {
  if (!threadSafe) return nullptr;
  char name[kMaxSemaphoreName];
  getThreadSafeSemaphoreName(name);
  MDLock* lock = new MDLock(name);
  lock->set(OXSemaphorUtil::kInfinite);
  return lock;
}

// Accepts the null that lockJobCtrlClient returns without `threadSafe`, so callers can pair the
// two calls unconditionally.
void OXJobCtrlClient::unlockJobCtrlClient(MDLock* lock) {
  if (!threadSafe || !lock) return;
  lock->unset();
  delete lock;
}

// ---- the end of the work ------------------------------------------------------

bool OXJobCtrlClient::finishedWorkWithoutExit(int /*unused*/) {
  static const char* const kTag = "OXJobCtrlClient::finishedWorkWithoutExit";
  if (finished.load(std::memory_order_acquire)) return true;
  {
    MDLock* lock = lockJobCtrlClient();
    // Taking the lock lets a poll running in checkQuitFlag end before the semaphore is closed
    // further down.
    finished.store(true, std::memory_order_release);
    unlockJobCtrlClient(lock);
  }
  const bool controlOrMonitor =
      registrationType == CONTROL_FLAG_CONTROL || registrationType == CONTROL_FLAG_MONITOR;
  if (isAThread && !controlOrMonitor) return true;
  // Init did not get as far as the registration's set-up: nothing to undo.
  if (initStage_ == InitStage::kNotStarted) return true;

  if (controlOrMonitor && !singleThreaded) {
    char name[kMaxSemaphoreName];
    getSemaphoreName(name);
    if (controlThreadHandle.isStarted() && !threadEnded_.load(std::memory_order_acquire)) {
      // Must precede the release, because the thread reads it as soon as it wakes. If a stop came
      // first, the thread is in its second wait and this release ends that one.
      workerFinished.store(true, std::memory_order_release);
      if (detail()) debugEvent.DebugJob(kTag, jobId, "Release control semaphore %s", name);
      int error = 0;
      // A thread that ended meanwhile removed the semaphore; that is no failure.
      if (!OXSemaphorUtil::releaseResource(name, error) &&
          !threadEnded_.load(std::memory_order_acquire)) {
        debugEvent.DebugJob(
            kTag, jobId, "Failed to release resource for JobID [%lld]. ErrCode [%d]", jobId, error);
        return false;
      }
    } else {
      // The thread already ended (monitor or laptop client after a stop, or a
      // failed wait) and removed the semaphore: there is nobody to wake.
      workerFinished.store(true, std::memory_order_release);
    }
    if (detail())
      debugEvent.DebugJob(kTag, jobId, "Waiting for control thread to Quit, %lld", jobId);
    const int joinError = controlThreadHandle.joinThread();
    if (joinError != 0 && joinError != 3) {
      debugEvent << joinError;
      debugEvent.MinorEvent(kEvJoinFailed, 0);
      debugEvent.DebugJob(kTag, jobId, "Wait Timeout. Errno: %d, ID : %lld", joinError, jobId);
      return false;
    }
    return true;
  }

  if (controlOrMonitor) {
    if (detail()) {
      debugEvent.DebugJob(kTag, jobId, "Normal termination %lld", jobId);
      debugEvent.DebugJob(kTag, jobId, "Send unregister message to OXD, Job Id %lld", jobId);
    }
    // Unlike in the register-only case at the end, a failure here is reported as an event but does
    // not make the result false.
    if (!unRegisterProcess()) {
      debugEvent.DebugJob(kTag, jobId, "Failed to unregister job, JobID [%lld]", jobId);
      debugEvent.MajorEvent(kEvUnregisterFailed, 0);
    }
    closeSemaphor();
    if (detail()) debugEvent.DebugJob(kTag, jobId, "Control thread done %lld", jobId);
    // Only a job that was told to quit has a stop to answer. The flag counts whoever raised it,
    // including setQuitFlag.
    if (quitFlag.load(std::memory_order_acquire)) {
      debugEvent.DebugJob(kTag, jobId, "Release wait semaphore[%lld]", jobId);
      if (!releaseWaitSemaphor()) {
        debugEvent.DebugJob(kTag, jobId, "Failed to release wait semaphore for JobID [%lld]",
                            jobId);
        return false;
      }
    }
    return true;
  }

  if (detail()) {
    debugEvent.DebugJob(kTag, jobId, "Normal termination %lld", jobId);
    debugEvent.DebugJob(kTag, jobId, "Send unregister message to OXD, Job Id %lld", jobId);
  }
  if (!unRegisterProcess()) {
    debugEvent.DebugJob(kTag, jobId,
                        "Failed to unregister job with the Communications Service for JobID [%lld]",
                        jobId);
    return false;
  }
  return true;
}

void OXJobCtrlClient::finishedWork(int unused) {
  if (detail())
    debugEvent.DebugJob("OXJobCtrlClient::finishedWork", jobId,
                        "Called finishedWorkWithoutExit() - %lld", jobId);
  const bool ok = finishedWorkWithoutExit(unused);
  // This object's destructor does not run, so the join in finishedWorkWithoutExit is what gives
  // the control thread time to unregister before the process ends.
  _exit(ok ? 0 : 1);
}
