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

// Every record of the peers' own family has a type code 0x7Fxxxxxx. A server
// accepts them only on a session that proved it speaks for the instance's
// peer (JMNWPeerAuthHello below), whichever way the session goes.
constexpr bool isPeerRecordType(uint32_t type) { return (type >> 24) == 0x7Fu; }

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

// The Job Manager asks the OXD of a job's client whether any process is
// registered for the job: the direct stream request carries no token, so it
// is granted only to a job whose agent OXD knows.
struct JMNWPeerJobRegistered {
  static constexpr uint32_t kType = 0x7F000503;
  int64_t jobId;
};
static_assert(sizeof(JMNWPeerJobRegistered) == 8, "JMNWPeerJobRegistered layout");

struct JMNWPeerJobRegisteredReply {
  static constexpr uint32_t kType = 0x7F000504;
  int64_t jobId;
  uint32_t processCount;  // registrations of the job, of any kind
  uint32_t reserved;
};
static_assert(sizeof(JMNWPeerJobRegisteredReply) == 16, "JMNWPeerJobRegisteredReply layout");
static_assert(offsetof(JMNWPeerJobRegisteredReply, processCount) == 8, "layout");

// OXD to the Job Manager: the last process registered for the job is gone
// (ended, killed, or its id taken by another process) without having
// unregistered. Answered with JMNWAck: 0 the job was ended with a failure
// now, 3 it had ended already, 2 unknown job, 13 the token does not match.
struct JMNWPeerAgentGone {
  static constexpr uint32_t kType = 0x7F000505;
  int64_t jobId;
  int64_t processId;
  char jobToken[64];      // the token the process registered with
  char processName[256];  // its program name, for the job's pending cause
};
static_assert(sizeof(JMNWPeerAgentGone) == 336, "JMNWPeerAgentGone layout");
static_assert(offsetof(JMNWPeerAgentGone, processId) == 8, "layout");
static_assert(offsetof(JMNWPeerAgentGone, jobToken) == 16, "layout");
static_assert(offsetof(JMNWPeerAgentGone, processName) == 80, "layout");

// The Job Manager to OXD: how many processes registered for the job still
// run. OXD first drops the registrations of those that are gone (and tells
// the Job Manager as above).
struct JMNWPeerJobProcesses {
  static constexpr uint32_t kType = 0x7F000506;
  int64_t jobId;
  char jobToken[64];
};
static_assert(sizeof(JMNWPeerJobProcesses) == 72, "JMNWPeerJobProcesses layout");
static_assert(offsetof(JMNWPeerJobProcesses, jobToken) == 8, "layout");

struct JMNWPeerJobProcessesReply {
  static constexpr uint32_t kType = 0x7F000507;
  int64_t jobId;
  int32_t errorCode;      // 0, or 13 when processes run under another token
  uint32_t processCount;  // registered processes that run
};
static_assert(sizeof(JMNWPeerJobProcessesReply) == 16, "JMNWPeerJobProcessesReply layout");
static_assert(offsetof(JMNWPeerJobProcessesReply, errorCode) == 8, "layout");
static_assert(offsetof(JMNWPeerJobProcessesReply, processCount) == 12, "layout");

// The proof that opens a session between the peers: each side shows that it
// holds the instance's peer key without sending it. The client (the side that
// connected) sends a fresh nonce; the server answers with its own nonce and
// an HMAC-SHA-256 over both; the client checks it and answers with its own
// HMAC over both; the server answers with the outcome. Until then the server
// accepts no other record of the peers' family on the session. Nonces and
// proofs travel as 64 lower-case hex characters.
struct JMNWPeerAuthHello {
  static constexpr uint32_t kType = 0x7F000801;
  char clientNonce[72];
};
static_assert(sizeof(JMNWPeerAuthHello) == 72, "JMNWPeerAuthHello layout");

struct JMNWPeerAuthChallenge {
  static constexpr uint32_t kType = 0x7F000802;
  int32_t errorCode;  // 0, or why the server will not go on (then no proof)
  uint32_t reserved;
  char serverNonce[72];
  char serverProof[72];
};
static_assert(sizeof(JMNWPeerAuthChallenge) == 152, "JMNWPeerAuthChallenge layout");
static_assert(offsetof(JMNWPeerAuthChallenge, serverNonce) == 8, "layout");
static_assert(offsetof(JMNWPeerAuthChallenge, serverProof) == 80, "layout");

struct JMNWPeerAuthProof {
  static constexpr uint32_t kType = 0x7F000803;
  char clientProof[72];
};
static_assert(sizeof(JMNWPeerAuthProof) == 72, "JMNWPeerAuthProof layout");

struct JMNWPeerAuthResult {
  static constexpr uint32_t kType = 0x7F000804;
  int32_t errorCode;  // 0 the session speaks for the instance's peer; 13 wrong proof
  uint32_t reserved;
  char errorText[256];
};
static_assert(sizeof(JMNWPeerAuthResult) == 264, "JMNWPeerAuthResult layout");
static_assert(offsetof(JMNWPeerAuthResult, errorText) == 8, "layout");

namespace oxpeers {
extern const oxwire::RecordDesc kPeerControlRecords[];
extern const size_t kPeerControlRecordCount;
}  // namespace oxpeers
