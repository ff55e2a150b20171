// The sample backup agent, run as its own process against the peers: what it
// reports equals the tree it backed up, and its archive gives the tree back.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupTestSupport.h"
#include "examples/archive.h"
#include "support/AgentProcess.h"

namespace oxtest {
namespace {

int runAgent(const std::vector<std::string>& args) { return runSampleAgent("backup_agent", args); }

class BackupAgentTest : public BackupClientTest {
 protected:
  void SetUp() override {
    BackupClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The agent finds the Job Manager through the instance's settings.
    setSetting("CommClient", "sHubmasterHostName", hubmasterName());
    source_ = instanceDir() + "/src";
    media_ = instanceDir() + "/media";
    ASSERT_EQ(mkdir(source_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(media_.c_str(), 0700), 0);
  }

  // Files of varied content: compressible text, random bytes, empty files,
  // one over the archive's block size; in nested folders.
  void makeTree(int files) {
    // The fixed seed gives the same random bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    mkdir((source_ + "/a").c_str(), 0700);
    mkdir((source_ + "/a/b").c_str(), 0700);
    for (int i = 0; i < files; ++i) {
      // The remainder by 3 picks the folder: f3 lies at the root, f4 in a and f5 in a/b. The next
      // statement drops the leading slash, so the keys read "f3", "a/f4" and "a/b/f5", relative to
      // the source folder.
      const char* folder = i % 3 == 0 ? "" : i % 3 == 1 ? "/a" : "/a/b";
      const std::string rel = std::string(folder + (folder[0] ? 1 : 0)) + (folder[0] ? "/" : "") +
                              "f" + std::to_string(i);
      std::string data;
      if (i % 5 == 1) {
        for (int k = 0; k < 2000; ++k) data += "line " + std::to_string(k % 40) + " of text\n";
      } else if (i % 5 == 2) {
        data.resize(3000 + static_cast<size_t>(i) * 17);
        for (char& c : data) c = static_cast<char>(random());
      } else if (i % 5 == 3 && i < 5) {
        // Only i = 3 comes here, as 8, 13 and later ones fail the i < 5 test and stay empty, like
        // the files whose remainder by 5 is 0 or 4.
        data.assign(oxarchive::kBlockSize + 1234, 'z');
      }
      std::ofstream(source_ + "/" + rel, std::ios::binary) << data;
      tree_[rel] = data;
      bytes_ += static_cast<long long>(data.size());
    }
  }

  // Merges the job's volumes into one map from path to content. Volumes are numbered from 1, so
  // job 12 starts with /job12_001.oxa, and reading ends at the first number that has no file or
  // after volume 9. A path found in two volumes keeps the content of the later one.
  std::map<std::string, std::string> readArchive() {
    std::map<std::string, std::string> out;
    for (int n = 1; n < 10; ++n) {
      char name[64];
      std::snprintf(name, sizeof(name), "/job%lld_%03d.oxa", static_cast<long long>(job_.jobId), n);
      struct stat st;
      if (stat((media_ + name).c_str(), &st) != 0) break;
      std::vector<oxarchive::Entry> entries;
      std::string why;
      EXPECT_TRUE(oxarchive::readVolume(media_ + name, entries, &why)) << why;
      for (auto& e : entries) out[e.path] = std::string(e.data.begin(), e.data.end());
    }
    return out;
  }

  std::vector<std::string> agentArgs() const {
    return {"-j",      std::to_string(job_.jobId),
            "-jt",     job_.token,
            "-cn",     "client1",
            "-src",    source_,
            "-media",  media_,
            "-every",  "7",
            "-update", "5"};
  }

  std::string source_, media_;
  std::map<std::string, std::string> tree_;
  long long bytes_ = 0;
};

TEST_F(BackupAgentTest, WhatTheAgentReportsEqualsTheTreeItBackedUp) {
  makeTree(40);
  ASSERT_EQ(runAgent(agentArgs()), 0);

  const oxpeers::BackupJobView view = oxpeers::backupView(jobManager(), job_.jobId).value();
  EXPECT_EQ(view.totals.filesToXfer, 40);
  EXPECT_EQ(view.totals.uncompBytesToXfer, bytes_);
  EXPECT_EQ(view.totals.filesXferred, 40);
  EXPECT_EQ(view.totals.uncompBytes, bytes_);
  // The root of the source counts as a folder, next to a and a/b.
  EXPECT_EQ(view.totals.foldersXferred, 3);
  EXPECT_EQ(view.totals.backupFileFailures, 0);
  EXPECT_GT(view.totals.compBytes, 0);
  EXPECT_LT(view.totals.compBytes, bytes_);  // text and runs compress
  EXPECT_GE(view.criticalUpdates, 2u);       // one per phase end
  EXPECT_GT(view.updates, view.criticalUpdates);
  // rfind with position 0 tests for a prefix, so the path after "last=" is left open.
  EXPECT_EQ(view.restartString.rfind("v1;files=40;last=", 0), 0u) << view.restartString;
  EXPECT_FALSE(view.activeFile.empty());

  const oxpeers::JobView job = readJob(job_.jobId).value();
  ASSERT_FALSE(job.completions.empty());
  EXPECT_EQ(job.completions.back().statusFor, 2);
  EXPECT_EQ(job.completions.back().jobStatus, 1);
  EXPECT_FALSE(job.running);

  // Comparing the maps checks paths and bytes together, and also finds a file that is missing or
  // one too many.
  EXPECT_EQ(readArchive(), tree_);
}

// With --async the worker hands its reports to a reporter: a Job Manager
// stopped and started again in the middle of the backup phase costs the job
// nothing, and it reports what a job without the restart reports.
TEST_F(BackupAgentTest, WithAsyncTheAgentRidesThroughAJobManagerRestart) {
  makeTree(40);
  std::vector<std::string> args = agentArgs();
  for (const char* a : {"--async", "-asyncRetry", "100", "-pace", "15"}) args.push_back(a);
  int status = -1;
  std::thread agent([&] { status = runAgent(args); });

  // Stopped once the backup phase has reported, so that the restart falls
  // into the reporter's hands whatever the machine's pace.
  bool inBackupPhase = false;
  for (int i = 0; i < 2000 && !inBackupPhase; ++i) {
    const auto view = oxpeers::backupView(jobManager(), job_.jobId);
    inBackupPhase = view && view->totals.filesXferred > 0;
    if (!inBackupPhase) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (inBackupPhase) {
    jobManager().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(jobManager().start());
  }
  agent.join();
  ASSERT_TRUE(inBackupPhase);
  EXPECT_EQ(status, 0);

  const oxpeers::BackupJobView view = oxpeers::backupView(jobManager(), job_.jobId).value();
  EXPECT_EQ(view.totals.filesXferred, 40);
  EXPECT_EQ(view.totals.uncompBytes, bytes_);
  EXPECT_EQ(view.restartString.rfind("v1;files=40;last=", 0), 0u) << view.restartString;
  const oxpeers::JobView job = readJob(job_.jobId).value();
  int jobCompletions = 0;
  for (const oxpeers::CompletionView& c : job.completions) jobCompletions += c.statusFor == 2;
  EXPECT_EQ(jobCompletions, 1);
  EXPECT_EQ(job.completions.back().jobStatus, 1);
  EXPECT_FALSE(job.running);
  EXPECT_EQ(readArchive(), tree_);
}

TEST_F(BackupAgentTest, AResumedJobSkipsWhatItsRestartStringCovers) {
  makeTree(12);
  std::vector<std::string> args = agentArgs();
  // The first six files in walk order are done.
  std::vector<std::string> order;
  // The map's sorted keys stand for the walk order. With 12 files the sixth is a/f10, because
  // "a/f10" sorts before "a/f4". The restart string is then "v1;files=6;last=a/f10", and the first
  // file archived has to be a/f4.
  for (const auto& entry : tree_) order.push_back(entry.first);
  args.push_back("-restart");
  args.push_back("v1;files=6;last=" + order[5]);
  args.push_back("-store");
  ASSERT_EQ(runAgent(args), 0);

  const oxpeers::BackupJobView view = oxpeers::backupView(jobManager(), job_.jobId).value();
  EXPECT_EQ(view.totals.filesXferred, 6);
  // The files to transfer are those left after the restart point, 12 - 6 = 6, and not the whole
  // tree.
  EXPECT_EQ(view.totals.filesToXfer, 6);
  const std::map<std::string, std::string> archived = readArchive();
  ASSERT_EQ(archived.size(), 6u);
  EXPECT_EQ(archived.begin()->first, order[6]);
}

TEST_F(BackupAgentTest, AWrongTokenIsRefusedAndTheAgentFails) {
  makeTree(3);
  std::vector<std::string> args = agentArgs();
  // Element 3 is the value that follows "-jt".
  args[3] = "not-the-token";
  EXPECT_EQ(runAgent(args), 2);
  // The job still exists at the peer, so the view has a value, but no progress was kept for it.
  EXPECT_EQ(oxpeers::backupView(jobManager(), job_.jobId).value().updates, 0u);
}

}  // namespace
}  // namespace oxtest
