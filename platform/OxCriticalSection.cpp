#include "platform/OxCriticalSection.h"

#include <cstdlib>

OxCriticalSectionH::OxCriticalSectionH() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Initialising a recursive mutex fails only when memory is exhausted; a
  // critical section that does not lock would corrupt whatever it guards.
  if (pthread_mutex_init(&mutex_, &attr) != 0) abort();
  pthread_mutexattr_destroy(&attr);
}

OxCriticalSectionH::~OxCriticalSectionH() { pthread_mutex_destroy(&mutex_); }

void OxCriticalSectionH::lock() { pthread_mutex_lock(&mutex_); }

void OxCriticalSectionH::unlock() { pthread_mutex_unlock(&mutex_); }

bool OxCriticalSectionH::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
