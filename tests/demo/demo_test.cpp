// The demo scenario as CI runs it: the whole installation on loopback from
// scripts/demo.sh, without the redrawn live view. Any failed check of the
// scenario fails the test, and its output is shown.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct DemoRun {
  int status = -1;
  std::string output;
};

DemoRun runDemo() {
  const std::string command = std::string("bash ") + OXTEST_SOURCE_DIR + "/scripts/demo.sh " +
                              OXTEST_BINARY_DIR + " --no-live 2>&1";
  DemoRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Demo, TheWholeInstallationRunsAndEveryCheckPasses) {
  for (const char* program : {"/examples/backup_agent", "/examples/restore_agent"}) {
    if (access((std::string(OXTEST_BINARY_DIR) + program).c_str(), X_OK) != 0)
      GTEST_SKIP() << "the sample agents are not built (OXJOB_BUILD_EXAMPLES is off)";
  }
  ASSERT_EQ(access((std::string(OXTEST_BINARY_DIR) + "/lib/libVORedidoDavev.so").c_str(), R_OK), 0)
      << "the job cache library is not built";
  const DemoRun run = runDemo();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  // The scenario's milestones, so that a step quietly dropped is noticed.
  for (const char* milestone :
       {"waits for a stream while both are taken", "reached its agent through OXD",
        "ended with its reason", "got the stream of the killed agent", "resumed agent of job",
        "restored tree equals the original", "rode through the restart",
        "carries the reason as a pending cause", "No session to the Communications Service (OXD)",
        "the laptop job's completion is kept in its cache", "no semaphore left",
        "no shared-memory area left"}) {
    EXPECT_NE(run.output.find(milestone), std::string::npos) << milestone;
  }
}

}  // namespace
