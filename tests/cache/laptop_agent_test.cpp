// The sample backup agent on a cloud laptop client: with no Job Manager it
// keeps its job in the local job cache, resumes from the cached restart
// string, and does not start while a cached operation window blocks it.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "examples/archive.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

// Goes to the agent as -j and into the volume names, so both must use the same number.
constexpr long long kJob = 41;

// Gives each test a source folder with nine files, f0 to f8, and an empty media folder. The names
// have one digit, so their sorted order in a map is also the order in order_.
class LaptopAgentTest : public LaptopCacheTest {
 protected:
  void SetUp() override {
    LaptopCacheTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with a broken instance.
    if (HasFatalFailure()) return;
    source_ = instanceDir() + "/src";
    media_ = instanceDir() + "/media";
    ASSERT_EQ(mkdir(source_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(media_.c_str(), 0700), 0);
    // Sizes run from 100 to 108 bytes and each file repeats its own letter, so no two files are
    // alike.
    for (int i = 0; i < 9; ++i) {
      const std::string name = "f" + std::to_string(i);
      std::ofstream(source_ + "/" + name) << std::string(100 + i, static_cast<char>('a' + i));
      order_.push_back(name);
    }
  }

  // Every run gets the same job and media folder, so volumes of successive runs lie side by side;
  // extra arguments such as -resume go last.
  int runAgent(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-j",     std::to_string(kJob),
                                     "-jt",    "laptoptoken",
                                     "-cn",    "laptop1",
                                     "-src",   source_,
                                     "-media", media_,
                                     "-every", "2",
                                     "-store"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runSampleAgent("backup_agent", args);
  }

  // Reads volume n, for example /job41_002.oxa for 2, into a map from path to content. A volume
  // that is missing or unreadable gives an empty map, which the window test relies on.
  std::map<std::string, std::string> volume(int n) {
    char name[64];
    std::snprintf(name, sizeof(name), "/job%lld_%03d.oxa", kJob, n);
    std::map<std::string, std::string> out;
    std::vector<oxarchive::Entry> entries;
    std::string why;
    if (!oxarchive::readVolume(media_ + name, entries, &why)) return out;
    for (auto& e : entries) out[e.path] = std::string(e.data.begin(), e.data.end());
    return out;
  }

  std::string source_, media_;
  std::vector<std::string> order_;
};

// Three runs of one job: a full one writes volume 1, and two resumed ones write volumes 2 and 3.
// Before each resumed run the test replaces the restart string, as if the job had stopped earlier.
TEST_F(LaptopAgentTest, KeepsTheJobInTheCacheAndResumesFromIt) {
  ASSERT_EQ(runAgent(), 0);
  boost::shared_ptr<ICache> cache;
  ASSERT_NE(manager(), nullptr);
  ASSERT_FALSE(manager()->getJobCache(kJob, cache).IsError()) << "the agent made its job cache";
  EXPECT_EQ(stringValue(*cache, JOBCACHE_ID_RESTART_STRING),
            "-o 1|v1;files=9;last=" + order_.back())
      << "one segment, for the agent's stream";
  int status = 0;
  ASSERT_FALSE(cache->getInt(JOBCACHE_ID_PHASE_STATUS, status).IsError());
  EXPECT_EQ(status, 1) << "the completion went to the cache";
  EXPECT_EQ(volume(1).size(), order_.size());

  // A checkpoint after the fourth file: the next run asks the cache for it.
  ASSERT_FALSE(cache
                   ->setString(JOBCACHE_ID_RESTART_STRING,
                               "-o 1|v1;files=4;last=" + order_[3] + "-o 2|other stream")
                   .IsError());
  ASSERT_EQ(runAgent({"-resume"}), 0);
  const std::map<std::string, std::string> rest = volume(2);
  // Four of nine files were done, so f4 to f8 remain. The new checkpoint says files=5, the count
  // of this run alone, not of the whole job.
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.begin()->first, order_[4]);
  EXPECT_EQ(stringValue(*cache, JOBCACHE_ID_RESTART_STRING),
            "-o 1| v1;files=5;last=" + order_.back() + " -o 2|other stream")
      << "the other stream's segment is kept";

  // The segment the cache rewrote between blanks still reads as the agent's.
  ASSERT_FALSE(cache
                   ->setString(JOBCACHE_ID_RESTART_STRING,
                               "-o 1| v1;files=7;last=" + order_[6] + " -o 2|other stream")
                   .IsError());
  ASSERT_EQ(runAgent({"-resume"}), 0);
  const std::map<std::string, std::string> last = volume(3);
  // Seven files were done, which leaves f7 and f8.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last.begin()->first, order_[7]);
}

// While the window blocks, the agent must exit with 3 and write no volume. Once it is open the
// same job writes volume 1, so the refused run did not use up a volume number.
TEST_F(LaptopAgentTest, ABlockingOperationWindowKeepsTheBackupFromStarting) {
  const std::string tool = std::string(OXTEST_BINARY_DIR) + "/examples/demo_window";
  // Written before the command, the assignment holds for that one command only and points the tool
  // at this test's instance.
  const std::string env = "OX_INSTANCE_DIR=" + instanceDir() + " ";
  ASSERT_EQ(std::system((env + tool + " " + std::to_string(kJob) + " block >/dev/null").c_str()),
            0);
  EXPECT_EQ(runAgent(), 3);
  EXPECT_TRUE(volume(1).empty()) << "nothing was backed up";

  ASSERT_EQ(std::system((env + tool + " " + std::to_string(kJob) + " open >/dev/null").c_str()), 0);
  EXPECT_EQ(runAgent(), 0);
  EXPECT_EQ(volume(1).size(), order_.size());
}

}  // namespace
}  // namespace oxtest
