#pragma once
// A test that forks and lets the child run library code (logging,
// allocation, SQLite) before it exits is only sound while the process has no
// other thread: a lock another thread held at the moment of the fork stays
// locked in the child for ever. Such a test checks this first; a test that
// starts threads before its fork starts a program of its own instead
// (ChildProcess).

#include <cstddef>

#include "support/FaultProxy.h"

#if defined(__SANITIZE_THREAD__)
#define OXTEST_RUNTIME_THREADS 1  // the thread sanitizer's background thread
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OXTEST_RUNTIME_THREADS 1
#endif
#endif
#ifndef OXTEST_RUNTIME_THREADS
#define OXTEST_RUNTIME_THREADS 0
#endif

namespace oxtest {

// The threads of this process besides the calling one and the runtime's own
// (which the runtime may not have started yet).
inline size_t otherThreads() {
  const size_t others = countResources("").threads - 1;
  return others > OXTEST_RUNTIME_THREADS ? others - OXTEST_RUNTIME_THREADS : 0;
}

}  // namespace oxtest
