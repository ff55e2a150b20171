#pragma once
// Another Unix user for tests of what a hostile local user can do. Run as
// root, it creates a user of its own (a unique name, no home, no login
// shell) and removes it again; otherwise it is not available and the test
// skips with reason().

#include <sys/types.h>

#include <string>
#include <vector>

namespace oxtest {

class SecondUser {
 public:
  SecondUser();
  ~SecondUser();
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  bool available() const { return uid_ != 0; }
  const std::string& reason() const { return reason_; }
  uid_t uid() const { return uid_; }
  const std::string& name() const { return name_; }

  // Runs program `path` with `args` in a child process that has become this
  // user (groups, gid and uid dropped for good) and returns its exit status,
  // or -1 when the child could not become the user, did not exit normally or
  // did not end within `timeoutSeconds`. Between the fork and the exec the
  // child makes only async-signal-safe calls, so the test process may run
  // threads.
  int runProgram(const std::string& path, const std::vector<std::string>& args,
                 int timeoutSeconds = 30) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string reason_;
};

}  // namespace oxtest
