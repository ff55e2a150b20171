/*
 * Runs OXSharedMemUtil against real System V shared memory: create, attach, detach, remove, and
 * the refusals of each. Keys of areas that get made come from testKey, which derives them from the
 * instance folder the fixture has set and notes them, so that TearDown can check that no area
 * stays behind. The error numbers are Linux errno values, such as 2 for ENOENT and 17 for EEXIST.
 */
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/OXSharedMemUtil.h"
#include "sync_fixture.h"

namespace {

using synctest::InstanceTest;
using SharedMemoryTest = InstanceTest;

TEST_F(SharedMemoryTest, CreatedAreaIsSharedWithAttachersAndRemovedByItsHandle) {
  const key_t key = testKey("area");
  int handle = 0, error = 0;
  auto* area =
      static_cast<unsigned char*>(OXSharedMemUtil::createSharedMemory(key, handle, 1320, error));
  ASSERT_NE(area, nullptr) << error;
  EXPECT_NE(handle, 0);
  for (int i = 0; i < 1320; ++i) ASSERT_EQ(area[i], 0) << "not zero at " << i;

  size_t size = 0;
  auto* view = static_cast<unsigned char*>(OXSharedMemUtil::getSharedMemory(key, size, error));
  ASSERT_NE(view, nullptr) << error;
  EXPECT_GE(size, 1320u);
  memcpy(area, "grant", 6);
  EXPECT_STREQ(reinterpret_cast<char*>(view), "grant");
  // Handle 0 means detach only, so the key outlives this call; the later call with the creator's
  // handle also removes the area.
  EXPECT_TRUE(OXSharedMemUtil::deleteSharedMemory(view, error, 0));
  EXPECT_TRUE(synctest::shmKeyExists(key)) << "detaching alone keeps the area";

  EXPECT_TRUE(OXSharedMemUtil::deleteSharedMemory(area, error, handle)) << error;
  EXPECT_FALSE(synctest::shmKeyExists(key));
  EXPECT_EQ(OXSharedMemUtil::getSharedMemory(key, error), nullptr);
  EXPECT_EQ(error, 2);
}

TEST_F(SharedMemoryTest, KeyInUseIsError17) {
  const key_t key = testKey("taken");
  int handle = 0, second = 0, error = 0;
  void* area = OXSharedMemUtil::createSharedMemory(key, handle, 64, error);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(OXSharedMemUtil::createSharedMemory(key, second, 64, error), nullptr);
  EXPECT_EQ(error, 17);
  // With the handle still 0, passing it to deleteSharedMemory could not remove the first creator's
  // area.
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(OXSharedMemUtil::deleteSharedMemory(area, error, handle));
}

TEST_F(SharedMemoryTest, AreaOthersMayAttachIsRefused) {
  const key_t key = testKey("open");
  // Mode 0644 lets group and others read, and getSharedMemory answers that with 13 (EACCES) even
  // for the owner.
  const int id = shmget(key, 64, IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_GE(id, 0);
  int error = 0;
  EXPECT_EQ(OXSharedMemUtil::getSharedMemory(key, error), nullptr);
  EXPECT_EQ(error, 13);
  EXPECT_TRUE(OXSharedMemUtil::removeSharedMemory(key, error));
  EXPECT_FALSE(OXSharedMemUtil::removeSharedMemory(key, error));
  EXPECT_EQ(error, 2);
}

TEST_F(SharedMemoryTest, BadArgumentsAreRefused) {
  int handle = 0, error = 0;
  // IPC_PRIVATE would make a new area on each call, which nobody could find again by key.
  EXPECT_EQ(OXSharedMemUtil::createSharedMemory(IPC_PRIVATE, handle, 64, error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(OXSharedMemUtil::createSharedMemory(testKey("empty"), handle, 0, error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(OXSharedMemUtil::getSharedMemory(IPC_PRIVATE, error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_TRUE(OXSharedMemUtil::deleteSharedMemory(nullptr, error, 0)) << "nothing to do";
  EXPECT_FALSE(OXSharedMemUtil::deleteSharedMemory(nullptr, error, -4));
  EXPECT_EQ(error, 22);
}

TEST_F(SharedMemoryTest, NameKeysAreStablePositiveAndDependOnTheInstance) {
  const key_t a = OXSharedMemUtil::keyForName("control");
  EXPECT_EQ(a, OXSharedMemUtil::keyForName("control"));
  EXPECT_NE(a, OXSharedMemUtil::keyForName("contrel"));
  EXPECT_GT(a, 0);
  setenv("OX_INSTANCE_DIR", "/nonexistent/other-instance", 1);
  // The name is unchanged, so only the folder setting can make this key differ.
  const key_t other = OXSharedMemUtil::keyForName("control");
  setenv("OX_INSTANCE_DIR", dir_.c_str(), 1);
  EXPECT_NE(a, other);
}

}  // namespace
