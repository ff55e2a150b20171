#include "platform/OXSemaphorUtil.h"

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/CZuError.h"
#include "platform/OXPlatformInfo.h"

struct OXSemaphor {
  sem_t* sem = nullptr;
  bool creator = false;
  bool mapped = false;  // mapped here (openSemaphor), not by sem_open: unmapped, not closed
  char name[OXSemaphorUtil::kMaxNameLength + 1] = {};
  char systemName[NAME_MAX + 1] = {};
};

namespace {

// Where glibc keeps named semaphores: /dev/shm/sem.<name without '/'>.
constexpr char kSemaphoreFolder[] = "/dev/shm/sem.";

int systemError(int err, bool waiting = false) {
  return FXErrorUtil::SystemErrorFromErrno(err, waiting);
}

bool fail(int& error, int err, bool waiting = false) {
  error = systemError(err, waiting);
  return false;
}

// Refuses a semaphore that this user did not make private: one owned by
// another user (who could signal or drain it), one others may open, or a
// link planted in its place. /dev/shm is sticky, so once checked the file
// cannot be swapped by anyone but its owner.
int checkExisting(const char* systemName) {
  std::string path = kSemaphoreFolder;
  path += systemName + 1;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? EACCES : errno;
  struct stat st {};
  const int rc = fstat(fd, &st);
  const int statErr = errno;
  close(fd);
  if (rc != 0) return statErr;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0177) != 0) return EACCES;
  return 0;
}

OXSemaphor* newHandle(const char* name, const char* systemName, sem_t* sem, bool creator) {
  OXSemaphor* handle = new OXSemaphor();
  handle->sem = sem;
  handle->creator = creator;
  snprintf(handle->name, sizeof handle->name, "%s", name);
  snprintf(handle->systemName, sizeof handle->systemName, "%s", systemName);
  return handle;
}

// sem_open with exclusive creation: 0 and the semaphore, or an errno.
int createExclusive(const char* systemName, unsigned value, sem_t*& sem) {
  sem = sem_open(systemName, O_CREAT | O_EXCL, 0600, value);
  return sem == SEM_FAILED ? errno : 0;
}

// Opens an existing semaphore for openSemaphor with one open of its file:
// the checks of checkExisting on that descriptor, then the mapping sem_open
// itself would make (a named semaphore is its file's first bytes, shared).
int openMapped(const char* systemName, sem_t*& sem) {
  std::string path = kSemaphoreFolder;
  path += systemName + 1;
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? EACCES : errno;
  struct stat st {};
  int err = fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0177) != 0))
    err = EACCES;
  // A file too short to hold one would fault on the first touch of it.
  if (err == 0 && st.st_size < static_cast<off_t>(sizeof(sem_t))) err = EINVAL;
  void* area = MAP_FAILED;
  if (err == 0) {
    area = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) err = errno;
  }
  close(fd);
  if (err != 0) return err;
  sem = static_cast<sem_t*>(area);
  return 0;
}

int openChecked(const char* systemName, sem_t*& sem) {
  if (const int err = checkExisting(systemName)) return err;
  sem = sem_open(systemName, 0);
  return sem == SEM_FAILED ? errno : 0;
}

// Opens `name`, creating it with `value` when absent. A semaphore removed by
// its owner between our two tries is simply created again.
int openOrCreate(const char* systemName, unsigned value, sem_t*& sem, bool& created) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int err = createExclusive(systemName, value, sem);
    if (err == 0) {
      created = true;
      return 0;
    }
    if (err != EEXIST) return err;
    err = openChecked(systemName, sem);
    if (err != ENOENT) {
      created = false;
      return err;
    }
  }
  return EAGAIN;
}

int waitOn(sem_t* sem, uint32_t timeoutMs) {
  if (timeoutMs == OXSemaphorUtil::kInfinite) {
    while (sem_wait(sem) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  if (timeoutMs == 0) return sem_trywait(sem) == 0 ? 0 : errno;
  // An absolute deadline on the monotonic clock: a signal does not restart
  // the full wait, and a step of the wall clock does not stretch or cut it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool OXSemaphorUtil::systemName(const char* name, char* out, size_t outSize, int& error) {
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr || out == nullptr) {
    return fail(error, EINVAL);
  }
  if (strlen(name) > kMaxNameLength) return fail(error, ENAMETOOLONG);
  const std::string prefix = oxplat::ipcNamePrefix();
  if (prefix.find('/') != std::string::npos) return fail(error, EINVAL);
  const std::string full = "/" + prefix + name;
  // The file is "sem." and the name without its '/', within one file name.
  if (full.size() - 1 + 4 > NAME_MAX) return fail(error, ENAMETOOLONG);
  if (full.size() + 1 > outSize) return fail(error, ENAMETOOLONG);
  memcpy(out, full.c_str(), full.size() + 1);
  return true;
}

bool OXSemaphorUtil::createSemaphor(OXSemaphoreHandle& handle, const char* name, int& error,
                                    int maxCount) {
  handle = nullptr;
  if (maxCount < 1) return fail(error, EINVAL);
  char full[NAME_MAX + 1];
  if (!systemName(name, full, sizeof full, error)) return false;
  sem_t* sem = nullptr;
  if (const int err = createExclusive(full, 0, sem)) return fail(error, err);
  handle = newHandle(name, full, sem, true);
  error = 0;
  return true;
}

bool OXSemaphorUtil::openSemaphor(OXSemaphoreHandle& handle, const char* name, int& error) {
  handle = nullptr;
  char full[NAME_MAX + 1];
  if (!systemName(name, full, sizeof full, error)) return false;
  sem_t* sem = nullptr;
  if (const int err = openMapped(full, sem)) return fail(error, err);
  handle = newHandle(name, full, sem, false);
  handle->mapped = true;
  error = 0;
  return true;
}

bool OXSemaphorUtil::waitForResource(OXSemaphoreHandle handle, uint32_t timeoutMs, int& error) {
  if (handle == nullptr) return fail(error, EINVAL);
  if (const int err = waitOn(handle->sem, timeoutMs)) return fail(error, err, true);
  error = 0;
  return true;
}

bool OXSemaphorUtil::waitForResource(const char* name, uint32_t timeoutMs, int& error) {
  OXSemaphoreHandle handle = nullptr;
  if (!openSemaphor(handle, name, error)) return false;
  const bool ok = waitForResource(handle, timeoutMs, error);
  int ignored = 0;
  destroySemaphor(handle, ignored);
  return ok;
}

bool OXSemaphorUtil::releaseResource(OXSemaphoreHandle handle, int& error) {
  if (handle == nullptr) return fail(error, EINVAL);
  if (sem_post(handle->sem) != 0) return fail(error, errno);
  error = 0;
  return true;
}

bool OXSemaphorUtil::releaseResource(const char* name, int& error) {
  OXSemaphoreHandle handle = nullptr;
  if (!openSemaphor(handle, name, error)) return false;
  const bool ok = releaseResource(handle, error);
  int ignored = 0;
  destroySemaphor(handle, ignored);
  return ok;
}

bool OXSemaphorUtil::destroySemaphor(OXSemaphoreHandle handle, int& error) {
  error = 0;
  if (handle == nullptr) return true;
  bool ok = true;
  if (handle->mapped ? munmap(handle->sem, sizeof(sem_t)) != 0 : sem_close(handle->sem) != 0)
    ok = fail(error, errno);
  // Someone may have removed the name already; it is gone either way.
  if (handle->creator && sem_unlink(handle->systemName) != 0 && errno != ENOENT) {
    ok = fail(error, errno);
  }
  delete handle;
  return ok;
}

bool OXSemaphorUtil::destroySemaphor(OXSemaphoreHandle handle) {
  int error = 0;
  return destroySemaphor(handle, error);
}

bool OXSemaphorUtil::removeSemaphor(const char* name, int& error) {
  char full[NAME_MAX + 1];
  if (!systemName(name, full, sizeof full, error)) return false;
  if (sem_unlink(full) != 0) return fail(error, errno);
  error = 0;
  return true;
}

const char* OXSemaphorUtil::getName(OXSemaphoreHandle handle) { return handle ? handle->name : ""; }

bool OXSemaphorUtil::IsTimeout(int error) { return error == oxerr::kTimeout; }

// OxNamedSemaphore

OxNamedSemaphore::OxNamedSemaphore(const char* name, unsigned initialValue, bool& existed,
                                   bool mustBeNew)
    : handle_(nullptr) {
  existed = false;
  int error = 0;
  char full[NAME_MAX + 1];
  if (!OXSemaphorUtil::systemName(name, full, sizeof full, error)) {
    throw OxException(FX_CODE_LOCATION, error, "bad semaphore name [%s]", name ? name : "(null)");
  }
  sem_t* sem = nullptr;
  bool created = false;
  int err = 0;
  if (mustBeNew) {
    err = createExclusive(full, initialValue, sem);
    created = err == 0;
  } else {
    err = openOrCreate(full, initialValue, sem, created);
  }
  if (err != 0) {
    throw OxException(FX_CODE_LOCATION, systemError(err), "could not open semaphore [%s]", name);
  }
  existed = !created;
  handle_ = newHandle(name, full, sem, created);
}

OxNamedSemaphore::~OxNamedSemaphore() { OXSemaphorUtil::destroySemaphor(handle_); }

bool OxNamedSemaphore::wait(uint32_t timeoutMs) {
  int error = 0;
  return wait(timeoutMs, error);
}

bool OxNamedSemaphore::wait(uint32_t timeoutMs, int& error) {
  return OXSemaphorUtil::waitForResource(handle_, timeoutMs, error);
}

bool OxNamedSemaphore::release() {
  int error = 0;
  return release(error);
}

bool OxNamedSemaphore::release(int& error) {
  return OXSemaphorUtil::releaseResource(handle_, error);
}

const char* OxNamedSemaphore::getName() const { return OXSemaphorUtil::getName(handle_); }

// MDLock

namespace {

struct SharedLock {
  OXSemaphoreHandle handle = nullptr;
  int users = 0;
  bool removeWhenUnused = true;
};

// The locks of this process by system name. Sharing one semaphore per name
// keeps removal safe: the name goes only when no object of this process can
// still take the lock, so a later object never gets a fresh, second lock of
// the same name while an older one is held.
std::mutex& lockTableMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::map<std::string, SharedLock>& lockTable() {
  static auto* table = new std::map<std::string, SharedLock>();
  return *table;
}

}  // namespace

MDLock::MDLock(const char* name, bool removeWhenUnused)
    : handle_(nullptr), error_(0), held_(false) {
  char full[NAME_MAX + 1];
  if (!OXSemaphorUtil::systemName(name, full, sizeof full, error_)) return;
  std::lock_guard<std::mutex> guard(lockTableMutex());
  SharedLock& entry = lockTable()[full];
  if (entry.handle == nullptr) {
    sem_t* sem = nullptr;
    bool created = false;
    if (const int err = openOrCreate(full, 1, sem, created)) {
      error_ = systemError(err);
      lockTable().erase(full);
      return;
    }
    entry.handle = newHandle(name, full, sem, created);
    entry.removeWhenUnused = true;
  }
  ++entry.users;
  // One user that shares the lock with other processes keeps the name.
  entry.removeWhenUnused = entry.removeWhenUnused && removeWhenUnused;
  handle_ = entry.handle;
}

MDLock::~MDLock() {
  if (handle_ == nullptr) return;
  if (held_) unset();
  std::lock_guard<std::mutex> guard(lockTableMutex());
  auto it = lockTable().find(handle_->systemName);
  if (it == lockTable().end() || --it->second.users > 0) return;
  const bool remove = it->second.removeWhenUnused;
  std::string systemName = it->first;
  lockTable().erase(it);
  sem_close(handle_->sem);
  if (remove) sem_unlink(systemName.c_str());
  delete handle_;
}

bool MDLock::set(uint32_t timeoutMs) {
  if (handle_ == nullptr) return false;
  if (!OXSemaphorUtil::waitForResource(handle_, timeoutMs, error_)) return false;
  held_ = true;
  return true;
}

bool MDLock::unset() {
  if (handle_ == nullptr || !held_) return false;
  if (!OXSemaphorUtil::releaseResource(handle_, error_)) return false;
  held_ = false;
  return true;
}

bool MDLock::remove(const char* name, int& error) {
  return OXSemaphorUtil::removeSemaphor(name, error);
}
