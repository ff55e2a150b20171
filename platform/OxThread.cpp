/*
 * Runs one pthread per object; creation, join and the self-check use thread_ and started_ under
 * one mutex, and a finished thread still blocks a new start until it is joined.
 */
#include "platform/OxThread.h"

#include <errno.h>

OxThread::OxThread() : thread_(), started_(false) {}

OxThread::~OxThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) pthread_detach(thread_);
}

int OxThread::createThread(OxThreadFunction function, void* argument) {
  if (function == nullptr) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return EBUSY;
  const int rc = pthread_create(&thread_, nullptr, function, argument);
  if (rc == 0) started_ = true;
  return rc;
}

int OxThread::joinThread(void** result) {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return ESRCH;
    if (pthread_equal(thread_, pthread_self())) return EDEADLK;
    thread = thread_;
  }
  // Waits without the lock: the running thread may call isCurrentThread, which needs mutex_,
  // before it can end.
  void* value = nullptr;
  const int rc = pthread_join(thread, &value);
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
  }
  if (result) *result = value;
  return 0;
}

bool OxThread::isCurrentThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ && pthread_equal(thread_, pthread_self()) != 0;
}
