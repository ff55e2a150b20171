/*
 * Ends a job on the Job Manager's own account. endJob writes a pending cause, a whole-job
 * completion and the cleared running flag as one durable write, and calls the job-ended listeners
 * once that write has succeeded. The agent-gone handler checks the job's token, has endJob end the
 * job as a failure, and turns the result into an ack code. When nothing was stored it closes the
 * connection without an ack.
 */
#include "peers/jobmanager/JobEnd.h"

#include <cstring>
#include <string>

#include "platform/EvMessageIds.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

// Has to equal the constant of the same name in CoreHandlers.cpp, so that both write the same
// status_for for a whole-job completion.
constexpr int32_t kStatusForWholeJob = 2;
constexpr int32_t kJobStatusFailure = 2;

// The event as an agent would send it in a pending cause: the platform's
// MsgEvent with its streamed arguments, so that it is shown like any other.
std::vector<uint8_t> eventBlob(int64_t jobId, uint32_t messageId,
                               const std::vector<EvArgument>& arguments) {
  // The event is built in place in a buffer of the largest size, then cut to the length its header
  // gives.
  std::vector<uint8_t> area(kMsgEventMaxSize);
  auto* event = reinterpret_cast<MsgEvent*>(area.data());
  EvEvent builder("JobManager");
  // endJob does not test for the empty result: the cause is then stored with an empty blob, its
  // message id and arguments still in their own columns.
  if (!builder.setMsgEvent(event, jobId, area.size())) return {};
  builder << arguments;
  builder.setMsgEventArguments();
  event->messageId = messageId;
  event->level = kEvLevelMajor;
  // Read before the release, so that the event is not touched after the builder has let go of it.
  const uint32_t length = event->length;
  builder.releaseMsgEvent(event);
  area.resize(length);
  return area;
}

// The form decodeEvent gives the arguments column: "a" and "b" become a, 0x1f, b; no arguments
// give an empty text.
std::string joinedArguments(const std::vector<EvArgument>& arguments) {
  std::string text;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) text.push_back('\x1f');
    text += arguments[i].AsString();
  }
  return text;
}

// A record field filled to its last byte has no terminator, so the scan stops at `size`.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

void onAgentGone(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWPeerAgentGone>();
  if (!r) return;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  const std::string program = field(r->processName, sizeof r->processName);
  const JobEndResult result = endJob(
      jm, r->jobId, kJobStatusFailure, kEvAgentProcessGone,
      {EvArgument::Text(program.c_str()), EvArgument::ULong(static_cast<uint64_t>(r->processId))},
      "OXD");
  // An ack of 0 follows the durable write, so it tells the sender that the end is stored.
  switch (result) {
    case JobEndResult::kEnded:
      jm.log.warning(
          "JobManager: job %lld ended with a failure: its agent process %lld (%s) is gone",
          static_cast<long long>(r->jobId), static_cast<long long>(r->processId), program.c_str());
      context.replyAck(0);
      return;
    case JobEndResult::kNotRunning:
      // It completed before its process went: nothing to end.
      context.replyAck(kJmErrJobNotRunning);
      return;
    case JobEndResult::kUnknownJob:
      context.replyAck(kJmErrUnknownJob);
      return;
    case JobEndResult::kNotStored:
      break;
  }
  // No answer: OXD sends the notice again at its next check.
  context.closeAfterReply();
}

}  // namespace

JobEndResult endJob(JobManagerPeer::Impl& jm, int64_t jobId, int32_t jobStatus, uint32_t messageId,
                    const std::vector<EvArgument>& arguments, const std::string& by) {
  const std::vector<uint8_t> blob = eventBlob(jobId, messageId, arguments);
  // Stays so if the write fails before its work has set a result.
  JobEndResult result = JobEndResult::kNotStored;
  std::string why;
  // One write, all of it or nothing: a cause without its completion would be
  // half an end.
  const bool stored = jm.store.write(
      [&] {
        // The flag is read in the same write that clears it, so the decision and the change stay
        // together.
        Statement job = jm.store.prepare("SELECT running FROM jobs WHERE job_id = ?");
        job.bind(1, jobId);
        if (!job.step()) {
          result = JobEndResult::kUnknownJob;
          return;
        }
        // Returning here writes nothing, yet the write itself can succeed; `result`, not `stored`,
        // tells the caller why.
        if (job.int64(0) == 0) {
          result = JobEndResult::kNotRunning;
          return;
        }
        const std::string list = std::to_string(jobId);
        jm.store
            .prepare(
                "INSERT INTO pending_causes (job_id, message_id, job_ids, event_blob, arguments)"
                " VALUES (?, ?, ?, ?, ?)")
            .bind(1, jobId)
            .bind(2, static_cast<int64_t>(messageId))
            .bind(3, list)
            .bindBlob(4, blob.data(), blob.size())
            .bind(5, joinedArguments(arguments))
            .run();
        jm.store
            .prepare(
                "INSERT INTO completions (job_id, job_status, status_for, application_name)"
                " VALUES (?, ?, ?, ?)")
            .bind(1, jobId)
            .bind(2, static_cast<int64_t>(jobStatus))
            .bind(3, static_cast<int64_t>(kStatusForWholeJob))
            .bind(4, by)
            .run();
        // From here a second endJob gets kNotRunning, and "is job running" is answered with
        // kJmErrJobNotRunning.
        jm.store.prepare("UPDATE jobs SET running = 0 WHERE job_id = ?").bind(1, jobId).run();
        result = JobEndResult::kEnded;
      },
      Durability::kDurable, WriteTag{jobId, 0}, &why);
  // The work may have set kEnded before the write failed; without this the listeners would give
  // back the streams of a job still stored as running.
  if (!stored) result = JobEndResult::kNotStored;
  // Called outside the write, so the listeners act only on an end that is stored.
  if (result == JobEndResult::kEnded) jm.jobEnded(jobId);
  if (result == JobEndResult::kNotStored)
    jm.log.error("JobManager: job %lld could not be ended: not stored: %s",
                 static_cast<long long>(jobId), why.c_str());
  return result;
}

void registerAgentGoneHandler(JobManagerPeer::Impl& jm) {
  addRequestHandler(jm, JMNWPeerAgentGone::kType, onAgentGone);
}

}  // namespace oxpeers
