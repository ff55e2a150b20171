/*
 * Checks the thread, lock and process wrappers against the running kernel. The thread tests pin
 * the error code of each call made out of order, and the lock test follows the hold count from one
 * thread while others try to get in. The process tests identify a process by pid, start ticks and
 * boot time together, and follow a forked child from running through zombie to reaped.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/MDProcess.h"
#include "platform/OxCriticalSection.h"
#include "platform/OxThread.h"

namespace {

void* echo(void* argument) { return argument; }

TEST(OxThread, RunsTheFunctionAndJoinsOnce) {
  OxThread thread;
  int value = 7;
  EXPECT_FALSE(thread.isStarted());
  EXPECT_EQ(thread.joinThread(), ESRCH) << "nothing started";
  ASSERT_EQ(thread.createThread(echo, &value), 0);
  // A second start is refused while the first thread is unjoined; after the join the object
  // reports ESRCH again.
  EXPECT_EQ(thread.createThread(echo, &value), EBUSY);
  void* result = nullptr;
  EXPECT_EQ(thread.joinThread(&result), 0);
  EXPECT_EQ(result, &value);
  EXPECT_EQ(thread.joinThread(), ESRCH) << "joined already";
  EXPECT_EQ(thread.createThread(nullptr, nullptr), EINVAL);
}

void* joinSelf(void* argument) {
  auto* thread = static_cast<OxThread*>(argument);
  // The error code travels back through the thread's pointer-sized result.
  return reinterpret_cast<void*>(static_cast<intptr_t>(thread->joinThread()));
}

TEST(OxThread, ThreadJoiningItselfGetsAnErrorInsteadOfHanging) {
  OxThread thread;
  ASSERT_EQ(thread.createThread(joinSelf, &thread), 0);
  void* result = nullptr;
  // The outer join still succeeds, so the refused self-join has not used up the thread.
  ASSERT_EQ(thread.joinThread(&result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), EDEADLK);
}

TEST(OxCriticalSection, HolderReentersOthersWaitUntilTheLastLeave) {
  OxCriticalSection section;
  section.enter();
  {
    OxCriticalSectionLock again(section);  // same thread: re-entry
    // The section is now held three times; leave brings it to 2 and the end of the scope to 1.
    EXPECT_TRUE(section.tryEnter());
    section.leave();
  }
  bool other = true;
  // This needs another thread, since the holder's own tryEnter would succeed as a re-entry.
  std::thread([&] { other = section.tryEnter(); }).join();
  EXPECT_FALSE(other) << "still held once";
  section.leave();

  std::atomic<bool> entered{false};
  std::thread t([&] {
    std::lock_guard<OxCriticalSection> guard(section);
    entered = true;
  });
  t.join();
  EXPECT_TRUE(entered);
}

TEST(MDProcess, CurrentProcessHasIdNameAndStartTime) {
  MDProcess self;
  EXPECT_FALSE(self.isValid());
  EXPECT_STREQ(self.getProcessName(), "");
  ASSERT_TRUE(self.setProcessInfo());
  EXPECT_EQ(self.getProcessId(), static_cast<long>(getpid()));
  EXPECT_EQ(self.getProcessId(), MDProcess::getCurrentProcessId());
  EXPECT_STREQ(self.getProcessName(), program_invocation_short_name);
  uint64_t ticks = 0, boot = 0;
  self.getStartTime(ticks, boot);
  EXPECT_GT(ticks, 0u);
  EXPECT_GT(boot, 1000000000u) << "boot time in seconds since 1970";
  EXPECT_TRUE(self.isRunning());
}

// The kernel name of a process sits in parentheses in /proc/<pid>/stat and
// may itself hold spaces and parentheses; the start time must still be the
// 22nd field.
TEST(MDProcess, StartTimeOfAChildWithAnAwkwardNameAndItsEnd) {
  MDProcess self;
  ASSERT_TRUE(self.setProcessInfo());
  uint64_t selfTicks = 0, boot = 0;
  self.getStartTime(selfTicks, boot);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A parser stopping at the first ")" would count "1", "2" and "(b)" as fields, and so read
    // field 19 in place of 22.
    prctl(PR_SET_NAME, "a) 1 2 (b", 0, 0, 0);
    // Written after the rename, so once the parent's read returns the awkward name is in place.
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  MDProcess other(child);
  ASSERT_TRUE(other.isValid());
  uint64_t ticks = 0, childBoot = 0;
  other.getStartTime(ticks, childBoot);
  // Uptime in ticks bounds it from above.
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_GE(ticks, selfTicks);
  // The extra second allows for rounding: at 100 ticks per second, an uptime of 100.50 gives a
  // bound of 10150.
  EXPECT_LE(ticks, static_cast<uint64_t>((uptime + 1) * sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(childBoot, boot);
  EXPECT_TRUE(other.isRunning());
  EXPECT_TRUE(MDProcess::isRunning(child, ticks, childBoot));
  // The kernel may reuse a pid, so a match needs the same ticks and boot time too.
  EXPECT_FALSE(MDProcess::isRunning(child, ticks + 1, childBoot));
  EXPECT_FALSE(MDProcess::isRunning(child, ticks, childBoot + 1));
  // A watch is only made for the process of that start time.
  EXPECT_EQ(MDProcess::openWatch(child, ticks + 1, childBoot), -1);
  const int watch = MDProcess::openWatch(child, ticks, childBoot);
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(MDProcess::watchEnded(watch));

  kill(child, SIGKILL);
  // Killed but not yet reaped: its /proc entry and start time stay while it
  // is a zombie, and it runs no more.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie unreaped, which the next checks need.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(other.isRunning());
  EXPECT_FALSE(MDProcess::isRunning(child, ticks, childBoot));
  EXPECT_TRUE(MDProcess::watchEnded(watch));
  int status = 0;
  // This reaps the child, so its /proc entry goes; the watch must still report the end.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(other.isRunning());
  EXPECT_TRUE(MDProcess::watchEnded(watch));
  close(watch);
  EXPECT_FALSE(MDProcess(child).isValid());
  EXPECT_FALSE(MDProcess(-1).isValid());
}

}  // namespace
