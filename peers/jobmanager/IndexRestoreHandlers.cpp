// The index restore request: the Job Manager creates a job of operation type
// 12 for it and answers with the new job's id. The index restore client has
// no token, so the job is created without one; its completion then passes the
// core completion handler's token check with the empty token it carries.

#include <atomic>
#include <map>
#include <mutex>

#include "peers/jobmanager/IndexRestoreView.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/IndexRestoreRecords.h"

namespace oxpeers {

namespace {

constexpr int32_t kOpTypeIndexRestore = 12;

// JobStore::open runs both statements on each open, so IF NOT EXISTS is what lets an existing
// database file be opened again. The CHECK keeps index_restore_options to a single row, which
// setIndexRestoreReplyType overwrites.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS index_restores ("
    " job_id INTEGER PRIMARY KEY, arg1 INTEGER, arg2 INTEGER, arg3 INTEGER, arg4 INTEGER,"
    " media_agent TEXT, client TEXT, reply_type INTEGER);"
    "CREATE TABLE IF NOT EXISTS index_restore_options ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), reply_type INTEGER)";

uint32_t replyType(JobManagerPeer::Impl& jm) {
  uint32_t type = kIndexRestoreReplyAccepted;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT reply_type FROM index_restore_options WHERE id = 1");
    if (s.step()) type = static_cast<uint32_t>(s.int64("reply_type"));
  });
  return type;
}

void onIndexRestoreRequest(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWIndRstRequest70>();
  if (!r) return;
  const std::string mediaAgent = r->mediaAgent ? r->mediaAgent : "";
  NewJob job;
  job.client = context.clientName();
  job.jobType = kOpTypeIndexRestore;
  job.token = std::string();
  const uint32_t type = replyType(jm);
  CreatedJob created;
  // The job and what it was made for are one write: an answer with a job id
  // means both are stored.
  const bool stored = jm.storeRecord(context, 0, true, [&] {
    std::optional<CreatedJob> made = jm.store.createJob(job);
    if (!made) return;
    created = *made;
    jm.store
        .prepare(
            "INSERT INTO index_restores (job_id, arg1, arg2, arg3, arg4, media_agent, client, "
            "reply_type)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, created.jobId)
        .bind(2, r->requestArg1)
        .bind(3, r->requestArg2)
        .bind(4, r->requestArg3)
        .bind(5, r->requestArg4)
        .bind(6, mediaAgent)
        .bind(7, job.client)
        .bind(8, static_cast<int64_t>(type))
        .run();
    jm.noteReceived(created.jobId, context.type());
  });
  if (!stored) {
    // Neither reply kind can say "not stored"; a plain refusal is a reply
    // the client does not take for an id.
    context.replyAck(kJmErrNotStored);
    return;
  }
  jm.log.write("JobManager: index restore job %lld created for media agent [%s] of client %s",
               static_cast<long long>(created.jobId), mediaAgent.c_str(), job.client.c_str());
  if (type == kIndexRestoreReplyAssigned) {
    context.replyAssignedJobId(created.jobId);
  } else {
    JMNWIndRstAccepted accepted{};
    accepted.jobId = created.jobId;
    context.reply(JMNWIndRstAccepted::kType, &accepted, sizeof accepted);
  }
}

}  // namespace

void registerIndexRestoreHandlers(JobManagerPeer::Impl& jm) {
  // The schema must be registered before the store opens. That holds because the peer's
  // constructor registers the families and start() opens the database later.
  jm.store.addSchemaOnOpen(kSchema);
  jm.service.handleRequest(JMNWIndRstRequest70::kType,
                           [&jm](MessageContext& context) { onIndexRestoreRequest(jm, context); });
}

void setIndexRestoreReplyType(JobManagerPeer& peer, uint32_t type) {
  if (type != kIndexRestoreReplyAssigned && type != kIndexRestoreReplyAccepted) return;
  JobManagerPeer::Impl& jm = peer.impl();
  jm.store.write(
      [&] {
        jm.store
            .prepare("INSERT OR REPLACE INTO index_restore_options (id, reply_type) VALUES (1, ?)")
            .bind(1, static_cast<int64_t>(type))
            .run();
      },
      Durability::kDurable);
}

std::optional<IndexRestoreView> indexRestoreView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  std::optional<IndexRestoreView> view;
  jm.store.read([&] {
    Statement s = jm.store.prepare(
        "SELECT arg1, arg2, arg3, arg4, media_agent, client, reply_type FROM index_restores WHERE "
        "job_id = ?");
    s.bind(1, jobId);
    if (!s.step()) return;
    IndexRestoreView v;
    v.jobId = jobId;
    v.arg1 = s.int64("arg1");
    v.arg2 = s.int64("arg2");
    v.arg3 = s.int64("arg3");
    v.arg4 = s.int64("arg4");
    v.mediaAgent = s.text("media_agent");
    v.client = s.text("client");
    v.replyType = static_cast<uint32_t>(s.int64("reply_type"));
    view = v;
  });
  return view;
}

}  // namespace oxpeers
