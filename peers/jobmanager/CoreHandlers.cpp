// The records of the job reporting core: status reports, keep-alive,
// completion and "is job running".

#include <cstring>

#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/EvEvent.h"
#include "platform/MDTime.h"
#include "platform/wire/records/CoreRecords.h"

namespace oxpeers {

namespace {

// The readable part of an event blob, stored next to the raw bytes. The message id stays 0 when
// there is no usable header.
struct DecodedEvent {
  int32_t messageId = 0;
  std::string arguments;  // unit-separator joined, as stored
};

// The event blob is the platform's MsgEvent: a little-endian header with the
// message id at byte 8, then the streamed arguments. A blob too short or
// malformed keeps what could be read; the raw bytes are stored regardless.
DecodedEvent decodeEvent(const char* blob, uint32_t length) {
  DecodedEvent event;
  if (!blob || length < kMsgEventHeaderSize) return event;
  const auto* p = reinterpret_cast<const uint8_t*>(blob);
  // Put together byte by byte, so the result does not depend on the host's byte order: 2A 01 00 00
  // gives 0x12A, or 298. The bytes are widened to unsigned first, since shifting a high byte into
  // the sign bit of an int would overflow.
  event.messageId = static_cast<int32_t>(uint32_t(p[8]) | uint32_t(p[9]) << 8 |
                                         uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24);
  std::vector<EvArgument> arguments;
  MsgEventGetArguments(blob, length, arguments);
  // The separator goes between arguments only, and an empty argument keeps its place: "a", "" and
  // "b" become a, two separators, b.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) event.arguments.push_back('\x1f');
    event.arguments += arguments[i].AsString();
  }
  return event;
}

// The jobs a list-carrying record applies to: each named job whose token the
// record carries. A job whose token does not match is skipped and counted as
// a refusal; the others are still updated.
std::vector<int64_t> acceptedJobs(JobManagerPeer::Impl& jm, MessageContext& context,
                                  const std::vector<int64_t>& ids, const char* token) {
  std::vector<int64_t> accepted;
  for (int64_t id : ids) {
    // The token's size is written out because the parameter is a plain pointer, on which sizeof
    // would give the size of the pointer.
    if (jm.checkToken(context.type(), id, token, 64) == TokenCheck::kOk)
      accepted.push_back(id);
    else
      context.markRefused();
  }
  // Logged only when the record named no job. A record whose jobs were all refused also gives an
  // empty result, but it has been marked refused above.
  if (ids.empty())
    jm.log.write("JobManager: message 0x%08x names no job, not stored", context.type());
  return accepted;
}

// Stores a list-carrying record for each job it names whose token it
// carries, in one transaction, and notes it received for each;
// `row(job, list)` writes the row of one job, `list` being the ids the record
// named, stored with it.
template <typename Record, typename Row>
void storeForAcceptedJobs(JobManagerPeer::Impl& jm, MessageContext& context, const Record& r,
                          Row row) {
  const std::vector<int64_t> ids = distinctJobIds(r.jobIds, r.jobCount);
  const std::vector<int64_t> jobs = acceptedJobs(jm, context, ids, r.jobToken);
  if (jobs.empty()) return;
  const std::string list = joinJobIds(ids);
  jm.storeRecord(context, jobs.front(), false, [&] {
    for (int64_t job : jobs) {
      row(job, list);
      jm.noteReceived(job, context.type());
    }
  });
}

// Adds a row per accepted job and record, so earlier causes remain as history. The event is
// decoded once, before the loop over the jobs.
void onPendingCause(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdatePendingCauseLoc70>();
  if (!r) return;
  const DecodedEvent event = decodeEvent(r->eventBlob, r->eventLength);
  storeForAcceptedJobs(jm, context, *r, [&](int64_t job, const std::string& list) {
    // Binds go by position: a new column needs a place in the column list, a question mark and a
    // bind with the matching number. The colour and popup flags pass through uint32_t, so a value
    // with the top bit set is stored as a positive number, -1 as 4294967295. A null blob is bound
    // with length 0, whatever length the record states.
    jm.store
        .prepare(
            "INSERT INTO pending_causes (job_id, message_id, value1, value2, value3,"
            " message_type, flag1, flag2, alert_color, popup_flags, popup_argument,"
            " custom_message_id, job_ids, event_blob, arguments)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, job)
        .bind(2, static_cast<int64_t>(event.messageId))
        .bind(3, r->pendingValue1)
        .bind(4, r->pendingValue2)
        .bind(5, r->pendingValue3)
        .bind(6, r->messageType)
        .bind(7, r->pendingFlag1)
        .bind(8, r->pendingFlag2)
        .bind(9, static_cast<int64_t>(static_cast<uint32_t>(r->alertColorLevel)))
        .bind(10, static_cast<int64_t>(static_cast<uint32_t>(r->popupFlags)))
        .bind(11, static_cast<int64_t>(r->popupArgument))
        .bind(12, static_cast<int64_t>(r->customMessageId))
        .bind(13, list)
        .bindBlob(14, r->eventBlob, r->eventBlob ? r->eventLength : 0)
        .bind(15, event.arguments)
        .run();
  });
}

// Works like onPendingCause: activities are added, not replaced, and the raw blob is stored beside
// the decoded id and arguments.
void onCurrentActivity(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateCurrentActivity>();
  if (!r) return;
  const DecodedEvent event = decodeEvent(r->eventBlob, r->eventLength);
  storeForAcceptedJobs(jm, context, *r, [&](int64_t job, const std::string& list) {
    jm.store
        .prepare(
            "INSERT INTO activities (job_id, message_id, job_ids, event_blob, arguments)"
            " VALUES (?, ?, ?, ?, ?)")
        .bind(1, job)
        .bind(2, static_cast<int64_t>(event.messageId))
        .bind(3, list)
        .bindBlob(4, r->eventBlob, r->eventBlob ? r->eventLength : 0)
        .bind(5, event.arguments)
        .run();
  });
}

// Unlike causes and activities, the state is overwritten in the job's own row, so only the latest
// one is held. The list of named jobs has no column here and is ignored.
void onJobState(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateJobState61>();
  if (!r) return;
  storeForAcceptedJobs(jm, context, *r, [&](int64_t job, const std::string&) {
    jm.store.prepare("UPDATE jobs SET state = ?, state_flag = ? WHERE job_id = ?")
        .bind(1, static_cast<int64_t>(r->jobState))
        .bind(2, static_cast<int64_t>(r->stateFlag))
        .bind(3, job)
        .run();
  });
}

// The media agent record carries no token; it can only name an existing job.
void onMediaAgent(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWMediaAgentUpdate>();
  if (!r) return;
  if (!jm.store.tokenOf(r->jobId)) {
    jm.log.write("JobManager: media agent for unknown job %lld refused",
                 static_cast<long long>(r->jobId));
    context.markRefused();
    return;
  }
  // Cut to its bound, and not inside a UTF-8 sequence: a name of megabytes
  // in the job's row made every later update of the job slow.
  std::string name(r->mediaAgentName ? r->mediaAgentName : "");
  if (name.size() > kMaxMediaAgentName) {
    size_t keep = kMaxMediaAgentName;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    jm.log.write("JobManager: media agent name of %zu bytes for job %lld cut to %zu", name.size(),
                 static_cast<long long>(r->jobId), keep);
    name.resize(keep);
  }
  jm.storeRecord(context, r->jobId, false, [&] {
    jm.store.prepare("UPDATE jobs SET media_agent = ? WHERE job_id = ?")
        .bind(1, name)
        .bind(2, r->jobId)
        .run();
    jm.noteReceived(r->jobId, context.type());
  });
}

void onProgress(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWJobProgressUpdate>();
  if (!r) return;
  if (jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken) != TokenCheck::kOk) {
    context.markRefused();
    return;
  }
  const char* sql;
  if (r->progressMode == 0) {
    sql = "UPDATE jobs SET progress = ? WHERE job_id = ?";
  } else if (r->progressMode == 2) {
    sql = "UPDATE jobs SET progress = progress + ? WHERE job_id = ?";
  } else {
    jm.log.write("JobManager: progress of job %lld with unknown mode %lld, not stored",
                 static_cast<long long>(r->jobId), static_cast<long long>(r->progressMode));
    context.markRefused();
    return;
  }
  jm.storeRecord(context, r->jobId, false, [&] {
    jm.store.prepare(sql).bind(1, static_cast<int64_t>(r->progress)).bind(2, r->jobId).run();
    jm.noteReceived(r->jobId, context.type());
  });
}

void onMarkAlive(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWMarkJobAliveUpdate>();
  if (!r) return;
  if (jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken) != TokenCheck::kOk) {
    context.markRefused();
    return;
  }
  jm.storeRecord(context, r->jobId, false, [&] {
    jm.store.prepare("UPDATE jobs SET last_alive = ? WHERE job_id = ?")
        .bind(1, oxplat::nowSeconds())
        .bind(2, r->jobId)
        .run();
    jm.noteReceived(r->jobId, context.type());
  });
}

// The statusFor value that ends the job. A completion with another value is stored, but the job
// stays marked as running.
constexpr int32_t kStatusForWholeJob = 2;

// A completion that carries a key (a positive value: a reporter's; the direct
// calls leave it 0) and that the job already holds for the same phase is one
// sent again after its acknowledgement was lost, or replayed from an agent's
// outbox after a restart. It is acknowledged and not applied twice. Other
// values pass through as before, repeats included.
bool completionHeld(JobManagerPeer::Impl& jm, const JMNWJobCompleteToJM61& r) {
  if (r.completeValue <= 0) return false;
  Statement s = jm.store.prepare(
      "SELECT 1 FROM completions WHERE job_id = ? AND status_for = ? AND restart_phase = ?"
      " AND complete_value = ? LIMIT 1");
  s.bind(1, r.jobId)
      .bind(2, static_cast<int64_t>(r.statusFor))
      .bind(3, static_cast<int64_t>(r.restartPhase))
      .bind(4, static_cast<int64_t>(r.completeValue));
  return s.step();
}

void onComplete(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWJobCompleteToJM61>();
  if (!r) return;
  const bool acknowledged = (r->completionMode & 1) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (acknowledged) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  bool held = false;
  const bool stored = jm.storeRecord(context, r->jobId, acknowledged, [&] {
    held = completionHeld(jm, *r);
    if (held) return;
    jm.store
        .prepare(
            "INSERT INTO completions (job_id, op_type, job_status, status_for, restart_phase,"
            " complete_flag, completion_mode, complete_value, pending_cause, application_name)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, r->jobId)
        .bind(2, static_cast<int64_t>(r->opType))
        .bind(3, static_cast<int64_t>(r->jobStatus))
        .bind(4, static_cast<int64_t>(r->statusFor))
        .bind(5, static_cast<int64_t>(r->restartPhase))
        .bind(6, static_cast<int64_t>(r->completeFlag))
        .bind(7, static_cast<int64_t>(r->completionMode))
        .bind(8, static_cast<int64_t>(r->completeValue))
        .bind(9, static_cast<int64_t>(r->pendingCause))
        .bind(10, std::string(r->applicationName,
                              strnlen(r->applicationName, sizeof r->applicationName)))
        .run();
    if (r->statusFor == kStatusForWholeJob)
      jm.store.prepare("UPDATE jobs SET running = 0 WHERE job_id = ?").bind(1, r->jobId).run();
    jm.noteReceived(r->jobId, context.type());
  });
  if (!stored) {
    if (acknowledged) context.replyAck(kJmErrNotStored);
    return;
  }
  if (held) {
    jm.log.write("JobManager: completion of job %lld with key %d already held, not applied again",
                 static_cast<long long>(r->jobId), static_cast<int>(r->completeValue));
    if (acknowledged) context.replyAck(0);
    return;
  }
  if (r->statusFor == kStatusForWholeJob) jm.jobEnded(r->jobId);
  if (acknowledged) context.replyAck(0);
}

void onIsJobRunning(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWIsJobRunningToJM61>();
  if (!r) return;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  bool running = false;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT running FROM jobs WHERE job_id = ?");
    s.bind(1, r->jobId);
    running = s.step() && s.int64("running") != 0;
  });
  context.replyAck(running ? 0 : kJmErrJobNotRunning);
}

// Tells at registration level whether a completion expects a reply. It must test the same bit as
// onComplete, or the two would disagree on which messages get an answer.
bool completionWaits(const MessageContext& context) {
  const auto* r = context.record<JMNWJobCompleteToJM61>();
  return r && (r->completionMode & 1) != 0;
}

}  // namespace

// Records that get no reply use addHandler, the two that can be answered use addRequestHandler.
// Only the completion needs the extra test, since its reply depends on the mode, while
// onIsJobRunning replies to each record it can decode.
void registerCoreHandlers(JobManagerPeer::Impl& jm) {
  addHandler(jm, JMNWUpdatePendingCauseLoc70::kType, onPendingCause);
  addHandler(jm, JMNWUpdateCurrentActivity::kType, onCurrentActivity);
  addHandler(jm, JMNWUpdateJobState61::kType, onJobState);
  addHandler(jm, JMNWMediaAgentUpdate::kType, onMediaAgent);
  addHandler(jm, JMNWJobProgressUpdate::kType, onProgress);
  addHandler(jm, JMNWMarkJobAliveUpdate::kType, onMarkAlive);
  addRequestHandler(jm, JMNWJobCompleteToJM61::kType, onComplete, completionWaits);
  addRequestHandler(jm, JMNWIsJobRunningToJM61::kType, onIsJobRunning);
}

}  // namespace oxpeers
