// The per-job queries (restart string, quit reason, XML blob, backup
// attributes and level) and the XML requests (job information, foreign jobs).

#include <algorithm>
#include <cstring>
#include <string>

#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/QueryView.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"

namespace oxpeers {

namespace {

// The job_info row comes with the job through the insert trigger, which stamps the current Unix
// time in seconds. Its nullable columns mean "not set" while NULL, and the queries then look
// elsewhere. Deleting a job removes its rows from the first three tables, but the two request logs
// are not tied to jobs and are trimmed by count instead.
constexpr const char* kQuerySchema = R"sql(
CREATE TABLE IF NOT EXISTS job_info (
  job_id INTEGER PRIMARY KEY,
  start_time INTEGER NOT NULL DEFAULT 0,
  first_disposition INTEGER NOT NULL DEFAULT 0,
  second_disposition INTEGER NOT NULL DEFAULT 0,
  quit_reason INTEGER,
  bkp_attributes INTEGER,
  bkp_level INTEGER);
CREATE TABLE IF NOT EXISTS restart_strings (
  job_id INTEGER NOT NULL, lookup_type INTEGER NOT NULL,
  error_code INTEGER NOT NULL DEFAULT 0, text TEXT,
  PRIMARY KEY (job_id, lookup_type));
CREATE TABLE IF NOT EXISTS xml_blobs (
  job_id INTEGER NOT NULL, blob_key INTEGER NOT NULL, xml TEXT NOT NULL,
  PRIMARY KEY (job_id, blob_key));
CREATE TABLE IF NOT EXISTS query_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  type INTEGER NOT NULL, job_id INTEGER NOT NULL,
  value1 INTEGER NOT NULL, value2 INTEGER NOT NULL, text TEXT);
CREATE TABLE IF NOT EXISTS xml_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, tag_id INTEGER NOT NULL, xml TEXT NOT NULL);
CREATE TRIGGER IF NOT EXISTS job_info_on_create AFTER INSERT ON jobs BEGIN
  INSERT OR REPLACE INTO job_info (job_id, start_time)
    VALUES (NEW.job_id, CAST(strftime('%s', 'now') AS INTEGER));
END;
CREATE TRIGGER IF NOT EXISTS job_queries_on_delete AFTER DELETE ON jobs BEGIN
  DELETE FROM job_info WHERE job_id = OLD.job_id;
  DELETE FROM restart_strings WHERE job_id = OLD.job_id;
  DELETE FROM xml_blobs WHERE job_id = OLD.job_id;
END;
)sql";

// Field addresses of the job-information classes.
constexpr uint32_t kReqTag = JobManager::JobInfoReq::kTagId;
// Job ids one job information request may ask for: each costs a lookup, and
// the answer must fit one frame (a few hundred bytes a job).
constexpr size_t kMaxJobInfoQueries = 10000;
constexpr uint32_t kQueryTag = JobManager::QueryInfo::kTagId;
constexpr uint32_t kRespTag = JobManager::JobInfoResp::kTagId;
constexpr uint32_t kInfoTag = JobManager::JobInfo::kTagId;

// A job counts as known as long as the store has a token for it.
bool jobExists(JobManagerPeer::Impl& jm, int64_t jobId) {
  return jm.store.tokenOf(jobId).has_value();
}

// Cuts by bytes to what a request log entry may hold. The length is passed in, so the text needs
// no terminator here.
std::string boundedText(const char* text, size_t length) {
  return std::string(text, std::min(length, kKeptRequestText));
}

// Logs a request whether or not its job exists: the record handlers call this before they check
// the job, so refused queries show up in queryRequests() too.
void noteRequest(JobManagerPeer::Impl& jm, uint32_t type, int64_t jobId, int64_t value1,
                 int64_t value2, const char* text = nullptr) {
  jm.store.write(
      [&] {
        Statement s = jm.store.prepare(
            "INSERT INTO query_requests (type, job_id, value1, value2, text)"
            " VALUES (?, ?, ?, ?, ?)");
        s.bind(1, static_cast<int64_t>(type)).bind(2, jobId).bind(3, value1).bind(4, value2);
        // Absent text is stored as NULL and not as an empty string, so that the view can tell the
        // two apart.
        if (text != nullptr)
          s.bind(5, boundedText(text, std::strlen(text)));
        else
          s.bindNull(5);
        // After a failed insert the last insert id would belong to some earlier row, and the
        // trimming below would work from the wrong number.
        if (!s.run()) return;
        // The ids grow with each insert, so the highest are the newest. With a limit of 100 and a
        // new id of 250, rows up to 150 go and 151 to 250 stay.
        jm.store.prepare("DELETE FROM query_requests WHERE seq <= ?")
            .bind(1, jm.store.lastInsertId() - kKeptRequests)
            .run();
      },
      Durability::kOneWay, WriteTag{jobId, type});
}

// The job's row in job_info, made when a job created before this family's
// tables existed is first asked about.
void ensureJobInfo(JobManagerPeer::Impl& jm, int64_t jobId) {
  // An existing row is left as it is. A row made here has start time 0, because the insert trigger
  // that stamps the time did not run for that job.
  jm.store.prepare("INSERT OR IGNORE INTO job_info (job_id) VALUES (?)").bind(1, jobId).run();
}

// backup_jobs and stop_requests are not part of this schema, so the handlers ask here before they
// prepare a statement that names one of them.
bool tableExists(JobManagerPeer::Impl& jm, const char* name) {
  Statement s = jm.store.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  s.bind(1, std::string(name));
  return s.step();
}

// Answers from the string set for the job and lookup type, else from the restart string of the
// job's backup, else with "not found". A record that does not decode to this type is neither
// logged nor answered here.
void onRestartLookup(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWLookupRestartString90>();
  if (!r) return;
  noteRequest(jm, context.type(), r->jobId, r->lookupType, 0);
  JMNWLookupRestartStringResp reply{};
  std::string text;
  bool hasText = false;
  if (!jobExists(jm, r->jobId)) {
    reply.errorCode = kJmErrUnknownJob;
  } else {
    reply.errorCode = kJmErrNotFound;
    jm.store.read([&] {
      Statement s = jm.store.prepare(
          "SELECT error_code, text, text IS NOT NULL AS has_text FROM restart_strings"
          " WHERE job_id = ? AND lookup_type = ?");
      s.bind(1, r->jobId).bind(2, static_cast<int64_t>(r->lookupType));
      // A row set on purpose settles the answer even when it holds an error code or no text; the
      // return leaves the lambda and so skips the backup's string.
      if (s.step()) {
        reply.errorCode = static_cast<int32_t>(s.int64("error_code"));
        text = s.text("text");
        hasText = s.int64("has_text") != 0;
        return;
      }
      // What the job's backup stored from its progress records.
      if (!tableExists(jm, "backup_jobs")) return;
      // The backup keeps one string per job, so the lookup type plays no part here. An empty
      // string counts as none and leaves the answer at "not found".
      Statement b = jm.store.prepare(
          "SELECT restart_string FROM backup_jobs WHERE job_id = ? AND restart_string != ''");
      b.bind(1, r->jobId);
      if (b.step()) {
        reply.errorCode = 0;
        text = b.text("restart_string");
        hasText = true;
      }
    });
    jm.noteReceived(r->jobId, context.type());
  }
  // The reply points into `text`, which is why that string is declared outside the read. Without a
  // text the pointer stays null, which differs from an empty string.
  if (hasText) reply.restartString = const_cast<char*>(text.c_str());
  context.reply(JMNWLookupRestartStringResp::kType, &reply, sizeof reply);
}

// Prefers the reason set for the job, then the last stop request. An unknown job gets the same
// untouched reply as a job with no reason, so the client cannot tell these apart.
void onQuitReason(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JmJobQuitReasonReq>();
  if (!r) return;
  noteRequest(jm, context.type(), r->jobId, 0, 0);
  JmJobQuitReasonRes reply{};
  if (jobExists(jm, r->jobId)) {
    jm.store.read([&] {
      // The NULL test matters: a reason set to 0 is a final answer, while an unset one goes on to
      // the stop requests.
      Statement s = jm.store.prepare(
          "SELECT quit_reason FROM job_info WHERE job_id = ? AND quit_reason IS NOT NULL");
      s.bind(1, r->jobId);
      if (s.step()) {
        reply.quitReason = static_cast<int32_t>(s.int64("quit_reason"));
        return;
      }
      // Why the Job Manager itself last stopped the job.
      if (!tableExists(jm, "stop_requests")) return;
      // The highest id is the latest request, and its operation number is sent as the quit reason
      // unchanged.
      Statement stop = jm.store.prepare(
          "SELECT operation FROM stop_requests WHERE job_id = ? ORDER BY id DESC LIMIT 1");
      stop.bind(1, r->jobId);
      if (stop.step()) reply.quitReason = static_cast<int32_t>(stop.int64("operation"));
    });
    jm.noteReceived(r->jobId, context.type());
  }
  context.reply(JmJobQuitReasonRes::kType, &reply, sizeof reply);
}

// Stores the blob under job and key, replacing an earlier one with the same pair. The client
// learns from the error code whether the job was unknown or the write failed.
void onSetXmlBlob(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetXmlBlob>();
  if (!r) return;
  noteRequest(jm, context.type(), r->jobId, r->blobKey, r->zero, r->xmlBlob);
  JMNWSetXmlBlobResp reply{};
  if (!jobExists(jm, r->jobId)) {
    reply.errorCode = kJmErrUnknownJob;
  } else if (!jm.storeRecord(context, r->jobId, true, [&] {
               // Blob and history entry are written within one storeRecord call. A null blob is
               // stored as empty text because the column does not allow NULL.
               jm.store
                   .prepare(
                       "INSERT OR REPLACE INTO xml_blobs (job_id, blob_key, xml) VALUES (?, ?, ?)")
                   .bind(1, r->jobId)
                   .bind(2, r->blobKey)
                   .bind(3, std::string(r->xmlBlob ? r->xmlBlob : ""))
                   .run();
               jm.noteReceived(r->jobId, context.type());
             })) {
    reply.errorCode = kJmErrNotStored;
  }
  context.reply(JMNWSetXmlBlobResp::kType, &reply, sizeof reply);
}

// A blob stored as empty is still found: error code 0 and a pointer to an empty string. With no
// row the pointer stays null and the code says "not found".
void onGetXmlBlob(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWGetXmlBlobReq>();
  if (!r) return;
  noteRequest(jm, context.type(), r->jobId, r->blobKey, 0);
  JMNWGetXmlBlobResp reply{};
  std::string xml;
  if (!jobExists(jm, r->jobId)) {
    reply.errorCode = kJmErrUnknownJob;
  } else {
    reply.errorCode = kJmErrNotFound;
    jm.store.read([&] {
      Statement s = jm.store.prepare("SELECT xml FROM xml_blobs WHERE job_id = ? AND blob_key = ?");
      s.bind(1, r->jobId).bind(2, static_cast<int64_t>(r->blobKey));
      if (s.step()) {
        reply.errorCode = 0;
        xml = s.text("xml");
        // `xml` belongs to the function and not to the lambda, so the pointer is still good when
        // the reply goes out below.
        reply.xmlBlob = const_cast<char*>(xml.c_str());
      }
    });
    jm.noteReceived(r->jobId, context.type());
  }
  context.reply(JMNWGetXmlBlobResp::kType, &reply, sizeof reply);
}

// The value set for the job, else what its backup progress last carried.
int64_t backupValue(JobManagerPeer::Impl& jm, int64_t jobId, const char* setSql,
                    const char* backupSql) {
  // Both statements take the job id as their one parameter and give the value in their first
  // column. `setSql` must leave out NULLs itself, since any row it returns ends the search, even
  // one holding 0. With no row from either the result is 0.
  int64_t value = 0;
  jm.store.read([&] {
    Statement s = jm.store.prepare(setSql);
    s.bind(1, jobId);
    if (s.step()) {
      value = s.int64(0);
      return;
    }
    if (!tableExists(jm, "backup_jobs")) return;
    Statement b = jm.store.prepare(backupSql);
    b.bind(1, jobId);
    if (b.step()) value = b.int64(0);
  });
  return value;
}

void onBackupAttributes(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWGetBkpAttrReq>();
  if (!r) return;
  // Key and selector are logged but do not affect the answer, which depends on the job alone.
  noteRequest(jm, context.type(), r->jobId, r->queryKey, r->querySelector);
  JMNWGetBkpAttrResp reply{};
  if (jobExists(jm, r->jobId)) {
    // SQLite integers are signed 64-bit, so the attribute bits travel as a signed number and are
    // cast back here; all 64 bits set are stored as -1 and come out unchanged.
    reply.backupAttributes = static_cast<uint64_t>(backupValue(
        jm, r->jobId,
        "SELECT bkp_attributes FROM job_info WHERE job_id = ? AND bkp_attributes IS NOT NULL",
        "SELECT bkp_attributes FROM backup_jobs WHERE job_id = ?"));
    jm.noteReceived(r->jobId, context.type());
  }
  context.reply(JMNWGetBkpAttrResp::kType, &reply, sizeof reply);
}

// Works as the attributes query does, with the level narrowed to 32 bits. Level 0 is also what an
// unknown job or one without a level gets.
void onBackupLevel(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWGetBkpLevelReq>();
  if (!r) return;
  noteRequest(jm, context.type(), r->jobId, r->queryKey, r->querySelector);
  JMNWGetBkpLevelResp reply{};
  if (jobExists(jm, r->jobId)) {
    reply.backupLevel = static_cast<int32_t>(backupValue(
        jm, r->jobId, "SELECT bkp_level FROM job_info WHERE job_id = ? AND bkp_level IS NOT NULL",
        "SELECT bkp_level FROM backup_jobs WHERE job_id = ?"));
    jm.noteReceived(r->jobId, context.type());
  }
  context.reply(JMNWGetBkpLevelResp::kType, &reply, sizeof reply);
}

// ---- XML requests ----------------------------------------------------------

void noteXml(JobManagerPeer::Impl& jm, const MessageContext& context) {
  // A message without XML is still logged, with empty text, so the number of entries matches the
  // requests that got this far.
  const CNMessageBase* message = context.message().xml;
  const std::string xml = message != nullptr ? message->serialize() : std::string();
  jm.store.write(
      [&] {
        // Trimmed as in noteRequest, and for the same reason not after a failed insert. The write
        // is tagged with job 0, since one XML request can name many jobs.
        if (!jm.store.prepare("INSERT INTO xml_requests (tag_id, xml) VALUES (?, ?)")
                 .bind(1, static_cast<int64_t>(context.type()))
                 .bind(2, boundedText(xml.data(), xml.size()))
                 .run())
          return;
        jm.store.prepare("DELETE FROM xml_requests WHERE seq <= ?")
            .bind(1, jm.store.lastInsertId() - kKeptRequests)
            .run();
      },
      Durability::kOneWay, WriteTag{0, context.type()});
}

// XML answers go out on the session at once, so unlike a record reply an XML
// answer can reach the client before the request is counted: tests wait for
// the count (waitForReceived). A muted context means a script answers (or
// stays silent) instead.
// An answer that cannot go out (larger than a frame, or the client gone)
// ends the session at once with a line in the log: the client then sees its
// request fail now instead of waiting its whole time-out for nothing.
void answerXml(JobManagerPeer::Impl& jm, MessageContext& context, CNMessageBase& answer) {
  // A muted context counts as dealt with: nothing is sent and the session stays open.
  if (context.muted() || context.session().sendXml(answer)) return;
  jm.log.write("JobManager: XML answer %u to %s not sent, session closed: %s", answer.getTagID(),
               context.clientName().c_str(), context.session().lastError().c_str());
  context.session().close();
}

// Gives nothing for an unknown job. This is a write although it reads, because ensureJobInfo may
// have to add the row first; it must not be moved into a store read.
std::optional<JobInfoValues> readJobInfo(JobManagerPeer::Impl& jm, int64_t jobId) {
  if (!jobExists(jm, jobId)) return std::nullopt;
  JobInfoValues values;
  jm.store.write(
      [&] {
        ensureJobInfo(jm, jobId);
        Statement s = jm.store.prepare(
            "SELECT first_disposition, second_disposition, start_time FROM job_info WHERE job_id = "
            "?");
        s.bind(1, jobId);
        if (s.step()) {
          values.firstDisposition = s.int64("first_disposition");
          values.secondDisposition = s.int64("second_disposition");
          values.startTime = s.int64("start_time");
        }
      },
      Durability::kOneWay);
  return values;
}

void onJobInfoRequest(JobManagerPeer::Impl& jm, MessageContext& context) {
  const CNMessageBase* request = context.message().xml;
  CNMessageList infos;
  const CNMessageList* queries =
      request != nullptr ? request->getlistobject(2, kReqTag, JobManager::key::kQueryInfo)
                         : nullptr;
  // Checked before noteXml, so an oversized request is neither serialised nor logged. 10,000
  // queries pass and 10,001 close the session without an answer.
  if (queries != nullptr && queries->size() > kMaxJobInfoQueries) {
    jm.log.write(
        "JobManager: job information request from %s with %zu queries refused (at most "
        "%zu), session closed",
        context.clientName().c_str(), queries->size(), kMaxJobInfoQueries);
    context.markRefused();
    context.session().close();
    return;
  }
  noteXml(jm, context);
  if (queries != nullptr) {
    for (const CNMessageBase& query : *queries) {
      const int64_t jobId = query.getint64(2, kQueryTag, JobManager::key::kJobId);
      std::optional<JobInfoValues> values = readJobInfo(jm, jobId);
      // Unknown jobs are left out, so the answer can be shorter than the request and a client has
      // to match entries by job id, not by position. A job asked for twice appears twice.
      if (!values) continue;
      JobManager::JobInfo info;
      info.setint64(2, kInfoTag, JobManager::key::kJobId, jobId);
      info.setint64(10, kInfoTag, JobManager::key::kFirstDisposition, values->firstDisposition);
      info.setint64(9, kInfoTag, JobManager::key::kSecondDisposition, values->secondDisposition);
      info.setint64(12, kInfoTag, JobManager::key::kJobStartTime, values->startTime);
      infos.push_back(std::move(info));
      // Counted for each job found, not once per message; a request naming no known job adds
      // nothing to any job's count.
      jm.noteReceived(jobId, context.type());
    }
  }
  JobManager::JobInfoResp response;
  // Sent even when the list is empty or the request had none, so the client does not wait for an
  // answer.
  response.setlistobject(2, kRespTag, JobManager::key::kJobInfo, std::move(infos));
  answerXml(jm, context, response);
}

// Logs the request and answers with a default-built Response, whatever the request asked for. The
// caller picks the response class that belongs to the request's tag.
template <typename Response>
void onForeignRequest(JobManagerPeer::Impl& jm, MessageContext& context) {
  noteXml(jm, context);
  Response response;
  answerXml(jm, context, response);
}

}  // namespace

// Adds the tables and connects each request type to its handler. The schema is handed over for
// when the store opens, so this has to run before that.
void registerQueryHandlers(JobManagerPeer::Impl& jm) {
  jm.store.addSchemaOnOpen(kQuerySchema);
  addRequestHandler(jm, JMNWLookupRestartString90::kType, onRestartLookup);
  addRequestHandler(jm, JmJobQuitReasonReq::kType, onQuitReason);
  addRequestHandler(jm, JMNWSetXmlBlob::kType, onSetXmlBlob);
  addRequestHandler(jm, JMNWGetXmlBlobReq::kType, onGetXmlBlob);
  addRequestHandler(jm, JMNWGetBkpAttrReq::kType, onBackupAttributes);
  addRequestHandler(jm, JMNWGetBkpLevelReq::kType, onBackupLevel);
  addRequestHandler(jm, JobManager::JobInfoReq::kTagId, onJobInfoRequest);
  addRequestHandler(jm, JobManager::ForeginJobsReq::kTagId,
                    onForeignRequest<JobManager::ForeginJobsResp>);
  addRequestHandler(jm, JobManager::PreparedJobsFromForeignReq::kTagId,
                    onForeignRequest<JobManager::PreparedJobsFromForeignResp>);
}

// ---- Views and settings for tests ------------------------------------------

namespace {

// Sets one nullable column of the job's job_info row.
void setJobInfoColumn(JobManagerPeer& peer, int64_t jobId, const char* sql, int64_t value) {
  // `sql` must take the value as its first parameter and the job id as its second.
  JobManagerPeer::Impl& jm = peer.impl();
  jm.store.write(
      [&] {
        // An UPDATE on a missing row changes nothing and reports no error, so the row has to be
        // there first. Both run in one write.
        ensureJobInfo(jm, jobId);
        jm.store.prepare(sql).bind(1, value).bind(2, jobId).run();
      },
      Durability::kDurable);
}

}  // namespace

// Replaces the entry for this job and lookup type. Without a text the lookup answers the error
// code and no string, and it no longer falls back to the backup's string. The job is not checked
// here, but a lookup for an unknown job is refused before this table is read.
void setRestartString(JobManagerPeer& peer, int64_t jobId, int32_t lookupType,
                      std::optional<std::string> text, int32_t errorCode) {
  JobManagerPeer::Impl& jm = peer.impl();
  jm.store.write(
      [&] {
        Statement s = jm.store.prepare(
            "INSERT OR REPLACE INTO restart_strings (job_id, lookup_type, error_code, text)"
            " VALUES (?, ?, ?, ?)");
        s.bind(1, jobId)
            .bind(2, static_cast<int64_t>(lookupType))
            .bind(3, static_cast<int64_t>(errorCode));
        if (text)
          s.bind(4, *text);
        else
          s.bindNull(4);
        s.run();
      },
      Durability::kDurable);
}

// Setting 0 is not the same as leaving the reason unset: it hides the job's stop requests from the
// query.
void setQuitReason(JobManagerPeer& peer, int64_t jobId, int32_t quitReason) {
  setJobInfoColumn(peer, jobId, "UPDATE job_info SET quit_reason = ? WHERE job_id = ?", quitReason);
}

// The cast keeps the bit pattern; onBackupAttributes turns it back.
void setBackupAttributes(JobManagerPeer& peer, int64_t jobId, uint64_t attributes) {
  setJobInfoColumn(peer, jobId, "UPDATE job_info SET bkp_attributes = ? WHERE job_id = ?",
                   static_cast<int64_t>(attributes));
}

void setBackupLevel(JobManagerPeer& peer, int64_t jobId, int32_t level) {
  setJobInfoColumn(peer, jobId, "UPDATE job_info SET bkp_level = ? WHERE job_id = ?", level);
}

// Overwrites all three values together, start time included. To change one, read the others with
// jobInfo() first and pass them back. Quit reason, attributes and level are left alone.
void setJobInfo(JobManagerPeer& peer, int64_t jobId, const JobInfoValues& values) {
  JobManagerPeer::Impl& jm = peer.impl();
  jm.store.write(
      [&] {
        ensureJobInfo(jm, jobId);
        jm.store
            .prepare(
                "UPDATE job_info SET first_disposition = ?, second_disposition = ?, start_time = ?"
                " WHERE job_id = ?")
            .bind(1, values.firstDisposition)
            .bind(2, values.secondDisposition)
            .bind(3, values.startTime)
            .bind(4, jobId)
            .run();
      },
      Durability::kDurable);
}

// Goes through the same path as the client's request, so it too can add a missing job_info row.
std::optional<JobInfoValues> jobInfo(JobManagerPeer& peer, int64_t jobId) {
  return readJobInfo(peer.impl(), jobId);
}

// Empty when nothing is stored under the key, while a blob stored as empty text gives an empty
// string. Neither the request log nor the job's history is touched.
std::optional<std::string> xmlBlob(JobManagerPeer& peer, int64_t jobId, int64_t blobKey) {
  JobManagerPeer::Impl& jm = peer.impl();
  std::optional<std::string> xml;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT xml FROM xml_blobs WHERE job_id = ? AND blob_key = ?");
    s.bind(1, jobId).bind(2, blobKey);
    if (s.step()) xml = s.text("xml");
  });
  return xml;
}

// Oldest first, and limited to what the trimming in noteRequest has left. Texts may have been cut
// to the length kept per request.
std::vector<QueryRequestView> queryRequests(JobManagerPeer& peer) {
  JobManagerPeer::Impl& jm = peer.impl();
  std::vector<QueryRequestView> out;
  jm.store.read([&] {
    Statement s = jm.store.prepare(
        "SELECT type, job_id, value1, value2, text IS NOT NULL AS has_text, text FROM "
        "query_requests"
        " ORDER BY seq");
    while (s.step()) {
      QueryRequestView v;
      v.type = static_cast<uint32_t>(s.int64("type"));
      v.jobId = s.int64("job_id");
      v.value1 = s.int64("value1");
      v.value2 = s.int64("value2");
      // Check this before using the text: it tells a request that carried an empty string from one
      // that carried none.
      v.hasText = s.int64("has_text") != 0;
      v.text = s.text("text");
      out.push_back(std::move(v));
    }
  });
  return out;
}

// Oldest first, within the same limit. A long message was cut when it was logged, so its XML can
// break off midway and need not parse.
std::vector<XmlRequestView> xmlRequests(JobManagerPeer& peer) {
  JobManagerPeer::Impl& jm = peer.impl();
  std::vector<XmlRequestView> out;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT tag_id, xml FROM xml_requests ORDER BY seq");
    while (s.step()) out.push_back({static_cast<uint32_t>(s.int64("tag_id")), s.text("xml")});
  });
  return out;
}

}  // namespace oxpeers
