#pragma once
// Records only the reference Job Manager and OXD exchange about the agent
// processes of a job: the Job Manager asks the OXD of the agent's machine to
// stop every process registered for the job (OXD answers once the processes
// have stopped or the wait is over) or how many of them still run; OXD tells
// the Job Manager when the last registered process of a job ended without
// unregistering. Documented in docs/peers.md.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWPeerStopJob {
  static constexpr uint32_t kType = 0x7F000501;
  int64_t jobId;
  int32_t operation;  // OXJobCntlOp, written into each process's control area
  uint32_t waitMs;    // how long OXD waits for each process to confirm
  char jobToken[64];  // must match the token the processes registered with
};
static_assert(sizeof(JMNWPeerStopJob) == 80, "JMNWPeerStopJob layout");
static_assert(offsetof(JMNWPeerStopJob, operation) == 8, "layout");
static_assert(offsetof(JMNWPeerStopJob, waitMs) == 12, "layout");
static_assert(offsetof(JMNWPeerStopJob, jobToken) == 16, "layout");

struct JMNWPeerStopJobReply {
  static constexpr uint32_t kType = 0x7F000502;
  int64_t jobId;
  int32_t errorCode;      // 0 all stopped in time; 2 no process; 13 token; 110 not in time
  uint32_t processCount;  // processes signalled
  uint32_t stoppedCount;  // processes that confirmed within the wait
  uint32_t pad0;
  char errorText[256];
};
static_assert(sizeof(JMNWPeerStopJobReply) == 280, "JMNWPeerStopJobReply layout");
static_assert(offsetof(JMNWPeerStopJobReply, errorCode) == 8, "layout");
static_assert(offsetof(JMNWPeerStopJobReply, processCount) == 12, "layout");
static_assert(offsetof(JMNWPeerStopJobReply, stoppedCount) == 16, "layout");
static_assert(offsetof(JMNWPeerStopJobReply, errorText) == 24, "layout");

// OXD to the Job Manager: the last process registered for the job is gone
// (ended, killed, or its id taken by another process) without having
// unregistered. Answered with JMNWAck: 0 the job was ended with a failure
// now, 3 it had ended already, 2 unknown job, 13 the token does not match.
struct JMNWPeerAgentGone {
  static constexpr uint32_t kType = 0x7F000503;
  int64_t jobId;
  int64_t processId;
  char jobToken[64];      // the token the process registered with
  char processName[256];  // its program name, for the job's pending cause
};
static_assert(sizeof(JMNWPeerAgentGone) == 336, "JMNWPeerAgentGone layout");
static_assert(offsetof(JMNWPeerAgentGone, processId) == 8, "layout");
static_assert(offsetof(JMNWPeerAgentGone, jobToken) == 16, "layout");
static_assert(offsetof(JMNWPeerAgentGone, processName) == 80, "layout");

// The pending causes of the jobs the Job Manager ends itself; their texts are
// in the message catalogue.
constexpr uint32_t kEvAgentProcessGone = 0x7F000010;  // %1 program name, %2 process id
constexpr uint32_t kEvJobCancelled = 0x7F000011;

// The Job Manager to OXD: how many processes registered for the job still
// run. OXD first drops the registrations of those that are gone (and tells
// the Job Manager as above).
struct JMNWPeerJobProcesses {
  static constexpr uint32_t kType = 0x7F000504;
  int64_t jobId;
  char jobToken[64];
};
static_assert(sizeof(JMNWPeerJobProcesses) == 72, "JMNWPeerJobProcesses layout");
static_assert(offsetof(JMNWPeerJobProcesses, jobToken) == 8, "layout");

struct JMNWPeerJobProcessesReply {
  static constexpr uint32_t kType = 0x7F000505;
  int64_t jobId;
  int32_t errorCode;      // 0, or 13 when processes run under another token
  uint32_t processCount;  // registered processes that run
};
static_assert(sizeof(JMNWPeerJobProcessesReply) == 16, "JMNWPeerJobProcessesReply layout");
static_assert(offsetof(JMNWPeerJobProcessesReply, errorCode) == 8, "layout");
static_assert(offsetof(JMNWPeerJobProcessesReply, processCount) == 12, "layout");

namespace oxwire {
extern const RecordDesc kPeerControlRecords[];
extern const size_t kPeerControlRecordCount;
}  // namespace oxwire
