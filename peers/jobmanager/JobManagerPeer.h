#pragma once
// The reference Job Manager (service "JobManager"): a real server on the wire
// of the session layer that keeps its jobs in SQLite, answers the records the
// job clients send with the reply kinds they expect, and refuses records whose
// job token does not match the job.
//
// Thread-safety: every public operation may be called from any thread while
// the peer serves connections.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/common/PeerBase.h"
#include "platform/wire/records/CoreRecords.h"

namespace oxpeers {

// Where agents and OXD look for the Job Manager when its address names no
// port, and where the program listens unless told otherwise.
constexpr uint16_t kJobManagerDefaultPort = 8400;

struct JobManagerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;                // 0: an ephemeral port
  std::string dbPath = ":memory:";  // SQLite file, or ":memory:"
  std::string logDir;               // the peer's own log; empty: none
};

struct NewJob {
  std::string client = "client1";
  int32_t jobType = 4;               // operation type, 4 backup
  int64_t jobId = 0;                 // 0: the next free id
  std::optional<std::string> token;  // unset: 32 random hex characters
};

struct CreatedJob {
  int64_t jobId = 0;
  std::string token;
};

struct PendingCauseView {
  int32_t messageId = 0;  // the event's message id, from the blob
  int64_t pendingValue1 = 0, pendingValue2 = 0, pendingValue3 = 0;
  int64_t messageType = 0;
  int64_t pendingFlag1 = 0, pendingFlag2 = 0;
  uint32_t alertColorLevel = 0, popupFlags = 0, popupArgument = 0;
  int32_t customMessageId = 0;
  std::vector<int64_t> jobIds;         // the record's whole list
  std::vector<uint8_t> eventBlob;      // as received, terminating zero included
  std::vector<std::string> arguments;  // decoded streamed arguments, as text
};

struct ActivityView {
  int32_t messageId = 0;
  std::vector<int64_t> jobIds;
  std::vector<uint8_t> eventBlob;
  std::vector<std::string> arguments;
};

struct CompletionView {
  int32_t opType = 0, jobStatus = 0, statusFor = 0, restartPhase = 0;
  int32_t completeFlag = 0, completionMode = 0, completeValue = 0, pendingCause = 0;
  std::string applicationName;
};

struct JobView {
  int64_t jobId = 0;
  std::string token;
  std::string client;
  int32_t jobType = 0;
  uint64_t state = 0;
  uint64_t stateFlag = 0;
  int32_t phase = 0;
  int32_t progress = 0;  // after replace (mode 0) and add (mode 2)
  std::string mediaAgent;
  int64_t lastAliveTime = 0;                    // seconds since the epoch, 0: never
  bool running = true;                          // false once a whole-job completion arrived
  std::vector<PendingCauseView> pendingCauses;  // in arrival order
  std::vector<ActivityView> activities;
  std::vector<CompletionView> completions;
  std::map<uint32_t, uint64_t> received;  // how many records of each type were stored for it
  // The types of its newest records (up to kKeptArrivals), in arrival order;
  // kept in memory only, for tests and the console.
  std::vector<uint32_t> arrivals;
};

class JobManagerPeer : public PeerBase {
 public:
  explicit JobManagerPeer(JobManagerOptions options = {});
  ~JobManagerPeer();  // stops
  JobManagerPeer(const JobManagerPeer&) = delete;
  JobManagerPeer& operator=(const JobManagerPeer&) = delete;

  // Opens the database and listens. False with the reason on failure.
  // Started again after stop(), it keeps its jobs and listens on the same
  // port, so a test can take the Job Manager away from its clients and give
  // it back.
  bool start(std::string* why = nullptr);
  void stop();

  // A job created and stored; job id 0 and no token when it could not be
  // stored (see tryCreateJob for the reason).
  CreatedJob createJob(const NewJob& job = {});
  std::optional<CreatedJob> tryCreateJob(const NewJob& job, std::string* why);
  std::optional<JobView> getJob(int64_t jobId) const;
  std::vector<int64_t> listJobs() const;

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxpeers
