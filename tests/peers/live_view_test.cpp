// The live view on a terminal: the real program drawing the real server's
// jobs into a pseudo-terminal of several sizes, and following a resize.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobEnd.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/EvMessageIds.h"
#include "peers/records/PeerControlRecords.h"
#include "support/AgentProcess.h"

namespace {

// Runs the Job Manager inside the test process and the live view as a child on a pseudo-terminal,
// which finds the server through a console file written in SetUp. A test calls startLive first,
// then gathers what the child writes into output_ with readUntil or waitForExit, and lastFrame
// reduces that to the lines on screen. waitForExit clears pid_ once the child is reaped, so
// TearDown kills only a view that is still there.
class LiveViewTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/oxlive.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    oxpeers::registerConsoleHandlers(jm_, "key");
    std::string why;
    ASSERT_TRUE(jm_.start(&why)) << why;
    oxpeers::ConsoleEndpoint endpoint;
    // Read after the start, and written to the file with the same key the handlers were registered
    // with.
    endpoint.port = jm_.port();
    endpoint.key = "key";
    console_ = dir_ + "/jobmanager.console";
    ASSERT_TRUE(oxpeers::writeConsoleFile(console_, endpoint, &why)) << why;
  }
  void TearDown() override {
    // The test is for more than zero because kill with -1 would signal every process the user may
    // reach.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    jm_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts `oxjobmanager live` on a terminal of that size.
  void startLive(int columns, int rows, const std::vector<std::string>& extra) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    std::vector<std::string> args = {oxtest::builtProgram("peers/oxjobmanager"),
                                     "live",
                                     "--console",
                                     console_,
                                     "--interval",
                                     "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before execv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit ends the child without running the test program's own
      // exit handlers.
      _exit(127);
    }
  }

  // Reads what the view wrote until `done` says so or it closed the terminal.
  std::string readUntil(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // `done` is given all output gathered so far, not just the newest piece, so a match may span
    // two reads.
    while (!done(output_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // A silent view is polled again every 100 ms, so the deadline is noticed even when nothing
      // arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      // On Linux this read fails with EIO once the other side is closed, so an error ends the loop
      // just as 0 does.
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;  // the view ended and its terminal closed
      output_.append(buffer, static_cast<size_t>(n));
    }
    return output_;
  }

  // Drains the terminal before waiting, since a view blocked on a full terminal buffer would never
  // exit. The predicate is never true, so reading goes on until the terminal closes or time runs
  // out. Returns -1 for a child ended by a signal.
  int waitForExit() {
    readUntil([](const std::string&) { return false; });
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  oxpeers::JobManagerPeer jm_;
  std::string dir_, console_, output_;
  pid_t pid_ = -1;
  int master_ = -1;
};

// The lines of the last frame in `output`, as the terminal shows them: a
// frame starts where the view moved the cursor up ("ESC [ n A") or cleared
// the screen ("ESC [ H ESC [ 2 J"); escape sequences and carriage returns
// are not shown.
std::vector<std::string> lastFrame(const std::string& output) {
  std::string shown;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r') continue;
    if (output[i] != '\033' || i + 1 >= output.size() || output[i + 1] != '[') {
      shown.push_back(output[i]);
      continue;
    }
    // For "ESC [ 12 A", j starts at the 1, passes the digits and stops at the A; i then takes j's
    // place, so nothing of the sequence is shown.
    size_t j = i + 2;
    while (j < output.size() &&
           (std::isdigit(static_cast<unsigned char>(output[j])) || output[j] == ';'))
      ++j;
    // A sequence cut off at the end of the output is dropped.
    if (j >= output.size()) break;
    const char command = output[j];
    // What was gathered before this point belongs to an earlier frame. Other commands, such as the
    // J of an erase, are skipped without effect.
    if (command == 'A' || command == 'H') shown.clear();
    i = j;
  }
  std::vector<std::string> lines;
  size_t from = 0;
  // Text after the last newline is not returned as a line.
  for (size_t nl = shown.find('\n'); nl != std::string::npos;
       from = nl + 1, nl = shown.find('\n', from))
    lines.push_back(shown.substr(from, nl - from));
  return lines;
}

bool has(const std::string& line, const char* title) {
  return line.find(title) != std::string::npos;
}

TEST_F(LiveViewTerminalTest, TheViewFitsTheTerminal) {
  // Thirty jobs fit the 50-row terminal and overflow the three smaller ones.
  for (int i = 0; i < 30; ++i) jm_.createJob();
  const struct {
    int columns, rows;
    std::vector<const char*> shown, left;
  } sizes[] = {
      {200,
       50,
       {"JOB", "CLIENT", "TYPE", "STATE", "PHASE", "PROGRESS", "FILES", "BYTES", "RATE", "ETA",
        "STREAMS"},
       {}},
      {80,
       24,
       {"JOB", "STATE", "PHASE", "PROGRESS", "FILES", "RATE", "ETA"},
       {"CLIENT", "BYTES", "TYPE", "STREAMS"}},
      {60, 10, {"JOB", "STATE", "PROGRESS", "RATE"}, {"CLIENT", "BYTES", "FILES"}},
      {40, 6, {"JOB", "STATE", "PROGRESS"}, {"PHASE", "RATE"}},
  };
  for (const auto& s : sizes) {
    // Otherwise the text of the previous size would still be there if this view drew nothing.
    output_.clear();
    startLive(s.columns, s.rows, {"--once"});
    ASSERT_EQ(waitForExit(), 0) << output_;
    const std::vector<std::string> lines = lastFrame(output_);
    ASSERT_FALSE(lines.empty()) << output_;
    // No line wraps, and the frame leaves the terminal's last line free.
    for (const std::string& line : lines) EXPECT_LT(line.size(), size_t(s.columns)) << line;
    EXPECT_LE(lines.size(), size_t(s.rows - 1)) << s.columns << "x" << s.rows;
    for (const char* title : s.shown)
      EXPECT_TRUE(has(lines[0], title)) << title << ": " << lines[0];
    for (const char* title : s.left)
      EXPECT_FALSE(has(lines[0], title)) << title << ": " << lines[0];
    // Rows beyond the terminal are summed up.
    const size_t jobRows = s.rows >= 32 ? 30 : size_t(s.rows - 3);
    if (jobRows < 30) {
      EXPECT_EQ(lines.back(), std::to_string(30 - jobRows) + " more") << s.columns << "x" << s.rows;
      EXPECT_EQ(lines.size(), jobRows + 2);
    } else {
      EXPECT_EQ(lines.size(), 31u);
    }
  }
}

// The view is started without --once, so it keeps drawing while the terminal changes from 120x30
// to 50x8, and goes on until its job ends.
TEST_F(LiveViewTerminalTest, AResizedTerminalGetsAFrameOfItsNewSize) {
  const int64_t job = jm_.createJob().jobId;
  startLive(120, 30, {});
  readUntil([](const std::string& out) { return out.find("PROGRESS") != std::string::npos; });
  ASSERT_NE(output_.find("STREAMS"), std::string::npos) << output_;

  winsize size{};
  size.ws_col = 50;
  size.ws_row = 8;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);  // the view gets SIGWINCH
  readUntil([](const std::string& out) {
    return out.find("\033[H\033[2J") != std::string::npos &&
           out.rfind("\033[J") > out.find("\033[H\033[2J");
  });
  const std::vector<std::string> lines = lastFrame(output_);
  // The title and at least the job's own row, which the last check reads at index 1.
  ASSERT_GE(lines.size(), 2u) << output_;
  for (const std::string& line : lines) EXPECT_LT(line.size(), 50u) << line;
  EXPECT_FALSE(has(lines[0], "STREAMS")) << lines[0];

  // The view ends by itself once its job has.
  ASSERT_EQ(oxpeers::endJob(jm_.impl(), job, 2, kEvJobCancelled, {}, "test"),
            oxpeers::JobEndResult::kEnded);
  // The exit code is the view's and not the job's: the job ended in failure, yet the view returns
  // 0. Waiting also collects the final frame for the check below.
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_TRUE(has(lastFrame(output_).at(1), "failure")) << output_;
}

// Unlike a job that ends in failure, a job that does not exist makes the program itself fail with
// 1.
TEST_F(LiveViewTerminalTest, AnUnknownJobFails) {
  startLive(80, 24, {"999"});
  EXPECT_EQ(waitForExit(), 1);
  EXPECT_NE(output_.find("no job 999 (code 2)"), std::string::npos) << output_;
}

}  // namespace
