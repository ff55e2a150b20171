#include "platform/OxThread.h"

#include <errno.h>

OxThread::OxThread() : thread_(), started_(false) {}

OxThread::~OxThread() {
  if (started_) pthread_detach(thread_);
}

int OxThread::createThread(OxThreadFunction function, void* argument) {
  if (function == nullptr) return EINVAL;
  if (started_) return EBUSY;
  const int rc = pthread_create(&thread_, nullptr, function, argument);
  if (rc == 0) started_ = true;
  return rc;
}

int OxThread::joinThread(void** result) {
  if (!started_) return ESRCH;
  if (isCurrentThread()) return EDEADLK;
  void* value = nullptr;
  const int rc = pthread_join(thread_, &value);
  if (rc == 0) {
    started_ = false;
    if (result) *result = value;
  }
  return rc;
}

bool OxThread::isCurrentThread() const {
  return started_ && pthread_equal(thread_, pthread_self()) != 0;
}
