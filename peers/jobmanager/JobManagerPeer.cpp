/*
 * Sets up the reference Job Manager, starts and stops it, and holds the helpers its handler
 * families share. The constructor registers the families on the service; start then opens the
 * store, sets up the OXD sessions and lets the service listen, in that order. A record handler
 * typically passes checkToken first and then writes through storeRecord, which picks the
 * durability and counts a failure as refused. Jobs made through the public methods go straight to
 * the store, with the outcome logged here.
 */
#include "peers/jobmanager/JobManagerPeer.h"

#include <algorithm>
#include <cstring>

#include "peers/jobmanager/JobEnd.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/records/PeerRecords.h"
#include "platform/FXString.h"
#include "platform/net/COxNetwork.h"

namespace oxpeers {

namespace {

// Enough for the many agents of a busy installation on one peer; each
// connection costs the server a thread.
constexpr size_t kMaxConnections = 4096;

std::string logPath(const std::string& dir) {
  return dir.empty() ? std::string() : dir + "/JobManager.log";
}

}  // namespace

// Members are built in the order the header declares them, not the order of this list: `options`
// must come before `log`, which reads it, and `streams` gets *this while `service` does not exist
// yet, so the pool's constructor must not use it.
JobManagerPeer::Impl::Impl(JobManagerOptions opts)
    : options(std::move(opts)),
      log(logPath(options.logDir)),
      streams(std::make_unique<StreamPool>(*this)),
      service(kJobManagerService, "JobManager", log) {
  // The line is passed as an argument, not as the format, so a percent sign in a database error
  // does no harm. `log` is declared before `store` and so outlives this callback.
  store.setErrorLog([this](const std::string& line) { log.write("JobManager: %s", line.c_str()); });
}

TokenCheck JobManagerPeer::Impl::checkToken(uint32_t type, int64_t jobId, const char* token,
                                            size_t fieldSize) {
  // A null token counts as an empty one. The view points into the record and is valid only as long
  // as `token` is.
  const std::string_view given(token ? token : "", token ? strnlen(token, fieldSize) : 0);
  // Compared in memory without copies: every record of an agent passes here.
  const std::optional<bool> matches = store.tokenIs(jobId, given);
  // Three outcomes in one optional: no value means there is no such job, false means the token
  // differs, true lets the record through.
  if (!matches) {
    log.write("JobManager: message 0x%08x for unknown job %lld refused", type,
              static_cast<long long>(jobId));
    return TokenCheck::kUnknownJob;
  }
  if (!*matches) {
    log.write("JobManager: message 0x%08x for job %lld refused: token [%s] does not match", type,
              static_cast<long long>(jobId), maskToken(std::string(given).c_str()).c_str());
    return TokenCheck::kBadToken;
  }
  return TokenCheck::kOk;
}

int32_t JobManagerPeer::Impl::ackCode(TokenCheck check) {
  switch (check) {
    case TokenCheck::kOk:
      return 0;
    case TokenCheck::kUnknownJob:
      return kJmErrUnknownJob;
    case TokenCheck::kBadToken:
      return kJmErrBadToken;
  }
  // Reached only by a value outside the enumeration; it yields an error code, never the 0 of
  // success.
  return kJmErrBadToken;
}

void JobManagerPeer::Impl::noteReceived(int64_t jobId, uint32_t type) {
  store.countReceived(jobId, type);
}

// For an acknowledged record, true means the write is durable. For a one-way record it is weaker,
// since its group can still fail after the handler has returned. On false the record is already
// counted as refused, and the handler has only to send its answer, if one is due.
bool JobManagerPeer::Impl::storeRecord(MessageContext& context, int64_t jobId, bool acknowledged,
                                       const std::function<void()>& work, bool allPending) {
  std::string why;
  if (store.write(work, acknowledged ? Durability::kDurable : Durability::kOneWay,
                  WriteTag{jobId, context.type()}, &why, allPending))
    return true;
  // A one-way record's failure is logged by the store, which also sees a
  // group fail after the handler returned.
  if (acknowledged)
    refuseNotStored(context, jobId, why);
  else
    context.markRefused();
  return false;
}

// Sends no reply; that stays with the handler, which knows the kind its sender expects.
void JobManagerPeer::Impl::refuseNotStored(MessageContext& context, int64_t jobId,
                                           const std::string& why) {
  log.write("JobManager: error: message 0x%08x of job %lld not stored: %s", context.type(),
            static_cast<long long>(jobId), why.c_str());
  context.markRefused();
}

// The lambda keeps a reference to `jm`, which is sound because the service holding it is a member
// of `jm`.
void addHandler(JobManagerPeer::Impl& jm, uint32_t type, FamilyHandler fn) {
  jm.service.handle(type, [&jm, fn](MessageContext& context) { fn(jm, context); });
}

void addRequestHandler(JobManagerPeer::Impl& jm, uint32_t type, FamilyHandler fn,
                       AnswerRule answers) {
  jm.service.handleRequest(
      type, [&jm, fn](MessageContext& context) { fn(jm, context); }, std::move(answers));
}

std::vector<int64_t> distinctJobIds(const int64_t* ids, uint32_t count) {
  std::vector<int64_t> out;
  // A null list gives no ids, whatever `count` says.
  if (ids) out.assign(ids, ids + count);
  // std::unique drops only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string joinJobIds(const std::vector<int64_t>& ids) {
  std::string text;
  for (int64_t id : ids) {
    // An empty text marks the first id, as std::to_string never returns an empty one.
    if (!text.empty()) text.push_back(',');
    text += std::to_string(id);
  }
  return text;
}

// Registering belongs here, before start: a family may add tables to the store's schema, as index
// restore does, and these are created when the store opens. The job-ended listeners are also
// filled now and only read later.
JobManagerPeer::JobManagerPeer(JobManagerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  registerPeerRecords();
  registerCoreHandlers(*impl_);
  registerStreamHandlers(*impl_);
  registerBackupHandlers(*impl_);
  registerRestoreHandlers(*impl_);
  registerCdrHandlers(*impl_);
  registerAdminHandlers(*impl_);
  registerArchCheckHandlers(*impl_);
  registerIndexRestoreHandlers(*impl_);
  registerQueryHandlers(*impl_);
  registerAgentGoneHandler(*impl_);
  setUpStopJob(*impl_);
  serveWith(impl_->service);
}

// Also runs for a peer that was never started or is already stopped, so stop must bear both.
JobManagerPeer::~JobManagerPeer() { stop(); }

// The store is opened before the service listens, because the handlers use it from the first
// message on.
bool JobManagerPeer::start(std::string* why) {
  // A restart keeps the jobs, also those of a database in memory.
  if (!impl_->store.isOpen() && !impl_->store.open(impl_->options.dbPath, why)) return false;
  keepOxdSessions(*impl_, true);
  return impl_->service.start(impl_->options.address, impl_->options.port, kMaxConnections, why);
}

// The service goes first, while the sessions its handlers may use are still there. The store is
// left open, which lets a later start find its jobs.
void JobManagerPeer::stop() {
  impl_->service.stop();
  keepOxdSessions(*impl_, false);
}

// A failure comes back as a default CreatedJob and its reason is only logged; a caller that needs
// the reason uses tryCreateJob.
CreatedJob JobManagerPeer::createJob(const NewJob& job) {
  std::string why;
  return tryCreateJob(job, &why).value_or(CreatedJob{});
}

// `why` may be null and is set only on failure; the log gets the error in either case.
std::optional<CreatedJob> JobManagerPeer::tryCreateJob(const NewJob& job, std::string* why) {
  std::string error;
  std::optional<CreatedJob> created = impl_->store.createJob(job, &error);
  if (!created) {
    impl_->log.write("JobManager: error: job for client %s, type %d not created: %s",
                     job.client.c_str(), job.jobType, error.c_str());
    if (why) *why = "job not stored: " + error;
    return std::nullopt;
  }
  forgetStopTarget(*impl_, created->jobId);
  impl_->log.write("JobManager: created job %lld for client %s, type %d, token [%s]",
                   static_cast<long long>(created->jobId), job.client.c_str(), job.jobType,
                   maskToken(created->token.c_str()).c_str());
  return created;
}

std::optional<JobView> JobManagerPeer::getJob(int64_t jobId) const {
  return impl_->store.job(jobId);
}

std::vector<int64_t> JobManagerPeer::listJobs() const { return impl_->store.jobIds(); }

}  // namespace oxpeers
