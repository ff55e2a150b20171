#pragma once
// Another Unix user for tests of what a hostile local user can do. Run as
// root, it creates a user of its own (a unique name, no home, no login
// shell) and removes it again; otherwise it is not available and the test
// skips with reason().

#include <sys/types.h>

#include <functional>
#include <string>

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

  // Runs `body` in a child process that has become this user (groups,
  // gid and uid dropped for good) and returns its result, or -1 when the
  // child could not become the user or did not end within `timeoutSeconds`.
  // The child only runs `body` and exits: it must not touch what other
  // threads of the test process hold locked.
  int run(const std::function<int()>& body, int timeoutSeconds = 30) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string reason_;
};

}  // namespace oxtest
