#include "peers/jobmanager/JobStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace oxpeers {

namespace {

constexpr const char* kCoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  job_id      INTEGER PRIMARY KEY,
  token       TEXT NOT NULL,
  client      TEXT NOT NULL,
  job_type    INTEGER NOT NULL,
  state       INTEGER NOT NULL DEFAULT 0,
  state_flag  INTEGER NOT NULL DEFAULT 0,
  phase       INTEGER NOT NULL DEFAULT 0,
  progress    INTEGER NOT NULL DEFAULT 0,
  media_agent TEXT NOT NULL DEFAULT '',
  last_alive  INTEGER NOT NULL DEFAULT 0,
  running     INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS pending_causes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, message_id INTEGER NOT NULL,
  value1 INTEGER, value2 INTEGER, value3 INTEGER, message_type INTEGER,
  flag1 INTEGER, flag2 INTEGER, alert_color INTEGER, popup_flags INTEGER,
  popup_argument INTEGER, custom_message_id INTEGER,
  job_ids TEXT NOT NULL, event_blob BLOB, arguments TEXT);
CREATE INDEX IF NOT EXISTS pending_causes_job ON pending_causes(job_id);
CREATE TABLE IF NOT EXISTS activities (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, message_id INTEGER NOT NULL,
  job_ids TEXT NOT NULL, event_blob BLOB, arguments TEXT);
CREATE INDEX IF NOT EXISTS activities_job ON activities(job_id);
CREATE TABLE IF NOT EXISTS completions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, op_type INTEGER, job_status INTEGER, status_for INTEGER,
  restart_phase INTEGER, complete_flag INTEGER, completion_mode INTEGER,
  complete_value INTEGER, pending_cause INTEGER, application_name TEXT);
CREATE INDEX IF NOT EXISTS completions_job ON completions(job_id);
CREATE TABLE IF NOT EXISTS received (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, type INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS received_job ON received(job_id);
)sql";

std::vector<int64_t> parseIds(const std::string& text) {
  std::vector<int64_t> ids;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) ids.push_back(std::stoll(item));
  return ids;
}

std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\x1f', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) failed_ = true;
  return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    failed_ = true;
  return *this;
}

Statement& Statement::bindBlob(int index, const void* data, size_t size) {
  if (sqlite3_bind_blob(stmt_, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    failed_ = true;
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) failed_ = true;
  return *this;
}

bool Statement::step() {
  if (failed_ || !stmt_) return false;
  return sqlite3_step(stmt_) == SQLITE_ROW;
}

bool Statement::run() {
  if (failed_ || !stmt_) return false;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::vector<uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

JobStore::~JobStore() { close(); }

bool JobStore::open(const std::string& path, std::string* why) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  close();
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    if (why) *why = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "");
    close();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (path != ":memory:") {
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  if (!addSchema(kCoreSchema, why)) return false;
  for (const char* sql : familySchemas_)
    if (!addSchema(sql, why)) return false;
  return true;
}

void JobStore::addSchemaOnOpen(const char* sql) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  familySchemas_.push_back(sql);
}

void JobStore::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool JobStore::addSchema(const char* sql, std::string* why) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  char* error = nullptr;
  if (!db_ || sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    if (why) *why = std::string("schema: ") + (error ? error : "no database");
    sqlite3_free(error);
    return false;
  }
  return true;
}

void JobStore::run(const std::function<void()>& work) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool outer = depth_++ == 0;
  if (outer && db_) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  try {
    work();
  } catch (...) {
    --depth_;
    if (outer && db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  --depth_;
  if (outer && db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

void JobStore::read(const std::function<void()>& work) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  work();
}

Statement JobStore::prepare(const char* sql) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "JobStore: cannot prepare [%s]: %s\n", sql,
                 db_ ? sqlite3_errmsg(db_) : "no database");
    return Statement(nullptr);
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt);
}

int64_t JobStore::lastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

CreatedJob JobStore::createJob(const NewJob& job) {
  CreatedJob created;
  created.token = job.token ? *job.token : randomToken();
  run([&] {
    if (job.jobId > 0) {
      created.jobId = job.jobId;
      prepare("DELETE FROM jobs WHERE job_id = ?").bind(1, job.jobId).run();
    } else {
      Statement next = prepare("SELECT COALESCE(MAX(job_id), 0) + 1 FROM jobs");
      created.jobId = next.step() ? next.int64(0) : 1;
    }
    prepare("INSERT INTO jobs (job_id, token, client, job_type) VALUES (?, ?, ?, ?)")
        .bind(1, created.jobId)
        .bind(2, created.token)
        .bind(3, job.client)
        .bind(4, static_cast<int64_t>(job.jobType))
        .run();
  });
  return created;
}

std::optional<std::string> JobStore::tokenOf(int64_t jobId) {
  std::optional<std::string> token;
  run([&] {
    Statement s = prepare("SELECT token FROM jobs WHERE job_id = ?");
    s.bind(1, jobId);
    if (s.step()) token = s.text(0);
  });
  return token;
}

std::optional<JobView> JobStore::job(int64_t jobId) {
  std::optional<JobView> view;
  run([&] {
    Statement s = prepare(
        "SELECT token, client, job_type, state, state_flag, phase, progress, media_agent,"
        " last_alive, running FROM jobs WHERE job_id = ?");
    s.bind(1, jobId);
    if (!s.step()) return;
    JobView v;
    v.jobId = jobId;
    v.token = s.text(0);
    v.client = s.text(1);
    v.jobType = static_cast<int32_t>(s.int64(2));
    v.state = static_cast<uint64_t>(s.int64(3));
    v.stateFlag = static_cast<uint64_t>(s.int64(4));
    v.phase = static_cast<int32_t>(s.int64(5));
    v.progress = static_cast<int32_t>(s.int64(6));
    v.mediaAgent = s.text(7);
    v.lastAliveTime = s.int64(8);
    v.running = s.int64(9) != 0;

    Statement pc = prepare(
        "SELECT message_id, value1, value2, value3, message_type, flag1, flag2, alert_color,"
        " popup_flags, popup_argument, custom_message_id, job_ids, event_blob, arguments"
        " FROM pending_causes WHERE job_id = ? ORDER BY seq");
    pc.bind(1, jobId);
    while (pc.step()) {
      PendingCauseView p;
      p.messageId = static_cast<int32_t>(pc.int64(0));
      p.pendingValue1 = pc.int64(1);
      p.pendingValue2 = pc.int64(2);
      p.pendingValue3 = pc.int64(3);
      p.messageType = pc.int64(4);
      p.pendingFlag1 = pc.int64(5);
      p.pendingFlag2 = pc.int64(6);
      p.alertColorLevel = static_cast<uint32_t>(pc.int64(7));
      p.popupFlags = static_cast<uint32_t>(pc.int64(8));
      p.popupArgument = static_cast<uint32_t>(pc.int64(9));
      p.customMessageId = static_cast<int32_t>(pc.int64(10));
      p.jobIds = parseIds(pc.text(11));
      p.eventBlob = pc.blob(12);
      p.arguments = splitArguments(pc.text(13));
      v.pendingCauses.push_back(std::move(p));
    }

    Statement ac = prepare(
        "SELECT message_id, job_ids, event_blob, arguments FROM activities"
        " WHERE job_id = ? ORDER BY seq");
    ac.bind(1, jobId);
    while (ac.step()) {
      ActivityView a;
      a.messageId = static_cast<int32_t>(ac.int64(0));
      a.jobIds = parseIds(ac.text(1));
      a.eventBlob = ac.blob(2);
      a.arguments = splitArguments(ac.text(3));
      v.activities.push_back(std::move(a));
    }

    Statement co = prepare(
        "SELECT op_type, job_status, status_for, restart_phase, complete_flag, completion_mode,"
        " complete_value, pending_cause, application_name FROM completions"
        " WHERE job_id = ? ORDER BY seq");
    co.bind(1, jobId);
    while (co.step()) {
      CompletionView c;
      c.opType = static_cast<int32_t>(co.int64(0));
      c.jobStatus = static_cast<int32_t>(co.int64(1));
      c.statusFor = static_cast<int32_t>(co.int64(2));
      c.restartPhase = static_cast<int32_t>(co.int64(3));
      c.completeFlag = static_cast<int32_t>(co.int64(4));
      c.completionMode = static_cast<int32_t>(co.int64(5));
      c.completeValue = static_cast<int32_t>(co.int64(6));
      c.pendingCause = static_cast<int32_t>(co.int64(7));
      c.applicationName = co.text(8);
      v.completions.push_back(std::move(c));
    }

    Statement rx = prepare("SELECT type FROM received WHERE job_id = ? ORDER BY seq");
    rx.bind(1, jobId);
    while (rx.step()) v.received.push_back(static_cast<uint32_t>(rx.int64(0)));
    view = std::move(v);
  });
  return view;
}

std::vector<int64_t> JobStore::jobIds() {
  std::vector<int64_t> ids;
  run([&] {
    Statement s = prepare("SELECT job_id FROM jobs ORDER BY job_id");
    while (s.step()) ids.push_back(s.int64(0));
  });
  return ids;
}

std::string randomToken() {
  uint8_t bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  // A predictable token would be a credential anyone can guess: refuse to
  // make one rather than fall back to a weak source.
  if (got != sizeof bytes) throw std::runtime_error("cannot read /dev/urandom");
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace oxpeers
