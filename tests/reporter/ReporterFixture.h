#pragma once
// What the reporter tests share: the peers with the step clock in place (a
// test holds the reporter inside a retry wait and lets it go), and the
// agent program that is killed with reports in its outbox and started again.

#include <spawn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerFixture.h"
#include "support/StepClock.h"

extern char** environ;

namespace oxtest {

class ReporterFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    clock_ = std::make_unique<oxplat::ScopedClock>(&stepClock_);
  }
  void TearDown() override {
    OXJobClient::terminateAllSessions();
    clock_.reset();
    PeerFixture::TearDown();
  }

  std::vector<int32_t> causeIds(int64_t jobId) {
    std::vector<int32_t> ids;
    const oxpeers::JobView view = readJob(jobId).value_or(oxpeers::JobView{});
    for (const oxpeers::PendingCauseView& cause : view.pendingCauses)
      ids.push_back(cause.messageId);
    return ids;
  }

  // Waits in real time (up to 20 s) until `done` holds: for one-way
  // records, which the Job Manager reads after the sender moved on.
  template <typename Done>
  bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  StepClock stepClock_;
  std::unique_ptr<oxplat::ScopedClock> clock_;
};

// Starts tests/reporter_agent with `args`; its output comes on *stdoutFd.
inline pid_t spawnAgent(const std::vector<std::string>& args, int* stdoutFd) {
  const std::string program = std::string(OXTEST_BINARY_DIR) + "/tests/reporter_agent";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  *stdoutFd = pipeFds[0];
  return pid;
}

// Reads the child's output until `word` or its end.
inline bool readUntil(int fd, const std::string& word) {
  std::string seen;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(word) != std::string::npos) return true;
  }
  return false;
}

inline int64_t outboxRows(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM reports", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      rows = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace oxtest
