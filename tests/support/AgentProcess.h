#pragma once
// Runs one of the sample agents as its own process, the way an installation
// starts it, and waits for it to end.

#include <sys/types.h>

#include <string>
#include <vector>

namespace oxtest {

// The agent `name` built beside the tests (examples/<name>), run with `args`
// in the test's environment. Its exit status, or -1 when it could not be
// started or did not exit normally.
int runSampleAgent(const std::string& name, const std::vector<std::string>& args);

// A program of this build run as a child process: its standard output and
// error go to files beside each other, so a test can wait for a line and
// read what it said. The destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `path` with `args`; output goes to `outputStem`.out and .err. With
  // `umaskValue` not negative the child runs under that umask.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const std::string& outputStem, int umaskValue = -1);
  pid_t pid() const { return pid_; }

  // Waits (real time, bounded) until the standard output holds `text`.
  bool waitForOutput(const std::string& text, int timeoutMs = 10000) const;
  std::string output() const;
  std::string errors() const;

  // Sends `signal`.
  bool signal(int signal) const;
  // Waits for the child to end: its exit status, or -1 when it was killed by
  // a signal or did not end within the time.
  int wait(int timeoutMs = 10000);

 private:
  pid_t pid_ = -1;
  std::string stem_;
};

// A program of this build (peers/oxjobmanager, examples/backup_agent, ...).
std::string builtProgram(const std::string& relativePath);

}  // namespace oxtest
