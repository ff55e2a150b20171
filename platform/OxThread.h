#pragma once

// One thread of the process, on pthreads.

#include <pthread.h>

#include "platform/oxjob_export.h"

typedef void* (*OxThreadFunction)(void* argument);

class OXJOB_API OxThread {
 public:
  OxThread();
  // A thread that was started and never joined is detached, not waited for:
  // the destructor must not hang on a thread that may never end.
  ~OxThread();
  OxThread(const OxThread&) = delete;
  OxThread& operator=(const OxThread&) = delete;

  // Starts `function(argument)` on a new thread. 0 on success, else the
  // system error number (16 when this object runs a thread already).
  int createThread(OxThreadFunction function, void* argument);

  // Waits for the thread to end. 0 on success, else the system error number
  // (3 when no thread was started or it was joined already, 35 when the
  // thread joins itself). `result`, when given, receives the function's
  // result.
  int joinThread(void** result = nullptr);

  bool isStarted() const { return started_; }
  // True when called on this object's thread.
  bool isCurrentThread() const;

 private:
  pthread_t thread_;
  bool started_;
};
