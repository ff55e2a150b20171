#pragma once
// OXD's side of job control: the registrations of agent processes, the
// control area and wait semaphore of each, and the stop of a job.
//
// Who creates what: the process creates its control semaphore before it
// registers; OXD creates the process's control area (System V shared
// memory under the key the process computes from its id, see
// controlAreaKey) and, for a control registration, the wait semaphore. Both
// go when the last registration of the process goes, or with OXD.
//
// A stop writes the operation into the control area of each process of the
// job, releases its control semaphore and, for a control registration, waits
// for the process to release the wait semaphore. The process may unregister
// before or after it releases the wait semaphore; the semaphore stays until
// the stop has seen it.
//
// Thread-safety: every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "peers/common/PeerLog.h"

struct JMNWRegisterToOXD70;

namespace oxpeers {

class OxdPeer;
class MessageContext;

// Codes of OXD's stop answer (and of its registration refusals).
constexpr int32_t kOxdStopOk = 0;
constexpr int32_t kOxdErrNoProcess = 2;    // no process registered for the job
constexpr int32_t kOxdErrNotRunning = 3;   // the registering process does not run
constexpr int32_t kOxdErrBadToken = 13;    // the token is not the one registered
constexpr int32_t kOxdErrNotInTime = 110;  // a process did not confirm in time
constexpr int32_t kOxdErrNotOwner = 1;     // the process belongs to another user than the sender
// A control area or wait semaphore OXD could not make, when the platform gave
// no error number of its own (otherwise that number is the code).
constexpr int32_t kOxdErrNoControlObject = 5;

struct OxdRegistration {
  int64_t jobId = 0;
  int64_t processId = 0;
  int32_t registrationType = 0;
  bool isThread = false;
  int64_t objectId = 0;
  std::string clientName;
  std::string processName;
  std::string controlSemaphore;  // the process's names, as it builds them
  std::string waitSemaphore;     // empty unless a control registration
  int controlAreaKey = 0;
  bool hasControlArea = false;
};

// A job whose last registered process ended without unregistering.
struct OxdGoneAgent {
  int64_t jobId = 0;
  int64_t processId = 0;
  std::string token;  // the one it registered with
  std::string processName;
};

struct OxdStopOutcome {
  int32_t errorCode = kOxdErrNoProcess;
  std::string text;
  uint32_t processCount = 0;  // processes signalled
  uint32_t stoppedCount = 0;  // control processes that released the wait semaphore in time
};

class OxdControl {
 public:
  explicit OxdControl(PeerLog& log);
  // Removes every control area and semaphore OXD still holds.
  ~OxdControl();
  OxdControl(const OxdControl&) = delete;
  OxdControl& operator=(const OxdControl&) = delete;

  // Refuse every control registration with `code` and `text` (tests); code 0
  // accepts again.
  void refuseRegistrations(int32_t code, const std::string& text);

  // Stops every process registered for the job. `token` must be the one the
  // processes registered with (null or empty: only when they gave none).
  OxdStopOutcome stopJob(int64_t jobId, int32_t operation, const char* token, uint32_t waitMs);
  // Releases the VM quit signal semaphore of a registered process.
  bool releaseVmQuit(int64_t jobId, int64_t processId);

  // Looks at every registered process (of `jobId` only, when not 0) and
  // drops the registrations of those that are gone: ended, killed, left as a
  // zombie, or their id now another process's. Their control area and wait
  // semaphore go as for an unregistration, and so do the semaphores and
  // shared-memory areas the process itself made and can no longer remove.
  // A job whose last process went is handed to the gone listener. Returns
  // how many processes were dropped.
  size_t dropGoneProcesses(int64_t jobId = 0);
  // Called, outside OXD's lock, for each job whose last process went.
  // Set before the peer serves.
  void setGoneListener(std::function<void(const OxdGoneAgent&)> listener);
  // The registered processes of the job that run, after dropping those that
  // are gone; `code` 13 when they registered with another token.
  uint32_t runningProcessesOf(int64_t jobId, const std::string& token, int32_t* code);

  std::vector<OxdRegistration> registrations() const;
  std::vector<OxdRegistration> registrationsOf(int64_t jobId) const;
  // Unregistrations received, in arrival order (also of unknown processes).
  std::vector<OxdRegistration> unregistrations() const;
  // How many stops saw a wait semaphore released in time.
  uint64_t waitReleasedCount() const;

  // The key of a process's control area, as the process computes it: ftok of
  // $OXDHOME with the process id, or the process id itself.
  static int controlAreaKey(int64_t processId);

  void onRegister(MessageContext& context);
  void onUnregister(MessageContext& context);
  void onStop(MessageContext& context);
  void onJobProcesses(MessageContext& context);

 private:
  struct Entry;
  struct Area;
  struct Semaphore;
  class Answer;
  using Key = std::pair<std::pair<int64_t, int64_t>, int64_t>;  // job, process, object
  static Key keyOf(const OxdRegistration& reg);

  // The steps of a registration, in order; each false (or true for the
  // refusals) when it answered the registration itself.
  static std::shared_ptr<Entry> entryFromRecord(const JMNWRegisterToOXD70& record);
  bool refusedByTest(const Entry& entry, Answer& answer);
  // The process runs, has the start time given, and belongs to the sender.
  bool isTheRunningProcess(const Entry& entry, MessageContext& context, Answer& answer);
  // The same process registered already: counted (same token) or refused.
  bool registeredAgainLocked(const Entry& entry, Answer& answer);
  // The control area, control and wait semaphores the registration needs.
  bool attachControlObjectsLocked(const std::shared_ptr<Entry>& entry, Answer& answer);
  bool attachControlAreaLocked(Entry& entry, int* error);
  // Removes the area under `key` when it is an orphan: this user's, mode
  // 0600, nobody attached and not one this OXD holds. Such an area is left by
  // an OXD that was killed (or whose process died) while a process was
  // registered; process ids come round again, and a new process with that id
  // could otherwise never register. True when it removed one.
  bool removeOrphanAreaLocked(int key);
  bool attachWaitSemaphoreLocked(Entry& entry, int* error);

  // Drops an entry's semaphore (and the area when unused); mutex_ held.
  void releaseEntryLocked(const std::shared_ptr<Entry>& entry);
  // Opens a process's control semaphore for its stops; null when it cannot.
  std::shared_ptr<Semaphore> openControlSemaphore(const std::string& name);

  PeerLog& log_;
  std::function<void(const OxdGoneAgent&)> goneListener_;  // set before the peer serves
  // Guards everything below.
  mutable std::mutex mutex_;
  int32_t refuseCode_ = 0;
  std::string refuseText_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::map<int64_t, std::shared_ptr<Area>> areas_;  // by process id
  // Wait semaphores by name, while any entry holds one.
  std::map<std::string, std::weak_ptr<Semaphore>> waitSemaphores_;
  std::vector<OxdRegistration> unregistrations_;
  uint64_t waitReleased_ = 0;
};

// The job control side of an OXD peer.
OxdControl& oxdControl(OxdPeer& oxd);

}  // namespace oxpeers
