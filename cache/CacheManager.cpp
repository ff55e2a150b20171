// The client-cache library: the process's CCacheManager and the ICache of
// each job and subclient, on the instance's job cache database
// <instance>/cache/jobcache.db (the instance is the folder OX_INSTANCE_DIR
// names, read on every call so a process that changes instance follows it).

#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "cache/CacheDatabase.h"
#include "platform/ClientCache.h"

namespace oxcache {
namespace {

// Keeps typed values for jobs and subclients in two tables: owners says who has a cache,
// cache_values holds the values under kind, id and cache_id. Manager takes the database path from
// the environment, checks or creates the owner row and hands out a Cache bound to that database
// and owner. Cache then makes each operation one call of Database::transact, whose body prepares a
// statement, binds it and steps it. Caches obtained while the instance stays the same share one
// connection, so their operations queue on its lock.
constexpr const char* kDatabaseFile = "/cache/jobcache.db";

// Ids travel here as uint64_t, so a job id is turned back to signed for the text: job -1 prints as
// -1, not as 18446744073709551615.
CZuError notFound(const char* what, CacheOwnerKind kind, uint64_t id) {
  if (kind == CacheOwnerKind::Job)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile,
                                   "%s: job [%lld] has no job cache", what,
                                   static_cast<long long>(id));
  return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile,
                                 "%s: subclient [%llu] has no job cache", what,
                                 static_cast<unsigned long long>(id));
}

// One owner's view of cache_values. All kinds of value share one column, and SQLite's storage
// class is the sole record of the kind: what setBool wrote can be read by getInt, but getString
// refuses it.
class Cache final : public ICache {
 public:
  Cache(const boost::shared_ptr<Database>& db, CacheOwnerKind kind, uint64_t id)
      : db_(db), kind_(kind), id_(id) {}

  CacheOwnerKind getOwnerKind() const override { return kind_; }
  uint64_t getOwnerId() const override { return id_; }

  CZuError hasValue(int cacheId, bool& present) override {
    return db_->transact(false, "hasValue", [&]() -> CZuError {
      int type = SQLITE_NULL;
      CZuError err = readValue(cacheId, type, nullptr);
      if (err.IsError()) return err;
      present = type != SQLITE_NULL;
      return CZuError();
    });
  }

  // Removing an absent value succeeds too, since a DELETE that matches no row also ends in
  // SQLITE_DONE.
  CZuError removeValue(int cacheId) override {
    return db_->transact(true, "removeValue", [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      CZuError err =
          db_->prepare("DELETE FROM cache_values WHERE kind=?1 AND id=?2 AND cache_id=?3", st);
      if (err.IsError()) return err;
      bindOwner(*st).bind(3, cacheId);
      const int rc = st->step();
      return rc == SQLITE_DONE ? CZuError() : db_->failure("removeValue", rc);
    });
  }

  CZuError getValueIds(std::vector<int>& cacheIds) override {
    return db_->transact(false, "getValueIds", [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      CZuError err = db_->prepare(
          "SELECT cache_id FROM cache_values WHERE kind=?1 AND id=?2 ORDER BY cache_id", st);
      if (err.IsError()) return err;
      bindOwner(*st);
      // Collected aside and swapped in after the last row, so a step that fails midway leaves the
      // caller's list untouched.
      std::vector<int> ids;
      int rc;
      while ((rc = st->step()) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st->get(), 0));
      if (rc != SQLITE_DONE) return db_->failure("getValueIds", rc);
      cacheIds.swap(ids);
      return CZuError();
    });
  }

  CZuError getString(int cacheId, std::string& value) override {
    return read(cacheId, SQLITE_TEXT, "getString", [&](sqlite3_stmt* row) {
      // The text is fetched before its length, because sqlite3_column_bytes reports the size of
      // the form in hand. Copying by length keeps zero bytes inside the value.
      const unsigned char* text = sqlite3_column_text(row, 0);
      value.assign(reinterpret_cast<const char*>(text),
                   static_cast<size_t>(sqlite3_column_bytes(row, 0)));
    });
  }

  CZuError setString(int cacheId, const std::string& value) override {
    return write(cacheId, "setString", [&](Statement& st) { st.bind(4, value); });
  }

  // Reads and stores in one writing transaction, so no other process can change the value in
  // between. An absent value counts as empty: appending "cd" stores "cd", or "abcd" when "ab" was
  // there.
  CZuError appendString(int cacheId, const std::string& suffix) override {
    return db_->transact(true, "appendString", [&]() -> CZuError {
      std::string current;
      int type = SQLITE_NULL;
      CZuError err = readValue(cacheId, type, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return;
        current.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(row, 0)));
      });
      if (err.IsError()) return err;
      if (type != SQLITE_NULL && type != SQLITE_TEXT) return wrongKind("appendString", cacheId);
      current += suffix;
      return store(cacheId, "appendString", [&](Statement& st) { st.bind(4, current); });
    });
  }

  // Lets the callback compute the new text from the current one inside the transaction. It runs
  // under the connection's lock, a plain std::mutex, so it must not use a cache on the same
  // connection, and other processes' writers wait while it runs.
  CZuError updateString(int cacheId, CacheStringUpdate update, void* context) override {
    return db_->transact(true, "updateString", [&]() -> CZuError {
      std::string current;
      int type = SQLITE_NULL;
      CZuError err = readValue(cacheId, type, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return;
        current.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(row, 0)));
      });
      if (err.IsError()) return err;
      if (type != SQLITE_NULL && type != SQLITE_TEXT) return wrongKind("updateString", cacheId);
      std::string updated;
      // A null callback, or one that returns false, ends in success with nothing stored. An absent
      // value reaches the callback as an empty string, so it cannot tell the two apart.
      if (update == nullptr || !update(context, current, updated)) return CZuError();
      return store(cacheId, "updateString", [&](Statement& st) { st.bind(4, updated); });
    });
  }

  CZuError getBytes(int cacheId, std::vector<unsigned char>& value) override {
    return read(cacheId, SQLITE_BLOB, "getBytes", [&](sqlite3_stmt* row) {
      const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(row, 0));
      const int size = sqlite3_column_bytes(row, 0);
      // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range and
      // so an empty vector.
      value.assign(data, data + size);
    });
  }

  CZuError setBytes(int cacheId, const std::vector<unsigned char>& value) override {
    return write(cacheId, "setBytes",
                 [&](Statement& st) { st.bindBlob(4, value.data(), value.size()); });
  }

  CZuError getInt64(int cacheId, long long& value) override {
    return read(cacheId, SQLITE_INTEGER, "getInt64",
                [&](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
  }

  CZuError setInt64(int cacheId, long long value) override {
    return write(cacheId, "setInt64", [&](Statement& st) { st.bind(4, value); });
  }

  CZuError addInt64(int cacheId, long long amount, long long& sum) override {
    return db_->transact(true, "addInt64", [&]() -> CZuError {
      long long current = 0;
      int type = SQLITE_NULL;
      CZuError err = readValue(cacheId, type,
                               [&](sqlite3_stmt* row) { current = sqlite3_column_int64(row, 0); });
      if (err.IsError()) return err;
      if (type != SQLITE_NULL && type != SQLITE_INTEGER) return wrongKind("addInt64", cacheId);
      long long total = 0;
      // Signed overflow is undefined in C++, hence the built-in: 9223372036854775807 plus 1 is
      // refused, and the error makes transact roll back, so the old value stays and sum is not
      // set.
      if (__builtin_add_overflow(current, amount, &total))
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                       "addInt64: value %d would overflow", cacheId);
      err = store(cacheId, "addInt64", [&](Statement& st) { st.bind(4, total); });
      if (err.IsSuccess()) sum = total;
      return err;
    });
  }

  CZuError getUInt64(int cacheId, unsigned long long& value) override {
    return read(cacheId, SQLITE_INTEGER, "getUInt64", [&](sqlite3_stmt* row) {
      value = static_cast<unsigned long long>(sqlite3_column_int64(row, 0));
    });
  }

  // SQLite integers are signed, so the bits are kept and read back by a cast: 18446744073709551615
  // is stored as -1, which getUInt64 turns back and getInt64 returns as -1.
  CZuError setUInt64(int cacheId, unsigned long long value) override {
    return write(cacheId, "setUInt64",
                 [&](Statement& st) { st.bind(4, static_cast<long long>(value)); });
  }

  CZuError setInt(int cacheId, long value) override {
    if (value < INT_MIN || value > INT_MAX)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                     "setInt: %ld for value %d is not a 32-bit number", value,
                                     cacheId);
    return write(cacheId, "setInt",
                 [&](Statement& st) { st.bind(4, static_cast<long long>(value)); });
  }

  CZuError getInt(int cacheId, int& value) override {
    // Read at full width first, since setInt64 and addInt64 write the same storage class. A stored
    // 4294967296 is refused below, where a plain cast to int would give 0.
    long long wide = 0;
    CZuError err = read(cacheId, SQLITE_INTEGER, "getInt",
                        [&](sqlite3_stmt* row) { wide = sqlite3_column_int64(row, 0); });
    if (err.IsError()) return err;
    if (wide < INT_MIN || wide > INT_MAX)
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                     "getInt: value %d holds %lld, not a 32-bit number", cacheId,
                                     wide);
    value = static_cast<int>(wide);
    return err;
  }

  CZuError setBool(int cacheId, bool value) override {
    return write(cacheId, "setBool", [&](Statement& st) { st.bind(4, value ? 1LL : 0LL); });
  }

  CZuError getBool(int cacheId, bool& value) override {
    return read(cacheId, SQLITE_INTEGER, "getBool",
                [&](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0) != 0; });
  }

  // Deletes the values but leaves the row in owners, so values can be set again afterwards.
  CZuError clear() override {
    return db_->transact(true, "clear", [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      CZuError err = db_->prepare("DELETE FROM cache_values WHERE kind=?1 AND id=?2", st);
      if (err.IsError()) return err;
      bindOwner(*st);
      const int rc = st->step();
      return rc == SQLITE_DONE ? CZuError() : db_->failure("clear", rc);
    });
  }

 private:
  typedef std::function<void(sqlite3_stmt*)> RowReader;
  typedef std::function<void(Statement&)> ValueBinder;

  // Each statement of this class has the owner as ?1 and ?2; where they occur, cacheId is ?3 and
  // the content ?4.
  Statement& bindOwner(Statement& st) {
    return st.bind(1, static_cast<long long>(kind_)).bind(2, static_cast<long long>(id_));
  }

  CZuError wrongKind(const char* what, int cacheId) const {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "%s: value %d is of another kind", what, cacheId);
  }

  // Inside a transaction: the value's SQLite type (SQLITE_NULL when absent)
  // and, when present, the row handed to `reader`.
  CZuError readValue(int cacheId, int& type, const RowReader& reader) {
    boost::shared_ptr<Statement> st;
    // The statement cache in Database is keyed by pointer, not by text, so the SQL has to be a
    // string that outlives the connection, such as a literal.
    CZuError err =
        db_->prepare("SELECT value FROM cache_values WHERE kind=?1 AND id=?2 AND cache_id=?3", st);
    if (err.IsError()) return err;
    bindOwner(*st).bind(3, cacheId);
    const int rc = st->step();
    if (rc == SQLITE_DONE) {
      type = SQLITE_NULL;
      return CZuError();
    }
    if (rc != SQLITE_ROW) return db_->failure("reading a value", rc);
    // Taken before the reader runs, because a conversion made by another column call can leave a
    // later sqlite3_column_type undefined.
    type = sqlite3_column_type(st->get(), 0);
    if (reader) reader(st->get());
    return CZuError();
  }

  // Shared path of the getters. The reader runs when the stored type matches, so a missing value
  // (kNoFile) or one of another kind (kInvalidArgument) leaves the getter's output as it was.
  CZuError read(int cacheId, int expectedType, const char* what, const RowReader& reader) {
    return db_->transact(false, what, [&]() -> CZuError {
      int type = SQLITE_NULL;
      CZuError err = readValue(cacheId, type, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) == expectedType) reader(row);
      });
      if (err.IsError()) return err;
      if (type == SQLITE_NULL)
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile,
                                       "%s: value %d is not in the cache", what, cacheId);
      if (type != expectedType) return wrongKind(what, cacheId);
      return CZuError();
    });
  }

  // Inside a transaction: stores the value that `binder` binds as ?4.
  CZuError store(int cacheId, const char* what, const ValueBinder& binder) {
    boost::shared_ptr<Statement> st;
    // A second set of the same cacheId replaces the value and may change its kind: setString over
    // a number succeeds, while appendString refuses it.
    CZuError err = db_->prepare(
        "INSERT INTO cache_values(kind, id, cache_id, value) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(kind, id, cache_id) DO UPDATE SET value=excluded.value",
        st);
    if (err.IsError()) return err;
    bindOwner(*st).bind(3, cacheId);
    binder(*st);
    const int rc = st->step();
    if (rc == SQLITE_DONE) return CZuError();
    // The low byte is the primary code, so extended codes match as well:
    // SQLITE_CONSTRAINT_FOREIGNKEY is 787, and 787 & 0xff is 19, SQLITE_CONSTRAINT. The caller
    // then hears that the owner has no cache.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return notFound(what, kind_, id_);
    return db_->failure(what, rc);
  }

  // One store in its own transaction. Bodies already inside transact call store directly, because
  // one thread cannot take the connection's lock twice.
  CZuError write(int cacheId, const char* what, const ValueBinder& binder) {
    return db_->transact(true, what, [&]() { return store(cacheId, what, binder); });
  }

  // Keeps the connection alive while the cache is held. After a change of instance, a cache
  // obtained earlier goes on using the database it came from.
  boost::shared_ptr<Database> db_;
  CacheOwnerKind kind_;
  uint64_t id_;
};

// Job 5 and subclient 5 are two owners, told apart by kind. The Manager keeps no list of caches:
// two requests for one owner give two Cache objects on the same rows.
class Manager final : public CCacheManager {
 public:
  CZuError getSubclientCache(uint64_t subclientId, boost::shared_ptr<ICache>& cache) override {
    return find(CacheOwnerKind::Subclient, subclientId, false, "getSubclientCache", cache);
  }
  CZuError getJobCache(long long jobId, boost::shared_ptr<ICache>& cache) override {
    return find(CacheOwnerKind::Job, static_cast<uint64_t>(jobId), false, "getJobCache", cache);
  }
  CZuError getSubclientIds(std::vector<uint64_t>& subclientIds) override {
    std::vector<long long> ids;
    CZuError err = listOwners(CacheOwnerKind::Subclient, "getSubclientIds", ids);
    if (err.IsError()) return err;
    std::vector<uint64_t> out;
    out.reserve(ids.size());
    for (long long id : ids) out.push_back(static_cast<uint64_t>(id));
    subclientIds.swap(out);
    return err;
  }
  CZuError createJobCache(long long jobId, boost::shared_ptr<ICache>& cache) override {
    return find(CacheOwnerKind::Job, static_cast<uint64_t>(jobId), true, "createJobCache", cache);
  }
  CZuError createSubclientCache(uint64_t subclientId, boost::shared_ptr<ICache>& cache) override {
    return find(CacheOwnerKind::Subclient, subclientId, true, "createSubclientCache", cache);
  }
  CZuError removeJobCache(long long jobId) override {
    return remove(CacheOwnerKind::Job, static_cast<uint64_t>(jobId), "removeJobCache");
  }
  CZuError removeSubclientCache(uint64_t subclientId) override {
    return remove(CacheOwnerKind::Subclient, subclientId, "removeSubclientCache");
  }
  CZuError getJobIds(std::vector<long long>& jobIds) override {
    std::vector<long long> ids;
    CZuError err = listOwners(CacheOwnerKind::Job, "getJobIds", ids);
    if (err.IsSuccess()) jobIds.swap(ids);
    return err;
  }

 private:
  // The database of the process's instance, opened on first use and again
  // when the instance changes, after a failed open, and in a forked child.
  CZuError database(boost::shared_ptr<Database>& db) {
    const char* instance = std::getenv("OX_INSTANCE_DIR");
    if (instance == nullptr || *instance == '\0')
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile,
                                     "No installation instance: OX_INSTANCE_DIR is not set");
    const std::string path = std::string(instance) + kDatabaseFile;
    std::lock_guard<std::mutex> guard(mutex_);
    if (db_ && !db_->openedByThisProcess()) {
      db_->abandon();
      // Left unreleased: its destructor would finalise statements of a
      // connection that now belongs to the parent.
      new boost::shared_ptr<Database>(db_);
      db_.reset();
    }
    // A change of instance replaces this reference, while caches on the old path keep theirs. A
    // failed open returns before db_ is assigned, so the next call tries again.
    if (!db_ || db_->path() != path) {
      boost::shared_ptr<Database> opened;
      CZuError err = Database::open(path, opened);
      if (err.IsError()) return err;
      db_ = opened;
    }
    // The caller gets its own reference and works after mutex_ is released; from there the
    // connection's lock orders the operations.
    db = db_;
    return CZuError();
  }

  // Serves lookup and creation. Creating an owner that exists leaves its row and first created
  // time alone and still returns a Cache. Without create, a missing owner ends in notFound and
  // cache is not assigned.
  CZuError find(CacheOwnerKind kind, uint64_t id, bool create, const char* what,
                boost::shared_ptr<ICache>& cache) {
    boost::shared_ptr<Database> db;
    CZuError err = database(db);
    if (err.IsError()) return err;
    bool found = false;
    err = db->transact(create, what, [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      CZuError e = create ? db->prepare(
                                "INSERT INTO owners(kind, id, created) VALUES(?1, ?2, ?3) "
                                "ON CONFLICT(kind, id) DO NOTHING",
                                st)
                          : db->prepare("SELECT 1 FROM owners WHERE kind=?1 AND id=?2", st);
      if (e.IsError()) return e;
      st->bind(1, static_cast<long long>(kind)).bind(2, static_cast<long long>(id));
      if (create) st->bind(3, static_cast<long long>(std::time(nullptr)));
      const int rc = st->step();
      // The SELECT answers a hit with SQLITE_ROW and a miss with SQLITE_DONE; the INSERT ends in
      // SQLITE_DONE whether it added a row or met one.
      if (rc == SQLITE_ROW || (create && rc == SQLITE_DONE)) {
        found = true;
        return CZuError();
      }
      if (rc == SQLITE_DONE) return CZuError();
      return db->failure(what, rc);
    });
    if (err.IsError()) return err;
    if (!found) return notFound(what, kind, id);
    cache = boost::make_shared<Cache>(db, kind, id);
    return err;
  }

  // Succeeds for an owner that does not exist, too. Cache objects already handed out are not told;
  // they find out when one of their own operations fails.
  CZuError remove(CacheOwnerKind kind, uint64_t id, const char* what) {
    boost::shared_ptr<Database> db;
    CZuError err = database(db);
    if (err.IsError()) return err;
    return db->transact(true, what, [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      CZuError e = db->prepare("DELETE FROM owners WHERE kind=?1 AND id=?2", st);
      if (e.IsError()) return e;
      st->bind(1, static_cast<long long>(kind)).bind(2, static_cast<long long>(id));
      const int rc = st->step();
      return rc == SQLITE_DONE ? CZuError() : db->failure(what, rc);
    });
  }

  // Appends while stepping, so callers pass an empty local list and hand it on after success.
  // Subclients stored as 5, -9223372036854775808 and -1 come out in that order, which is 5, 2^63
  // and 2^64-1 unsigned; a plain ORDER BY id would put the negatives first.
  CZuError listOwners(CacheOwnerKind kind, const char* what, std::vector<long long>& ids) {
    boost::shared_ptr<Database> db;
    CZuError err = database(db);
    if (err.IsError()) return err;
    return db->transact(false, what, [&]() -> CZuError {
      boost::shared_ptr<Statement> st;
      // Subclient ids are unsigned: order them as such.
      CZuError e =
          db->prepare(kind == CacheOwnerKind::Job
                          ? "SELECT id FROM owners WHERE kind=?1 ORDER BY id"
                          : "SELECT id FROM owners WHERE kind=?1 ORDER BY id >= 0 DESC, id",
                      st);
      if (e.IsError()) return e;
      st->bind(1, static_cast<long long>(kind));
      int rc;
      while ((rc = st->step()) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st->get(), 0));
      return rc == SQLITE_DONE ? CZuError() : db->failure(what, rc);
    });
  }

  // Guards db_: opening, replacing and every use of the database handle.
  std::mutex mutex_;
  boost::shared_ptr<Database> db_;
};

}  // namespace
}  // namespace oxcache

// C linkage gives the symbol an unmangled name. The static is initialised once, even when several
// threads make the first call together.
extern "C" __attribute__((visibility("default"))) CCacheManager* getCacheManagerInstance() {
  // Never destroyed: callers keep the pointer for the life of the process,
  // and caches they hold may outlive static destruction.
  static oxcache::Manager* manager = new oxcache::Manager();
  return manager;
}
