// Agent processes stopped for real: the test program runs itself again as an
// agent (chosen by OXCTRL_AGENT before the tests start), the Job Manager stops
// the agent's job through OXD, and the agent's exit status and OXD's view of
// the hand-shake are checked.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "jobctrl/JobCtrlFixture.h"
#include "platform/wire/records/ControlRecords.h"

extern char** environ;

namespace {

// The fallback applies only to an unset variable; one that is set but empty comes back as "".
const char* env(const char* name, const char* fallback = "") {
  const char* v = getenv(name);
  return v ? v : fallback;
}

// The agent's reports go to descriptor 3, apart from what gtest prints.
constexpr int kReportFd = 3;

// Writes straight to the descriptor in one call, so no line sits in a buffer that would be lost
// when the agent ends abruptly. Status 3 keeps a broken report pipe apart from 2, a failed Init.
void say(const std::string& line) {
  const std::string text = line + "\n";
  if (write(kReportFd, text.data(), text.size()) < 0) _exit(3);
}

// The agent: Init, then per OXCTRL_AGENT
//   "stop":     poll checkQuitFlag, report the operation, finishedWork;
//   "finish":   finishedWork at once;
//   "badsem":   remove the control semaphore's name, then finishedWork.
[[noreturn]] void runAgent(const std::string& mode) {
  OXJobCtrlClient client(OXJobCtrlClient::VERBOSE_DETAIL);
  const bool single = std::string(env("OXCTRL_SINGLE")) == "1";
  const auto flag = static_cast<ControlFlags>(atoi(env("OXCTRL_FLAG", "1")));
  const bool ok =
      client.Init(atoll(env("OXCTRL_JOB")), env("OXCTRL_SERVER"), flag, OXS_PLATFORMTYPE_CLIENT,
                  false, single, env("OXCTRL_TOKEN"), "client1", false);
  say(ok ? "registered" : "init failed");
  if (!ok) _exit(2);
  if (mode == "stop") {
    while (!client.checkQuitFlag()) usleep(200);
    say("quit " + std::to_string(client.getJMControlOperation()));
  } else if (mode == "badsem") {
    char name[OXJobCtrlClient::kMaxSemaphoreName];
    client.getSemaphoreName(name);
    int error = 0;
    OXSemaphorUtil::removeSemaphor(name, error);
  }
  client.finishedWork(0);
}

// An agent becomes one once the program has started (every static of the
// library is set up) and before any test runs.
class AgentSwitch : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mode = getenv("OXCTRL_AGENT");
    if (mode && *mode) runAgent(mode);
  }
};
::testing::Environment* const agentSwitch = ::testing::AddGlobalTestEnvironment(new AgentSwitch);

}  // namespace

namespace oxtest {
namespace {

class Agent {
 public:
  Agent(const std::string& mode, const std::vector<std::pair<std::string, std::string>>& vars) {
    // The child's environment is made here: between fork and exec it may only
    // make async-signal-safe calls, since the peers' threads of this process
    // may hold the allocator's lock at the moment of the fork.
    std::vector<std::pair<std::string, std::string>> all = vars;
    all.emplace_back("OXCTRL_AGENT", mode);
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& v : all) replaced = replaced || v.first == name;
      if (!replaced) entries.push_back(entry);
    }
    for (const auto& v : all) entries.push_back(v.first + "=" + v.second);
    std::vector<char*> env;
    for (std::string& entry : entries) env.push_back(&entry[0]);
    env.push_back(nullptr);
    char name[] = "test_jobctrl";
    char* argv[] = {name, nullptr};
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0) return;
    int fds[2];
    if (pipe(fds) != 0) {
      close(null);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], kReportFd);
      dup2(null, STDOUT_FILENO);
      close(null);
      if (fds[0] != kReportFd) close(fds[0]);
      if (fds[1] != kReportFd) close(fds[1]);
      execve("/proc/self/exe", argv, env.data());
      _exit(127);
    }
    close(null);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Agent() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // The next line the agent writes, or "" when none comes within `ms`.
  std::string readLine(int ms = 10000) {
    // One read may bring several lines; the surplus stays in buffer_ for the next call. The
    // timeout applies to each poll, so a line arriving in pieces can take longer than `ms`. End of
    // file also gives "".
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status, or -1 when the agent did not end within `ms`.
  int exitStatus(int ms = 10000) {
    for (int waited = 0; waited <= ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by signal is mapped as a shell does it: SIGKILL (9) gives 137, which no test
        // mistakes for a status of 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    return -1;
  }

  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class AgentProcessTest : public JobCtrlFixture {
 protected:
  void SetUp() override {
    JobCtrlFixture::SetUp();
    job_ = createJob();
  }

  std::vector<std::pair<std::string, std::string>> vars(const char* flag = "1",
                                                        bool single = false) {
    return {{"OXCTRL_JOB", std::to_string(job_.jobId)},
            {"OXCTRL_SERVER", hubmasterName()},
            {"OXCTRL_TOKEN", job_.token},
            {"OXCTRL_FLAG", flag},
            {"OXCTRL_SINGLE", single ? "1" : "0"}};
  }

  // Matches the pid as well as the job, because one test may run several agents under the same
  // job_.
  bool sawUnregistration(long pid) {
    for (const auto& r : oxpeers::oxdControl(oxd()).unregistrations())
      if (r.processId == pid && r.jobId == job_.jobId) return true;
    return false;
  }

  oxpeers::CreatedJob job_;
};

TEST_F(AgentProcessTest, AStoppedAgentQuitsWithTheOperationAndExitsZero) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-threaded" : "control thread");
    Agent agent("stop", vars("1", single));
    noteProcess(agent.pid());
    ASSERT_EQ(agent.readLine(), "registered");

    oxpeers::JobStopResult result = oxpeers::stopJob(jobManager(), job_.jobId, 5, 10000);
    EXPECT_TRUE(result.delivered) << result.text;
    EXPECT_EQ(result.errorCode, oxpeers::kOxdStopOk);
    EXPECT_EQ(result.processCount, 1u);
    EXPECT_EQ(result.stoppedCount, 1u);
    EXPECT_EQ(agent.readLine(), "quit 5");
    EXPECT_EQ(agent.exitStatus(), 0);
    EXPECT_TRUE(waitUntil([&] { return sawUnregistration(agent.pid()); }));
    EXPECT_TRUE(
        waitUntil([&] { return oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).empty(); }));
    auto stops = oxpeers::stopRequests(jobManager(), job_.jobId);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back().operation, 5);
    EXPECT_EQ(stops.back().stoppedCount, 1u);
  }
  EXPECT_EQ(oxpeers::oxdControl(oxd()).waitReleasedCount(), 2u);
}

// With flag 7 the agent still leaves its polling loop, but the operation it reports is 0, not the
// 4 passed to stopJob.
TEST_F(AgentProcessTest, AMonitorAgentIsSignalledWithoutAHandShake) {
  Agent agent("stop", vars("7"));
  noteProcess(agent.pid());
  ASSERT_EQ(agent.readLine(), "registered");
  ASSERT_TRUE(waitForRegistrations(job_.jobId, 1));
  oxpeers::JobStopResult result = oxpeers::stopJob(jobManager(), job_.jobId, 4, 10000);
  EXPECT_EQ(result.errorCode, oxpeers::kOxdStopOk);
  EXPECT_EQ(result.processCount, 1u);
  EXPECT_EQ(agent.readLine(), "quit 0");
  EXPECT_EQ(agent.exitStatus(), 0);
  EXPECT_TRUE(waitUntil([&] { return sawUnregistration(agent.pid()); }));
}

TEST_F(AgentProcessTest, AnAgentThatFinishesUnstoppedUnregistersAndExitsZero) {
  Agent agent("finish", vars());
  noteProcess(agent.pid());
  ASSERT_EQ(agent.readLine(), "registered");
  EXPECT_EQ(agent.exitStatus(), 0);
  EXPECT_TRUE(waitUntil([&] { return sawUnregistration(agent.pid()); }));
  EXPECT_EQ(oxpeers::stopJob(jobManager(), job_.jobId, 5, 100).errorCode,
            oxpeers::kOxdErrNoProcess);
}

TEST_F(AgentProcessTest, AFailedReleaseOfTheControlSemaphoreExitsOne) {
  Agent agent("badsem", vars());
  noteProcess(agent.pid());
  ASSERT_EQ(agent.readLine(), "registered");
  EXPECT_EQ(agent.exitStatus(), 1);
  EXPECT_TRUE(debugLogContains("Failed to release resource for JobID [" +
                               std::to_string(job_.jobId) + "]. ErrCode [2]"));
}

TEST_F(AgentProcessTest, FaultInjectionQuitExitsOneAfterRegistering) {
  setSetting("Base", "sJobCtrlDebug", "Quit");
  Agent agent("finish", vars());
  noteProcess(agent.pid());
  EXPECT_EQ(agent.exitStatus(), 1);
  EXPECT_TRUE(oxd().waitForReceived(JMNWRegisterToOXD70::kType, 1));
  EXPECT_EQ(agent.readLine(100), "");  // Init never returned
  // The process is gone without unregistering; its semaphore stays behind
  // (the process created it), so remove it here.
  int error = 0;
  OXSemaphorUtil::removeSemaphor(
      (std::to_string(job_.jobId) + "_" + std::to_string(agent.pid())).c_str(), error);
  EXPECT_EQ(error, 0);
}

TEST_F(AgentProcessTest, FaultInjectionNoRegAndNoRespNeverReturnFromInit) {
  struct Case {
    const char* value;
    const char* line;
    uint64_t registrations;
  };
  const Case cases[] = {{"NO REG", "Debug key set to NO REG, so loop", 0},
                        {"no resp", "Debug key set to NO RESP, so sleep", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setSetting("Base", "sJobCtrlDebug", c.value);
    Agent agent("finish", vars());
    noteProcess(agent.pid());
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = debugLogContains(c.line);
      if (!seen) usleep(5000);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(agent.readLine(200), "");
    EXPECT_EQ(oxd().receivedCount(JMNWRegisterToOXD70::kType), c.registrations);
    agent.kill9();
    int error = 0;
    OXSemaphorUtil::removeSemaphor(
        (std::to_string(job_.jobId) + "_" + std::to_string(agent.pid())).c_str(), error);
  }
}

}  // namespace
}  // namespace oxtest
