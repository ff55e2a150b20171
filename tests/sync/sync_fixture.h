#pragma once
// A fresh instance folder with its own IPC prefix for each test, and a check
// that the test left no semaphore or shared-memory area of that prefix behind.

#include <dirent.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/OXPlatformInfo.h"
#include "platform/OXSharedMemUtil.h"
#include "support/TempDir.h"

namespace synctest {

// Names of /dev/shm entries that start with "sem.<prefix>".
inline std::vector<std::string> semaphoresWithPrefix(const std::string& prefix) {
  std::vector<std::string> found;
  const std::string start = "sem." + prefix;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind(start, 0) == 0) found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

inline bool shmKeyExists(key_t key) { return shmget(key, 0, 0) >= 0; }

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = oxtest::makeTempDir("oxsync-");
    ASSERT_FALSE(dir_.empty());
    static int counter = 0;
    prefix_ = "oxt" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
    std::ofstream(dir_ + "/registry.ini") << "[Base]\nsIpcPrefix = " << prefix_ << "\n"
                                          << "sLogFolder = " << dir_ << "/log\n";
    const char* old = getenv("OX_INSTANCE_DIR");
    hadOld_ = old != nullptr;
    if (hadOld_) oldInstance_ = old;
    setenv("OX_INSTANCE_DIR", dir_.c_str(), 1);
    ASSERT_EQ(oxplat::ipcNamePrefix(), prefix_);
  }

  void TearDown() override {
    EXPECT_TRUE(semaphoresWithPrefix(prefix_).empty()) << "semaphores left behind";
    for (key_t key : keys_) {
      EXPECT_FALSE(shmKeyExists(key)) << "shared memory left behind for key " << key;
    }
    if (hadOld_) {
      setenv("OX_INSTANCE_DIR", oldInstance_.c_str(), 1);
    } else {
      unsetenv("OX_INSTANCE_DIR");
    }
    EXPECT_TRUE(oxtest::removeTree(dir_)) << dir_;
  }

  // A key unique to this test, checked for leftovers in TearDown.
  key_t testKey(const char* name) {
    const key_t key = OXSharedMemUtil::keyForName(name);
    keys_.push_back(key);
    return key;
  }

  std::string dir_;
  std::string prefix_;

 private:
  std::vector<key_t> keys_;
  std::string oldInstance_;
  bool hadOld_ = false;
};

}  // namespace synctest
