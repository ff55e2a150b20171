#include "platform/MDProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a small /proc file whole; /proc files report size 0, so read until end.
bool readProcFile(const char* path, char* buffer, size_t size, size_t& length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  length = 0;
  while (length + 1 < size) {
    const ssize_t n = read(fd, buffer + length, size - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  buffer[length] = '\0';
  return true;
}

// Field 22 of /proc/<pid>/stat, the start in clock ticks after boot, and
// field 3, the state. The second field is the command name in parentheses
// and may itself hold spaces and parentheses, so the fields are counted from
// the last ')'.
bool readStartTicks(pid_t pid, uint64_t& ticks, char* state = nullptr) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  char buffer[1024];
  size_t length = 0;
  if (!readProcFile(path, buffer, sizeof buffer, length) || length == 0) return false;
  const char* p = strrchr(buffer, ')');
  if (p == nullptr) return false;
  ++p;
  while (*p == ' ') ++p;
  if (state) *state = *p;
  // After ')' come field 3 (state) onwards; field 22 is the 20th of them.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(p, &end, 10);
  if (end == p || errno != 0) return false;
  ticks = value;
  return true;
}

uint64_t bootTime() {
  static const uint64_t cached = [] {
    char buffer[16384];
    size_t length = 0;
    if (!readProcFile("/proc/stat", buffer, sizeof buffer, length)) return uint64_t{0};
    const char* p = strstr(buffer, "\nbtime ");
    if (p == nullptr) return uint64_t{0};
    return static_cast<uint64_t>(strtoull(p + 7, nullptr, 10));
  }();
  return cached;
}

void copyName(char* out, size_t size, const char* from, size_t length) {
  if (length >= size) length = size - 1;
  memcpy(out, from, length);
  out[length] = '\0';
}

void readName(pid_t pid, char* out, size_t size) {
  char path[64];
  char target[4096];
  snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(pid));
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    // A program file replaced while running reads as "<path> (deleted)".
    static const char kDeleted[] = " (deleted)";
    size_t length = static_cast<size_t>(n);
    if (length > sizeof kDeleted - 1 &&
        strcmp(target + length - (sizeof kDeleted - 1), kDeleted) == 0) {
      length -= sizeof kDeleted - 1;
      target[length] = '\0';
    }
    const char* base = strrchr(target, '/');
    base = base ? base + 1 : target;
    copyName(out, size, base, strlen(base));
    return;
  }
  // The program file of another user's process cannot be read; its short
  // kernel name can.
  snprintf(path, sizeof path, "/proc/%ld/comm", static_cast<long>(pid));
  char comm[64];
  size_t length = 0;
  if (readProcFile(path, comm, sizeof comm, length)) {
    while (length > 0 && comm[length - 1] == '\n') --length;
    copyName(out, size, comm, length);
  } else {
    out[0] = '\0';
  }
}

}  // namespace

MDProcess::MDProcess() : pid_(0), startTicks_(0), bootTime_(0), name_() {}

MDProcess::MDProcess(pid_t pid) : MDProcess() { setProcessInfo(pid); }

bool MDProcess::setProcessInfo() { return setProcessInfo(getpid()); }

bool MDProcess::setProcessInfo(pid_t pid) {
  pid_ = 0;
  startTicks_ = 0;
  bootTime_ = 0;
  name_[0] = '\0';
  uint64_t ticks = 0;
  if (pid <= 0 || !readStartTicks(pid, ticks)) return false;
  pid_ = pid;
  startTicks_ = ticks;
  bootTime_ = bootTime();
  readName(pid, name_, sizeof name_);
  return true;
}

void MDProcess::getStartTime(uint64_t& word0, uint64_t& word1) const {
  word0 = startTicks_;
  word1 = bootTime_;
}

bool MDProcess::isRunning() const { return pid_ != 0 && isRunning(pid_, startTicks_, bootTime_); }

bool MDProcess::isRunning(pid_t pid, uint64_t word0, uint64_t word1) {
  uint64_t ticks = 0;
  char state = 0;
  // A process that was killed but not yet reaped by its parent (a zombie,
  // 'Z', or one being torn down, 'X') keeps its entry and start time; it
  // runs no more.
  return pid > 0 && word1 == bootTime() && readStartTicks(pid, ticks, &state) && ticks == word0 &&
         state != 'Z' && state != 'X';
}

int MDProcess::openWatch(pid_t pid, uint64_t word0, uint64_t word1) {
#ifdef SYS_pidfd_open
  if (pid <= 0) return -1;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  // Checked after the open: if the id had gone to a later process by then,
  // its start time differs.
  if (!isRunning(pid, word0, word1)) {
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  (void)word0;
  (void)word1;
  return -1;
#endif
}

bool MDProcess::watchEnded(int watch) {
  pollfd p{watch, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // A pidfd is readable once its process has ended.
  return r != 0;
}

long MDProcess::getCurrentProcessId() { return static_cast<long>(getpid()); }
