#pragma once
// What the stream tests share: a client that shows its request handles, the
// Job Manager's view of a job's streams, and the check that a test left no
// semaphore or shared-memory area of its requests behind.

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobclient/JobClientTestSupport.h"
#include "peers/jobmanager/StreamPool.h"
#include "peers/oxd/OxdControl.h"
#include "platform/OXPlatformInfo.h"
#include "platform/wire/records/StreamRecords.h"

namespace oxtest {

class StreamClient : public TestClient {
 public:
  using OXJobClient::resourceSemaphore;
  using OXJobClient::resourceShm;
  using OXJobClient::resourceShmId;
  bool hasHandles() const {
    return resourceSemaphore != nullptr || resourceShm != nullptr || resourceShmId != 0;
  }
};

// The key at the end of a request id ("..._WAIT$<key>"), 0 when none.
inline key_t keyOf(const char* requestId) {
  const char* dollar = std::strchr(requestId, '$');
  return dollar ? static_cast<key_t>(std::strtol(dollar + 1, nullptr, 10)) : 0;
}

class StreamTest : public JobClientTest {
 protected:
  void SetUp() override {
    JobClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stream_.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                   job_.token.c_str()))
        << logsOf(job_.jobId);
    // The job's agent is registered with OXD, as it is when a job runs: the
    // Job Manager takes a direct request only then.
    ASSERT_TRUE(agent_.Init(job_.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                            OXS_PLATFORMTYPE_CLIENT, false, true, job_.token.c_str(), "client1",
                            false))
        << logsOf(job_.jobId);
  }

  void TearDown() override {
    agent_.finishedWorkWithoutExit();
    // The unregistration is one-way: OXD lets go of the wait semaphore once
    // it has it.
    for (int i = 0; i < 2000 && !oxpeers::oxdControl(oxd()).registrationsOf(job_.jobId).empty();
         ++i)
      usleep(1000);
    stream_.freeOpenHandles();
    expectNoLeftovers();
    JobClientTest::TearDown();
  }

  oxpeers::StreamPool& pool() { return oxpeers::streamPool(jobManager()); }
  oxpeers::StreamJobView streams(int64_t jobId) { return pool().view(jobId); }

  // Every request the Job Manager saw names a semaphore and an area: none of
  // them may outlive the test. Extra keys and names (made by the test itself)
  // are checked too.
  // Keys are drawn from the time and rand(), so another test process running
  // at the same second may hold the same key: only an area this process made
  // is the test's own.
  static bool ourArea(key_t key) {
    const int id = shmget(key, 0, 0);
    shmid_ds info{};
    return id != -1 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_cpid == getpid();
  }

  void expectNoLeftovers() {
    const std::string prefix = "sem." + oxplat::ipcNamePrefix();
    for (int64_t id : jobManager().listJobs()) {
      for (const JMNWAllocateAdditionalStreams80& r : streams(id).requests) {
        const key_t key = keyOf(r.requestId);
        if (key == 0) continue;
        EXPECT_FALSE(ourArea(key)) << "shared memory " << key << " left behind";
      }
    }
    if (DIR* dir = opendir("/dev/shm")) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        EXPECT_FALSE(name.compare(0, prefix.size(), prefix) == 0 &&
                     name.find("_WAIT") != std::string::npos)
            << "semaphore " << name << " left behind";
      }
      closedir(dir);
    }
  }

  // A debug line with exactly this job id column, tag and text.
  bool hasDebugLine(long long jobId, const char* tag, const std::string& text) const {
    const std::string tail = "\t" + std::to_string(jobId) + "\t" + tag + "\t" + text;
    for (const std::string& line : debugLogLines()) {
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    }
    return false;
  }

  // An event of this severity, id and job id whose streamed arguments include
  // `argument`.
  bool hasEvent(const std::string& severity, uint32_t id, long long jobId,
                const std::string& argument) const {
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08X", id);
    for (const std::string& line : eventLogLines()) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      if (fields.size() >= 10 && fields[3] == severity && fields[5] == idText &&
          fields[6] == std::to_string(jobId) && fields[9].find(argument) != std::string::npos)
        return true;
    }
    return false;
  }

  StreamClient stream_;
  OXJobCtrlClient agent_{OXJobCtrlClient::VERBOSE_DETAIL};
};

}  // namespace oxtest
