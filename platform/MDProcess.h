#pragma once

// What the library needs to know of a process: id, name and start time, read
// from /proc.

#include <sys/types.h>

#include <cstdint>

#include "platform/oxjob_export.h"

class OXJOB_API MDProcess {
 public:
  static constexpr size_t kMaxProcessName = 256;

  // Empty: no process (id 0).
  MDProcess();
  // The process `pid`; empty when it does not exist (see isValid).
  explicit MDProcess(pid_t pid);

  // Fills the object with the current process.
  bool setProcessInfo();
  // Fills the object with process `pid`; false (and empty) when it does not
  // exist or /proc cannot be read.
  bool setProcessInfo(pid_t pid);

  bool isValid() const { return pid_ != 0; }
  long getProcessId() const { return static_cast<long>(pid_); }
  // The program's file name (without folder), at most kMaxProcessName - 1
  // characters; the kernel's short name when the program file cannot be
  // read. Empty for an empty object.
  const char* getProcessName() const { return name_; }
  // Start time as two words: word0 the start in clock ticks after boot,
  // word1 the boot time in seconds since 1970. Together they tell a process
  // apart from a later one that reuses its id. Both 0 for an empty object.
  void getStartTime(uint64_t& word0, uint64_t& word1) const;

  // True when process `getProcessId()` still runs and is the same process
  // (same start time).
  bool isRunning() const;
  // The same for a process known by its id and start time (getStartTime's
  // words), with one read of /proc and no object to fill.
  static bool isRunning(pid_t pid, uint64_t word0, uint64_t word1);
  // A descriptor that follows that process itself (a pidfd), so that
  // whether it has ended is one poll and cannot be mistaken for a later
  // process under its id; -1 when the system has none or the process does
  // not run. The caller closes it.
  static int openWatch(pid_t pid, uint64_t word0, uint64_t word1);
  // Whether the process a watch follows has ended (a zombie included).
  static bool watchEnded(int watch);

  static long getCurrentProcessId();

 private:
  pid_t pid_;
  uint64_t startTicks_;
  uint64_t bootTime_;
  char name_[kMaxProcessName];
};
