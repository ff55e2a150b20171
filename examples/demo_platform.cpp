// Shows the platform layer working between two real processes.
//
// A fresh instance folder is made, then a second process is forked. The two
// meet through two named semaphores and a shared-memory area: the parent
// writes a word into the area and releases the "request" semaphore; the child
// wakes, reads the word, writes its answer beside it and releases the
// "answer" semaphore. Both write debug log lines and raise an event, which
// are read back from the instance's files and printed. Exit status 0 only
// when every check passed and nothing was left behind.

#include <dirent.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/EvEvent.h"
#include "platform/MDProcess.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"

namespace {

constexpr char kRequest[] = "demo_request";
constexpr char kAnswer[] = "demo_answer";
constexpr char kArea[] = "demo_area";
constexpr size_t kAreaSize = 64;
// The answer is this plus one, and main searches the logs for both numbers as literal text, so a
// new value here must be carried over there too.
constexpr int64_t kWord = 20240229;
constexpr uint32_t kWaitMs = 10000;
// The catalogue's free-text event: its text is its one argument.
constexpr uint32_t kDemoEvent = 0x4800006a;

// Counts failed checks in the parent and decides the exit status. After the fork the child has its
// own copy, so it reports trouble through its exit status instead.
int failures = 0;

void check(bool ok, const char* what) {
  std::printf("  [%s] %s\n", ok ? " ok " : "FAIL", what);
  if (!ok) ++failures;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A file that cannot be opened yields an empty list, so a missing log shows up later as a failed
  // text check.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool containsLine(const std::vector<std::string>& lines, const char* text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> leftoverSemaphores(const std::string& prefix) {
  std::vector<std::string> found;
  const std::string start = "sem." + prefix;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      // rfind with position 0 can match only at the start of the name, so this is a prefix test.
      // Linux shows a named semaphore in /dev/shm with "sem." before its name.
      if (std::string(entry->d_name).rfind(start, 0) == 0) found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

// The child's side: only names and a key, as an unrelated process would have.
int runChild(key_t key) {
  EvEvent log("demo_child");
  MDProcess self;
  self.setProcessInfo();
  log.Debug("demo", "child %ld (%s) waiting for the request", self.getProcessId(),
            self.getProcessName());

  int error = 0;
  if (!OXSemaphorUtil::waitForResource(kRequest, kWaitMs, error)) {
    log.Error("demo", "no request within %u ms, error %d", kWaitMs, error);
    return 10;
  }
  void* area = OXSharedMemUtil::getSharedMemory(key, error);
  if (area == nullptr) {
    log.Error("demo", "could not attach the shared area, error %d", error);
    return 11;
  }
  int64_t word = 0;
  std::memcpy(&word, area, sizeof word);
  const int64_t answer = word + 1;
  std::memcpy(static_cast<char*>(area) + sizeof word, &answer, sizeof answer);
  OXSharedMemUtil::deleteSharedMemory(area, error, 0);
  log.Debug("demo", "child read %" PRId64 " and answered %" PRId64, word, answer);

  log << "demo child answered the hand-shake";
  log.MinorEvent(kDemoEvent, 0);

  if (!OXSemaphorUtil::releaseResource(kAnswer, error)) {
    log.Error("demo", "could not release the answer, error %d", error);
    return 12;
  }
  return 0;
}

// The parent's side of the hand-shake.
void handshake(EvEvent& log, key_t key, void* area, OXSemaphoreHandle request,
               OXSemaphoreHandle answer) {
  int error = 0;
  log.Debug("demo", "parent set up semaphores %s, %s and area key 0x%x", kRequest, kAnswer,
            static_cast<unsigned>(key));

  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    ++failures;
    return;
  }
  if (child == 0) _exit(runChild(key));

  std::printf("\nHand-shake with child process %ld:\n", static_cast<long>(child));
  check(!OXSemaphorUtil::waitForResource(answer, 0, error) && OXSemaphorUtil::IsTimeout(error),
        "no answer before the request (a try times out with 110)");
  std::memcpy(area, &kWord, sizeof kWord);
  log.Debug("demo", "parent wrote %" PRId64 " and releases the request", kWord);
  check(OXSemaphorUtil::releaseResource(request, error),
        "parent wrote the word and released the request");
  check(OXSemaphorUtil::waitForResource(answer, kWaitMs, error), "child released the answer");
  int64_t reply = 0;
  std::memcpy(&reply, static_cast<char*>(area) + sizeof kWord, sizeof reply);
  std::printf("         parent wrote %" PRId64 ", child answered %" PRId64 "\n", kWord, reply);
  check(reply == kWord + 1, "the answer is the word plus one");
  int status = 0;
  check(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "child exited with status 0");
  log.Debug("demo", "parent got %" PRId64, reply);
  log << "demo parent got its answer";
  log.MinorEvent(kDemoEvent, 0);
}

}  // namespace

int main() {
  char folder[] = "/tmp/oxjob-demo-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string instance = folder;
  const std::string logFolder = instance + "/log";
  mkdir(logFolder.c_str(), 0700);
  std::ofstream(instance + "/registry.ini") << "[Base]\n"
                                            << "sLogFolder = " << logFolder << "\n"
                                            << "nDebugLevel = 5\n";
  setenv("OX_INSTANCE_DIR", instance.c_str(), 1);
  const std::string prefix = oxplat::ipcNamePrefix();

  char now[32];
  std::printf("Platform demo, %s\n", MDTime::now().format(now, sizeof now));
  std::printf("Instance folder %s, names of semaphores start with \"%s\".\n\n", instance.c_str(),
              prefix.c_str());

  EvEvent log("demo_parent");
  int error = 0;
  OXSemaphoreHandle request = nullptr, answer = nullptr;
  const key_t key = OXSharedMemUtil::keyForName(kArea);
  int handle = 0;
  void* area = nullptr;

  std::printf("Setting up:\n");
  check(OXSemaphorUtil::createSemaphor(request, kRequest, error, 1),
        "request semaphore created, taken");
  check(OXSemaphorUtil::createSemaphor(answer, kAnswer, error, 1),
        "answer semaphore created, taken");
  OXSemaphoreHandle again = nullptr;
  check(!OXSemaphorUtil::createSemaphor(again, kRequest, error, 1) && error == 17,
        "creating the request semaphore again is refused with 17");
  area = OXSharedMemUtil::createSharedMemory(key, handle, kAreaSize, error);
  shmid_ds ds{};
  check(area != nullptr && shmctl(handle - 1, IPC_STAT, &ds) == 0 &&
            (ds.shm_perm.mode & 0777) == 0600,
        "shared area created, mode 0600");
  if (failures == 0) handshake(log, key, area, request, answer);

  std::printf("\nCleaning up:\n");
  check(OXSharedMemUtil::deleteSharedMemory(area, error, handle),
        "shared area detached and removed");
  check(OXSemaphorUtil::destroySemaphor(request, error), "request semaphore removed");
  check(OXSemaphorUtil::destroySemaphor(answer, error), "answer semaphore removed");
  check(leftoverSemaphores(prefix).empty(), "no semaphore of this instance left in /dev/shm");
  check(shmget(key, 0, 0) < 0, "no shared area left for the key");

  const std::string parentLog = EvDebug::GetDebugLogPath("demo_parent");
  const std::string childLog = EvDebug::GetDebugLogPath("demo_child");
  const std::string eventLog = EvDebug::GetEventLogPath();
  const auto parentLines = readLines(parentLog);
  const auto childLines = readLines(childLog);
  const auto eventLines = readLines(eventLog);

  std::printf("\nWhat the two processes wrote:\n");
  for (const auto& [title, path, lines] :
       {std::make_tuple("parent debug log", parentLog, parentLines),
        std::make_tuple("child debug log", childLog, childLines),
        std::make_tuple("event log", eventLog, eventLines)}) {
    std::printf("  %s (%s):\n", title, path.c_str());
    for (const auto& line : lines) std::printf("    %s\n", line.c_str());
  }
  std::printf("\n");
  check(containsLine(parentLines, "parent got 20240230"), "the parent's log has its lines");
  check(containsLine(childLines, "child read 20240229 and answered 20240230"),
        "the child's log has its lines");
  check(containsLine(eventLines, "demo child") && containsLine(eventLines, "demo parent"),
        "the event log has both events");

  const std::string remove = "rm -rf '" + instance + "'";
  check(system(remove.c_str()) == 0, "instance folder removed");

  std::printf("\n%s\n", failures == 0 ? "Every check passed." : "Some checks FAILED.");
  return failures == 0 ? 0 : 1;
}
