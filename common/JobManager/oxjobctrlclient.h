#pragma once
// The job control client: registers an agent process with OXD, the local
// communications daemon, so that the Job Manager can stop or pause the job,
// and carries the quit hand-shake between OXD, the control thread and the
// worker.
//
// OXD and the process meet through three names built from the job id, the
// process id and, for a job that runs as one thread of a shared process, the
// object number (getSemaphoreName and its siblings), and through a
// shared-memory area found by getSharedMemoryKey. The process creates the
// control semaphore; OXD creates the wait semaphore and the shared-memory
// area when it accepts the registration.
//
// Use: construct, Init (or Init2) once on the worker's thread, poll
// checkQuitFlag between units of work, end with finishedWork or
// finishedWorkWithoutExit. The control thread, when there is one, never
// outlives the object: the destructor wakes a thread still waiting and joins
// it (without unregistering).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jobclient/oxJobTypes.h"
#include "platform/EvEvent.h"
#include "platform/MDProcess.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OxThread.h"
#include "platform/oxjob_export.h"
#include "platform/wire/records/ControlRecords.h"

class COxNetwork;

// Kind of a registration with OXD. Any value other than control and monitor
// registers the process without anything to wait on.
enum ControlFlags : int32_t {
  CONTROL_FLAG_REGISTER_ONLY = 0,
  CONTROL_FLAG_CONTROL = 1,
  CONTROL_FLAG_MONITOR = 7,
};

// The control thread's function; `argument` is the OXJobCtrlClient. Returns null.
extern "C" OXJOB_API void* controlThread(void* argument);

class OXJOB_API OXJobCtrlClient : public OXSemaphorUtil {
 public:
  // How much progress detail is logged: detail lines need 2 or more.
  enum verboselevel : int32_t {
    VERBOSE_QUIET = 0,
    VERBOSE_NORMAL = 1,
    VERBOSE_DETAIL = 2,
  };

  // Longest name built by getSemaphoreName and its siblings, terminator
  // included: two 64-bit numbers, a process id, "THREADSAFE" and separators.
  static constexpr size_t kMaxSemaphoreName = 96;
  static constexpr size_t kServerNameSize = 256;

  explicit OXJobCtrlClient(verboselevel level = VERBOSE_QUIET);
  // Wakes and joins a control thread still waiting, then closes the control
  // semaphore. Does not unregister.
  ~OXJobCtrlClient();
  OXJobCtrlClient(const OXJobCtrlClient&) = delete;
  OXJobCtrlClient& operator=(const OXJobCtrlClient&) = delete;

  // Sets up the control semaphore and thread (by `controlFlag`) and registers
  // the process with OXD. False at the first failing step; what was set up
  // before stays (the semaphore is closed again only when the thread cannot
  // start). Call once.
  bool Init(long long jobId, const char* serverName, ControlFlags controlFlag,
            OXS_PLATFORMTYPE platformType, bool inIsAthread, bool singleThreaded, const char* token,
            const char* cn, bool threadSafe);
  bool Init2(long long jobId, const char* serverName, ControlFlags controlFlag,
             OXS_PLATFORMTYPE platformType, const char* token, const char* cn);

  bool registerJob();
  bool unRegisterProcess();
  bool startSession(COxNetwork& network);
  bool endSession(COxNetwork& network);
  void constructSessionRegMessage(JMNWRegisterToOXD70& message);
  void constructSessionUnRegMessage(JMNWUnRegisterToOXD70& message);

  bool setupControl();
  bool setupMonitor();
  bool createControlThread();

  // `name` must hold kMaxSemaphoreName bytes.
  void getSemaphoreName(char* name);
  void getWaitSemaphoreName(char* name);
  void getThreadSafeSemaphoreName(char* name);
  void getSharedMemoryKey(int& key);
  void fetchValuesFromSharedMemory();
  void closeSemaphor();
  void closeThreadHandle();
  bool ShouldNotifyJobManager();

  // ---- the quit flag and the end of the work --------------------------------
  // True when the job is to quit. Single-threaded control and monitor
  // registrations poll the control semaphore here.
  bool checkQuitFlag();
  void setQuitFlag();
  bool setQuitFlagManually();
  void resetQuitFlagManually();
  bool ignoreQuitFlag();
  bool checkIfWorkerFinished();
  bool releaseWaitSemaphor();
  // The thread-safe lock, taken; null without `threadSafe`. Give it back to
  // unlockJobCtrlClient, which releases and deletes it.
  MDLock* lockJobCtrlClient();
  void unlockJobCtrlClient(MDLock* lock);
  // Reports the end of the work once; later calls return true at once.
  // `unused` has no effect.
  bool finishedWorkWithoutExit(int unused = 0);
  // finishedWorkWithoutExit, then ends the process at once (no exit handlers,
  // no flush of buffered output) with status 0 on success, 1 on failure.
  [[noreturn]] void finishedWork(int unused = 0);

  // ---- accessors -------------------------------------------------------------
  long long GetJobID() const { return jobId; }
  const char* GetJobToken() const { return jobToken.get(); }
  const char* getCN() const { return clientName.get(); }
  const MDProcess& getProcess() const { return process; }
  EvEvent& getEvEvent() { return debugEvent; }
  verboselevel getVerboseLevel() const { return verboseLevel; }
  ControlFlags getRegistrationType() const { return registrationType; }
  bool isSingleThreaded() const { return singleThreaded; }
  bool isFinished() const { return finished.load(std::memory_order_acquire); }
  OXJobCntlOp getJMControlOperation() const {
    return static_cast<OXJobCntlOp>(jmControlOperation.load(std::memory_order_acquire));
  }
  long long getObjectId() const { return objectId; }

  // Objects constructed in this process; the first object gets 1.
  static std::atomic<long long> objId;

 protected:
  friend void* controlThread(void* argument);

  // The control thread's work; controlThread calls it.
  void runControlThread();
  // Whether detail lines are written.
  bool detail() const { return verboseLevel >= VERBOSE_DETAIL; }
  // The name built on the semaphore name with `suffix` ("WAIT", "THREADSAFE").
  void buildName(char* name, const char* suffix);
  // Waits for the control semaphore on the control thread; false with the
  // error number when the wait failed. A wake-up from the destructor reads as
  // a failed wait with `shuttingDown_` set.
  bool waitOnControl(const char* name, int& error);
  void sleepForever(const char* text);
  // Creates the control semaphore (taken) under its name, written to `name`
  // (kMaxSemaphoreName bytes), and keeps its handle; false with the error.
  bool createControlSemaphore(char* name, int& error);
  void markThreadEnded();
  // The control area, attached once OXD has accepted a control registration
  // and kept until the process unregisters: a wake then reads the operation
  // without attaching, and the detach (an unmap every CPU of the process
  // must see) stays off the way from a stop to the quit flag.
  void attachControlArea();
  void detachControlArea();
  // registerJob's wait for OXD's answer to a control registration: 0 when
  // accepted, else the failure code (OXD's text in `oxdText` on a refusal).
  uint32_t awaitRegistrationAck(COxNetwork& network, std::string& oxdText);
  // A failed control registration becomes a pending cause of the job.
  void reportRegistrationFailure(uint32_t failure, const std::string& oxdText);

  long long jobId;
  bool singleThreaded;
  MDProcess process;
  OXSemaphoreHandle controlSemaphore;
  char serverName[kServerNameSize];
  OxThread controlThreadHandle;
  // Written by the control thread, read by the worker: the operation is
  // stored before the flag is raised with release order.
  std::atomic<bool> quitFlag;
  std::atomic<bool> ignoreQuit;
  std::atomic<bool> finished;
  std::atomic<bool> workerFinished;
  ControlFlags registrationType;
  OXS_PLATFORMTYPE platformType;
  bool isAThread;
  long long objectId;
  std::unique_ptr<char[]> jobToken;
  std::unique_ptr<char[]> clientName;
  bool threadSafe;
  std::atomic<int32_t> jmControlOperation;
  EvEvent debugEvent;
  verboselevel verboseLevel;

 private:
  // How far Init got: the end of the work undoes what was set up, which the
  // server name (possibly empty) cannot tell.
  enum class InitStage : uint8_t {
    kNotStarted,     // nothing set up (not called, or returned before the server name)
    kServerNamed,    // process, server name and registration kind recorded
    kControlSetUp,   // the control semaphore exists
    kThreadStarted,  // and the control thread waits on it
    kRegistered,     // OXD has the registration
  };

  // The steps of Init.
  bool takeIdentity(const char* token, const char* cn);
  bool readDebugKey(const OXPlatformInfo& info, std::string& value);
  void applyDebugKeyBeforeRegistration(const OXPlatformInfo& info, const std::string& value);
  void applyDebugKeyAfterRegistration(const std::string& value);
  void logInitialization(ControlFlags controlFlag, const char* inServerName);
  bool setUpControlAndThread(ControlFlags controlFlag);

  InitStage initStage_;
  // Guards controlSemaphore between the control thread, which closes it when
  // it ends, and the destructor, which wakes the thread through it.
  std::mutex semaphoreMutex_;
  std::atomic<bool> shuttingDown_;
  std::atomic<bool> threadEnded_;
  // Guards controlArea_ between the thread that reads the operation in it
  // and the one that detaches it.
  std::mutex areaMutex_;
  void* controlArea_ = nullptr;
};

// The job control client of agents that protect virtual machines: adds the
// VM quit signal semaphore, which OXD releases to make the agent quit its
// virtual-machine work.
class OXJOB_API OXVSAJobCtrlClient : public OXJobCtrlClient {
 public:
  OXVSAJobCtrlClient();
  virtual ~OXVSAJobCtrlClient();

  // Init, then (control registrations only) the VM quit signal semaphore.
  // Only a failing Init fails it.
  bool Initialize(long long jobId, const char* serverName, ControlFlags controlFlag,
                  OXS_PLATFORMTYPE platformType, bool inIsAthread, bool singleThreaded,
                  const char* token, const char* cn, bool threadSafe);
  // True once for each release of the VM quit signal semaphore by OXD.
  bool checkVMQuitFlag();

  // "<job id>_<process id>_VMQUIT"; never carries the object number.
  void getVMQuitSemaphoreName(char* name);

 protected:
  std::unique_ptr<OxNamedSemaphore> vmQuitSemaphore;
};
