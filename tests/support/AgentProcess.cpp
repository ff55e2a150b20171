/*
 * Runs a program from the examples folder of the test binary directory and waits, without a time
 * limit, for it to end. The result is its exit code, or -1 if it could not be started or did not
 * exit normally.
 */
#include "support/AgentProcess.h"

#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace oxtest
