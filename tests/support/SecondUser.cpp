#include "support/SecondUser.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace oxtest {

namespace {

// Runs a program with arguments, without a shell; its exit status.
int runCommand(const char* path, const std::vector<const char*>& args) {
  // Made before the fork: the child of a process with threads may only make
  // async-signal-safe calls before exec, and allocating is not one.
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(path, argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SecondUser::SecondUser() {
  if (geteuid() != 0) {
    reason_ = "needs root to create a second user";
    return;
  }
  static std::atomic<int> serial{0};
  name_ = "oxjt" + std::to_string(getpid()) + "x" + std::to_string(serial++);
  if (runCommand("/usr/sbin/useradd", {"useradd", "--system", "--no-create-home", "--user-group",
                                       "--shell", "/usr/sbin/nologin", name_.c_str()}) != 0) {
    reason_ = "useradd " + name_ + " failed";
    name_.clear();
    return;
  }
  const passwd* pw = getpwnam(name_.c_str());
  if (pw == nullptr || pw->pw_uid == 0) {
    reason_ = "user " + name_ + " not found after useradd";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

SecondUser::~SecondUser() {
  if (!name_.empty()) runCommand("/usr/sbin/userdel", {"userdel", name_.c_str()});
}

int SecondUser::runProgram(const std::string& path, const std::vector<std::string>& args,
                           int timeoutSeconds) const {
  if (!available()) return -1;
  // The build folder need not be open to other users (a checkout below
  // /root): the user runs a copy in a folder of its own.
  TempDir folder("oxjt-user-");
  if (!folder.ok() || chmod(folder.path().c_str(), 0711) != 0) return -1;
  const std::string copy = folder.path() + "/" + std::filesystem::path(path).filename().string();
  std::error_code error;
  std::filesystem::copy_file(path, copy, error);
  if (error || chmod(copy.c_str(), 0755) != 0) return -1;
  std::vector<char*> argv{const_cast<char*>(copy.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0 || setuid(0) == 0)
      _exit(250);
    execv(copy.c_str(), argv.data());
    _exit(250);
  }
  if (pid < 0) return -1;
  const time_t end = time(nullptr) + timeoutSeconds;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 250) return -1;
      return WEXITSTATUS(status);
    }
    if (r < 0 || time(nullptr) > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    usleep(2000);
  }
}

}  // namespace oxtest
