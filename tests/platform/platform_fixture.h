#pragma once
// A fresh instance folder per test: OX_INSTANCE_DIR points at it, its
// registry.ini is written by the test, and it is removed afterwards.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/RegistrySettings.h"
#include "support/TempDir.h"

namespace oxtest {

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("oxplat");
    ASSERT_FALSE(dir_.empty());
    const char* old = std::getenv("OX_INSTANCE_DIR");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("OX_INSTANCE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_)
      setenv("OX_INSTANCE_DIR", old_.c_str(), 1);
    else
      unsetenv("OX_INSTANCE_DIR");
    removeTree(dir_);
  }

  std::string settingsPath() const { return dir_ + "/registry.ini"; }
  // Rewrites the file in place (same inode), as a writer in this process
  // does: readers are told, so the next read sees it.
  void writeSettings(const std::string& text) const {
    writeSettingsUntold(text);
    oxplat::RegistrySettings::forPath(settingsPath())->invalidate();
  }
  // The same rewrite by someone the readers do not hear from (an editor,
  // another process): seen once the recheck interval has passed.
  void writeSettingsUntold(const std::string& text) const {
    std::ofstream out(settingsPath(), std::ios::trunc);
    out << text;
  }
  // Sets the file's modification time (seconds since the epoch), so that a
  // test does not depend on how fine the file system's clock is.
  void setMtime(time_t seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, settingsPath().c_str(), times, 0));
  }
  std::string logDir() const { return dir_ + "/log"; }

  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace oxtest
