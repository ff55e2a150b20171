// The sample restore agent, run as its own process after the sample backup
// agent: the restored tree equals the one backed up, the Job Manager saw the
// restore as it happened, and nothing is written outside the target folder.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "examples/archive.h"
#include "jobtypes/JobTypeTestSupport.h"
#include "support/AgentProcess.h"
#include "support/OldArchive.h"

namespace oxtest {
namespace {

// Every regular file below `root`, by relative path, with its content.
void readTree(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>& out) {
  // An empty rel means the root itself; joining it would leave a trailing slash in the path.
  DIR* dir = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  // A folder that does not exist gives an empty map and no error. The wrong-token test relies on
  // this, as its target may not have been created.
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Following these two entries would make the recursion run in place or climb out of the root.
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat describes a link itself and not what it points to, so links are neither entered nor
    // listed. The planted link therefore adds no files to a tree read through it.
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      readTree(root, path, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(root + "/" + path, std::ios::binary);
      std::stringstream data;
      // For an empty file this insertion sets the stream's fail bit, but str() still returns an
      // empty text, so the file is listed with no content.
      data << in.rdbuf();
      // Keys are relative to the root, so trees under different roots can be compared directly.
      // Empty folders leave no trace in the map.
      out[path] = data.str();
    }
  }
  closedir(dir);
}

// Works with two jobs: job_ is the backup that names the volume, restoreJob_ the restore that
// reads it. The agents run as processes of their own, so the tests judge them by exit code, by the
// files on disk and by what the Job Manager recorded.
class RestoreAgentTest : public JobTypeTest {
 protected:
  void SetUp() override {
    JobTypeTest::SetUp();
    if (HasFatalFailure()) return;
    // The agents' arguments do not name the Job Manager's host, so they get it from this setting.
    setSetting("CommClient", "sHubmasterHostName", hubmasterName());
    source_ = instanceDir() + "/src";
    media_ = instanceDir() + "/media";
    // The target is named here but not created; the restore agent makes it when it is missing.
    target_ = instanceDir() + "/restored";
    ASSERT_EQ(mkdir(source_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(media_.c_str(), 0700), 0);
    oxpeers::NewJob restore;
    restore.jobType = 5;
    restoreJob_ = createJob(restore);
  }

  // Text, random bytes, empty files and one file over a block of the
  // archive, in nested folders, some names with spaces.
  void makeTree() {
    // A fixed seed makes the standard generator give the same bytes in every run, so a failure can
    // be repeated.
    std::mt19937 random(11);
    // The order matters, as mkdir creates one level and "docs" must exist before "docs/old notes".
    for (const char* folder : {"docs", "docs/old notes", "bin"})
      ASSERT_EQ(mkdir((source_ + "/" + folder).c_str(), 0700), 0);
    const char* folders[] = {"", "docs/", "docs/old notes/", "bin/"};
    // The folder follows i % 4 and the content i % 3, so the 24 files spread evenly, six to a
    // folder, and each folder gets every kind of content.
    for (int i = 0; i < 24; ++i) {
      const std::string rel = std::string(folders[i % 4]) + "file " + std::to_string(i);
      std::string data;
      if (i % 3 == 0) {
        for (int k = 0; k < 500; ++k) data += "entry " + std::to_string(k % 9) + "\n";
      } else if (i % 3 == 1) {
        data.resize(1000 + static_cast<size_t>(i) * 31);
        for (char& c : data) c = static_cast<char>(random());
      }
      // File 5 would be empty, since 5 % 3 is 2, and gets 1048576 + 4321 = 1052897 bytes instead.
      if (i == 5) data.assign((1 << 20) + 4321, 'q');
      std::ofstream(source_ + "/" + rel, std::ios::binary) << data;
      bytes_ += static_cast<long long>(data.size());
    }
    // The expected tree is read back from disk with the same function as the restored one, so both
    // sides follow the same rules.
    readTree(source_, "", tree_);
  }

  int backup() {
    return runSampleAgent("backup_agent", {"-j", std::to_string(job_.jobId), "-jt", job_.token,
                                           "-cn", "client1", "-src", source_, "-media", media_});
  }
  // The token is a parameter so that a test can pass a wrong one. The result is the agent's exit
  // code: 0 for a full restore, 1 for a partial one, 2 when the job was refused.
  int restore(const std::string& token) {
    return runSampleAgent(
        "restore_agent",
        {"-j", std::to_string(restoreJob_.jobId), "-jt", token, "-cn", "client1", "-media", media_,
         "-backup", std::to_string(job_.jobId), "-dest", target_, "-update", "5"});
  }

  std::string source_, media_, target_;
  oxpeers::CreatedJob restoreJob_;
  std::map<std::string, std::string> tree_;
  long long bytes_ = 0;
};

TEST_F(RestoreAgentTest, TheRestoredTreeEqualsTheOneBackedUp) {
  makeTree();
  ASSERT_EQ(backup(), 0);
  ASSERT_EQ(restore(restoreJob_.token), 0);

  std::map<std::string, std::string> restored;
  readTree(target_, "", restored);
  EXPECT_EQ(restored.size(), tree_.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print more than a megabyte of file
  // content.
  EXPECT_TRUE(restored == tree_);

  const oxpeers::RestoreJobView view =
      oxpeers::restoreView(jobManager(), restoreJob_.jobId).value();
  const long long files = static_cast<long long>(tree_.size());
  EXPECT_EQ(view.totFiles2Xfer, files);
  EXPECT_EQ(view.totBytes2Xfer, bytes_);
  EXPECT_EQ(view.numSuccessful, files);
  EXPECT_EQ(view.numFailures, 0);
  EXPECT_EQ(view.uncompBytes, bytes_);
  // The bytes written equal the uncompressed size, since each file is written out once and in
  // full.
  EXPECT_EQ(view.physicalWriteBytes, bytes_);
  EXPECT_EQ(view.percentage, 100);
  EXPECT_EQ(view.subPhase, 1);
  EXPECT_GE(view.criticalUpdates, 2u);
  // More updates than critical ones means that ordinary progress records arrived too, while the
  // restore was running.
  EXPECT_GT(view.updates.size(), view.criticalUpdates);
  EXPECT_FALSE(view.activeFile.empty());

  const oxpeers::JobView job = readJob(restoreJob_.jobId).value();
  // The agent completes twice, first with statusFor 1 and then with 2, and the job is no longer
  // running afterwards.
  ASSERT_EQ(job.completions.size(), 2u);
  EXPECT_EQ(job.completions[0].statusFor, 1);
  EXPECT_EQ(job.completions[1].statusFor, 2);
  EXPECT_EQ(job.completions[1].jobStatus, 1);
  EXPECT_EQ(job.completions[1].opType, 5);
  EXPECT_FALSE(job.running);
}

// Volumes written before the archive took zstd (version 1: its own LZ and
// CRC-32) are still restored.
TEST_F(RestoreAgentTest, AVolumeOfTheFormerFormatIsRestored) {
  std::ifstream in(kOldArchivePath, std::ios::binary);
  // The name must be the one the restore agent looks for: the backup job's id followed by volume
  // number 001. No backup runs in this test.
  std::ofstream(media_ + "/job" + std::to_string(job_.jobId) + "_001.oxa", std::ios::binary)
      << in.rdbuf();
  ASSERT_EQ(restore(restoreJob_.token), 0);
  std::map<std::string, std::string> restored, expected;
  readTree(target_, "", restored);
  for (auto& [path, data] : oldArchiveContent()) expected[path] = data;
  EXPECT_TRUE(restored == expected);
  EXPECT_EQ(oxpeers::restoreView(jobManager(), restoreJob_.jobId).value().numSuccessful, 3);
}

// A file that shrank while it was backed up is a damaged entry: reported as
// a failure and skipped, while the files after it are restored.
TEST_F(RestoreAgentTest, ADamagedEntryIsAFailureAndTheRestGoesOn) {
  oxarchive::Writer w;
  ASSERT_TRUE(w.open(media_ + "/job" + std::to_string(job_.jobId) + "_001.oxa", job_.jobId, true));
  // The entry announces 100 bytes but gets the 9 of "only part", which is what a file that shrank
  // leaves behind.
  ASSERT_TRUE(w.beginEntry("shrank", 0600, 1, 100));
  ASSERT_GT(w.block(reinterpret_cast<const uint8_t*>("only part"), 9), 0u);
  ASSERT_TRUE(w.endEntry());
  // A sound entry placed after the damaged one, with 5 bytes announced and 5 written, shows
  // whether the agent finds its way to the next entry.
  ASSERT_TRUE(w.beginEntry("whole", 0600, 1, 5));
  ASSERT_GT(w.block(reinterpret_cast<const uint8_t*>("hello"), 5), 0u);
  ASSERT_TRUE(w.endEntry());
  ASSERT_TRUE(w.close());

  EXPECT_EQ(restore(restoreJob_.token), 1);  // partial success
  std::map<std::string, std::string> restored;
  readTree(target_, "", restored);
  // The damaged file must be absent altogether, not left in the target with its first 9 bytes.
  EXPECT_TRUE(restored == (std::map<std::string, std::string>{{"whole", "hello"}}));
  const oxpeers::RestoreJobView view =
      oxpeers::restoreView(jobManager(), restoreJob_.jobId).value();
  EXPECT_EQ(view.numSuccessful, 1);
  EXPECT_EQ(view.numFailures, 1);
}

TEST_F(RestoreAgentTest, ALinkPlantedInTheTargetIsNotFollowed) {
  makeTree();
  ASSERT_EQ(backup(), 0);
  const std::string outside = instanceDir() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  // The test makes the target itself, because the link has to be in place before the agent starts.
  ASSERT_EQ(mkdir(target_.c_str(), 0700), 0);
  // The link takes the name of a folder the agent needs, so following it would put the files below
  // docs/ into the outside folder.
  ASSERT_EQ(symlink(outside.c_str(), (target_ + "/docs").c_str()), 0);

  EXPECT_EQ(restore(restoreJob_.token), 1);  // partial: the files below docs/
  std::map<std::string, std::string> escaped;
  readTree(outside, "", escaped);
  EXPECT_TRUE(escaped.empty());
  const oxpeers::RestoreJobView view =
      oxpeers::restoreView(jobManager(), restoreJob_.jobId).value();
  // Six files lie in docs/ and six in docs/old notes/, and both paths lead through the link. The
  // other 12 of the 24 are restored.
  EXPECT_EQ(view.numFailures, 12);
  EXPECT_EQ(view.numSuccessful, static_cast<long long>(tree_.size()) - 12);
  EXPECT_EQ(readJob(restoreJob_.jobId).value().completions.back().jobStatus, 3);
}

TEST_F(RestoreAgentTest, AWrongTokenIsRefusedAndNothingIsRestored) {
  makeTree();
  // The backup succeeds first, so the refusal cannot be put down to a missing volume.
  ASSERT_EQ(backup(), 0);
  EXPECT_EQ(restore("not-the-token"), 2);
  std::map<std::string, std::string> restored;
  readTree(target_, "", restored);
  EXPECT_TRUE(restored.empty());
  // Not even a progress record was stored for the job.
  EXPECT_TRUE(oxpeers::restoreView(jobManager(), restoreJob_.jobId).value().updates.empty());
}

}  // namespace
}  // namespace oxtest
