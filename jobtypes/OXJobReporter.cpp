#include "jobtypes/OXJobReporter.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "jobtypes/OXBLROperationClnt.h"
#include "jobtypes/OXDROrchestrationClnt.h"
#include "jobtypes/OXFDCClnt.h"
#include "jobtypes/OXLibaryOperationsClnt.h"
#include "jobtypes/OXPatchUpdateClnt.h"
#include "jobtypes/OXSelectiveDeleteClnt.h"
#include "jobtypes/OXSendLogFileClnt.h"
#include "jobtypes/OXVMManagementClnt.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"

namespace {

constexpr const char* kTag = "JobReporter ";

// A wait is slept in slices, so that the destructor need not sit out a
// ten-minute step and the setters that arrive meanwhile are applied soon.
constexpr uint64_t kWaitSliceMs = 20;
// A completion or restart string refused by a Job Manager that could be
// reached is tried this many times before the refusal is its result: the
// refusal may have been a lost acknowledgement.
constexpr int kVerdictAttempts = 3;
// Bit 0 of a completion's mode: the Job Manager acknowledges it, so the
// reporter knows it arrived.
constexpr int kCompletionAcknowledged = 1;

// The key of one completion: positive, which the Job Manager reads as a key
// (the direct calls pass 0).
int32_t completionKey() {
  // Guards the generator.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(mutex);
  std::uniform_int_distribution<int32_t> pick(1, INT32_MAX);
  return pick(generator);
}

// The report kinds; the values of the durable ones are stored in outbox
// files and must not change.
enum Kind : int32_t {
  kVoid = 0,  // a coalesced report whose place was taken by a newer one
  kProgress = 2,
  kActivity = 3,
  kStreamBegin = 4,
  kCall = 5,  // a periodic call of the target's own
  kPendingCause = 10,
  kRestartString = 11,
  kStreamComplete = 12,
  kCompletion = 13,
  kDurableCall = 14,  // a call of the target's own that must not be lost
};

const char* kindName(int32_t kind) {
  switch (kind) {
    case kProgress:
      return "progress update";
    case kActivity:
      return "current activity";
    case kStreamBegin:
      return "stream begin";
    case kPendingCause:
      return "pending cause";
    case kRestartString:
      return "restart string";
    case kStreamComplete:
      return "stream completion";
    case kCompletion:
      return "completion";
    case kCall:
    case kDurableCall:
      return "call";
    default:
      return "report";
  }
}

// The body of an outbox row: the item's numbers, text, arguments and job ids
// as little-endian lengths and values.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putI64(std::string& out, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}
void putText(std::string& out, const std::string& text) {
  putU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

class Reader {
 public:
  Reader(const void* data, size_t size)
      : p_(static_cast<const unsigned char*>(data)), left_(size) {}
  bool u32(uint32_t& v) {
    if (left_ < 4) return false;
    v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    left_ -= 4;
    return true;
  }
  bool i64(int64_t& v) {
    if (left_ < 8) return false;
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | p_[i];
    v = static_cast<int64_t>(u);
    p_ += 8;
    left_ -= 8;
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!u32(n) || n > left_) return false;
    out.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool done() const { return left_ == 0; }

 private:
  const unsigned char* p_;
  size_t left_;
};

}  // namespace

struct OXJobReporter::Item {
  int32_t kind = kVoid;
  int64_t row = 0;         // outbox row; 0: none
  int64_t madeMicros = 0;  // when the worker made the report
  bool earlier = false;    // left in the outbox by an earlier process
  bool critical = false;
  bool applied = false;  // a restart string stored in the client already
  int verdicts = 0;      // false results from a reachable Job Manager
  int32_t v[7] = {};
  std::string text;
  std::vector<std::string> args;
  std::vector<long long> ids;

  std::string body() const {
    std::string out;
    for (int32_t n : v) putU32(out, static_cast<uint32_t>(n));
    putText(out, text);
    putU32(out, static_cast<uint32_t>(args.size()));
    for (const std::string& a : args) putText(out, a);
    putU32(out, static_cast<uint32_t>(ids.size()));
    for (long long id : ids) putI64(out, id);
    return out;
  }

  bool parse(const void* data, size_t size) {
    Reader r(data, size);
    for (int32_t& n : v) {
      uint32_t u = 0;
      if (!r.u32(u)) return false;
      n = static_cast<int32_t>(u);
    }
    if (!r.text(text)) return false;
    uint32_t count = 0;
    if (!r.u32(count) || count > size) return false;
    args.resize(count);
    for (std::string& a : args)
      if (!r.text(a)) return false;
    if (!r.u32(count) || count > size) return false;
    ids.resize(count);
    for (long long& id : ids) {
      int64_t value = 0;
      if (!r.i64(value)) return false;
      id = value;
    }
    return r.done();
  }
};

// One place in the queue: a setter, or a report. Setters are the calls a
// worker makes most, so they travel without the report's fields.
struct OXJobReporter::Slot {
  std::function<void(OXJobClient&)> setter;
  std::unique_ptr<Item> report;
};

// The outbox file. Its own lock: the worker inserts under the reporter's
// lock, the reporter thread removes without it.
class OXJobReporter::Outbox {
 public:
  ~Outbox() { close(); }

  bool open(const std::string& path, OXReportDurability durability, std::string& why) {
    path_ = path;
    // Created private before SQLite opens it: the reports carry the job's
    // texts.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
      why = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    ::fchmod(lockFd_, 0600);
    // One reporter per outbox: a second one (another process of the same job
    // and stream) would replay what the first is still sending. The lock
    // goes with the process, so a killed one's outbox is free at once.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      why = path + " is in use by another reporter";
      close();
      return false;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      why = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    const std::string setup =
        std::string("PRAGMA journal_mode=WAL;") +
        (durability == OXReportDurability::kSynced ? "PRAGMA synchronous=FULL;"
                                                   : "PRAGMA synchronous=OFF;") +
        "CREATE TABLE IF NOT EXISTS reports (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " kind INTEGER NOT NULL, made INTEGER NOT NULL, body BLOB NOT NULL);";
    if (!exec(setup, why)) {
      close();
      return false;
    }
    return prepare("INSERT INTO reports (kind, made, body) VALUES (?, ?, ?)", insert_, why) &&
           prepare("DELETE FROM reports WHERE seq = ?", remove_, why);
  }

  // The row id, or 0 when the write failed.
  int64_t insert(const Item& item, std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::string body = item.body();
    sqlite3_bind_int(insert_, 1, item.kind);
    sqlite3_bind_int64(insert_, 2, item.madeMicros);
    sqlite3_bind_blob(insert_, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) {
      why = sqlite3_errmsg(db_);
      return 0;
    }
    return sqlite3_last_insert_rowid(db_);
  }

  bool remove(int64_t row, std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    sqlite3_bind_int64(remove_, 1, row);
    const int rc = sqlite3_step(remove_);
    sqlite3_reset(remove_);
    if (rc != SQLITE_DONE) {
      why = sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

  // Every row in order; a row that does not parse is reported in `bad`.
  std::vector<Item> load(std::vector<int64_t>& bad) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Item> items;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT seq, kind, made, body FROM reports ORDER BY seq", -1, &s,
                           nullptr) != SQLITE_OK)
      return items;
    while (sqlite3_step(s) == SQLITE_ROW) {
      Item item;
      item.row = sqlite3_column_int64(s, 0);
      item.kind = sqlite3_column_int(s, 1);
      item.madeMicros = sqlite3_column_int64(s, 2);
      item.earlier = true;
      const void* body = sqlite3_column_blob(s, 3);
      const size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 3));
      const bool known = item.kind >= kPendingCause && item.kind <= kDurableCall;
      if (!known || !item.parse(body, size)) {
        bad.push_back(item.row);
        continue;
      }
      items.push_back(std::move(item));
    }
    sqlite3_finalize(s);
    return items;
  }

  // Closes the file and removes it when it holds nothing.
  void closeAndRemoveIfEmpty() {
    bool empty = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      sqlite3_stmt* s = nullptr;
      if (db_ &&
          sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM reports", -1, &s, nullptr) == SQLITE_OK) {
        empty = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == 0;
        sqlite3_finalize(s);
      }
    }
    // Removed after SQLite let go of it but while the lock is still held,
    // so that no new reporter opens a file that is about to go.
    closeDb();
    if (empty) {
      ::unlink(path_.c_str());
      ::unlink((path_ + "-wal").c_str());
      ::unlink((path_ + "-shm").c_str());
    }
    close();
  }

 private:
  bool exec(const std::string& sql, std::string& why) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
    why = error ? error : "unknown error";
    sqlite3_free(error);
    return false;
  }
  bool prepare(const char* sql, sqlite3_stmt*& stmt, std::string& why) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK) return true;
    why = sqlite3_errmsg(db_);
    return false;
  }
  void closeDb() {
    if (insert_) sqlite3_finalize(insert_);
    if (remove_) sqlite3_finalize(remove_);
    if (db_) sqlite3_close(db_);
    insert_ = remove_ = nullptr;
    db_ = nullptr;
  }
  void close() {
    closeDb();
    if (lockFd_ >= 0) ::close(lockFd_);  // after SQLite's own files are closed
    lockFd_ = -1;
  }

  // Guards the outbox database and its statements below.
  std::mutex mutex_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  int lockFd_ = -1;  // holds the file's lock while the reporter lives
};

OXReporterTarget::~OXReporterTarget() = default;

OXJobReporter::OXJobReporter(std::unique_ptr<OXReporterTarget> target, OXJobReporterOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
  jobId_ = target_->client().GetJobID();
  if (options_.durability != OXReportDurability::kNone) {
    const std::string instance = OXPI_Focus::getFocus().getInstanceDir();
    const std::string name = options_.name.empty() ? target_->defaultName() : options_.name;
    std::string why;
    if (instance.empty()) {
      why = "no instance folder";
    } else if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') {
      // The name becomes a file name; it must not lead anywhere else.
      why = "the outbox name [" + name + "] is not a plain file name";
    } else {
      const std::string dir = instance + "/reports";
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + dir + ": " + std::strerror(errno);
      } else {
        outbox_.reset(new Outbox);
        if (!outbox_->open(dir + "/" + name + ".outbox", options_.durability, why)) outbox_.reset();
      }
    }
    if (!outbox_) {
      outboxOk_ = false;
      log_.DebugJob(kTag, jobId_, "OXJobReporter: no outbox (%s); reports are kept in memory only",
                    why.c_str());
    } else {
      loadOutbox();
    }
  }
  queue_.reserve(std::max(options_.maxQueued, queue_.size()));
  thread_ = std::thread([this] { run(); });
}

OXJobReporter::~OXJobReporter() { shutdown(); }

void OXJobReporter::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (!flush(options_.shutdownWaitMs)) {
    log_.DebugJob(kTag, jobId_,
                  "OXJobReporter: stopping with reports unsent; the outbox keeps those that must "
                  "not be lost");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  logCounters("at the end");
  if (outbox_) outbox_->closeAndRemoveIfEmpty();
}

void OXJobReporter::loadOutbox() {
  std::vector<int64_t> bad;
  std::vector<Item> items = outbox_->load(bad);
  for (int64_t row : bad) {
    // Kept out of the queue but not deleted: it is evidence, and it counts
    // against the limit so that a damaged file cannot grow without bound.
    log_.DebugJob(kTag, jobId_, "OXJobReporter: outbox row %lld cannot be read; left in place",
                  static_cast<long long>(row));
  }
  outboxRows_ = items.size() + bad.size();
  if (!items.empty())
    log_.DebugJob(kTag, jobId_, "OXJobReporter: replaying %zu reports left by an earlier run",
                  items.size());
  for (Item& item : items) {
    queue_.push_back(Slot{nullptr, std::make_unique<Item>(std::move(item))});
    ++counters_.replayed;
  }
}

// ---- The worker's calls ----------------------------------------------------

// Under mutex_: counts a refusal and writes the line that starts a run of
// them.
void OXJobReporter::refuse(const char* what, const char* limit, const std::string& why) {
  ++counters_.refused;
  if (refusing_) return;
  refusing_ = true;
  log_.DebugJob(
      kTag, jobId_, "OXJobReporter: %s refused: the %s is full (%zu queued, %zu in the outbox)%s%s",
      what, limit, queue_.size() + batchLeft_, outboxRows_, why.empty() ? "" : ": ", why.c_str());
}

bool OXJobReporter::push(Item item, bool durable) {
  item.madeMicros = oxplat::monotonicMicros();
  std::unique_lock<std::mutex> lock(mutex_);
  size_t* waitingIndex = item.kind == kProgress   ? &waitingProgress_
                         : item.kind == kActivity ? &waitingActivity_
                                                  : nullptr;
  Item* waiting = waitingIndex != nullptr && *waitingIndex != kNone
                      ? queue_[*waitingIndex].report.get()
                      : nullptr;
  // A periodic call coalesces with a waiting one of its number that the
  // target lets it replace.
  auto waitingCall = waitingCalls_.end();
  if (item.kind == kCall) {
    waitingCall = std::find_if(waitingCalls_.begin(), waitingCalls_.end(), [&](size_t index) {
      const Item& other = *queue_[index].report;
      return other.v[0] == item.v[0] && target_->coalesces(item.v[0], other.v + 1, item.v + 1);
    });
    if (waitingCall != waitingCalls_.end()) waiting = queue_[*waitingCall].report.get();
  }
  if (waiting != nullptr) {
    ++counters_.coalesced;
    if (queue_.size() + batchLeft_ >= options_.maxQueued) {
      // At the limit the waiting one keeps its place and takes the news.
      waiting->critical = waiting->critical || item.critical;
      if (item.kind == kActivity) {
        waiting->v[0] = item.v[0];
        waiting->args = std::move(item.args);
      }
      if (item.kind == kCall) std::copy(std::begin(item.v), std::end(item.v), waiting->v);
      ++counters_.queued;
      return true;
    }
    item.critical = item.critical || waiting->critical;
    waiting->kind = kVoid;
    if (waitingCall != waitingCalls_.end()) waitingCalls_.erase(waitingCall);
  }
  const char* limit = nullptr;
  if (queue_.size() + batchLeft_ >= options_.maxQueued) {
    limit = "queue";
  } else if (durable && outbox_ && outboxRows_ >= options_.maxOutbox) {
    limit = "outbox";
  }
  std::string why;
  if (limit == nullptr && durable && outbox_) {
    item.row = outbox_->insert(item, why);
    if (item.row == 0) limit = "outbox write";
  }
  if (limit != nullptr) {
    refuse(kindName(item.kind), limit, why);
    return false;
  }
  refusing_ = false;
  if (item.row != 0) ++outboxRows_;
  ++counters_.queued;
  const bool call = item.kind == kCall;
  queue_.push_back(Slot{nullptr, std::make_unique<Item>(std::move(item))});
  if (waitingIndex != nullptr) *waitingIndex = queue_.size() - 1;
  if (call) waitingCalls_.push_back(queue_.size() - 1);
  const bool wake = idle_;
  lock.unlock();
  if (wake) wake_.notify_one();
  return true;
}

bool OXJobReporter::queueSetter(std::function<void(OXJobClient&)> setter) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.size() + batchLeft_ >= options_.maxQueued) {
    refuse("setter", "queue", std::string());
    return false;
  }
  refusing_ = false;
  queue_.push_back(Slot{std::move(setter), nullptr});
  const bool wake = idle_;
  lock.unlock();
  if (wake) wake_.notify_one();
  return true;
}

bool OXJobReporter::updateInfo(bool isCriticalUpdate) {
  Item item;
  item.kind = kProgress;
  item.critical = isCriticalUpdate;
  return push(std::move(item), false);
}

bool OXJobReporter::setPendingCause(int messageId, const std::vector<std::string>& arguments,
                                    const OXJobIdList* jobIds, bool pendingFlag1,
                                    EvMessageType messageType, int pendingValue1, int pendingValue2,
                                    int pendingValue3, bool pendingFlag2) {
  Item item;
  item.kind = kPendingCause;
  item.v[0] = messageId;
  item.v[1] = pendingFlag1 ? 1 : 0;
  item.v[2] = static_cast<int32_t>(messageType);
  item.v[3] = pendingValue1;
  item.v[4] = pendingValue2;
  item.v[5] = pendingValue3;
  item.v[6] = pendingFlag2 ? 1 : 0;
  item.args = arguments;
  if (jobIds != nullptr) item.ids = *jobIds;
  return push(std::move(item), true);
}

bool OXJobReporter::setCurrentActivity(int messageId, const std::vector<std::string>& arguments) {
  Item item;
  item.kind = kActivity;
  item.v[0] = messageId;
  item.args = arguments;
  return push(std::move(item), false);
}

bool OXJobReporter::setRestartString(const char* restartString) {
  // Refused here as the client refuses it, not after the worker moved on.
  if (restartString == nullptr || !target_->acceptsRestartString(restartString)) return false;
  Item item;
  item.kind = kRestartString;
  item.text = restartString;
  return push(std::move(item), true);
}

bool OXJobReporter::streamBegin(int rcId, OXStreamStatus status) {
  Item item;
  item.kind = kStreamBegin;
  item.v[0] = rcId;
  item.v[1] = status;
  return push(std::move(item), false);
}

bool OXJobReporter::streamComplete(int id, OXStreamStatus status, bool isRcId) {
  Item item;
  item.kind = kStreamComplete;
  item.v[0] = id;
  item.v[1] = status;
  item.v[2] = isRcId ? 1 : 0;
  return push(std::move(item), true);
}

bool OXJobReporter::complete(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase,
                             OXPendingCause pendingCause) {
  return queueCompletion(status, statusFor, restartPhase, pendingCause, false);
}

bool OXJobReporter::queueCompletion(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase,
                                    OXPendingCause pendingCause, bool flag) {
  if (!target_->completes()) return false;
  Item item;
  item.kind = kCompletion;
  item.v[0] = status;
  item.v[1] = statusFor;
  item.v[2] = restartPhase;
  item.v[3] = pendingCause;
  item.v[4] = completionKey();
  item.v[5] = flag ? 1 : 0;
  return push(std::move(item), true);
}

bool OXJobReporter::queueCall(CallMode mode, int op, std::initializer_list<int32_t> args) {
  if (args.size() > OXReporterTarget::kCallArgs) return false;
  Item item;
  item.kind = mode == CallMode::kDurable ? kDurableCall : kCall;
  item.v[0] = op;
  std::copy(args.begin(), args.end(), item.v + 1);
  return push(std::move(item), mode == CallMode::kDurable);
}

bool OXJobReporter::flush(uint64_t timeoutMs) {
  const int64_t deadline = oxplat::monotonicMs() + static_cast<int64_t>(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty() && batchLeft_ == 0) return true;
    if (oxplat::monotonicMs() >= deadline) return false;
    drained_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

OXJobReporterCounters OXJobReporter::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  OXJobReporterCounters c = counters_;
  bool any = busy_;
  int64_t oldest = busySince_;
  uint64_t pending = batchReports_;
  for (const Slot& slot : queue_) {
    if (!slot.report || slot.report->kind == kVoid) continue;
    ++pending;
    if (!any) oldest = slot.report->madeMicros;
    any = true;
  }
  c.pending = pending;
  c.depth = queue_.size() + batchLeft_;
  if (any) c.oldestUnsentAgeSeconds = (oxplat::monotonicMicros() - oldest) / 1000000;
  return c;
}

void OXJobReporter::logCounters(const char* when) {
  const OXJobReporterCounters c = counters();
  log_.DebugJob(
      kTag, jobId_,
      "OXJobReporter: %s: queued %llu, sent %llu, retried %llu, coalesced %llu, "
      "replayed %llu, refused %llu, dropped %llu, unsent %llu (oldest %lld s)",
      when, static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.sent),
      static_cast<unsigned long long>(c.retried), static_cast<unsigned long long>(c.coalesced),
      static_cast<unsigned long long>(c.replayed), static_cast<unsigned long long>(c.refused),
      static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.pending),
      static_cast<long long>(c.oldestUnsentAgeSeconds));
}

// ---- The reporter thread -----------------------------------------------------

void OXJobReporter::run() {
  // The queue and the batch trade places; both hold room for the limit, so
  // that no push while the Job Manager is away waits for the queue to be
  // moved to a larger block (untouched room costs address space only).
  std::vector<Slot> batch;
  batch.reserve(options_.maxQueued);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_ = true;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      idle_ = false;
      if (stopping_) return;
      // The whole queue at once: the worker's pushes then meet an empty
      // queue and a thread that does not take the lock for each setter.
      batch.swap(queue_);
      // What was waiting is on its way now; a newer update goes after it.
      waitingProgress_ = kNone;
      waitingActivity_ = kNone;
      waitingCalls_.clear();
      batchLeft_ = batch.size();
      batchReports_ = 0;
      for (const Slot& slot : batch)
        if (slot.report && slot.report->kind != kVoid) ++batchReports_;
    }
    OXJobClient& client = target_->client();
    for (size_t next = 1; next <= batch.size(); ++next) {
      Slot& slot = batch[next - 1];
      if (!slot.report) {
        if (slot.setter) {  // not applied already during a wait
          slot.setter(client);
          slot.setter = nullptr;
          --batchLeft_;
        }
        continue;
      }
      Item& item = *slot.report;
      const bool report = item.kind != kVoid;
      if (report) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        busy_ = true;
        busySince_ = item.madeMicros;
      }
      int attempt = 0;
      while (!deliver(item)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) break;
          ++counters_.retried;
        }
        ++attempt;
        log_.DebugJob(kTag, jobId_,
                      "OXJobReporter: the Job Manager cannot be reached; %s tried again in %.1f s",
                      kindName(item.kind), static_cast<double>(retryWaitMs(attempt)) / 1000.0);
        waitRetry(attempt, batch, next);
      }
      if (report) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        --batchReports_;
      }
      --batchLeft_;
    }
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batchLeft_ = 0;
      batchReports_ = 0;
      busy_ = false;
    }
    drained_.notify_all();
  }
}

uint64_t OXJobReporter::retryWaitMs(int attempt) const {
  const std::vector<uint64_t>& steps = options_.retryWaitsMs;
  if (steps.empty()) return 30000;
  const size_t index =
      std::min(static_cast<size_t>(attempt > 0 ? attempt - 1 : 0), steps.size() - 1);
  return steps[index];
}

void OXJobReporter::waitRetry(int attempt, std::vector<Slot>& batch, size_t next) {
  const int64_t deadline = oxplat::monotonicMs() + static_cast<int64_t>(retryWaitMs(attempt));
  for (;;) {
    applySetters(batch, next);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const int64_t now = oxplat::monotonicMs();
    if (now >= deadline) return;
    oxplat::sleepMs(std::min<uint64_t>(kWaitSliceMs, static_cast<uint64_t>(deadline - now)));
  }
}

// While a report waits for the Job Manager, the setters queued behind it are
// applied to the client: they change only what the next update carries, and
// the queue holds nothing but reports for as long as the outage lasts, so a
// busy worker does not run into the limit with its counters.
void OXJobReporter::applySetters(std::vector<Slot>& batch, size_t next) {
  OXJobClient& client = target_->client();
  for (size_t i = next; i < batch.size(); ++i) {
    Slot& slot = batch[i];
    if (slot.report || !slot.setter) continue;
    slot.setter(client);
    slot.setter = nullptr;
    --batchLeft_;
  }
  std::vector<std::function<void(OXJobClient&)>> setters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Item* progress =
        waitingProgress_ != kNone ? queue_[waitingProgress_].report.get() : nullptr;
    const Item* activity =
        waitingActivity_ != kNone ? queue_[waitingActivity_].report.get() : nullptr;
    size_t kept = 0;
    size_t nextCall = 0;  // waitingCalls_ is in queue order
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (!queue_[i].report) {
        setters.push_back(std::move(queue_[i].setter));
        continue;
      }
      if (kept != i) queue_[kept] = std::move(queue_[i]);
      if (queue_[kept].report.get() == progress) waitingProgress_ = kept;
      if (queue_[kept].report.get() == activity) waitingActivity_ = kept;
      if (nextCall < waitingCalls_.size() && waitingCalls_[nextCall] == i)
        waitingCalls_[nextCall++] = kept;
      ++kept;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
  }
  for (auto& setter : setters) setter(client);
}

bool OXJobReporter::progressOwed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progressOwed_;
}

// Whether a session to the Job Manager can be had now: tells a false result
// that is the Job Manager's (or the client's) answer from one that says it
// is away.
bool OXJobReporter::reachable() {
  OXJobClient& client = target_->client();
  if (client.ShouldSendMsgToJM() == 0) return true;
  COxNetwork* session = client.getJMSessionFromPool();
  if (session == nullptr) return false;
  client.releaseJMSessionToPool(session);
  return true;
}

// True when the item is done: sent, or given its final result.
bool OXJobReporter::deliver(Item& item) {
  OXJobClient& client = target_->client();
  bool ok = false;
  bool verdictFinal = true;
  switch (item.kind) {
    case kVoid:
      return true;
    case kProgress: {
      // An acknowledged update is not started towards a Job Manager known
      // to be away: the client would sit out its own retry schedule. A
      // critical one (the end of a phase) waits for the Job Manager like a
      // report that must not be lost; a periodic one is not tried again by
      // itself: what it did not carry stays in the client and goes with the
      // next update.
      if (item.critical && !reachable()) return false;
      ok = target_->updateInfo(item.critical, nullptr);
      if (!ok && item.critical && !reachable()) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      progressOwed_ = !ok;
      if (ok) ++counters_.sent;
      return true;
    }
    case kActivity:
      for (const std::string& a : item.args) client << a;
      ok = client.setCurrentActivity(item.v[0]);
      break;
    case kStreamBegin:
      ok = client.streamBegin(item.v[0], static_cast<OXStreamStatus>(item.v[1]));
      break;
    case kPendingCause: {
      for (const std::string& a : item.args) client << a;
      ok = client.setPendingCause(item.v[0], item.ids.empty() ? nullptr : &item.ids, item.v[1] != 0,
                                  static_cast<EvMessageType>(item.v[2]), item.v[3], item.v[4],
                                  item.v[5], item.v[6] != 0);
      break;
    }
    case kStreamComplete:
      ok = client.streamComplete(item.v[0], static_cast<OXStreamStatus>(item.v[1]), item.v[2] != 0);
      break;
    case kCall: {
      // Like a periodic update: not tried again by itself; what it did not
      // carry stays in the client and goes before a completion.
      ok = target_->call(item.v[0], item.v + 1, true);
      std::lock_guard<std::mutex> lock(mutex_);
      if (ok)
        ++counters_.sent;
      else
        progressOwed_ = true;
      return true;
    }
    case kDurableCall: {
      const bool acknowledged = target_->acknowledged(item.v[0]);
      if (acknowledged && !reachable()) return false;
      ok = target_->call(item.v[0], item.v + 1, !item.applied);
      item.applied = true;
      verdictFinal = !acknowledged;
      break;
    }
    case kRestartString:
      if (!item.applied) {
        target_->setRestartString(item.text.c_str());
        item.applied = true;
      }
      if (!reachable()) return false;
      ok = target_->sendRestartString();
      verdictFinal = false;
      break;
    case kCompletion: {
      if (!reachable()) {
        if (!item.earlier && !item.applied) client.completeToOXD();
        item.applied = true;
        return false;
      }
      // Amounts a failed periodic update left in the client go before the
      // end is reported, so that the job's totals are whole.
      if (progressOwed()) {
        if (!target_->updateInfo(true, nullptr)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        progressOwed_ = false;
        ++counters_.sent;
      }
      // The steps of the client's complete, with the report's key.
      if (!item.earlier && !item.applied) client.completeToOXD();
      item.applied = true;
      ok = client.sendCompleteToJM(static_cast<OXJobStatus>(item.v[0]),
                                   static_cast<OXJobStatusFor>(item.v[1]), target_->opType(),
                                   item.v[2], item.v[5] != 0, kCompletionAcknowledged, item.v[4],
                                   static_cast<OXPendingCause>(item.v[3]));
      OXJobClient::terminateAllSessions();
      verdictFinal = false;
      break;
    }
    default:
      return true;
  }

  if (!ok) {
    if (!reachable()) return false;
    if (!verdictFinal && ++item.verdicts < kVerdictAttempts) return false;
    log_.DebugJob(kTag, jobId_,
                  "OXJobReporter: %s given up: the Job Manager could be reached and the client's "
                  "call still failed",
                  kindName(item.kind));
  }
  std::string why;
  if (item.row != 0 && outbox_ && !outbox_->remove(item.row, why)) {
    log_.DebugJob(kTag, jobId_, "OXJobReporter: cannot remove outbox row %lld: %s",
                  static_cast<long long>(item.row), why.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item.row != 0 && outboxRows_ > 0) --outboxRows_;
    if (ok)
      ++counters_.sent;
    else
      ++counters_.dropped;
  }
  if (ok && item.kind == kCompletion && item.v[1] == OXJOB_STATUS_FOR_JOB)
    logCounters("job completed");
  return true;
}

// ---- The job-type clients ----------------------------------------------------

bool OXReporterTarget::acceptsRestartString(const char* text) const { return text != nullptr; }
bool OXReporterTarget::completes() const { return true; }
bool OXReporterTarget::sendRestartString() { return updateInfo(true, nullptr); }
bool OXReporterTarget::call(int, const int32_t*, bool) { return false; }
bool OXReporterTarget::acknowledged(int) const { return false; }
bool OXReporterTarget::coalesces(int, const int32_t* waiting, const int32_t* newer) const {
  return std::equal(waiting, waiting + kCallArgs, newer);
}

namespace {

// The backup and restore clients share their shape: an acknowledged
// critical update, a restart string, one operation type.
template <typename Client, int kOpType>
class ClientTarget final : public OXReporterTarget {
 public:
  ClientTarget(Client& client, std::string name) : client_(client), name_(std::move(name)) {}
  OXJobClient& client() override { return client_; }
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed) override {
    return client_.updateInfo(isCriticalUpdate, sendFailed);
  }
  bool setRestartString(const char* text) override { return client_.setRestartString(text); }
  int opType() const override { return kOpType; }
  std::string defaultName() const override { return name_; }

 private:
  Client& client_;
  std::string name_;
};

std::string jobName(const OXJobClient& client, const char* what) {
  return "job" + std::to_string(client.GetJobID()) + "-" + what;
}

// ---- Continuous replication

enum CdrCall : int {  // stored in outbox files
  kCdrStartReplication = 1,
  kCdrStartAttempt = 2,
  kCdrFindJob = 3,
};

class CdrTarget final : public OXReporterTarget {
 public:
  explicit CdrTarget(OXCdrJobClient& client) : client_(client) {}
  OXJobClient& client() override { return client_; }
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed) override {
    return client_.updateInfo(isCriticalUpdate, sendFailed);
  }
  bool setRestartString(const char*) override { return false; }
  bool acceptsRestartString(const char*) const override { return false; }
  bool completes() const override { return false; }
  int opType() const override { return 0; }
  // By pair: the pair's job may be known only once the first start went
  // through.
  std::string defaultName() const override {
    return "pair" + std::to_string(client_.getPairId()) + "-replication";
  }
  bool call(int op, const int32_t* a, bool) override {
    switch (op) {
      case kCdrStartReplication:
        return client_.startReplication(static_cast<CdrJobState>(a[0]),
                                        static_cast<CdrPhases>(a[1]));
      case kCdrStartAttempt:
        return client_.stopStartAttempt(static_cast<CdrJobState>(a[0]),
                                        static_cast<CdrPhases>(a[1]),
                                        static_cast<CdrJobState>(a[2]));
      case kCdrFindJob: {
        // The job the first start made for the pair, which the attempt
        // starts and the updates behind it name.
        if (client_.GetJobID() > 0) return true;
        long long found = 0;
        return client_.getJobIdByPairId(client_.getPairId(), found);
      }
      default:
        return false;
    }
  }
  bool acknowledged(int) const override { return true; }

 private:
  OXCdrJobClient& client_;
};

// ---- Administrative

// The update of the client's class: each class of the family sends its own
// record by an operation of its own.
std::function<bool(OXBaseAdminJobClient&, bool, bool*)> adminUpdate(OXBaseAdminJobClient& c) {
  if (dynamic_cast<OXFDCClient*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool critical, bool* sendFailed) {
      return static_cast<OXFDCClient&>(c).updateInfo(critical, sendFailed);
    };
  if (dynamic_cast<OXVMManagementClnt*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXVMManagementClnt&>(c).updateInfo();
    };
  if (dynamic_cast<OXDROrchestrationClnt*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXDROrchestrationClnt&>(c).updateInfo();
    };
  if (dynamic_cast<OXBLROperationClnt*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXBLROperationClnt&>(c).updateInfo();
    };
  if (dynamic_cast<OXSendLogFileClnt*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXSendLogFileClnt&>(c).updateInfo();
    };
  if (dynamic_cast<OXPatchUpdateClnt*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXPatchUpdateClnt&>(c).sendUpdate();
    };
  if (dynamic_cast<OXLibraryOperationsClient*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXLibraryOperationsClient&>(c).sendUpdate();
    };
  if (dynamic_cast<OXSelectiveDeleteClient*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      return static_cast<OXSelectiveDeleteClient&>(c).sendUpdate();
    };
  // The archive check has a reporter of its own; here it sends what it holds.
  if (dynamic_cast<OXArchCheckClient*>(&c) != nullptr)
    return [](OXBaseAdminJobClient& c, bool, bool*) {
      auto& check = static_cast<OXArchCheckClient&>(c);
      const bool batch = check.sendUpdateInfoMessage(false);
      return check.sendStreamMessage() && batch;
    };
  // A class without an update record (the disaster-recovery backup of the
  // central server): nothing to send.
  return [](OXBaseAdminJobClient&, bool, bool*) { return true; };
}

class AdminTarget final : public OXReporterTarget {
 public:
  AdminTarget(OXBaseAdminJobClient& client, std::function<bool(OXBaseAdminJobClient&)> update)
      : client_(client), fdc_(dynamic_cast<OXFDCClient*>(&client)) {
    if (update)
      update_ = [update = std::move(update)](OXBaseAdminJobClient& c, bool, bool*) {
        return update(c);
      };
    else
      update_ = adminUpdate(client);
  }
  OXJobClient& client() override { return client_; }
  bool updateInfo(bool isCriticalUpdate, bool* sendFailed) override {
    return update_(client_, isCriticalUpdate, sendFailed);
  }
  bool setRestartString(const char* text) override {
    return fdc_ != nullptr && fdc_->setRestartString(text);
  }
  bool acceptsRestartString(const char* text) const override {
    return fdc_ != nullptr && text != nullptr && std::strlen(text) < kRestartStringSize;
  }
  int opType() const override {
    // The log-collection client's own completion names its operation type
    // whatever its init was given.
    if (dynamic_cast<const OXSendLogFileClnt*>(&client_) != nullptr) return OXOP_LOG_COLLECTION;
    return client_.getOpType();
  }
  std::string defaultName() const override { return jobName(client_, "admin"); }

  // The restart strings of the family hold at most 1,023 characters.
  static constexpr size_t kRestartStringSize = 1024;

 private:
  OXBaseAdminJobClient& client_;
  OXFDCClient* fdc_;
  std::function<bool(OXBaseAdminJobClient&, bool, bool*)> update_;
};

// ---- Archive check

enum ArchCheckCall : int {
  kArchStreamReport = 1,     // periodic: copy, stream, invalidate
  kArchBatch = 2,            // periodic: invalidate
  kArchStreamMessage = 3,    // periodic
  kArchStreamComplete = 10,  // durable, stored in outbox files: rcid, status, flag
};

class ArchCheckTarget final : public OXReporterTarget {
 public:
  explicit ArchCheckTarget(OXArchCheckClient& client) : client_(client) {}
  OXJobClient& client() override { return client_; }
  // Every record that carries what the client holds: the batch (the
  // job-wide entries and every valid stream with the copies' amounts) and
  // the stream notices.
  bool updateInfo(bool, bool*) override {
    const bool batch = client_.sendUpdateInfoMessage(false);
    const bool notices = client_.sendStreamMessage();
    return batch && notices;
  }
  bool setRestartString(const char* text) override { return client_.setRestartString(text); }
  bool acceptsRestartString(const char* text) const override {
    return text != nullptr && std::strlen(text) < AdminTarget::kRestartStringSize;
  }
  // The job-wide record, which carries the restart string; the entry the
  // client queued with it goes with the next batch as well.
  bool sendRestartString() override { return client_.updateInfo(0, 0, false); }
  int opType() const override { return client_.getOpType(); }
  std::string defaultName() const override { return jobName(client_, "archcheck"); }
  bool call(int op, const int32_t* a, bool first) override {
    switch (op) {
      case kArchStreamReport:
        return client_.updateInfo(a[0], a[1], a[2] != 0);
      case kArchBatch:
        return client_.sendUpdateInfoMessage(a[0] != 0);
      case kArchStreamMessage:
        return client_.sendStreamMessage();
      case kArchStreamComplete:
        // The client keeps the notice until a stream message went out.
        if (first) client_.addCompleteStream(a[0], static_cast<OXStreamStatus>(a[1]), a[2] != 0);
        return client_.sendStreamMessage();
      default:
        return false;
    }
  }
  // The same stream (or the batch) again; one that ends its stream or its
  // streams keeps its place, since a newer one would not report them.
  bool coalesces(int op, const int32_t* waiting, const int32_t* newer) const override {
    switch (op) {
      case kArchStreamReport:
        return waiting[0] == newer[0] && waiting[1] == newer[1] && waiting[2] == 0;
      case kArchBatch:
        return waiting[0] == 0;
      default:
        return true;
    }
  }

 private:
  OXArchCheckClient& client_;
};

}  // namespace

OXBkpJobReporter::OXBkpJobReporter(OXBkpJobClient& client, OXJobReporterOptions options)
    : OXTypedJobReporter(std::make_unique<ClientTarget<OXBkpJobClient, OXOP_BACKUP>>(
                             client, "job" + std::to_string(client.GetJobID()) + "-stream" +
                                         std::to_string(client.getStreamNumber())),
                         std::move(options)) {}

OXBkpJobReporter::~OXBkpJobReporter() { shutdown(); }

OXRstJobReporter::OXRstJobReporter(OXRstJobClient& client, OXJobReporterOptions options)
    : OXTypedJobReporter(std::make_unique<ClientTarget<OXRstJobClient, OXOP_RESTORE>>(
                             client, jobName(client, "restore")),
                         std::move(options)) {}

OXRstJobReporter::~OXRstJobReporter() { shutdown(); }

OXCdrJobReporter::OXCdrJobReporter(OXCdrJobClient& client, OXJobReporterOptions options)
    : OXTypedJobReporter(std::make_unique<CdrTarget>(client), std::move(options)) {}

OXCdrJobReporter::~OXCdrJobReporter() { shutdown(); }

bool OXCdrJobReporter::startReplication(CdrJobState state, CdrPhases phase) {
  return queueCall(CallMode::kDurable, kCdrStartReplication, {state, phase}) &&
         queueCall(CallMode::kDurable, kCdrFindJob, {});
}

bool OXCdrJobReporter::stopStartAttempt(CdrJobState oldState, CdrPhases newPhase,
                                        CdrJobState initialState) {
  return queueCall(CallMode::kDurable, kCdrStartAttempt, {oldState, newPhase, initialState});
}

OXAdminJobReporter::OXAdminJobReporter(OXBaseAdminJobClient& client, OXJobReporterOptions options,
                                       std::function<bool(OXBaseAdminJobClient&)> update)
    : OXJobReporter(std::make_unique<AdminTarget>(client, std::move(update)), std::move(options)),
      adminClient_(client) {}

OXAdminJobReporter::~OXAdminJobReporter() { shutdown(); }

bool OXAdminJobReporter::complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag) {
  return queueCompletion(status, statusFor, 0, OXPENDING_CAUSE_NONE, flag);
}

OXArchCheckReporter::OXArchCheckReporter(OXArchCheckClient& client, OXJobReporterOptions options)
    : OXTypedJobReporter(std::make_unique<ArchCheckTarget>(client), std::move(options)) {}

OXArchCheckReporter::~OXArchCheckReporter() { shutdown(); }

bool OXArchCheckReporter::updateInfo(int copy, int stream, bool invalidate) {
  return queueCall(CallMode::kPeriodic, kArchStreamReport, {copy, stream, invalidate ? 1 : 0});
}

bool OXArchCheckReporter::sendUpdateInfoMessage(bool invalidate) {
  return queueCall(CallMode::kPeriodic, kArchBatch, {invalidate ? 1 : 0});
}

bool OXArchCheckReporter::sendStreamMessage() {
  return queueCall(CallMode::kPeriodic, kArchStreamMessage, {});
}

bool OXArchCheckReporter::addCompleteStream(int rcid, OXStreamStatus status, bool flag) {
  return queueCall(CallMode::kDurable, kArchStreamComplete, {rcid, status, flag ? 1 : 0});
}

bool OXArchCheckReporter::complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag) {
  return queueCompletion(status, statusFor, 0, OXPENDING_CAUSE_NONE, flag);
}
