#include "support/AgentProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace oxtest {

int runSampleAgent(const std::string& name, const std::vector<std::string>& args) {
  const std::string program = std::string(OXTEST_BINARY_DIR) + "/examples/" + name;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string builtProgram(const std::string& relativePath) {
  return std::string(OXTEST_BINARY_DIR) + "/" + relativePath;
}

namespace {
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const std::string& outputStem, int umaskValue) {
  stem_ = outputStem;
  const std::string out = stem_ + ".out", err = stem_ + ".err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Emptied here, not in the child: a file left by an earlier child under the
  // same name must not be read as this one's output.
  std::ofstream(out, std::ios::trunc).close();
  std::ofstream(err, std::ios::trunc).close();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (umaskValue >= 0) umask(static_cast<mode_t>(umaskValue));
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ChildProcess::output() const { return readWhole(stem_ + ".out"); }
std::string ChildProcess::errors() const { return readWhole(stem_ + ".err"); }

bool ChildProcess::signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace oxtest
