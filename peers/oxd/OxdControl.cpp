/*
 * Keeps the table of processes registered with OXD and stops a job's processes through shared
 * memory and named semaphores. A registration becomes an Entry, is checked against the running
 * process, gets its control objects and only then enters entries_; a stop writes the operation
 * into each area, posts the control semaphores and waits for confirmations. An entry leaves the
 * table when it is unregistered, replaced or found gone, but a stop that still uses it does the
 * release. The tables are guarded by mutex_, which methods ending in Locked expect to be held and
 * which is free while a stop waits.
 */
#include "peers/oxd/OxdControl.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "peers/common/Sha256.h"
#include "peers/oxd/OxdImpl.h"
#include "platform/FXString.h"
#include "platform/MDProcess.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "platform/wire/records/ControlRecords.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

// Both types get a control area and a control semaphore and are signalled by a stop. Only the
// control type also gets a wait semaphore, an answer to its registration and a place among those a
// stop waits for.
constexpr int kControlRegistration = 1;
constexpr int kMonitorRegistration = 7;

// Record fields may be filled to the last byte with no terminator, so the length is limited by the
// field: four characters in a field of 4 are read as four and no further.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The process's names, built exactly as the job control client builds them.
std::string baseName(int64_t jobId, int64_t processId, bool isThread, int64_t objectId) {
  // Job 12 and process 345 give "12_345"; its thread object 6 gives "12_345_6".
  std::string name = std::to_string(jobId) + "_" + std::to_string(processId);
  if (isThread) name += "_" + std::to_string(objectId);
  return name;
}

// Takes whatever releases are pending, so that a late confirmation of an
// earlier stop does not answer this one.
void drain(OXSemaphoreHandle handle) {
  int error = 0;
  // Each wait has a time of 0, so the loop takes what is already there and ends at the first wait
  // that gets nothing.
  while (OXSemaphorUtil::waitForResource(handle, 0, error)) {
  }
}

// Whether the process that registered with this start time no longer runs.
bool processGone(int64_t processId, uint64_t word0, uint64_t word1) {
  const MDProcess process(static_cast<pid_t>(processId));
  uint64_t now0 = 0, now1 = 0;
  process.getStartTime(now0, now1);
  // The id alone proves nothing, since the system gives it out again: a running process with
  // another start time means that the registered one is gone.
  return !process.isValid() || now0 != word0 || now1 != word1 || !process.isRunning();
}

// What a gone process made for itself and can no longer remove: the
// semaphores under its names ("<job>_<pid>", "<job>_<pid>_...": its control
// semaphore, its stream requests' semaphores) and the shared-memory areas it
// created that nobody holds any more (its stream requests' areas).
void removeLeftovers(int64_t jobId, int64_t processId, PeerLog& log) {
  // An id taken by a new process: names under it may be the new one's.
  if (MDProcess(static_cast<pid_t>(processId)).isRunning()) return;
  const std::string base = std::to_string(jobId) + "_" + std::to_string(processId);
  const std::string prefix = "sem." + oxplat::ipcNamePrefix();
  std::vector<std::string> names;
  // On Linux a named semaphore shows up here as a file "sem.<name>". The names are collected first
  // and removed after the folder is closed, so that it does not change while it is read.
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* e = readdir(dir)) {
      const std::string file = e->d_name;
      if (file.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string name = file.substr(prefix.size());
      // The underscore is part of the comparison: for base "12_345" the name "12_345_WAIT"
      // matches, while "12_3456", which belongs to another process, does not.
      if (name == base || name.compare(0, base.size() + 1, base + "_") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  for (const std::string& name : names) {
    int error = 0;
    if (OXSemaphorUtil::removeSemaphor(name.c_str(), error))
      log.write("OXD: removed semaphore %s of gone process %lld", name.c_str(),
                static_cast<long long>(processId));
  }
  // key shmid perms size cpid lpid nattch uid gid cuid ...
  std::ifstream areas("/proc/sysvipc/shm");
  // Skips the heading line; the same call in the loop skips the columns after the creator's user
  // id.
  areas.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  long long key, id, perms, size, creator, last, attached, uid, gid, creatorUid;
  while (areas >> key >> id >> perms >> size >> creator >> last >> attached >> uid >> gid >>
         creatorUid) {
    areas.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    // The creating process decides, so control areas are not touched here: OXD made those itself,
    // and releaseEntryLocked deletes them. An area that somebody is still attached to is left
    // alone.
    if (creator != processId || attached != 0 || creatorUid != static_cast<long long>(geteuid()))
      continue;
    if (shmctl(static_cast<int>(id), IPC_RMID, nullptr) == 0)
      log.write("OXD: removed shared-memory area %lld (key %lld) of gone process %lld", id, key,
                static_cast<long long>(processId));
  }
}

}  // namespace

// One control area, found by process id in areas_ and shared by all entries of that process, such
// as its threads. `users` counts those entries; the last to let go deletes the memory.
struct OxdControl::Area {
  int key = 0;
  int handle = 0;
  void* address = nullptr;
  int users = 0;
};

// An open semaphore; the one that created it removes the name when the last
// holder lets go.
struct OxdControl::Semaphore {
  OXSemaphoreHandle handle = nullptr;
  ~Semaphore() { OXSemaphorUtil::destroySemaphor(handle); }
};

// One registration and the system objects it holds. It is shared by pointer, so a stop can go on
// using an entry that has already left entries_.
struct OxdControl::Entry {
  OxdRegistration registration;
  std::string token;
  // The process's control semaphore, opened when it registers so that a stop
  // only posts it; null when it could not be opened (then posted by name).
  std::shared_ptr<Semaphore> control;
  // Shared with an earlier entry of the same names whose stop still waits on
  // it: a process that unregisters and registers again while OXD waits for
  // its confirmation keeps the one semaphore both sides know by that name.
  std::shared_ptr<Semaphore> wait;
  std::shared_ptr<Area> area;
  uint64_t startTimeWord0 = 0;
  uint64_t startTimeWord1 = 0;
  int count = 1;  // registrations not yet matched by an unregistration
  // These two flags settle who releases the objects. Whoever takes the entry out of the table sets
  // `unregistered` and releases at once unless `stopping` is set; in that case the stop releases
  // when it has finished with the entry.
  bool stopping = false;
  bool unregistered = false;
};

OxdControl::OxdControl(PeerLog& log) : log_(log) {}

OxdControl::~OxdControl() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Released before the maps are cleared, because releasing looks up areas_ and waitSemaphores_.
  // It does not change entries_, so this loop stays valid.
  for (auto& kv : entries_) releaseEntryLocked(kv.second);
  entries_.clear();
  areas_.clear();
}

// The answer to a registration carries no key, so the process must arrive at the same one by
// itself. When OXDHOME is not set, or ftok fails on it, the key is the process id: process 345
// gets key 345.
int OxdControl::controlAreaKey(int64_t processId) {
  const char* home = getenv("OXDHOME");
  if (home) {
    const key_t key = ftok(home, static_cast<int>(processId));
    if (key != -1) return static_cast<int>(key);
  }
  return static_cast<int>(processId);
}

// A code other than 0 turns down every later control registration until it is set back to 0; other
// registration types are not affected.
void OxdControl::refuseRegistrations(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseCode_ = code;
  refuseText_ = text;
}

// May be called twice for one entry: each pointer is emptied as it is released, so the area's
// users are not counted down again.
void OxdControl::releaseEntryLocked(const std::shared_ptr<Entry>& entry) {
  entry->control.reset();
  if (entry->wait) {
    const std::string name = entry->registration.waitSemaphore;
    entry->wait.reset();
    auto it = waitSemaphores_.find(name);
    // The map entry goes only when nobody holds the semaphore any more. A newer entry of the same
    // name may still share it and must stay findable.
    if (it != waitSemaphores_.end() && it->second.expired()) waitSemaphores_.erase(it);
  }
  if (entry->area) {
    std::shared_ptr<Area> area = std::move(entry->area);
    // With a process and one of its threads registered, the count goes from 2 to 1 at the first
    // release and the memory stays; the second release deletes it.
    if (--area->users == 0) {
      int error = 0;
      OXSharedMemUtil::deleteSharedMemory(area->address, error, area->handle);
      areas_.erase(entry->registration.processId);
    }
  }
}

// How a registration is answered: only a control registration waits for
// OXD's answer; the others are told nothing, refused or not.
class OxdControl::Answer {
 public:
  // With `waits` false nothing is sent, but a refusal still marks the message as refused.
  Answer(MessageContext& context, bool waits) : context_(context), waits_(waits) {}
  void accept() { send(kOxdStopOk, ""); }
  void refuse(int32_t code, const std::string& text) {
    context_.markRefused();
    send(code, text);
  }

 private:
  void send(int32_t code, const std::string& text) {
    if (!waits_) return;
    JMNWJobRegisterToOXDAck ack{};
    ack.errorCode = code;
    strncpy(ack.errorText, text.c_str(), sizeof ack.errorText - 1);
    context_.reply(JMNWJobRegisterToOXDAck::kType, &ack, sizeof ack);
  }
  MessageContext& context_;
  bool waits_;
};

void OxdControl::onRegister(MessageContext& context) {
  const auto* r = context.record<JMNWRegisterToOXD70>();
  if (!r) return;
  Answer answer(context, r->registrationType == kControlRegistration);
  std::shared_ptr<Entry> entry = entryFromRecord(*r);
  // These two checks come before the lock: the first takes mutex_ itself, and the second reads
  // /proc, which should not hold up stops and other registrations.
  if (refusedByTest(*entry, answer)) return;
  if (!isTheRunningProcess(*entry, context, answer)) return;

  std::lock_guard<std::mutex> lock(mutex_);
  if (registeredAgainLocked(*entry, answer)) return;
  if (!attachControlObjectsLocked(entry, answer)) return;
  const OxdRegistration& reg = entry->registration;
  // Entered once its objects exist, so a stop that finds the entry can use them straight away.
  entries_[keyOf(reg)] = entry;
  log_.write("OXD: registered process %lld (%s) for job %lld, type %d, token [%s]",
             (long long)reg.processId, reg.processName.c_str(), (long long)reg.jobId,
             reg.registrationType, maskToken(entry->token.c_str()).c_str());
  answer.accept();
}

// The object id keeps a process apart from its threads: job 12, process 345 has the key ((12,
// 345), 0), and its thread object 6 has ((12, 345), 6).
OxdControl::Key OxdControl::keyOf(const OxdRegistration& reg) {
  return Key{{reg.jobId, reg.processId}, reg.objectId};
}

std::shared_ptr<OxdControl::Entry> OxdControl::entryFromRecord(const JMNWRegisterToOXD70& r) {
  auto entry = std::make_shared<Entry>();
  OxdRegistration& reg = entry->registration;
  reg.jobId = r.jobId;
  reg.processId = r.processId;
  reg.registrationType = r.registrationType;
  reg.isThread = r.isThread != 0;
  // Forced to 0 for a process, whatever the record holds. onUnregister does the same; otherwise
  // the two keys could differ and the entry would not be found.
  reg.objectId = reg.isThread ? r.objectId : 0;
  reg.clientName = field(r.clientName, sizeof r.clientName);
  reg.processName = field(r.processName, sizeof r.processName);
  reg.controlSemaphore = baseName(reg.jobId, reg.processId, reg.isThread, reg.objectId);
  entry->token = field(r.jobToken, sizeof r.jobToken);
  // So far only what the client says; isTheRunningProcess compares it with the real process.
  entry->startTimeWord0 = r.startTimeWord0;
  entry->startTimeWord1 = r.startTimeWord1;
  return entry;
}

bool OxdControl::refusedByTest(const Entry& entry, Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry.registration.registrationType != kControlRegistration || refuseCode_ == 0) return false;
  log_.write("OXD: registration of process %lld for job %lld refused with %d",
             (long long)entry.registration.processId, (long long)entry.registration.jobId,
             refuseCode_);
  answer.refuse(refuseCode_, refuseText_);
  return true;
}

bool OxdControl::isTheRunningProcess(const Entry& entry, MessageContext& context, Answer& answer) {
  // OXD makes system objects for the process: only for one that runs, and is
  // the process it says it is.
  const OxdRegistration& reg = entry.registration;
  MDProcess process(static_cast<pid_t>(reg.processId));
  uint64_t word0 = 0, word1 = 0;
  process.getStartTime(word0, word1);
  if (reg.processId <= 0 || !process.isValid() || word0 != entry.startTimeWord0 ||
      word1 != entry.startTimeWord1) {
    log_.write("OXD: registration of process %lld for job %lld refused: no such process",
               (long long)reg.processId, (long long)reg.jobId);
    answer.refuse(kOxdErrNotRunning, "the registering process does not run");
    return false;
  }
  // Only the process's own user (or root) may register it: otherwise any
  // local user could name a victim's process, read from /proc, and have its
  // stops and semaphores. Known when the client connected over loopback.
  uid_t sender = 0;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(reg.processId);
  // A stat that fails also refuses, as the process may have ended since the test above. Root may
  // register any process, and where the sender's user is not known this check is left out.
  if (context.session().localPeerUid(&sender) && sender != 0 &&
      (::stat(proc.c_str(), &st) != 0 || st.st_uid != sender)) {
    log_.write(
        "OXD: registration of process %lld for job %lld refused: sent by user %u, the "
        "process belongs to user %u",
        (long long)reg.processId, (long long)reg.jobId, static_cast<unsigned>(sender),
        static_cast<unsigned>(st.st_uid));
    answer.refuse(kOxdErrNotOwner, "the process belongs to another user");
    return false;
  }
  return true;
}

// Returns true when the message is dealt with, accepted or refused, and onRegister must stop
// there. False means that the caller goes on to make a new entry: either none was there, or the
// old one belonged to an earlier process with the same id and has been taken out.
bool OxdControl::registeredAgainLocked(const Entry& entry, Answer& answer) {
  const OxdRegistration& reg = entry.registration;
  auto old = entries_.find(keyOf(reg));
  if (old == entries_.end()) return false;
  Entry& same = *old->second;
  if (same.startTimeWord0 != entry.startTimeWord0 || same.startTimeWord1 != entry.startTimeWord1) {
    // A process that ended without unregistering and whose id came back.
    same.unregistered = true;
    // If a stop still waits on the old entry, its wait semaphore stays open and the new
    // registration finds and shares it through waitSemaphores_.
    if (!same.stopping) releaseEntryLocked(old->second);
    entries_.erase(old);
    return false;
  }
  // The token is what a stop must carry: a second registration may not
  // change it, or whoever knows the process's id could take its job over.
  if (!equalInConstantTime(same.token, entry.token)) {
    log_.write(
        "OXD: process %lld registered again for job %lld refused: token [%s] is not the "
        "one registered",
        (long long)reg.processId, (long long)reg.jobId, maskToken(entry.token.c_str()).c_str());
    answer.refuse(kOxdErrBadToken, "the token is not the one the process registered with");
    return true;
  }
  // The same process registers again under the same names, possibly before
  // its previous unregistration (sent on another connection) arrived: count
  // it, so that the late unregistration does not end the new registration.
  ++same.count;
  same.registration.registrationType = reg.registrationType;
  same.registration.clientName = reg.clientName;
  // It made its control semaphore anew before registering again.
  if (reg.registrationType == kControlRegistration || reg.registrationType == kMonitorRegistration)
    same.control = openControlSemaphore(same.registration.controlSemaphore);
  log_.write("OXD: process %lld registered again for job %lld", (long long)reg.processId,
             (long long)reg.jobId);
  answer.accept();
  return true;
}

// Removes an area left under this key by an OXD that is gone. True means that it was removed, so
// that the caller's second attempt to create it has a chance.
bool OxdControl::removeOrphanAreaLocked(int key) {
  // An area in the table is in use and no orphan. The pointer is tested because the caller has
  // already made an empty slot for the process it is working on.
  for (const auto& kv : areas_)
    if (kv.second && kv.second->key == key) return false;
  // Size 0 and no flags look up an existing area and do not create one.
  const int id = shmget(key, 0, 0);
  shmid_ds info{};
  if (id < 0 || shmctl(id, IPC_STAT, &info) != 0) return false;
  const uid_t me = geteuid();
  // Someone attached to it may be using it: left alone, the registration is
  // refused as before.
  if (info.shm_perm.uid != me || info.shm_perm.cuid != me || (info.shm_perm.mode & 0777) != 0600 ||
      info.shm_nattch != 0)
    return false;
  if (shmctl(id, IPC_RMID, nullptr) != 0) return false;
  log_.warning(
      "OXD: removed orphan control area %d (key %d) made by process %lld, nobody attached to it",
      id, key, static_cast<long long>(info.shm_cpid));
  return true;
}

bool OxdControl::attachControlAreaLocked(Entry& entry, int* error) {
  OxdRegistration& reg = entry.registration;
  // Makes an empty slot when the process has no area yet. A thread that registers later finds the
  // area here and shares it.
  auto& area = areas_[reg.processId];
  if (!area) {
    auto created = std::make_shared<Area>();
    created->key = controlAreaKey(reg.processId);
    created->address = OXSharedMemUtil::createSharedMemory(created->key, created->handle,
                                                           sizeof(JobControlArea), *error);
    // The key is taken by an area this table may not know, such as one left by an earlier run. It
    // is tried once more, and only if that area could be removed.
    if (!created->address && *error == EEXIST && removeOrphanAreaLocked(created->key))
      created->address = OXSharedMemUtil::createSharedMemory(created->key, created->handle,
                                                             sizeof(JobControlArea), *error);
    if (!created->address) {
      log_.write("OXD: no control area for process %lld (key %d): error %d",
                 (long long)reg.processId, created->key, *error);
      // This ends the life of the reference `area` as well, so nothing may use it afterwards.
      areas_.erase(reg.processId);
      return false;
    }
    area = created;
  }
  entry.area = area;
  // Counted once for each entry; releaseEntryLocked takes it back.
  ++entry.area->users;
  reg.controlAreaKey = entry.area->key;
  reg.hasControlArea = true;
  return true;
}

bool OxdControl::attachWaitSemaphoreLocked(Entry& entry, int* error) {
  OxdRegistration& reg = entry.registration;
  reg.waitSemaphore = reg.controlSemaphore + "_WAIT";
  // The map holds a weak pointer, so it finds a semaphore that some entry still holds without
  // keeping it open itself. For job 12 and process 345 the name is "12_345_WAIT".
  std::weak_ptr<Semaphore>& known = waitSemaphores_[reg.waitSemaphore];
  entry.wait = known.lock();
  if (entry.wait) return true;
  auto created = std::make_shared<Semaphore>();
  // When creating fails with error 17, the same name is opened instead; any other error ends the
  // attempt.
  if (OXSemaphorUtil::createSemaphor(created->handle, reg.waitSemaphore.c_str(), *error, 1) ||
      (*error == 17 &&
       OXSemaphorUtil::openSemaphor(created->handle, reg.waitSemaphore.c_str(), *error))) {
    entry.wait = created;
    known = created;
    return true;
  }
  log_.write("OXD: no wait semaphore %s: error %d", reg.waitSemaphore.c_str(), *error);
  // Takes away the empty slot that the lookup above made.
  waitSemaphores_.erase(reg.waitSemaphore);
  return false;
}

bool OxdControl::attachControlObjectsLocked(const std::shared_ptr<Entry>& entry, Answer& answer) {
  const int type = entry->registration.registrationType;
  const bool signalled = type == kControlRegistration || type == kMonitorRegistration;
  int error = 0;
  // A registration OXD could not stop is no registration: the agent is told,
  // reports it, and the job shows why, instead of running on unstoppable.
  if (signalled && !attachControlAreaLocked(*entry, &error)) {
    answer.refuse(error != 0 ? error : kOxdErrNoControlObject,
                  "OXD cannot make the process's control area");
    return false;
  }
  // May come back null without failing the registration: a stop then posts the semaphore by its
  // name.
  if (signalled) entry->control = openControlSemaphore(entry->registration.controlSemaphore);
  if (type == kControlRegistration && !attachWaitSemaphoreLocked(*entry, &error)) {
    // The entry will not reach the table, so nobody else would give back the area it has just been
    // counted on.
    releaseEntryLocked(entry);
    answer.refuse(error != 0 ? error : kOxdErrNoControlObject,
                  "OXD cannot make the process's wait semaphore");
    return false;
  }
  return true;
}

// Finds the entry by the same key as the registration and ends it when the token matches and no
// further registration is counted on it. No answer is sent in any case.
void OxdControl::onUnregister(MessageContext& context) {
  const auto* r = context.record<JMNWUnRegisterToOXD70>();
  if (!r) return;
  OxdRegistration gone;
  gone.jobId = r->jobId;
  gone.processId = r->processId;
  gone.isThread = r->isThread != 0;
  gone.objectId = gone.isThread ? r->objectId : 0;
  gone.clientName = field(r->clientName, sizeof r->clientName);
  gone.processName = field(r->processName, sizeof r->processName);
  gone.controlSemaphore = baseName(gone.jobId, gone.processId, gone.isThread, gone.objectId);

  std::lock_guard<std::mutex> lock(mutex_);
  const Key key{{gone.jobId, gone.processId}, gone.objectId};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    log_.write("OXD: unregistration of unknown process %lld for job %lld",
               (long long)gone.processId, (long long)gone.jobId);
  } else if (it->second->token != field(r->jobToken, sizeof r->jobToken)) {
    log_.write(
        "OXD: unregistration of process %lld for job %lld refused: token [%s] does not match",
        (long long)gone.processId, (long long)gone.jobId,
        maskToken(field(r->jobToken, sizeof r->jobToken).c_str()).c_str());
    context.markRefused();
    return;
  } else if (--it->second->count > 0) {
    // Registered twice and unregistered once, the count goes from 2 to 1 and the entry stays with
    // its objects.
    gone = it->second->registration;
    log_.write("OXD: process %lld for job %lld unregistered once, still registered",
               (long long)gone.processId, (long long)gone.jobId);
  } else {
    std::shared_ptr<Entry> entry = it->second;
    // The stored registration replaces the one built from the message, as it also knows the type
    // and the control area.
    gone = entry->registration;
    entries_.erase(it);
    entry->unregistered = true;
    // A stop still waiting for this process keeps its wait semaphore: a
    // process that polls unregisters first and confirms after.
    if (!entry->stopping) releaseEntryLocked(entry);
    log_.write("OXD: unregistered process %lld for job %lld", (long long)gone.processId,
               (long long)gone.jobId);
  }
  // Unknown processes are recorded too, with what the message said about them; a wrong token has
  // already returned above.
  unregistrations_.push_back(gone);
}

// Works in steps: drop gone processes, choose and prepare the targets under the lock, signal them
// all, then wait for the control registrations against one common deadline. The lock is free
// during the waits, because a stopping process unregisters and onUnregister needs it.
OxdStopOutcome OxdControl::stopJob(int64_t jobId, int32_t operation, const char* token,
                                   uint32_t waitMs) {
  OxdStopOutcome outcome;
  const std::string given = token ? token : "";
  // A process that is gone cannot confirm: waiting for it would only use up
  // the stop's time.
  dropGoneProcesses(jobId);
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    for (auto& kv : entries_) {
      const std::shared_ptr<Entry>& entry = kv.second;
      if (entry->registration.jobId != jobId) continue;
      any = true;
      // One entry with another token refuses the whole stop. Nothing has been marked or signalled
      // at this point, so there is nothing to undo.
      if (entry->token != given) {
        log_.write("OXD: stop of job %lld refused: token [%s] does not match", (long long)jobId,
                   maskToken(given.c_str()).c_str());
        outcome.errorCode = kOxdErrBadToken;
        outcome.text = "the token does not match the job";
        return outcome;
      }
      const int type = entry->registration.registrationType;
      if (type == kControlRegistration || type == kMonitorRegistration) targets.push_back(entry);
    }
    if (!any || targets.empty()) {
      log_.write("OXD: stop of job %lld refused: no process registered for it", (long long)jobId);
      outcome.errorCode = kOxdErrNoProcess;
      outcome.text = "no process is registered for the job";
      return outcome;
    }
    for (auto& entry : targets) {
      // Set before any signal goes out: a process may unregister the moment it is woken, and its
      // wait semaphore must still be there for the confirmation.
      entry->stopping = true;
      // Must come before the signal; afterwards it could swallow the confirmation this stop is
      // waiting for.
      if (entry->wait) drain(entry->wait->handle);
      if (entry->area) {
        // Written as 64 bits at the start of the area, before the semaphore is posted, so that the
        // woken process finds the operation there.
        const int64_t value = operation;
        memcpy(entry->area->address, &value, sizeof value);
      }
    }
  }

  // Signal every process first, so that they stop side by side.
  std::vector<std::pair<const Entry*, int>> failures;
  for (auto& entry : targets) {
    int error = 0;
    // Without an open handle the semaphore is looked up by name, since the process may have made
    // it after it registered.
    const bool released =
        entry->control
            ? OXSemaphorUtil::releaseResource(entry->control->handle, error)
            : OXSemaphorUtil::releaseResource(entry->registration.controlSemaphore.c_str(), error);
    if (released) {
      ++outcome.processCount;
    } else {
      failures.emplace_back(entry.get(), error);
    }
  }
  // Written once every process has its signal, so no process waits for a
  // line about another.
  for (auto& entry : targets)
    log_.write("OXD: stop job %lld, operation %d, process %lld", (long long)jobId, operation,
               (long long)entry->registration.processId);
  for (auto& failure : failures)
    log_.write("OXD: could not release %s: error %d",
               failure.first->registration.controlSemaphore.c_str(), failure.second);

  // One deadline for all: with 10000 ms, if the first process takes 7000, the second has 3000
  // left. Once it has passed, the rest are asked with a wait of 0, which still takes a
  // confirmation that is already there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // A process that could not be signalled makes the stop fail from the outset, even if all the
  // others confirm.
  bool allInTime = outcome.processCount == targets.size();
  for (auto& entry : targets) {
    if (entry->registration.registrationType != kControlRegistration) continue;
    bool confirmed = false;
    if (entry->wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int error = 0;
      confirmed = OXSemaphorUtil::waitForResource(
          entry->wait->handle, static_cast<uint32_t>(left.count() > 0 ? left.count() : 0), error);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock as the release below. An unregistration therefore either comes
    // first and leaves the release to this line's block, or comes later and does it itself.
    entry->stopping = false;
    if (confirmed) {
      ++outcome.stoppedCount;
      ++waitReleased_;
    } else {
      allInTime = false;
    }
    if (entry->unregistered) releaseEntryLocked(entry);
  }
  {
    // Monitor registrations were signalled but not waited for; they still need their flag cleared
    // and, if they left meanwhile, their objects released.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : targets) {
      if (entry->registration.registrationType == kControlRegistration) continue;
      entry->stopping = false;
      if (entry->unregistered) releaseEntryLocked(entry);
    }
  }
  // With two control processes and one monitor signalled and one confirmation received, the
  // outcome is 3 signalled, 1 confirmed and kOxdErrNotInTime.
  outcome.errorCode = allInTime ? kOxdStopOk : kOxdErrNotInTime;
  outcome.text = allInTime ? "" : "a process did not stop in time";
  log_.write("OXD: stop of job %lld: %u signalled, %u confirmed", (long long)jobId,
             outcome.processCount, outcome.stoppedCount);
  return outcome;
}

std::shared_ptr<OxdControl::Semaphore> OxdControl::openControlSemaphore(const std::string& name) {
  auto opened = std::make_shared<Semaphore>();
  int error = 0;
  if (OXSemaphorUtil::openSemaphor(opened->handle, name.c_str(), error)) return opened;
  log_.write("OXD: control semaphore %s not open yet: error %d", name.c_str(), error);
  return nullptr;
}

// Posts "<job>_<process>_VMQUIT", but only for a process in the table, so a caller cannot have
// other names posted. False means that the process is not known or that the post failed.
bool OxdControl::releaseVmQuit(int64_t jobId, int64_t processId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool known = false;
    for (auto& kv : entries_)
      known = known || (kv.second->registration.jobId == jobId &&
                        kv.second->registration.processId == processId);
    if (!known) return false;
  }
  const std::string name = std::to_string(jobId) + "_" + std::to_string(processId) + "_VMQUIT";
  int error = 0;
  const bool ok = OXSemaphorUtil::releaseResource(name.c_str(), error);
  log_.write("OXD: VM quit for process %lld of job %lld: %s", (long long)processId,
             (long long)jobId, ok ? "released" : "no semaphore");
  return ok;
}

void OxdControl::setGoneListener(std::function<void(const OxdGoneAgent&)> listener) {
  // Stored and read without the lock, so it has to be set before other threads can drop processes.
  goneListener_ = std::move(listener);
}

// A job id of 0 looks at all jobs. Takes mutex_ itself, so the caller must not hold it. The result
// counts entries, so a process with one registered thread counts as 2.
size_t OxdControl::dropGoneProcesses(int64_t jobId) {
  // /proc is read without OXD's lock, which registrations and stops need:
  // the entries are taken first, looked at, and dropped only if they are
  // still the registered ones.
  std::vector<std::shared_ptr<Entry>> candidates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& kv : entries_)
      if (jobId == 0 || kv.second->registration.jobId == jobId) candidates.push_back(kv.second);
  }
  std::vector<std::shared_ptr<Entry>> dead;
  for (const auto& entry : candidates)
    if (processGone(entry->registration.processId, entry->startTimeWord0, entry->startTimeWord1))
      dead.push_back(entry);
  if (dead.empty()) return 0;

  std::vector<std::shared_ptr<Entry>> gone;
  std::vector<OxdGoneAgent> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : dead) {
      const OxdRegistration& reg = entry->registration;
      auto it = entries_.find(Key{{reg.jobId, reg.processId}, reg.objectId});
      // The pointers are compared, not just the keys: the id may have been registered again since
      // the first look, and that new entry must stay.
      if (it == entries_.end() || it->second != entry) continue;
      gone.push_back(entry);
      entry->unregistered = true;
      // A stop waiting on it lets go of its wait semaphore when it is done.
      if (!entry->stopping) releaseEntryLocked(entry);
      entries_.erase(it);
    }
    // Runs after all dead entries are out of the table, so what is left of a job still lives. If
    // processes 345 and 346 of job 12 are both gone, one notice goes out; if 347 is still
    // registered, none does.
    std::set<int64_t> told;
    for (const auto& entry : gone) {
      const OxdRegistration& reg = entry->registration;
      log_.warning("OXD: process %lld (%s) of job %lld is gone without unregistering",
                   (long long)reg.processId, reg.processName.c_str(), (long long)reg.jobId);
      bool others = false;
      for (const auto& kv : entries_) others = others || kv.second->registration.jobId == reg.jobId;
      if (others || !told.insert(reg.jobId).second) continue;
      ended.push_back({reg.jobId, reg.processId, entry->token, reg.processName});
    }
  }
  std::set<std::pair<int64_t, int64_t>> cleaned;
  for (const auto& entry : gone) {
    const OxdRegistration& reg = entry->registration;
    // The threads of a process share its id, so its leftovers are cleared once. This is outside
    // the lock because it reads /dev/shm and /proc.
    if (cleaned.insert({reg.jobId, reg.processId}).second)
      removeLeftovers(reg.jobId, reg.processId, log_);
  }
  // Called without the lock, so the listener may call back into this object.
  if (goneListener_)
    for (const OxdGoneAgent& agent : ended) goneListener_(agent);
  return gone.size();
}

uint32_t OxdControl::runningProcessesOf(int64_t jobId, const std::string& token, int32_t* code) {
  // Has to come before the lock, which it takes itself; it also keeps processes that have ended
  // out of the count.
  dropGoneProcesses(jobId);
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t count = 0;
  *code = kOxdStopOk;
  for (const auto& kv : entries_) {
    if (kv.second->registration.jobId != jobId) continue;
    // Counted even when the token is wrong: the code tells of the mismatch and the number stays
    // complete. Threads count separately.
    ++count;
    if (kv.second->token != token) *code = kOxdErrBadToken;
  }
  return count;
}

void OxdControl::onJobProcesses(MessageContext& context) {
  const auto* r = context.record<JMNWPeerJobProcesses>();
  if (!r) return;
  JMNWPeerJobProcessesReply reply{};
  reply.jobId = r->jobId;
  reply.processCount =
      runningProcessesOf(r->jobId, field(r->jobToken, sizeof r->jobToken), &reply.errorCode);
  if (reply.errorCode != kOxdStopOk) context.markRefused();
  context.reply(JMNWPeerJobProcessesReply::kType, &reply, sizeof reply);
}

std::vector<OxdRegistration> OxdControl::registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OxdRegistration> out;
  for (auto& kv : entries_) out.push_back(kv.second->registration);
  return out;
}

std::vector<OxdRegistration> OxdControl::registrationsOf(int64_t jobId) const {
  std::vector<OxdRegistration> out;
  for (auto& r : registrations())
    if (r.jobId == jobId) out.push_back(r);
  return out;
}

std::vector<OxdRegistration> OxdControl::unregistrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unregistrations_;
}

uint64_t OxdControl::waitReleasedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitReleased_;
}

void OxdControl::onStop(MessageContext& context) {
  const auto* r = context.record<JMNWPeerStopJob>();
  if (!r) return;
  const std::string token = field(r->jobToken, sizeof r->jobToken);
  // Holds this handler for as long as the stop takes, which can be up to the waitMs the sender
  // asked for.
  OxdStopOutcome outcome = stopJob(r->jobId, r->operation, token.c_str(), r->waitMs);
  // A stop that ran out of time is not marked as refused, because it was accepted and its signals
  // were attempted.
  if (outcome.errorCode == kOxdErrNoProcess || outcome.errorCode == kOxdErrBadToken)
    context.markRefused();
  JMNWPeerStopJobReply reply{};
  reply.jobId = r->jobId;
  reply.errorCode = outcome.errorCode;
  reply.processCount = outcome.processCount;
  reply.stoppedCount = outcome.stoppedCount;
  strncpy(reply.errorText, outcome.text.c_str(), sizeof reply.errorText - 1);
  context.reply(JMNWPeerStopJobReply::kType, &reply, sizeof reply);
}

void registerControlHandlers(OxdPeer::Impl& oxd) {
  // The handlers below keep this reference, so the control object must exist for as long as the
  // service can call them.
  OxdControl& control = *oxd.control;
  // Only a control registration waits for OXD's answer.
  oxd.service.handleRequest(
      JMNWRegisterToOXD70::kType, [&control](MessageContext& c) { control.onRegister(c); },
      [](const MessageContext& c) {
        const auto* r = c.record<JMNWRegisterToOXD70>();
        // A record that cannot be read gives false here, and onRegister returns without an answer
        // for it too.
        return r && r->registrationType == kControlRegistration;
      });
  oxd.service.handle(JMNWUnRegisterToOXD70::kType,
                     [&control](MessageContext& c) { control.onUnregister(c); });
  oxd.service.handleRequest(JMNWPeerStopJob::kType,
                            [&control](MessageContext& c) { control.onStop(c); });
  oxd.service.handleRequest(JMNWPeerJobRegistered::kType, [&control](MessageContext& c) {
    const auto* r = c.record<JMNWPeerJobRegistered>();
    if (!r) return;
    JMNWPeerJobRegisteredReply reply{};
    reply.jobId = r->jobId;
    // Counts what the table holds, with no look at the processes and no token; the request below
    // drops gone processes first and compares the token.
    reply.processCount = static_cast<uint32_t>(control.registrationsOf(r->jobId).size());
    c.reply(JMNWPeerJobRegisteredReply::kType, &reply, sizeof reply);
  });
  oxd.service.handleRequest(JMNWPeerJobProcesses::kType,
                            [&control](MessageContext& c) { control.onJobProcesses(c); });
}

OxdControl& oxdControl(OxdPeer& oxd) { return *oxd.impl().control; }

}  // namespace oxpeers
