// The stream records: direct and generic requests, releases and
// pseudo-releases, the stream notices and the pipeline registrations. The
// streams themselves are kept by the Job Manager's StreamPool.

#include <cstring>

#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/jobmanager/StreamPool.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/StreamRecords.h"

namespace oxpeers {

namespace {

// The notice handlers for stream begin, number begin, completion and pipeline removal return at
// once when this is false. Those messages are registered as one-way, so the log line and the
// refused mark are the only trace the sender's mistake leaves here.
bool jobExists(JobManagerPeer::Impl& jm, MessageContext& context, int64_t jobId) {
  if (jm.store.tokenOf(jobId)) return true;
  jm.log.write("JobManager: message 0x%08x for unknown job %lld refused", context.type(),
               static_cast<long long>(jobId));
  context.markRefused();
  return false;
}

void onAllocateDirect(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWAllocateStreams_31GSP>();
  if (!r) return;
  // The direct request carries no token: it is taken only for a job that runs
  // and whose agent is registered with OXD of the job's client, so that a
  // stranger who knows a job id cannot take its streams while it is not
  // there to use them (a stranger beside a running agent still can; the
  // record has no field that could tell them apart).
  std::string why;
  DirectAnswer answer;
  // A job without a stored token skips the question to OXD and goes on to the pool, which has its
  // own text for an unknown job. Status 2 is set only here, so it tells a missing agent
  // registration apart from the pool's status 1, which means no stream is free.
  if (jm.store.tokenOf(r->jobId) && !agentRegisteredWithOxd(jm, r->jobId, &why)) {
    answer.status = 2;
    answer.text = why;
  } else {
    answer = pool.allocateDirect(*r);
  }
  // The message is noted as received for the job only when the streams were granted; any status
  // other than 0 marks it refused instead.
  if (answer.status != 0)
    context.markRefused();
  else
    jm.noteReceived(r->jobId, context.type());
  jm.log.write("JobManager: job %lld asks for %d stream(s) of data type %d: status %d %s",
               static_cast<long long>(r->jobId), r->numStreams, r->dataType, answer.status,
               answer.text.c_str());
  JMNWAllocateStreamsAnswer_420 reply{};
  reply.status = answer.status;
  // The text decides the record type, not the status. A granted request can carry text too, when
  // setDirectAnswerText has set one, and then goes out as the type with text although its status
  // is 0.
  if (answer.text.empty()) {
    context.reply(JMNWAllocateStreamsAnswer_420::kType, &reply, sizeof reply);
    return;
  }
  // The record holds a bare pointer into this string, so the string must stay alive and unchanged
  // until reply returns.
  std::string text = answer.text;
  reply.errorText = &text[0];
  context.reply(JMNWAllocateStreamsAnswer_420::kTypeWithText, &reply, sizeof reply);
}

void onAllocateGeneric(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWAllocateAdditionalStreams80>();
  if (!r) return;
  JMNWAllocateStreamsInitialResponse reply{};
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  InitialAnswer answer;
  // A request that fails the token check does not reach the pool, so it takes no place in the
  // queue and does not show in the job's stream view.
  if (check != TokenCheck::kOk) {
    answer.errorCode = JobManagerPeer::Impl::ackCode(check);
    answer.text = check == TokenCheck::kUnknownJob
                      ? "job " + std::to_string(r->jobId) + " is unknown"
                      : "the job token does not match";
  } else {
    answer = pool.request(*r);
  }
  // Acceptance is tested here and not the code, because a queued request is accepted and still
  // carries the nonzero code kStreamQueued.
  if (!answer.accepted)
    context.markRefused();
  else
    jm.noteReceived(r->jobId, context.type());
  jm.log.write("JobManager: job %lld asks for %lld stream(s), flags 0x%llx: %s, code %d %s",
               static_cast<long long>(r->jobId), static_cast<long long>(r->numStreams),
               static_cast<unsigned long long>(r->requestFlags),
               answer.accepted ? "accepted" : "not accepted", answer.errorCode,
               answer.text.c_str());
  reply.accepted = answer.accepted ? 1 : 0;
  reply.errorCode = answer.errorCode;
  // The reply was zeroed when declared and the copy leaves out the last byte, so a text longer
  // than the field is cut short but still ends in a zero.
  std::strncpy(reply.errorText, answer.text.c_str(), sizeof reply.errorText - 1);
  context.reply(JMNWAllocateStreamsInitialResponse::kType, &reply, sizeof reply);
  // A grant made at once goes to OXD from here once the answer is out: the
  // agent waits for it on its semaphore, not for this thread's answer.
  if (answer.accepted) context.afterReply([&pool] { pool.deliverHeld(); });
}

// Serves both release records. The pool frees streams the same way for either; the pseudo flag
// only ends up in the kept release entry and in the log line.
void onRelease(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context, bool pseudo) {
  const auto* r = context.record<JMNWFreeStreams61>();
  if (!r) return;
  JMNWFreeStreamsAnswer reply{};
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    // The same status the pool gives for a release it cannot carry out, so the agent cannot tell a
    // failed token check from a bad stream id by the number; the refusal by token is decided
    // before the pool is asked.
    reply.status = 1;
  } else {
    reply.status = pool.release(*r, pseudo);
    if (reply.status != 0)
      context.markRefused();
    else
      jm.noteReceived(r->jobId, context.type());
  }
  jm.log.write("JobManager: job %lld %s rcId %lld reservation %lld count %lld: status %d",
               static_cast<long long>(r->jobId), pseudo ? "pseudo-releases" : "releases",
               static_cast<long long>(r->rcId), static_cast<long long>(r->reservationId),
               static_cast<long long>(r->numStreams), reply.status);
  context.reply(JMNWFreeStreamsAnswer::kType, &reply, sizeof reply);
}

// The begin, number begin and completion notices are stored for the job's view and change nothing
// about who holds a stream. A completed stream stays held until a release record arrives or the
// job ends.
void onStreamBegin(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWStreamBeginToJM>();
  if (!r || !jobExists(jm, context, r->jobId)) return;
  pool.noteBegin(*r);
  jm.noteReceived(r->jobId, context.type());
}

void onStreamNumberBegin(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWStreamNumberBeginToJM70>();
  if (!r || !jobExists(jm, context, r->jobId)) return;
  pool.noteNumberBegin(*r);
  jm.noteReceived(r->jobId, context.type());
}

void onStreamComplete(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWStreamCompleteToJM61>();
  if (!r || !jobExists(jm, context, r->jobId)) return;
  pool.noteComplete(*r);
  jm.noteReceived(r->jobId, context.type());
}

void onRegisterPipeline(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWRegisterNotificationPipe70>();
  if (!r) return;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
  } else {
    pool.notePipeline(*r);
    jm.noteReceived(r->jobId, context.type());
  }
  // The acknowledgement goes out for a failed check as well, with the code for that failure. Its
  // condition must stay the same as in pipelineWaits, or the service would expect an answer that
  // is not sent, or the reverse.
  if (r->ackRequested == 1) context.replyAck(JobManagerPeer::Impl::ackCode(check));
}

bool pipelineWaits(const MessageContext& context) {
  const auto* r = context.record<JMNWRegisterNotificationPipe70>();
  return r && r->ackRequested == 1;
}

void onRemovePipeline(JobManagerPeer::Impl& jm, StreamPool& pool, MessageContext& context) {
  const auto* r = context.record<JMNWUnRegNotificationPipe70>();
  if (!r || !jobExists(jm, context, r->jobId)) return;
  pool.notePipelineRemoval(*r);
  jm.noteReceived(r->jobId, context.type());
}

}  // namespace

// jm.streams must already be set, since it is dereferenced here. The handlers keep references to
// the pool and to the Job Manager, so both have to outlive the service's use of them.
void registerStreamHandlers(JobManagerPeer::Impl& jm) {
  StreamPool& pool = *jm.streams;
  // When a job ends, its streams and its waiting requests go back together, which may let requests
  // of other jobs be granted.
  jm.jobEndedListeners.push_back([&pool](int64_t jobId) { pool.releaseJob(jobId); });
  // Wraps a plain function so that it can be registered as a handler. The function pointer is
  // captured by value because it is a parameter of this helper and is gone once the helper
  // returns.
  auto request = [&jm, &pool](uint32_t type,
                              void (*fn)(JobManagerPeer::Impl&, StreamPool&, MessageContext&),
                              AnswerRule answers = nullptr) {
    jm.service.handleRequest(
        type, [&jm, &pool, fn](MessageContext& context) { fn(jm, pool, context); },
        std::move(answers));
  };
  auto oneWay = [&jm, &pool](uint32_t type,
                             void (*fn)(JobManagerPeer::Impl&, StreamPool&, MessageContext&)) {
    jm.service.handle(type, [&jm, &pool, fn](MessageContext& context) { fn(jm, pool, context); });
  };
  request(JMNWAllocateStreams_31GSP::kType, onAllocateDirect);
  request(JMNWAllocateAdditionalStreams80::kType, onAllocateGeneric);
  // The two release records differ only in the flag bound here. A lambda without captures converts
  // to the function pointer the helper takes, so neither of these may capture anything.
  request(JMNWFreeStreams61::kType, [](JobManagerPeer::Impl& j, StreamPool& p, MessageContext& c) {
    onRelease(j, p, c, false);
  });
  request(JMNWPseudoFreeStreams61::kType, [](JobManagerPeer::Impl& j, StreamPool& p,
                                             MessageContext& c) { onRelease(j, p, c, true); });
  oneWay(JMNWStreamBeginToJM::kType, onStreamBegin);
  oneWay(JMNWStreamNumberBeginToJM70::kType, onStreamNumberBegin);
  oneWay(JMNWStreamCompleteToJM61::kType, onStreamComplete);
  // The only registration with an answer rule, because whether this message gets a reply depends
  // on a field in the record itself.
  request(JMNWRegisterNotificationPipe70::kType, onRegisterPipeline, pipelineWaits);
  oneWay(JMNWUnRegNotificationPipe70::kType, onRemovePipeline);
}

}  // namespace oxpeers
