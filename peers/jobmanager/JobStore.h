#pragma once
// The Job Manager's jobs in SQLite: one connection, every statement prepared
// once with bound parameters (nothing received is ever pasted into SQL), WAL
// for file databases so readers do not stall writers.
//
// Writes are committed in groups, as databases do it: every write joins the
// open transaction (inside a savepoint of its own, so a write that fails
// leaves nothing of itself behind) and the group is committed, then the
// write-ahead log flushed to disk outside the store's lock, while the next
// group already forms. A durable write commits its group itself at once,
// unless a flush is under way: then the committer thread commits it after
// that flush, with every durable write that joined it; the committer also
// commits one-way groups at the end of their interval. What a caller is
// told:
//   - a durable write returns true only once its group is committed and its
//     log frames are on disk (fdatasync of the -wal file): it survives a
//     crash of the machine, not only of this process. Acknowledged records
//     are durable writes: their acknowledgement follows the flush.
//   - a one-way write returns once applied in the open group; the group is
//     committed within one group interval (kGroupIntervalMs). A one-way
//     write that fails then, or at once, is logged as an error line with its
//     job id and record type, since its sender waits for no answer.
// Every statement, savepoint and commit is checked; a failure of any
// statement fails the write it belongs to, with SQLite's text.
//
// A record family keeps its own tables: it adds its schema with
// addSchemaOnOpen and runs its statements inside `write` or `read`.
//
// Thread-safety: every operation may be called from any thread. The job
// table's immutable columns (token, client, job type) are also kept in
// memory, so that the token check of a record does not take the store lock.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peers/jobmanager/JobManagerPeer.h"

namespace oxpeers {

class JobStore;

// The newest record types kept per job in memory for JobView::arrivals.
constexpr size_t kKeptArrivals = 256;

// The longest a one-way record waits in memory before its group commits.
constexpr int kGroupIntervalMs = 10;

// A prepared statement borrowed from the store's cache; reset on return. A
// failed bind or step fails the write or read it runs in.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, JobStore* store) : stmt_(stmt), store_(store) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, const std::string& value);
  Statement& bindBlob(int index, const void* data, size_t size);
  Statement& bindNull(int index);
  // Steps once: true while a row is there. An error is noted in the store.
  bool step();
  // Runs to the end; false on an error (also noted in the store).
  bool run();

  // Columns by the name they have in the statement's SELECT list: row
  // readers do not depend on the order of the columns.
  int64_t int64(const char* column) const { return int64(index(column)); }
  std::string text(const char* column) const { return text(index(column)); }
  std::vector<uint8_t> blob(const char* column) const { return blob(index(column)); }
  int64_t int64(int column) const;
  std::string text(int column) const;
  // The column's text where SQLite holds it, until the next step or reset.
  std::string_view textView(int column) const;
  std::vector<uint8_t> blob(int column) const;
  // The column's bytes into `out`, reusing its storage.
  void blobInto(int column, std::vector<uint8_t>& out) const;

 private:
  int index(const char* column) const;
  void fail(int rc);

  sqlite3_stmt* stmt_;
  JobStore* store_;
  bool failed_ = false;
  mutable int hint_ = 0;
};

// The store's lock: recursive, and a thread serving a sender that waits for
// its answer (PeerService::answering) or the committer goes before threads
// storing one-way records. Those wait at a gate while one of the first kind
// has waited kGateAfter for the lock (with ten acknowledged writers in
// flight one nearly always waits, and a gate raised at once for each made a
// mixed load a third slower), and for kGateTurns of them at most, so they are
// slowed and never stopped (as the server core gives one-way frames one pick
// in eight). A mutex lets a thread that has just released it take it again
// before a woken waiter runs: under a flood of one-way records four writers
// in a loop kept an acknowledged record's writer waiting for up to 90 ms.
class StoreMutex {
 public:
  static constexpr uint64_t kGateTurns = 8;
  // How long a thread that goes first waits as any other before the gate
  // goes up for it.
  static constexpr std::chrono::microseconds kGateAfter{300};

  void lock();
  void unlock();
  // The committer's thread, and tests, mark themselves as going first.
  static void setUrgentThread(bool urgent);

  // For tests: threads that go first waiting for the lock, and threads
  // waiting at the gate.
  int urgentWaiting() const { return urgentWaiting_.load(); }
  int gated() const;

 private:
  bool lockWithin(std::chrono::microseconds wait);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's holds
  std::atomic<int> urgentWaiting_{0};
  mutable std::mutex gateMutex_;  // guards the two below; its changes wake gate_
  uint64_t urgentTaken_ = 0;      // times one that goes first took the lock
  int gated_ = 0;
  std::condition_variable gate_;
};

enum class Durability {
  kOneWay,   // applied now, committed within one group interval
  kDurable,  // committed and on disk when the call returns true
};

// What a one-way write is, for the error line when it cannot be stored.
struct WriteTag {
  int64_t jobId = 0;
  uint32_t type = 0;
};

class JobStore {
 public:
  JobStore() = default;
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Opens or creates the database. Its files are private to the owner
  // (0600, whatever the umask): they hold every job's token. A database
  // that is not one (a corrupt or foreign file), or a path whose folder does
  // not exist, is refused with a text that names the path.
  bool open(const std::string& path, std::string* why);
  bool isOpen() const;
  // Commits what is pending and closes.
  void close();

  // Where error lines of one-way writes go; set before open.
  void setErrorLog(std::function<void(const std::string&)> log);

  // Executes fixed DDL (CREATE TABLE IF NOT EXISTS ...).
  bool addSchema(const char* sql, std::string* why = nullptr);
  // Fixed DDL of a record family, run by every open after the core schema;
  // families register theirs before the peer starts.
  void addSchemaOnOpen(const char* sql);

  // Runs `work` as one write (all of it or nothing). False, with SQLite's
  // text in `why`, when a statement in it failed or its group could not be
  // committed. Writes nest: an inner write is part of the outer one.
  // `allPending` false: what the families hold is left for the next read,
  // write or commit (a family that applied its own part for the write).
  bool write(const std::function<void()>& work, Durability durability, WriteTag tag = {},
             std::string* why = nullptr, bool allPending = true);
  // Runs `work` under the store's lock; it sees every write applied so far.
  // False when a statement in it failed.
  bool read(const std::function<void()>& work, std::string* why = nullptr);
  // A cached statement for a fixed SQL text. Call inside `write` or `read`.
  Statement prepare(const char* sql);
  int64_t lastInsertId() const;
  // Rows the last statement changed.
  int changes() const;

  // Waits until every write applied so far is committed and on disk.
  bool flush(std::string* why = nullptr);
  // Inside a one-way write: another record it stores, logged like its own
  // tag when its group cannot be committed.
  void addOneWayTag(WriteTag tag);
  // Counts `count` records of `type` received for a job; the counts are
  // written with the group's commit. Call inside `write`.
  void countReceived(int64_t jobId, uint32_t type, uint64_t count = 1);

  // Records a family merges in memory before they reach SQL (the backup
  // progress: many records of a job in one group become one row change).
  // The family registers how to apply them (before open), calls
  // markPending() after every record it merged (no lock) and notePending()
  // when it merged the first since the last apply (that opens the group
  // that will hold it). The store applies them, as one-way writes, before
  // every other read or write, in flush() and before each commit: a read
  // sees every record whose handler returned, and each is committed within
  // one group interval of its arrival.
  void addPendingApplier(std::function<void()> apply);
  void markPending() { pending_.store(true); }
  void notePending();
  // Runs `work` (writes, reads) under the store's lock, which it keeps
  // between them: for a family that takes part of what it holds out and
  // writes it, with no read in between that would miss it.
  void locked(const std::function<void()>& work);
  // Runs `work` under the store's lock without applying what is pending
  // first: for a family that loads the stored state it merges records into.
  bool readStored(const std::function<void()>& work, std::string* why = nullptr);

  // ---- the core job table ------------------------------------------------
  // Creates a job, durably. Nothing (job id 0) when it could not be stored.
  std::optional<CreatedJob> createJob(const NewJob& job, std::string* why = nullptr);
  // The token of an existing job; nothing for an unknown job. From memory.
  // Copies of stored rows that a family keeps in memory hold for one epoch
  // of the store: a group rolled back, or rows removed by other code than
  // the family's, begin a new one (newEpoch) and the copies are read again.
  uint64_t epoch() const { return epoch_.load(); }
  void newEpoch() { ++epoch_; }

  std::optional<std::string> tokenOf(int64_t jobId) const;
  // Whether `given` is the job's token, compared without an early exit and
  // without copying it; nothing for an unknown job. From memory.
  std::optional<bool> tokenIs(int64_t jobId, std::string_view given) const;
  std::optional<int32_t> jobTypeOf(int64_t jobId) const;
  std::optional<std::string> clientOf(int64_t jobId) const;
  std::optional<JobView> job(int64_t jobId);
  std::vector<int64_t> jobIds();
  size_t jobCount() const;
  // Every job, as job() reads it, with a handful of statements in all. A
  // summary holds what a job table shows: client, type, state, phase,
  // progress, running, pending causes and activities, and the completions'
  // statuses.
  std::vector<JobView> allJobs(bool summary = false);

  // For tests: a SQL text run on the store's own connection (a PRAGMA such
  // as max_page_count, which holds per connection).
  bool execForTest(const char* sql, std::string* why = nullptr);

 private:
  friend class Statement;
  struct JobMeta {
    std::string token;
    std::string client;
    int32_t jobType = 0;
  };

  void noteFailure(const char* what);
  bool exec(const char* sql, std::string* why);
  bool beginGroup();
  // The error line of a one-way write that was not stored.
  void logLost(const WriteTag& tag, const std::string& why);
  // Clears the state of the write or read about to run; with mutex_ held.
  void startUnit();
  // Fails the open group (SQLite rolled it back); with mutex_ held.
  void abandonGroup(const std::string& why);
  void committerLoop();
  // Commits the open group and settles it; for a file database the log is
  // flushed with the lock released meanwhile (committing_ set). With the
  // lock held in `lock`, outside a write.
  void commitGroup(std::unique_lock<StoreMutex>& lock);
  // Flushes the write-ahead log to disk; the error text, empty when done.
  std::string syncLog();
  void loadJobs();
  // Applies what the families hold in memory; with mutex_ held, outside a unit.
  void applyPending();
  // Releases `lock` and waits until `group` is settled; false with the
  // group's failure.
  bool waitFor(uint64_t group, std::unique_lock<StoreMutex>& lock, std::string* why);
  // Records a group as durable (failure empty) or failed, and wakes its writers.
  void settleGroup(uint64_t group, const std::string& failure);
  // Whether `group` is settled, with its failure (empty when durable); with
  // settledMutex_ held.
  bool settledOutcome(uint64_t group, std::string* failure) const;
  void readViews(std::map<int64_t, JobView>& views, int64_t onlyJob, bool summary);

  // Guards the connection, its statements and the group state below.
  mutable StoreMutex mutex_;
  std::condition_variable_any changed_;  // wakes the committer
  // A writer waiting for its group to settle, on its own stack.
  struct GroupWaiter {
    uint64_t group = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;    // guarded by mutex once the waiter is listed
    std::string failure;  // set before done
  };
  // Guards settled_, failedGroups_ and waiters_, apart from the store's lock.
  std::mutex settledMutex_;
  std::vector<GroupWaiter*> waiters_;
  sqlite3* db_ = nullptr;
  std::string path_;
  bool fileDatabase_ = false;
  // By SQL text, found without making a string of it.
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::vector<const char*> familySchemas_;
  std::vector<std::function<void()>> appliers_;
  std::atomic<bool> pending_{false};
  bool applying_ = false;
  std::function<void(const std::string&)> errorLog_;

  // The write or read in progress (nesting depth, first failure).
  int depth_ = 0;
  bool unitFailed_ = false;
  std::string unitError_;
  bool unitCreatedJob_ = false;
  std::map<std::pair<int64_t, uint32_t>, uint64_t> unitCounts_;
  std::vector<std::pair<int64_t, uint32_t>> unitArrivals_;
  std::vector<WriteTag> unitTags_;

  // The open group: its number, whether a transaction is open, when it
  // began, whether a durable write waits for it, its one-way writes and the
  // received counts it will write.
  uint64_t group_ = 1;
  bool groupOpen_ = false;
  std::chrono::steady_clock::time_point groupStart_;
  bool commitWanted_ = false;
  // A group's log flush is under way (the lock released): the next group
  // is not committed before it ends.
  bool committing_ = false;
  std::vector<WriteTag> groupOneWay_;
  std::map<std::pair<int64_t, uint32_t>, uint64_t> groupCounts_;
  std::vector<std::pair<int64_t, uint32_t>> groupArrivals_;
  // The committed groups' newest arrivals per job.
  std::unordered_map<int64_t, std::deque<uint32_t>> arrivals_;
  bool groupCreatedJob_ = false;
  // Groups up to this one are settled (committed and flushed, or failed).
  uint64_t settled_ = 0;
  std::map<uint64_t, std::string> failedGroups_;
  bool stopping_ = false;
  std::thread committer_;
  std::atomic<uint64_t> epoch_{0};

  // token, client and type of every job; guarded by metaMutex_.
  mutable std::shared_mutex metaMutex_;
  std::unordered_map<int64_t, JobMeta> jobs_;
};

// 32 hex characters from /dev/urandom.
std::string randomToken();

}  // namespace oxpeers
