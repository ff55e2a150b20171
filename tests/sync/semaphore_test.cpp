/*
 * Holds the semaphore functions, the named semaphore class and the lock class to their contract on
 * real system semaphores. The tests cover counting, timeouts, signals, refused names and objects,
 * and who removes a name. Many of them look past the library at the file behind the semaphore, to
 * see whether a name still exists or to plant something under it first. Expected errors are Linux
 * errno values written as numbers.
 */
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/CZuError.h"
#include "platform/OXSemaphorUtil.h"
#include "sync_fixture.h"

namespace {

using synctest::InstanceTest;

class SemaphoreTest : public InstanceTest {
 protected:
  // glibc keeps the semaphore "/x" in the file /dev/shm/sem.x, so full + 1 drops the leading slash
  // of the system name before the prefix is added.
  std::string systemPath(const char* name) {
    char full[NAME_MAX + 1];
    int error = 0;
    EXPECT_TRUE(OXSemaphorUtil::systemName(name, full, sizeof full, error));
    return std::string("/dev/shm/sem.") + (full + 1);
  }
};

TEST_F(SemaphoreTest, CreatedSemaphoreStartsTakenAndCountsReleases) {
  OXSemaphoreHandle sem = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(sem, "1_2_WAIT", error, 1)) << error;
  EXPECT_STREQ(OXSemaphorUtil::getName(sem), "1_2_WAIT");

  // A timeout of 0 only polls. It fails here because a new semaphore has a count of zero, whatever
  // the last argument of createSemaphor.
  EXPECT_FALSE(OXSemaphorUtil::waitForResource(sem, 0, error));
  EXPECT_EQ(error, 110);
  EXPECT_TRUE(OXSemaphorUtil::IsTimeout(error));

  // Released by name (as a peer does), taken by handle and by name.
  ASSERT_TRUE(OXSemaphorUtil::releaseResource("1_2_WAIT", error)) << error;
  // Two releases bring the count to 2, the two waits below take it back to 0, and the third wait
  // times out. The infinite wait returns only because one release is still left for it.
  ASSERT_TRUE(OXSemaphorUtil::releaseResource(sem, error)) << error;
  EXPECT_TRUE(OXSemaphorUtil::waitForResource(sem, 0, error));
  EXPECT_TRUE(OXSemaphorUtil::waitForResource("1_2_WAIT", OXSemaphorUtil::kInfinite, error));
  EXPECT_FALSE(OXSemaphorUtil::waitForResource("1_2_WAIT", 0, error));
  EXPECT_EQ(error, 110);

  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(sem, error));
  EXPECT_EQ(access(systemPath("1_2_WAIT").c_str(), F_OK), -1) << "creator removes the name";
  EXPECT_FALSE(OXSemaphorUtil::releaseResource("1_2_WAIT", error));
  // 2 is ENOENT: with the name gone, a release by name finds nothing to open.
  EXPECT_EQ(error, 2);
}

TEST_F(SemaphoreTest, CreationMustBeNew) {
  OXSemaphoreHandle first = nullptr, second = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(first, "dup", error, 1));
  EXPECT_FALSE(OXSemaphorUtil::createSemaphor(second, "dup", error, 1));
  // 17 is EEXIST. The failed call must also leave the caller's handle null, so that it cannot be
  // taken for a usable one.
  EXPECT_EQ(error, 17);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(first));
}

TEST_F(SemaphoreTest, ShortTimeoutExpiresNoEarlierThanAsked) {
  OXSemaphoreHandle sem = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(sem, "short", error, 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OXSemaphorUtil::waitForResource(sem, 50, error));
  EXPECT_EQ(error, 110);
  // Only the lower bound is checked, since a busy machine may wake the thread late. The start is
  // read before the call, so the measured span cannot be shorter than the wait itself.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  OXSemaphorUtil::destroySemaphor(sem);
}

// Does nothing, but has to exist: the default action of SIGUSR1 would end the test process.
void onSignal(int) {}

// Signals interrupt sem_wait and sem_clockwait with EINTR; a wait must go on
// and still get the release that comes later.
TEST_F(SemaphoreTest, WaitsSurviveSignals) {
  struct sigaction action {
  }, old{};
  action.sa_handler = onSignal;  // no SA_RESTART: the wait sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  // Runs once for the unlimited wait and once for a bounded one. The bound of 5000 ms is far above
  // the roughly 25 ms of signals below, so a timeout should not be what ends the wait.
  for (uint32_t timeout : {OXSemaphorUtil::kInfinite, 5000u}) {
    SCOPED_TRACE(timeout);
    OXSemaphoreHandle sem = nullptr;
    int error = 0;
    ASSERT_TRUE(OXSemaphorUtil::createSemaphor(sem, "signalled", error, 1));
    // -1 means that the wait has not returned, 0 that it got the release, and another value is its
    // error.
    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      int err = 0;
      waiting = true;
      result = OXSemaphorUtil::waitForResource(sem, timeout, err) ? 0 : err;
    });
    while (!waiting) std::this_thread::yield();
    // The flag is set just before the wait is entered, so the first signal may come too early.
    // Several signals with pauses between them make it likely that some arrive inside the wait.
    for (int i = 0; i < 5; ++i) {
      pthread_kill(waiter.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result.load(), -1) << "the wait ended on a signal";
    ASSERT_TRUE(OXSemaphorUtil::releaseResource(sem, error));
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    OXSemaphorUtil::destroySemaphor(sem);
  }
  // Puts the former handler back, as signal actions belong to the whole process and later tests
  // run in it too.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(SemaphoreTest, BadNamesAreRefused) {
  // Marks the boundary from both sides: a name of exactly this length is accepted at the end of
  // the test, and one character more gives 36, ENAMETOOLONG. The 22 expected for the other names
  // is EINVAL.
  const std::string longest(OXSemaphorUtil::kMaxNameLength, 'n');
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"", 22},
      {"a/b", 22},
      {longest + "x", 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OXSemaphoreHandle sem = nullptr;
    int error = 0;
    EXPECT_FALSE(OXSemaphorUtil::createSemaphor(sem, c.name.c_str(), error, 1));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(OXSemaphorUtil::releaseResource(c.name.c_str(), error));
    EXPECT_EQ(error, c.error);
  }
  int error = 0;
  OXSemaphoreHandle sem = nullptr;
  EXPECT_FALSE(OXSemaphorUtil::createSemaphor(sem, nullptr, error, 1));
  EXPECT_EQ(error, 22);
  // An initial argument of 0 is refused although the name is valid.
  EXPECT_FALSE(OXSemaphorUtil::createSemaphor(sem, "count", error, 0));
  EXPECT_EQ(error, 22);
  // The longest accepted name works.
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(sem, longest.c_str(), error, 1)) << error;
  OXSemaphorUtil::destroySemaphor(sem);
}

TEST_F(SemaphoreTest, SemaphoreOthersMayOpenIsRefused) {
  const std::string path = systemPath("open");
  char full[NAME_MAX + 1];
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::systemName("open", full, sizeof full, error));
  sem_t* planted = sem_open(full, O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(planted, SEM_FAILED);
  // The mode is set with chmod because the umask could strip bits from a mode given to sem_open.
  // Read permission for others is already enough for the refusal, which is 13, EACCES.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  OXSemaphoreHandle sem = nullptr;
  EXPECT_FALSE(OXSemaphorUtil::openSemaphor(sem, "open", error));
  EXPECT_EQ(error, 13);
  EXPECT_FALSE(OXSemaphorUtil::releaseResource("open", error));
  EXPECT_EQ(error, 13);
  EXPECT_FALSE(OXSemaphorUtil::waitForResource("open", 0, error));
  EXPECT_EQ(error, 13);
  bool existed = false;
  // The same refusal shows in two ways: this constructor throws, while MDLock is constructed all
  // the same and must be asked through isValid and error.
  EXPECT_THROW(OxNamedSemaphore("open", 0, existed, false), OxException);
  MDLock lock("open");
  EXPECT_FALSE(lock.isValid());
  EXPECT_EQ(lock.error(), 13);
  // Reads the count through the planted handle, which the library never saw. It started at 0, so a
  // release that slipped through would show as 1.
  int value = -1;
  sem_getvalue(planted, &value);
  EXPECT_EQ(value, 0) << "nothing was released on the foreign semaphore";

  sem_close(planted);
  sem_unlink(full);
}

TEST_F(SemaphoreTest, LinkPlantedUnderTheNameIsRefused) {
  // The target is never created, so the link dangles. The call must fail with 13 for the link
  // itself and not with 2 for a missing file.
  const std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), systemPath("link").c_str()), 0);
  int error = 0;
  EXPECT_FALSE(OXSemaphorUtil::releaseResource("link", error));
  EXPECT_EQ(error, 13);
  unlink(systemPath("link").c_str());
}

// A file under a semaphore's name too short to hold one: opening it maps the
// file, and a release through that mapping would fault on a page the file
// does not reach.
TEST_F(SemaphoreTest, AFileTooShortForASemaphoreIsRefused) {
  // Mode 0600 keeps the permissions acceptable, so that the empty file's size is what gets it
  // refused, with 22 and not 13.
  const int fd = open(systemPath("short").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  OXSemaphoreHandle handle = nullptr;
  int error = 0;
  EXPECT_FALSE(OXSemaphorUtil::openSemaphor(handle, "short", error));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_FALSE(OXSemaphorUtil::releaseResource("short", error));
  unlink(systemPath("short").c_str());
}

TEST_F(SemaphoreTest, OnlyTheCreatorRemovesTheName) {
  OXSemaphoreHandle creator = nullptr, opener = nullptr;
  int error = 0;
  ASSERT_TRUE(OXSemaphorUtil::createSemaphor(creator, "owner", error, 1));
  ASSERT_TRUE(OXSemaphorUtil::openSemaphor(opener, "owner", error));
  // The opener goes first: its destroy succeeds but must leave the file. Only the creator's
  // destroy removes it, after which opening fails with ENOENT. Destroying a null handle counts as
  // success.
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(opener, error));
  EXPECT_EQ(access(systemPath("owner").c_str(), F_OK), 0);
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(creator, error));
  EXPECT_TRUE(OXSemaphorUtil::destroySemaphor(nullptr, error));
  EXPECT_FALSE(OXSemaphorUtil::openSemaphor(opener, "owner", error));
  EXPECT_EQ(error, 2);
}

TEST_F(SemaphoreTest, NamedSemaphoreOpensOrCreatesAndConsumesOneReleaseAtATime) {
  // Starts as the opposite of the expected answer, so the check below fails if the constructor
  // does not write it.
  bool existed = true;
  OxNamedSemaphore first("1_2_VMQUIT", 0, existed, false);
  EXPECT_FALSE(existed);
  {
    OxNamedSemaphore second("1_2_VMQUIT", 0, existed, false);
    EXPECT_TRUE(existed);
    // The release outlives the object that made it, because the count belongs to the semaphore.
    // The first object takes it after the second is gone, and its next wait finds nothing left.
    EXPECT_TRUE(second.release());
  }
  EXPECT_EQ(access(systemPath("1_2_VMQUIT").c_str(), F_OK), 0) << "an opener keeps the name";
  EXPECT_TRUE(first.wait(0));
  int error = 0;
  EXPECT_FALSE(first.wait(0, error));
  EXPECT_EQ(error, 110);

  try {
    // The last argument demands a new semaphore. With the first object still alive the name
    // exists, so the constructor must throw EEXIST and name the semaphore in its message.
    OxNamedSemaphore again("1_2_VMQUIT", 0, existed, true);
    ADD_FAILURE() << "a semaphore that must be new was opened";
  } catch (const OxException& e) {
    EXPECT_EQ(e.error().GetSystemError(), 17);
    EXPECT_NE(e.formatError().find("1_2_VMQUIT"), std::string::npos);
  }
}

TEST_F(SemaphoreTest, LockExcludesOtherHoldersUntilUnset) {
  MDLock holder("1_2_THREADSAFE");
  ASSERT_TRUE(holder.isValid()) << holder.error();
  ASSERT_TRUE(holder.set(OXSemaphorUtil::kInfinite));
  EXPECT_TRUE(holder.isSet());

  bool other = true;
  int otherError = 0;
  // The join comes before the results are read, so the plain variables need no lock.
  std::thread([&] {
    MDLock lock("1_2_THREADSAFE");
    other = lock.set(0);
    otherError = lock.error();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(otherError, 110);

  EXPECT_TRUE(holder.unset());
  // A second unset must report failure. Were it to post again, the count would reach 2 and two
  // holders could enter.
  EXPECT_FALSE(holder.unset()) << "not held any more";
  std::thread([&] {
    MDLock lock("1_2_THREADSAFE");
    other = lock.set(0);
  }).join();
  EXPECT_TRUE(other);
}

// Each guarded step creates a lock, takes it and deletes it. Deleting the
// last object must not leave a later object with a second, free lock of the
// same name while an earlier one still holds the first.
TEST_F(SemaphoreTest, LockDeletedByOneUserStaysExclusiveForTheOthers) {
  // Created with new so that the test can choose when each one is deleted. The first goes while
  // the second still uses the name, and the third is made only after that, so it must meet the
  // lock the second holds.
  auto* first = new MDLock("steps");
  auto* second = new MDLock("steps");
  ASSERT_TRUE(first->set(0));
  delete first;  // releases
  ASSERT_TRUE(second->set(0));
  MDLock third("steps");
  EXPECT_FALSE(third.set(0)) << "two holders of one lock";
  delete second;
}

TEST_F(SemaphoreTest, LockHeldWhenDeletedIsReleasedAndItsNameRemoved) {
  {
    MDLock lock("gone");
    ASSERT_TRUE(lock.set(0));
  }
  EXPECT_EQ(access(systemPath("gone").c_str(), F_OK), -1);
  {
    // With false as the second argument the name stays when the object is deleted, unlike in the
    // block above. Deleting still releases the lock, which is why the next set(0) succeeds at
    // once.
    MDLock shared("kept", false);
    ASSERT_TRUE(shared.set(0));
  }
  EXPECT_EQ(access(systemPath("kept").c_str(), F_OK), 0);
  MDLock again("kept", false);
  EXPECT_TRUE(again.set(0)) << "the deleted holder released it";
  int error = 0;
  // A kept name has to be removed explicitly, or it would remain in /dev/shm after the test.
  EXPECT_TRUE(MDLock::remove("kept", error));
}

}  // namespace
