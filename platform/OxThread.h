#pragma once

// One thread of the process, on pthreads.

#include <pthread.h>

#include <mutex>

#include "platform/oxjob_export.h"

typedef void* (*OxThreadFunction)(void* argument);

// One thread runs on an object at a time. Any thread may start or ask about
// it; one thread joins it.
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
  // Guards thread_ and started_: the new thread may ask about itself (join,
  // isCurrentThread) before pthread_create has returned to its creator.
  mutable std::mutex mutex_;
  pthread_t thread_;
  bool started_;
};
