#include "peers/jobmanager/JobStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "peers/common/PeerService.h"
#include "peers/common/Sha256.h"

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
CREATE TABLE IF NOT EXISTS received_counts (
  job_id INTEGER NOT NULL, type INTEGER NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (job_id, type)) WITHOUT ROWID;
)sql";

// Databases written before the counts kept a row per received record: they
// become counts, and the rows go.
constexpr const char* kReceivedMigration = R"sql(
INSERT INTO received_counts (job_id, type, count)
  SELECT job_id, type, COUNT(*) FROM received GROUP BY job_id, type
  ON CONFLICT (job_id, type) DO UPDATE SET count = count + excluded.count;
DROP TABLE received;
)sql";

// "3,7" gives 3 and 7, and empty items are skipped. stoll throws on an item that does not start
// with a number.
std::vector<int64_t> parseIds(const std::string& text) {
  std::vector<int64_t> ids;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) ids.push_back(std::stoll(item));
  return ids;
}

// Splits at the 0x1f separator and keeps empty arguments in the middle or at the end: "a",
// separator, separator, "b" gives three items, the second empty. An empty text means no arguments,
// not one empty argument.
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

thread_local bool tlsUrgentThread = false;

}  // namespace

void StoreMutex::setUrgentThread(bool urgent) { tlsUrgentThread = urgent; }

void StoreMutex::lock() {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread sets owner_ to its own id, so it reads it back alone.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  if (tlsUrgentThread || PeerService::answering()) {
    // The gate holds back one-way writers, which costs their throughput: it
    // goes up only for a thread that has already waited a while.
    if (!lockWithin(kGateAfter)) {
      urgentWaiting_.fetch_add(1);
      mutex_.lock();
      std::lock_guard<std::mutex> gate(gateMutex_);
      urgentWaiting_.fetch_sub(1);
      ++urgentTaken_;
      if (gated_ > 0) gate_.notify_all();
    }
  } else {
    if (urgentWaiting_.load() > 0) {
      std::unique_lock<std::mutex> gate(gateMutex_);
      const uint64_t until = urgentTaken_ + kGateTurns;
      ++gated_;
      gate_.wait(gate, [&] { return urgentWaiting_.load() == 0 || urgentTaken_ >= until; });
      --gated_;
    }
    mutex_.lock();
  }
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

// pthread_mutex_timedlock on the real-time clock rather than the timed
// mutex's lock on the monotonic one, which ThreadSanitizer does not see as a
// lock. A clock step only makes this one wait shorter or longer: the thread
// still gets the lock as any waiter does.
bool StoreMutex::lockWithin(std::chrono::microseconds wait) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const long long ns = deadline.tv_nsec + static_cast<long long>(wait.count()) * 1000;
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  return pthread_mutex_timedlock(mutex_.native_handle(), &deadline) == 0;
}

void StoreMutex::unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

int StoreMutex::gated() const {
  std::lock_guard<std::mutex> gate(gateMutex_);
  return gated_;
}

// Resets instead of finalizing because the store's cache owns the handle and gives it out again.
// The reset ends a half-read SELECT, and clearing the bindings keeps old values out of the next
// use.
Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::fail(int rc) {
  failed_ = true;
  if (store_)
    store_->noteFailure(stmt_ ? sqlite3_errmsg(sqlite3_db_handle(stmt_)) : sqlite3_errstr(rc));
}

Statement& Statement::bind(int index, int64_t value) {
  if (!stmt_) return *this;
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  if (!stmt_) return *this;
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bindBlob(int index, const void* data, size_t size) {
  if (!stmt_) return *this;
  const int rc =
      sqlite3_bind_blob(stmt_, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (!stmt_) return *this;
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  if (failed_ || !stmt_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(rc);
  return false;
}

bool Statement::run() {
  if (failed_ || !stmt_) return false;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    fail(rc);
    return false;
  }
  return true;
}

int Statement::index(const char* column) const {
  const int n = stmt_ ? sqlite3_column_count(stmt_) : 0;
  // Rows are mostly read in the order of their columns: look after the last
  // one found first.
  for (int k = 0; k < n; ++k) {
    const int i = (hint_ + k) % n;
    if (std::strcmp(sqlite3_column_name(stmt_, i), column) == 0) {
      hint_ = i + 1;
      return i;
    }
  }
  // A name that is not in the SELECT list is a fault of the code that reads it.
  throw std::logic_error(std::string("no column ") + column + " in the statement");
}

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the size of the converted form. SQL NULL becomes an empty
  // string.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::string_view Statement::textView(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  return p ? std::string_view(reinterpret_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string_view();
}

std::vector<uint8_t> Statement::blob(int column) const {
  std::vector<uint8_t> out;
  blobInto(column, out);
  return out;
}

void Statement::blobInto(int column, std::vector<uint8_t>& out) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p)
    out.assign(p, p + n);
  else
    out.clear();
}

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the file (and the log files SQLite keeps beside it, which take the
// database file's mode) readable and writable by the owner only.
bool makePrivate(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = "cannot open database " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = fchmod(fd, 0600) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) {
    if (why) *why = "cannot make database " + path + " private: " + std::strerror(error);
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      if (why) *why = "cannot make " + side + " private: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

JobStore::~JobStore() { close(); }

bool JobStore::isOpen() const {
  std::lock_guard<StoreMutex> lock(mutex_);
  return db_ != nullptr;
}

void JobStore::setErrorLog(std::function<void(const std::string&)> log) {
  std::lock_guard<StoreMutex> lock(mutex_);
  errorLog_ = std::move(log);
}

bool JobStore::open(const std::string& path, std::string* why) {
  close();
  std::lock_guard<StoreMutex> lock(mutex_);
  fileDatabase_ = path != ":memory:";
  path_ = path;
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return false;
  };
  if (fileDatabase_) {
    struct stat folder {};
    const std::string dir = folderOf(path);
    if (stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
      return refuse("cannot open database " + path + ": its folder " + dir + " does not exist");
    if (!makePrivate(path, why)) return false;
  }
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return refuse("cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : ""));
  sqlite3_busy_timeout(db_, 5000);
  std::string error;
  // NORMAL: a commit writes its frames to the log without waiting for the
  // disk; the committer flushes the log itself, outside the store's lock,
  // before it reports a group durable.
  if (fileDatabase_ &&
      (!exec("PRAGMA journal_mode=WAL", &error) || !exec("PRAGMA synchronous=NORMAL", &error)))
    return refuse("database " + path + " cannot be used: " + error);
  {
    Statement check = prepare("PRAGMA quick_check");
    const std::string verdict = check.step() ? check.text(0) : std::string(sqlite3_errmsg(db_));
    if (verdict != "ok") return refuse("database " + path + " is damaged: " + verdict);
  }
  if (!addSchema(kCoreSchema, &error)) return refuse("database " + path + ": " + error);
  {
    Statement old =
        prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'received'");
    if (old.step() && !addSchema(kReceivedMigration, &error))
      return refuse("database " + path + ": " + error);
  }
  for (const char* sql : familySchemas_)
    if (!addSchema(sql, &error)) return refuse("database " + path + ": " + error);
  loadJobs();
  stopping_ = false;
  committer_ = std::thread([this] { committerLoop(); });
  return true;
}

void JobStore::addSchemaOnOpen(const char* sql) {
  std::lock_guard<StoreMutex> lock(mutex_);
  familySchemas_.push_back(sql);
}

void JobStore::close() {
  {
    std::lock_guard<StoreMutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The committer commits the open group before it ends.
  if (committer_.joinable()) committer_.join();
  std::lock_guard<StoreMutex> lock(mutex_);
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool JobStore::exec(const char* sql, std::string* why) {
  char* error = nullptr;
  if (!db_ || sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    if (why) *why = error ? error : (db_ ? sqlite3_errmsg(db_) : "no database");
    sqlite3_free(error);
    return false;
  }
  return true;
}

bool JobStore::addSchema(const char* sql, std::string* why) {
  std::lock_guard<StoreMutex> lock(mutex_);
  std::string error;
  if (!exec(sql, &error)) {
    if (why) *why = "schema: " + error;
    return false;
  }
  return true;
}

bool JobStore::execForTest(const char* sql, std::string* why) {
  std::lock_guard<StoreMutex> lock(mutex_);
  return exec(sql, why);
}

void JobStore::noteFailure(const char* what) {
  if (depth_ > 0) {
    if (!unitFailed_) unitError_ = what ? what : "unknown error";
    unitFailed_ = true;
    return;
  }
  if (errorLog_) errorLog_(std::string("error: statement outside a write failed: ") + what);
}

bool JobStore::beginGroup() {
  std::string error;
  if (!exec("BEGIN", &error)) {
    noteFailure(error.c_str());
    return false;
  }
  groupOpen_ = true;
  groupStart_ = std::chrono::steady_clock::now();
  changed_.notify_all();
  return true;
}

void JobStore::logLost(const WriteTag& tag, const std::string& why) {
  if (!errorLog_ || (tag.jobId == 0 && tag.type == 0)) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", tag.type);
  errorLog_(std::string("error: record 0x") + hex + " of job " + std::to_string(tag.jobId) +
            " could not be stored: " + why);
}

void JobStore::startUnit() {
  unitFailed_ = false;
  unitError_.clear();
  unitCreatedJob_ = false;
  unitCounts_.clear();
  unitArrivals_.clear();
  unitTags_.clear();
}

void JobStore::abandonGroup(const std::string& why) {
  // What the group wrote is gone: copies of it kept in memory are not used.
  newEpoch();
  settleGroup(group_, why);
  for (const WriteTag& tag : groupOneWay_) logLost(tag, why);
  groupOneWay_.clear();
  groupCounts_.clear();
  groupArrivals_.clear();
  if (groupCreatedJob_) loadJobs();
  groupCreatedJob_ = false;
  groupOpen_ = false;
  commitWanted_ = false;
  ++group_;
  // Only the newest groups' failures are asked for; older ones are settled.
}

bool JobStore::write(const std::function<void()>& work, Durability durability, WriteTag tag,
                     std::string* why, bool allPending) {
  std::unique_lock<StoreMutex> lock(mutex_);
  if (!db_) {
    if (why) *why = "no database";
    return false;
  }
  const bool outer = depth_ == 0;
  if (outer) {
    if (allPending) applyPending();
    startUnit();
  }
  ++depth_;
  if (outer && (groupOpen_ || beginGroup())) prepare("SAVEPOINT unit").run();
  if (!groupOpen_ && !outer && !unitFailed_) beginGroup();
  try {
    if (!unitFailed_) work();
  } catch (...) {
    if (outer) {
      std::string ignored;
      exec("ROLLBACK TO unit", &ignored);
      exec("RELEASE unit", &ignored);
    }
    --depth_;
    throw;
  }
  if (!outer) {
    --depth_;
    return !unitFailed_;
  }
  bool ok = !unitFailed_ && prepare("RELEASE unit").run();
  --depth_;
  if (!ok) {
    const std::string error = unitError_;
    std::string ignored;
    if (groupOpen_ && sqlite3_get_autocommit(db_)) {
      // SQLite rolled the whole transaction back (it may on a full disk):
      // every write of the group is gone, not only this one.
      abandonGroup(error);
    } else if (groupOpen_) {
      exec("ROLLBACK TO unit", &ignored);
      exec("RELEASE unit", &ignored);
    }
    if (unitCreatedJob_) loadJobs();
    if (durability == Durability::kOneWay) logLost(tag, error);
    if (why) *why = error;
    return false;
  }
  for (const auto& count : unitCounts_) groupCounts_[count.first] += count.second;
  unitCounts_.clear();
  groupArrivals_.insert(groupArrivals_.end(), unitArrivals_.begin(), unitArrivals_.end());
  unitArrivals_.clear();
  groupCreatedJob_ = groupCreatedJob_ || unitCreatedJob_;
  const uint64_t group = group_;
  // One-way records in this write, durable or not, are lost should the
  // group fail.
  if (durability == Durability::kOneWay && (tag.jobId != 0 || tag.type != 0))
    groupOneWay_.push_back(tag);
  groupOneWay_.insert(groupOneWay_.end(), unitTags_.begin(), unitTags_.end());
  unitTags_.clear();
  if (durability == Durability::kOneWay) return true;
  commitWanted_ = true;
  if (committing_) {
    // The previous group is on its way to the disk: the committer commits
    // this one, with every durable write that joins it meanwhile, after it.
    changed_.notify_all();
  } else {
    // Committed at once by this thread, which holds the lock already.
    // Waking the committer for it cost two hand-offs between threads (the
    // committer's wake-up, and this thread's once the group was settled),
    // and the committer, once woken, still had to win the lock from the
    // one-way writers: under a flood of them that took milliseconds.
    commitGroup(lock);
  }
  return waitFor(group, lock, why);
}

void JobStore::settleGroup(uint64_t group, const std::string& failure) {
  std::vector<GroupWaiter*> ready;
  {
    std::lock_guard<std::mutex> settled(settledMutex_);
    if (failure.empty()) {
      settled_ = std::max(settled_, group);
    } else {
      failedGroups_[group] = failure;
      // Only the newest groups' failures are asked for; older ones are settled.
      while (failedGroups_.size() > 1024) failedGroups_.erase(failedGroups_.begin());
    }
    auto kept = waiters_.begin();
    for (GroupWaiter* waiter : waiters_) {
      if (settledOutcome(waiter->group, &waiter->failure))
        ready.push_back(waiter);
      else
        *kept++ = waiter;
    }
    waiters_.erase(kept, waiters_.end());
  }
  // Each writer is woken on its own condition: one broadcast woke every
  // writer of the group at once to queue for one mutex, and a hundred of
  // them took milliseconds to leave it one by one. Signalled under the
  // writer's own lock, which it needs to see `done`: it cannot have left
  // (and taken its condition with it) before the signal is given.
  for (GroupWaiter* waiter : ready) {
    std::lock_guard<std::mutex> own(waiter->mutex);
    waiter->done = true;
    waiter->wake.notify_one();
  }
}

bool JobStore::settledOutcome(uint64_t group, std::string* failure) const {
  auto failed = failedGroups_.find(group);
  if (failed != failedGroups_.end()) {
    *failure = failed->second;
    return true;
  }
  return settled_ >= group;
}

bool JobStore::waitFor(uint64_t group, std::unique_lock<StoreMutex>& lock, std::string* why) {
  // Waited for without the store's lock: the writers a flush answers wake
  // and leave without queueing for the lock the next group's writers need.
  lock.unlock();
  GroupWaiter me;
  me.group = group;
  bool listed = false;
  {
    std::lock_guard<std::mutex> settled(settledMutex_);
    listed = !settledOutcome(group, &me.failure);
    if (listed) waiters_.push_back(&me);
  }
  if (listed) {
    std::unique_lock<std::mutex> own(me.mutex);
    me.wake.wait(own, [&] { return me.done; });
  }
  if (me.failure.empty()) return true;
  if (why) *why = me.failure;
  return false;
}

bool JobStore::read(const std::function<void()>& work, std::string* why) {
  std::lock_guard<StoreMutex> lock(mutex_);
  if (db_ && depth_ == 0) applyPending();
  return readStored(work, why);
}

bool JobStore::readStored(const std::function<void()>& work, std::string* why) {
  std::lock_guard<StoreMutex> lock(mutex_);
  if (!db_) {
    if (why) *why = "no database";
    return false;
  }
  const bool outer = depth_ == 0;
  if (outer) startUnit();
  ++depth_;
  try {
    work();
  } catch (...) {
    --depth_;
    throw;
  }
  --depth_;
  if (outer && unitFailed_ && why) *why = unitError_;
  return !unitFailed_;
}

void JobStore::locked(const std::function<void()>& work) {
  std::lock_guard<StoreMutex> lock(mutex_);
  work();
}

void JobStore::addPendingApplier(std::function<void()> apply) {
  std::lock_guard<StoreMutex> lock(mutex_);
  appliers_.push_back(std::move(apply));
}

void JobStore::notePending() {
  std::lock_guard<StoreMutex> lock(mutex_);
  pending_ = true;
  // The group that will hold them: committed within one interval from now.
  if (db_ && !groupOpen_) beginGroup();
}

void JobStore::applyPending() {
  if (applying_ || !pending_.exchange(false)) return;
  applying_ = true;
  try {
    for (const auto& apply : appliers_) apply();
  } catch (...) {
    applying_ = false;
    throw;
  }
  applying_ = false;
}

bool JobStore::flush(std::string* why) {
  std::unique_lock<StoreMutex> lock(mutex_);
  if (db_ && depth_ == 0) applyPending();
  if (!groupOpen_) {
    // The last group may still be on its way to the disk.
    return waitFor(group_ - 1, lock, why);
  }
  const uint64_t group = group_;
  commitWanted_ = true;
  changed_.notify_all();
  return waitFor(group, lock, why);
}

void JobStore::addOneWayTag(WriteTag tag) {
  std::lock_guard<StoreMutex> lock(mutex_);
  if (depth_ > 0) unitTags_.push_back(tag);
}

void JobStore::countReceived(int64_t jobId, uint32_t type, uint64_t count) {
  std::lock_guard<StoreMutex> lock(mutex_);
  // Only the newest arrivals are kept.
  const size_t arrivals = static_cast<size_t>(std::min<uint64_t>(count, kKeptArrivals));
  if (depth_ > 0) {
    unitCounts_[{jobId, type}] += count;
    unitArrivals_.insert(unitArrivals_.end(), arrivals, {jobId, type});
    return;
  }
  groupArrivals_.insert(groupArrivals_.end(), arrivals, {jobId, type});
  // A record kept in memory only (the stream notices): counted with the next
  // group.
  groupCounts_[{jobId, type}] += count;
  if (db_ && !groupOpen_) beginGroup();
}

void JobStore::committerLoop() {
  // Its commits settle what durable writers wait for.
  StoreMutex::setUrgentThread(true);
  std::unique_lock<StoreMutex> lock(mutex_);
  for (;;) {
    if (!groupOpen_ && stopping_) break;
    // A durable writer's commit may be flushing the log: the next group
    // waits for it, as it would for this thread's own.
    if (!groupOpen_ || committing_) {
      changed_.wait(lock);
      continue;
    }
    if (!commitWanted_ && !stopping_) {
      const auto deadline = groupStart_ + std::chrono::milliseconds(kGroupIntervalMs);
      if (std::chrono::steady_clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
    }
    commitGroup(lock);
  }
}

void JobStore::commitGroup(std::unique_lock<StoreMutex>& lock) {
  // What the families hold goes into this group.
  applyPending();
  if (!groupOpen_) return;  // applying it failed the group
  const uint64_t group = group_;
  std::string error;
  bool ok = true;
  // No write runs while the committer holds the lock: the counts' statements
  // report their failures as a write of the committer's own.
  depth_ = 1;
  unitFailed_ = false;
  for (const auto& count : groupCounts_) {
    Statement s = prepare(
        "INSERT INTO received_counts (job_id, type, count) VALUES (?, ?, ?)"
        " ON CONFLICT (job_id, type) DO UPDATE SET count = count + excluded.count");
    s.bind(1, count.first.first)
        .bind(2, static_cast<int64_t>(count.first.second))
        .bind(3, static_cast<int64_t>(count.second));
    if (!s.run()) {
      ok = false;
      error = unitError_;
      break;
    }
  }
  depth_ = 0;
  ok = ok && exec("COMMIT", &error);
  if (!ok) {
    std::string ignored;
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK", &ignored);
    abandonGroup(error);
    return;
  }
  groupOneWay_.clear();
  groupCounts_.clear();
  for (const auto& arrival : groupArrivals_) {
    std::deque<uint32_t>& kept = arrivals_[arrival.first];
    kept.push_back(arrival.second);
    if (kept.size() > kKeptArrivals) kept.pop_front();
  }
  groupArrivals_.clear();
  groupCreatedJob_ = false;
  groupOpen_ = false;
  commitWanted_ = false;
  ++group_;
  std::string syncError;
  if (fileDatabase_) {
    // The next group forms while this one goes to the disk; it is not
    // committed before this flush is done.
    committing_ = true;
    lock.unlock();
    syncError = syncLog();
    if (!syncError.empty() && errorLog_) errorLog_("error: " + syncError);
    // Its writers are answered before this thread queues for the lock
    // again, behind the next group's writers.
    settleGroup(group, syncError);
    lock.lock();
    committing_ = false;
    // The next group's durable writers may be waiting for the committer.
    changed_.notify_all();
    return;
  }
  lock.unlock();
  settleGroup(group, syncError);
  lock.lock();
}

std::string JobStore::syncLog() {
  const std::string wal = path_ + "-wal";
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? std::string() : "cannot open " + wal + ": " + std::strerror(errno);
  const bool ok = fdatasync(fd) == 0;
  const int error = errno;
  ::close(fd);
  return ok ? std::string() : "cannot flush " + wal + ": " + std::strerror(error);
}

void JobStore::loadJobs() {
  std::unordered_map<int64_t, JobMeta> jobs;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT job_id, token, client, job_type FROM jobs", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    Statement s(stmt, nullptr);
    while (s.step())
      jobs[s.int64("job_id")] =
          JobMeta{s.text("token"), s.text("client"), static_cast<int32_t>(s.int64("job_type"))};
  }
  sqlite3_finalize(stmt);
  std::unique_lock<std::shared_mutex> meta(metaMutex_);
  jobs_.swap(jobs);
}

Statement JobStore::prepare(const char* sql) {
  std::lock_guard<StoreMutex> lock(mutex_);
  auto it = cache_.find(std::string_view(sql));
  if (it != cache_.end()) return Statement(it->second, this);
  sqlite3_stmt* stmt = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    const std::string error =
        std::string("cannot prepare [") + sql + "]: " + (db_ ? sqlite3_errmsg(db_) : "no database");
    noteFailure(error.c_str());
    return Statement(nullptr, this);
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt, this);
}

int JobStore::changes() const {
  std::lock_guard<StoreMutex> lock(mutex_);
  return db_ ? sqlite3_changes(db_) : 0;
}

int64_t JobStore::lastInsertId() const {
  std::lock_guard<StoreMutex> lock(mutex_);
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

std::optional<CreatedJob> JobStore::createJob(const NewJob& job, std::string* why) {
  CreatedJob created;
  created.token = job.token ? *job.token : randomToken();
  const bool ok = write(
      [&] {
        if (job.jobId > 0) {
          created.jobId = job.jobId;
          prepare("DELETE FROM jobs WHERE job_id = ?").bind(1, job.jobId).run();
        } else {
          Statement next = prepare("SELECT COALESCE(MAX(job_id), 0) + 1 AS next FROM jobs");
          created.jobId = next.step() ? next.int64("next") : 1;
        }
        if (!prepare("INSERT INTO jobs (job_id, token, client, job_type) VALUES (?, ?, ?, ?)")
                 .bind(1, created.jobId)
                 .bind(2, created.token)
                 .bind(3, job.client)
                 .bind(4, static_cast<int64_t>(job.jobType))
                 .run())
          return;
        unitCreatedJob_ = true;
        std::unique_lock<std::shared_mutex> meta(metaMutex_);
        jobs_[created.jobId] = JobMeta{created.token, job.client, job.jobType};
      },
      Durability::kDurable, {}, why);
  if (!ok) return std::nullopt;
  return created;
}

std::optional<std::string> JobStore::tokenOf(int64_t jobId) const {
  std::shared_lock<std::shared_mutex> meta(metaMutex_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.token;
}

std::optional<bool> JobStore::tokenIs(int64_t jobId, std::string_view given) const {
  std::shared_lock<std::shared_mutex> meta(metaMutex_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return std::nullopt;
  // The time taken says nothing about how much of a guessed token was right.
  return equalInConstantTime(given, it->second.token);
}

std::optional<int32_t> JobStore::jobTypeOf(int64_t jobId) const {
  std::shared_lock<std::shared_mutex> meta(metaMutex_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.jobType;
}

std::optional<std::string> JobStore::clientOf(int64_t jobId) const {
  std::shared_lock<std::shared_mutex> meta(metaMutex_);
  auto it = jobs_.find(jobId);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.client;
}

// The job's rows of every core table: one statement per table, for one job
// or for all of them.
void JobStore::readViews(std::map<int64_t, JobView>& views, int64_t onlyJob, bool summary) {
  const std::string where = onlyJob ? " WHERE job_id = ?" : "";
  auto forJob = [&](Statement& s) -> Statement& {
    if (onlyJob) s.bind(1, onlyJob);
    return s;
  };
  {
    Statement s = prepare(
        ((summary ? "SELECT job_id, client, job_type, state, phase, progress, running FROM jobs"
                  : "SELECT job_id, token, client, job_type, state, state_flag, phase, progress,"
                    " media_agent, last_alive, running FROM jobs") +
         where)
            .c_str());
    forJob(s);
    while (summary && s.step()) {
      JobView v;
      v.jobId = s.int64("job_id");
      v.client = s.text("client");
      v.jobType = static_cast<int32_t>(s.int64("job_type"));
      v.state = static_cast<uint64_t>(s.int64("state"));
      v.phase = static_cast<int32_t>(s.int64("phase"));
      v.progress = static_cast<int32_t>(s.int64("progress"));
      v.running = s.int64("running") != 0;
      views.emplace_hint(views.end(), v.jobId, std::move(v));
    }
    while (!summary && s.step()) {
      JobView v;
      v.jobId = s.int64("job_id");
      v.token = s.text("token");
      v.client = s.text("client");
      v.jobType = static_cast<int32_t>(s.int64("job_type"));
      v.state = static_cast<uint64_t>(s.int64("state"));
      v.stateFlag = static_cast<uint64_t>(s.int64("state_flag"));
      v.phase = static_cast<int32_t>(s.int64("phase"));
      v.progress = static_cast<int32_t>(s.int64("progress"));
      v.mediaAgent = s.text("media_agent");
      v.lastAliveTime = s.int64("last_alive");
      v.running = s.int64("running") != 0;
      views.emplace(v.jobId, std::move(v));
    }
  }
  auto viewOf = [&](int64_t jobId) -> JobView* {
    auto it = views.find(jobId);
    return it == views.end() ? nullptr : &it->second;
  };
  {
    Statement pc = prepare(
        ("SELECT job_id, message_id, value1, value2, value3, message_type, flag1, flag2,"
         " alert_color, popup_flags, popup_argument, custom_message_id, job_ids, event_blob,"
         " arguments FROM pending_causes" +
         where + " ORDER BY seq")
            .c_str());
    forJob(pc);
    while (pc.step()) {
      JobView* v = viewOf(pc.int64("job_id"));
      if (!v) continue;
      PendingCauseView p;
      p.messageId = static_cast<int32_t>(pc.int64("message_id"));
      p.pendingValue1 = pc.int64("value1");
      p.pendingValue2 = pc.int64("value2");
      p.pendingValue3 = pc.int64("value3");
      p.messageType = pc.int64("message_type");
      p.pendingFlag1 = pc.int64("flag1");
      p.pendingFlag2 = pc.int64("flag2");
      p.alertColorLevel = static_cast<uint32_t>(pc.int64("alert_color"));
      p.popupFlags = static_cast<uint32_t>(pc.int64("popup_flags"));
      p.popupArgument = static_cast<uint32_t>(pc.int64("popup_argument"));
      p.customMessageId = static_cast<int32_t>(pc.int64("custom_message_id"));
      p.jobIds = parseIds(pc.text("job_ids"));
      p.eventBlob = pc.blob("event_blob");
      p.arguments = splitArguments(pc.text("arguments"));
      v->pendingCauses.push_back(std::move(p));
    }
  }
  {
    Statement ac =
        prepare(("SELECT job_id, message_id, job_ids, event_blob, arguments FROM activities" +
                 where + " ORDER BY seq")
                    .c_str());
    forJob(ac);
    while (ac.step()) {
      JobView* v = viewOf(ac.int64("job_id"));
      if (!v) continue;
      ActivityView a;
      a.messageId = static_cast<int32_t>(ac.int64("message_id"));
      a.jobIds = parseIds(ac.text("job_ids"));
      a.eventBlob = ac.blob("event_blob");
      a.arguments = splitArguments(ac.text("arguments"));
      v->activities.push_back(std::move(a));
    }
  }
  {
    Statement co = prepare(
        ((summary ? "SELECT job_id, job_status, status_for FROM completions"
                  : "SELECT job_id, op_type, job_status, status_for, restart_phase, complete_flag,"
                    " completion_mode, complete_value, pending_cause, application_name"
                    " FROM completions") +
         where + " ORDER BY seq")
            .c_str());
    forJob(co);
    while (co.step()) {
      JobView* v = viewOf(co.int64("job_id"));
      if (!v) continue;
      CompletionView c;
      if (summary) {
        c.jobStatus = static_cast<int32_t>(co.int64("job_status"));
        c.statusFor = static_cast<int32_t>(co.int64("status_for"));
        v->completions.push_back(std::move(c));
        continue;
      }
      c.opType = static_cast<int32_t>(co.int64("op_type"));
      c.jobStatus = static_cast<int32_t>(co.int64("job_status"));
      c.statusFor = static_cast<int32_t>(co.int64("status_for"));
      c.restartPhase = static_cast<int32_t>(co.int64("restart_phase"));
      c.completeFlag = static_cast<int32_t>(co.int64("complete_flag"));
      c.completionMode = static_cast<int32_t>(co.int64("completion_mode"));
      c.completeValue = static_cast<int32_t>(co.int64("complete_value"));
      c.pendingCause = static_cast<int32_t>(co.int64("pending_cause"));
      c.applicationName = co.text("application_name");
      v->completions.push_back(std::move(c));
    }
  }
  if (summary) return;
  {
    Statement rx = prepare(("SELECT job_id, type, count FROM received_counts" + where).c_str());
    forJob(rx);
    while (rx.step())
      if (JobView* v = viewOf(rx.int64("job_id")))
        v->received[static_cast<uint32_t>(rx.int64("type"))] +=
            static_cast<uint64_t>(rx.int64("count"));
    // Counts of the open group are written with its commit.
    for (const auto& count : groupCounts_)
      if (JobView* v = viewOf(count.first.first)) v->received[count.first.second] += count.second;
    for (auto& entry : views) {
      auto kept = arrivals_.find(entry.first);
      if (kept != arrivals_.end())
        entry.second.arrivals.assign(kept->second.begin(), kept->second.end());
    }
    for (const auto& arrival : groupArrivals_)
      if (JobView* v = viewOf(arrival.first)) v->arrivals.push_back(arrival.second);
  }
}

std::optional<JobView> JobStore::job(int64_t jobId) {
  std::map<int64_t, JobView> views;
  if (!tokenOf(jobId)) return std::nullopt;
  if (!read([&] { readViews(views, jobId, false); })) return std::nullopt;
  auto it = views.find(jobId);
  if (it == views.end()) return std::nullopt;
  return std::move(it->second);
}

std::vector<JobView> JobStore::allJobs(bool summary) {
  std::map<int64_t, JobView> views;
  std::vector<JobView> out;
  if (!read([&] { readViews(views, 0, summary); })) return out;
  out.reserve(views.size());
  for (auto& entry : views) out.push_back(std::move(entry.second));
  return out;
}

size_t JobStore::jobCount() const {
  std::shared_lock<std::shared_mutex> meta(metaMutex_);
  return jobs_.size();
}

std::vector<int64_t> JobStore::jobIds() {
  std::vector<int64_t> ids;
  {
    std::shared_lock<std::shared_mutex> meta(metaMutex_);
    ids.reserve(jobs_.size());
    for (const auto& entry : jobs_) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Turns 16 random bytes into 32 hex characters.
std::string randomToken() {
  uint8_t bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  // A read may deliver fewer bytes than asked for, so it repeats until the buffer is full and
  // stops at an error or end of file.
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
  // High half first: the byte 0xa3 becomes "a3".
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

}  // namespace oxpeers
