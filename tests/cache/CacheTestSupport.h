#pragma once
// A cloud laptop client for the job cache tests: the instance's Job Manager
// is down (its port refuses), OXD runs, Base/bCloudLaptopClient is set and the
// cache library is the one this build made (<build>/lib).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "jobclient/oxJobClnt.h"
#include "platform/ClientCache.h"
#include "platform/CZuLibrary.h"
#include "support/PeerFixture.h"

namespace oxtest {

inline std::string builtCacheLibraryFolder() {
  const char* binary = std::getenv("OXTEST_BINARY_DIR");
  return std::string(binary != nullptr && *binary ? binary : OXTEST_BINARY_DIR) + "/lib";
}

inline std::string builtCacheLibrary() {
  return builtCacheLibraryFolder() + "/" +
         CZuLibrary::GetLibraryNameForName(kClientCacheLibraryName);
}

inline void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(to.c_str(), mode);
}

class LaptopCacheTest : public PeerFixture {
 protected:
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.startJobManager = false;
    return options;
  }

  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    setSetting("Base", "bCloudLaptopClient", "1");
    setSetting("Base", "sCacheLibraryFolder", builtCacheLibraryFolder());
    setSetting("Base", "nDebugLevel", "11");
  }

  CCacheManager* manager() {
    CCacheManager* found = getCacheManager();
    EXPECT_NE(nullptr, found) << "cache library at " << builtCacheLibrary();
    return found;
  }

  boost::shared_ptr<ICache> createJobCache(long long jobId) {
    boost::shared_ptr<ICache> cache;
    CCacheManager* m = manager();
    if (m == nullptr) return cache;
    CZuError err = m->createJobCache(jobId, cache);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return cache;
  }

  static std::string stringValue(ICache& cache, int cacheId) {
    std::string value = "(absent)";
    cache.getString(cacheId, value);
    return value;
  }

  std::string cacheDatabasePath() const { return instanceDir() + "/cache/jobcache.db"; }
};

// The entry point of the cache library is found once per process, so what
// happens while it cannot be found is seen in a fresh process: the check runs
// in a child that re-runs the test up to this point, cleans up after itself
// (the fixture's TearDown) and reports through its exit code.
#define EXPECT_TRUE_IN_FRESH_PROCESS(check)         \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          const bool passed_ = (check);             \
          TearDown();                               \
          _exit(passed_ ? 0 : 1);                   \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (0)

}  // namespace oxtest
