#pragma once

// Re-entrant critical sections for the threads of one process.

#include <pthread.h>

#include "platform/oxjob_export.h"

// The platform handle: a recursive pthread mutex.
class OXJOB_API OxCriticalSectionH {
 public:
  OxCriticalSectionH();
  ~OxCriticalSectionH();
  OxCriticalSectionH(const OxCriticalSectionH&) = delete;
  OxCriticalSectionH& operator=(const OxCriticalSectionH&) = delete;

  void lock();
  void unlock();
  bool tryLock();

 private:
  pthread_mutex_t mutex_;
};

// A critical section the thread that holds it may enter again; each enter is
// matched by one leave. Also a standard Lockable (lock, unlock, try_lock), so
// std::lock_guard and std::unique_lock work on it.
class OXJOB_API OxCriticalSection {
 public:
  OxCriticalSection() = default;
  OxCriticalSection(const OxCriticalSection&) = delete;
  OxCriticalSection& operator=(const OxCriticalSection&) = delete;

  void enter() { handle_.lock(); }
  void leave() { handle_.unlock(); }
  bool tryEnter() { return handle_.tryLock(); }

  void lock() { handle_.lock(); }
  void unlock() { handle_.unlock(); }
  bool try_lock() { return handle_.tryLock(); }

 private:
  OxCriticalSectionH handle_;
};

// Holds a critical section for one scope.
class OxCriticalSectionLock {
 public:
  explicit OxCriticalSectionLock(OxCriticalSection& section) : section_(section) {
    section_.enter();
  }
  ~OxCriticalSectionLock() { section_.leave(); }
  OxCriticalSectionLock(const OxCriticalSectionLock&) = delete;
  OxCriticalSectionLock& operator=(const OxCriticalSectionLock&) = delete;

 private:
  OxCriticalSection& section_;
};
