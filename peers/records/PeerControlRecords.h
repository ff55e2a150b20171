#pragma once
// Records only the reference Job Manager and OXD exchange to stop a job: the
// Job Manager asks the OXD of the agent's machine to stop every process
// registered for the job; OXD answers once the processes have stopped or the
// wait is over. Documented in docs/peers.md.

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

namespace oxpeers {
extern const oxwire::RecordDesc kPeerControlRecords[];
extern const size_t kPeerControlRecordCount;
}  // namespace oxpeers
