#pragma once
// The fixture of the job control tests: the peers of PeerFixture, and after
// each test a check that no control, wait or lock semaphore and no control
// area of this process (or of the agent processes it started) is left.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/oxd/OxdControl.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSharedMemUtil.h"
#include "support/PeerFixture.h"

namespace oxtest {

// Reaches the parts of the client a test must set up or read directly.
class TestCtrlClient : public OXJobCtrlClient {
 public:
  explicit TestCtrlClient(verboselevel level = VERBOSE_DETAIL) : OXJobCtrlClient(level) {}
  using OXJobCtrlClient::fetchValuesFromSharedMemory;
  bool hasControlSemaphore() const { return controlSemaphore != nullptr; }
  bool quitFlagRaw() const { return quitFlag.load(); }
  bool threadStarted() const { return controlThreadHandle.isStarted(); }
};

class JobCtrlFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    prefix_ = oxplat::ipcNamePrefix();
    processIds_.push_back(getpid());
    // Run by a service manager (INVOCATION_ID set) every client would act as
    // one thread of a shared process; the tests choose that themselves.
    if (const char* id = getenv("INVOCATION_ID")) savedInvocationId_ = id;
    unsetenv("INVOCATION_ID");
  }

  void TearDown() override {
    if (!savedInvocationId_.empty())
      setenv("INVOCATION_ID", savedInvocationId_.c_str(), 1);
    else
      unsetenv("INVOCATION_ID");
    PeerFixture::TearDown();  // OXD removes whatever it still holds
    EXPECT_EQ(leftoverSemaphores(), std::vector<std::string>());
    for (long pid : processIds_) {
      int error = 0;
      for (int key : {static_cast<int>(pid), oxpeers::OxdControl::controlAreaKey(pid)}) {
        void* area = OXSharedMemUtil::getSharedMemory(key, error);
        EXPECT_EQ(area, nullptr) << "control area of process " << pid << " left behind";
        if (area) {
          OXSharedMemUtil::deleteSharedMemory(area, error, 0);
          OXSharedMemUtil::removeSharedMemory(key, error);
        }
      }
    }
  }

  // Semaphore files of this test's instance still in /dev/shm.
  std::vector<std::string> leftoverSemaphores() const {
    std::vector<std::string> found;
    const std::string start = "sem." + prefix_;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, start.size(), start) == 0) found.push_back(name);
      }
      closedir(d);
    }
    return found;
  }

  bool semaphoreExists(const std::string& name) const {
    return access(("/dev/shm/sem." + prefix_ + name).c_str(), F_OK) == 0;
  }

  // A registration without acknowledgement (monitor, registration only)
  // reaches OXD some time after Init returned.
  bool waitForRegistrations(int64_t jobId, size_t count) {
    return waitUntil(
        [&] { return oxpeers::oxdControl(oxd()).registrationsOf(jobId).size() >= count; });
  }

  // Polls `done` for up to 5 s: for what one-way records make the peers do.
  static bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      usleep(1000);
    }
    return false;
  }

  void noteProcess(long pid) { processIds_.push_back(pid); }

  std::string prefix_;
  std::vector<long> processIds_;
  std::string savedInvocationId_;
};

}  // namespace oxtest
