#include "platform/OXSharedMemUtil.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/CZuError.h"
#include "platform/OXPlatformInfo.h"

namespace {

bool fail(int& error, int err) {
  error = FXErrorUtil::SystemErrorFromErrno(err);
  return false;
}

void* failNull(int& error, int err) {
  fail(error, err);
  return nullptr;
}

// An area is used only when this user both created and owns it and nobody
// else may attach it; the kernel grants owner rights to the creator as well
// as to the owner, so both must be us.
int checkOwnership(int id, size_t& size) {
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno;
  const uid_t me = geteuid();
  if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me || (ds.shm_perm.mode & 0177) != 0)
    return EACCES;
  size = ds.shm_segsz;
  return 0;
}

}  // namespace

void* OXSharedMemUtil::createSharedMemory(key_t key, int& handle, size_t size, int& error) {
  handle = 0;
  // A private key would make an area nobody else can find.
  if (key == IPC_PRIVATE || size == 0) return failNull(error, EINVAL);
  const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return failNull(error, errno);
  // The handle is the id plus one: id 0 is a valid segment, but callers keep
  // 0 for "no area".
  if (id == INT_MAX) {
    shmctl(id, IPC_RMID, nullptr);
    return failNull(error, EOVERFLOW);
  }
  void* address = shmat(id, nullptr, 0);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value
  if (address == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    return failNull(error, err);
  }
  handle = id + 1;
  error = 0;
  return address;
}

void* OXSharedMemUtil::getSharedMemory(key_t key, int& error) {
  size_t size = 0;
  return getSharedMemory(key, size, error);
}

void* OXSharedMemUtil::getSharedMemory(key_t key, size_t& size, int& error) {
  size = 0;
  if (key == IPC_PRIVATE) return failNull(error, EINVAL);
  const int id = shmget(key, 0, 0);
  if (id < 0) return failNull(error, errno);
  if (const int err = checkOwnership(id, size)) return failNull(error, err);
  void* address = shmat(id, nullptr, 0);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value
  if (address == reinterpret_cast<void*>(-1)) {
    size = 0;
    return failNull(error, errno);
  }
  error = 0;
  return address;
}

bool OXSharedMemUtil::deleteSharedMemory(void* address, int& error, int handle) {
  error = 0;
  bool ok = true;
  if (address != nullptr && shmdt(address) != 0) ok = fail(error, errno);
  if (handle > 0 && shmctl(handle - 1, IPC_RMID, nullptr) != 0) ok = fail(error, errno);
  if (handle < 0) ok = fail(error, EINVAL);
  return ok;
}

bool OXSharedMemUtil::removeSharedMemory(key_t key, int& error) {
  if (key == IPC_PRIVATE) return fail(error, EINVAL);
  const int id = shmget(key, 0, 0);
  if (id < 0) return fail(error, errno);
  if (shmctl(id, IPC_RMID, nullptr) != 0) return fail(error, errno);
  error = 0;
  return true;
}

key_t OXSharedMemUtil::keyForName(const char* name) {
  // FNV-1a over the prefixed name: stable across processes and builds.
  std::string full = oxplat::ipcNamePrefix();
  if (name) full += name;
  uint32_t hash = 2166136261u;
  for (unsigned char c : full) {
    hash ^= c;
    hash *= 16777619u;
  }
  hash &= 0x7FFFFFFFu;
  return static_cast<key_t>(hash == 0 ? 1 : hash);
}
