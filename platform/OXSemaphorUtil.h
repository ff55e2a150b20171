#pragma once

// Named semaphores and named locks, on POSIX named semaphores.
//
// A name given here is the caller's short name ("1234_5678_WAIT"); the
// semaphore behind it is "/<instance prefix><name>", so two instances on one
// machine never meet (docs/ipc-names.md). Semaphores are created with mode
// 0600. An existing semaphore that another user owns or that others may open
// (mode wider than 0600) is refused with EACCES rather than used.
//
// Error numbers are the system's (errno values): 17 the semaphore exists
// already, 110 a wait timed out, 2 no such semaphore, 36 the name is too
// long, 22 a bad argument, 13 a foreign or too open semaphore.
//
// Time-outs are in milliseconds: 0 only tries, kInfinite waits without limit.
// They are kernel waits in real time: a test clock (MDTime.h) does not
// shorten them, since the other side of a semaphore is often another process.

#include <cstddef>
#include <cstdint>

#include "platform/oxjob_export.h"

// Opaque handle of an open named semaphore; null when there is none.
struct OXSemaphor;
typedef OXSemaphor* OXSemaphoreHandle;

class OXJOB_API OXSemaphorUtil {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  // Longest short name accepted. The full name (prefix and name) must in
  // addition fit a file name of /dev/shm with its "sem." in front.
  static constexpr size_t kMaxNameLength = 200;

  // Creates a new semaphore `name` that starts taken (a wait blocks until
  // someone releases it). Fails with 17 when one of that name exists already.
  // `maxCount` is the count the callers hand over (1 for a binary signal);
  // it must be at least 1. On success `handle` is set; the creator removes
  // the name again in destroySemaphor.
  static bool createSemaphor(OXSemaphoreHandle& handle, const char* name, int& error, int maxCount);

  // Opens an existing semaphore `name` (2 when there is none).
  static bool openSemaphor(OXSemaphoreHandle& handle, const char* name, int& error);

  // Takes the semaphore: true when acquired within `timeoutMs`; 110 when not.
  // A wait interrupted by a signal goes on with the time that is left.
  static bool waitForResource(OXSemaphoreHandle handle, uint32_t timeoutMs, int& error);
  // The same on the semaphore of that name, opened for the wait and closed after.
  static bool waitForResource(const char* name, uint32_t timeoutMs, int& error);

  // Releases the semaphore once.
  static bool releaseResource(OXSemaphoreHandle handle, int& error);
  static bool releaseResource(const char* name, int& error);

  // Closes the handle; the creator also removes the name. Null is a no-op
  // that succeeds. The handle is invalid afterwards in every case.
  static bool destroySemaphor(OXSemaphoreHandle handle, int& error);
  static bool destroySemaphor(OXSemaphoreHandle handle);

  // Removes the name of a semaphore (whoever created it); open handles stay
  // usable. False with 2 when there is no such semaphore.
  static bool removeSemaphor(const char* name, int& error);

  // The name the handle was opened with (the caller's short name).
  static const char* getName(OXSemaphoreHandle handle);

  static bool IsTimeout(int error);

  // The full system name for `name` ("/<prefix><name>") into `out`; false with
  // 36 or 22 when the name is too long or not usable as a semaphore name.
  static bool systemName(const char* name, char* out, size_t outSize, int& error);
};

// A named semaphore object. Throws OxException when it cannot be opened.
class OXJOB_API OxNamedSemaphore {
 public:
  // Opens the semaphore `name`, creating it with `initialValue` when it does
  // not exist. `existed` tells whether it was there already. With
  // `mustBeNew` an existing one is an error (17) instead. The object that
  // created the semaphore removes the name when it is destroyed.
  OxNamedSemaphore(const char* name, unsigned initialValue, bool& existed, bool mustBeNew);
  ~OxNamedSemaphore();
  OxNamedSemaphore(const OxNamedSemaphore&) = delete;
  OxNamedSemaphore& operator=(const OxNamedSemaphore&) = delete;

  // Takes the semaphore within `timeoutMs` (0 tries, kInfinite waits).
  bool wait(uint32_t timeoutMs);
  bool wait(uint32_t timeoutMs, int& error);
  bool release();
  bool release(int& error);

  const char* getName() const;
  OXSemaphoreHandle handle() const { return handle_; }

 private:
  OXSemaphoreHandle handle_;
};

// A named lock on a POSIX semaphore, free when created.
//
// The lock objects of one name in one process share one semaphore; when the
// last of them goes away the name is removed, unless `removeWhenUnused` is
// false (a lock shared with other processes: remove it with remove()).
class OXJOB_API MDLock {
 public:
  explicit MDLock(const char* name, bool removeWhenUnused = true);
  ~MDLock();
  MDLock(const MDLock&) = delete;
  MDLock& operator=(const MDLock&) = delete;

  // False when the lock could not be opened (error() tells why).
  bool isValid() const { return handle_ != nullptr; }
  int error() const { return error_; }

  // Takes the lock within `timeoutMs` (0 tries, kInfinite waits); 110 on
  // time-out. Not re-entrant: a holder that takes it again waits for itself.
  bool set(uint32_t timeoutMs);
  // Releases a lock this object holds; false when it does not hold it.
  bool unset();
  bool isSet() const { return held_; }

  static bool remove(const char* name, int& error);

 private:
  OXSemaphoreHandle handle_;
  int error_;
  bool held_;
};
