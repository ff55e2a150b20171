#pragma once
// The Job Manager's stop of a job, the way a user kills or suspends it: it
// asks the OXD of the machine the job's client runs on to stop every process
// registered for the job, and waits for OXD's answer. The job's state then
// follows what the agent reports (its completion), as for any other end.
//
// Where a client's OXD listens is known per client name
// (setClientOxdAddress); a client without an entry is taken to run on this
// machine, whose OXD address comes from the instance's settings.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"

namespace oxpeers {

struct JobStopResult {
  bool delivered = false;  // OXD was reached and answered
  int32_t errorCode = -1;  // OXD's code (OxdControl.h), or -1 when not delivered
  std::string text;        // OXD's text, or why it was not reached
  uint32_t processCount = 0;
  uint32_t stoppedCount = 0;
};

struct StopRequestView {
  int32_t operation = 0;
  int32_t errorCode = 0;
  uint32_t stoppedCount = 0;
};

// Adds the stop's tables and its sessions to OXD; once, as the peer is built.
void setUpStopJob(JobManagerPeer::Impl& jm);
// Whether sessions to OXD stay open between stops (not while the peer is
// stopped: a stopped Job Manager holds no connections).
void keepOxdSessions(JobManagerPeer::Impl& jm, bool kept);
// A stop keeps what it needs of a running job in memory; a job made again
// under its id (new token, client) is read afresh.
void forgetStopTarget(JobManagerPeer::Impl& jm, int64_t jobId);

// The mangled address ("host*name*port*port") of the OXD of `client`.
void setClientOxdAddress(JobManagerPeer& jm, const std::string& client, const std::string& address);
// Where the OXD of `client` listens: its entry, else this machine's OXD.
std::string clientOxdAddress(JobManagerPeer::Impl& jm, const std::string& client);

// Stops the job with `operation` (OXJobCntlOp). `waitMs` bounds how long OXD
// waits for each process to confirm; the call waits for that plus a margin.
// Unknown jobs and jobs that no longer run are not sent to OXD.
JobStopResult stopJob(JobManagerPeer& jm, int64_t jobId, int32_t operation,
                      uint32_t waitMs = 30000);

// The job's current attempt: 1 until a resume, one more with each.
struct AttemptView {
  uint32_t attempt = 1;
  uint32_t stopsDelivered = 0;  // stops under way or delivered since the attempt began
};
AttemptView attemptOf(JobManagerPeer& jm, int64_t jobId);
// Starts the job's next attempt; call inside the store's `write`.
bool startNewAttempt(JobManagerPeer::Impl& jm, int64_t jobId);
// The attempt of every job that was resumed or stopped, for the list.
std::map<int64_t, AttemptView> attemptsByJob(JobManagerPeer& jm);

struct JobProcessesResult {
  bool delivered = false;     // OXD was reached and answered
  int32_t errorCode = -1;     // OXD's code, -1 when not delivered
  uint32_t processCount = 0;  // registered processes of the job that still run
  std::string text;           // why OXD was not reached
};
// Asks the OXD of the job's client how many processes registered for the job
// still run (OXD drops those that are gone first).
JobProcessesResult jobProcesses(JobManagerPeer& jm, int64_t jobId);

// Whether the job runs and OXD of its client has a process registered for it:
// what the direct stream request, which carries no token, must show. False
// with the reason.
bool agentRegisteredWithOxd(JobManagerPeer::Impl& jm, int64_t jobId, std::string* why);

// The stops asked for a job, oldest first.
std::vector<StopRequestView> stopRequests(JobManagerPeer& jm, int64_t jobId);
// Every job's stop requests, by job, from one statement.
std::map<int64_t, std::vector<StopRequestView>> stopRequestsByJob(JobManagerPeer& jm);

}  // namespace oxpeers
