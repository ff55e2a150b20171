#include "cache/CacheDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace oxcache {

namespace {

constexpr int kIoError = 5;  // EIO: the database could not be read or written

// Safe to repeat on each open through IF NOT EXISTS. Deleting an owner deletes its values too, but
// only while foreign_keys is on; value has no type, so it is stored as it was bound.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS owners("
    "  kind INTEGER NOT NULL, id INTEGER NOT NULL, created INTEGER NOT NULL,"
    "  PRIMARY KEY(kind, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS cache_values("
    "  kind INTEGER NOT NULL, id INTEGER NOT NULL, cache_id INTEGER NOT NULL, value,"
    "  PRIMARY KEY(kind, id, cache_id),"
    "  FOREIGN KEY(kind, id) REFERENCES owners(kind, id) ON DELETE CASCADE) WITHOUT ROWID;";

int systemErrorFor(int sqliteCode) {
  // Extended codes keep the basic code in the low byte: 787, a foreign key failure, gives 787 &
  // 0xff = 19, SQLITE_CONSTRAINT.
  switch (sqliteCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return oxerr::kTimeout;
    case SQLITE_NOMEM:
      return oxerr::kNoMemory;
    case SQLITE_CONSTRAINT:
      // The owner row is gone: the cache was removed while held.
      return oxerr::kNoFile;
    default:
      return kIoError;
  }
}

}  // namespace

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int column, long long value) {
  sqlite3_bind_int64(stmt_, column, value);
  return *this;
}

Statement& Statement::bind(int column, const std::string& value) {
  sqlite3_bind_text64(stmt_, column, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int column, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL.
  if (size == 0)
    sqlite3_bind_zeroblob(stmt_, column, 0);
  else
    sqlite3_bind_blob64(stmt_, column, data, size, SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() { return sqlite3_step(stmt_); }

CZuError Database::open(const std::string& path, boost::shared_ptr<Database>& db) {
  const std::string::size_type slash = path.rfind('/');
  // Only the last folder is created: for /a/b/c.db that is /a/b, and /a must already exist.
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return FXErrorUtil::ErrorFromErrno(FX_CODE_LOCATION, errno, false,
                                         "Cannot create the job cache folder [%s]", folder.c_str());
  }
  // Owns the handle from the start, since SQLite can return one even when opening fails; failure
  // reads its message and the destructor closes it.
  boost::shared_ptr<Database> opened(new Database(path));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &opened->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    CZuError err = opened->failure("open", rc);
    return err;
  }
  sqlite3_extended_result_codes(opened->db_, 1);
  CZuError err = opened->setUp();
  if (err.IsError()) return err;
  db = opened;
  return CZuError();
}

Database::~Database() {
  // Statements go first, because sqlite3_close refuses to close a connection that still has some.
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  if (db_ != nullptr) sqlite3_close(db_);
}

CZuError Database::failure(const char* what, int code) const {
  // The text describes the connection's latest error, so this must run before another SQLite call
  // replaces it.
  const char* text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, systemErrorFor(code),
                                 "Job cache [%s]: %s failed: %s (%d)", path_.c_str(), what, text,
                                 code);
}

CZuError Database::exec(const char* sql, const char* what) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? CZuError() : failure(what, rc);
}

CZuError Database::setUp() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  CZuError err = exec("PRAGMA foreign_keys=ON", "enabling foreign keys");
  // The first read of the file: a corrupt or foreign file fails here.
  if (err.IsSuccess()) err = exec("PRAGMA journal_mode=WAL", "switching to WAL");
  if (err.IsSuccess()) err = exec("PRAGMA synchronous=NORMAL", "setting synchronous");
  if (err.IsError()) return err;
  // Taking the write lock at once makes processes that open a new file together set it up in turn.
  return transact(true, "creating the tables", [this]() -> CZuError {
    boost::shared_ptr<Statement> version;
    CZuError e = prepare("PRAGMA user_version", version);
    if (e.IsError()) return e;
    int rc = version->step();
    if (rc != SQLITE_ROW) return failure("reading the layout version", rc);
    const int found = sqlite3_column_int(version->get(), 0);
    version.reset();
    if (found > kSchemaVersion)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kIoError,
                                     "Job cache [%s] has layout %d, newer than %d", path_.c_str(),
                                     found, kSchemaVersion);
    e = exec(kSchema, "creating the tables");
    if (e.IsError() || found == kSchemaVersion) return e;
    // A new file reads as version 0 and gets here. The 1 is spelled out, so it must change along
    // with kSchemaVersion.
    return exec("PRAGMA user_version=1", "setting the layout version");
  });
}

CZuError Database::prepare(const char* sql, boost::shared_ptr<Statement>& statement) {
  // A reference into the map, so the compile below fills the entry directly. Two live handles for
  // the same SQL would share one cursor and its bindings.
  sqlite3_stmt*& stmt = statements_[sql];
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      statements_.erase(sql);
      return failure("preparing a statement", rc);
    }
  }
  statement.reset(new Statement(db_, stmt));
  return CZuError();
}

// The body must not call transact again, as the mutex is not recursive.
CZuError Database::transact(bool writes, const char* what, const std::function<CZuError()>& body) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (db_ == nullptr || !openedByThisProcess())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kIoError,
                                   "Job cache [%s] was opened by another process; get the cache "
                                   "again from the manager",
                                   path_.c_str());
  CZuError err = exec(writes ? "BEGIN IMMEDIATE" : "BEGIN", what);
  if (err.IsError()) return err;
  try {
    err = body();
  } catch (const std::bad_alloc&) {
    err = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoMemory, "Job cache: %s", what);
  }
  if (err.IsSuccess()) {
    err = exec("COMMIT", what);
    if (err.IsSuccess()) return err;
  }
  // Reached after a failed body or a failed COMMIT, which can leave the transaction open. The
  // result is ignored so that err keeps the first cause.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

}  // namespace oxcache
