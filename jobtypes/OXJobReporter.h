#pragma once
// OXJobReporter: reporting that keeps a worker free and keeps every report
// across a Job Manager outage. Opt-in; the job clients' own calls are
// untouched.
//
// The reporter is bound to one job-type client and has a thread of its own.
// The worker's calls on the reporter only queue the report and return; the
// reporter thread makes the client's own calls in the order the worker made
// them, so the records on the wire are exactly those of the direct calls,
// with the library's retry schedule and results.
//
// What happens to each kind of report:
//   setters (set) and updateInfo  queued in order; a progress update still
//                   waiting to be sent is replaced by a newer one (the change
//                   bits and amounts to add accumulate in the client, as they
//                   do after a failed update), so an absent Job Manager never
//                   builds a backlog of stale progress. While a report waits
//                   for the Job Manager, the setters behind it are applied to
//                   the client as they come (the next update carries them).
//                   A critical update waits for the Job Manager in order like
//                   the reports below (in memory); what a failed periodic one
//                   left in the client goes in a critical update before a
//                   completion. A periodic update is one-way: one written
//                   just as the Job Manager goes down may never be read, so
//                   counters with a running-total setter are best reported
//                   with it (the next update then makes up for the lost one).
//   current activity, stream begin  queued in memory; a failed send is
//                   tried again after the outage, in order.
//   pending causes, restart strings, stream completions, phase and job
//   completions     written to the outbox before the call returns, sent in
//                   order, tried again on the retry schedule (30 s, 3 min,
//                   10 min, then every 10 min) while the Job Manager cannot
//                   be reached, and removed from the outbox only once the
//                   client's call succeeded: the record was sent (one-way
//                   records) or acknowledged (restart strings go out in an
//                   acknowledged update; completions wait for the
//                   acknowledgement as the direct call does). An
//                   acknowledged call is not started while no session can be
//                   had, so the thread never sits out the client's own
//                   schedule on top of its own.
//
// Outbox: an SQLite file, mode 0600, in the instance folder
// (<instance>/reports/<name>.outbox), locked by the reporter that has it (a
// second reporter of the same name runs without one). A reporter made for the same job and
// name after the agent process ended (even by SIGKILL) replays what the
// last one left, before anything new. A completion may be sent again after
// its acknowledgement was lost; each completion the reporter makes carries a
// key of its own in the record's completion value (which the direct calls
// leave 0), and the Job Manager acknowledges a completion it already holds
// under that key for the job and phase without applying it twice. The local
// daemon is told of a completion once, by the process that ran the job. A
// pending cause sent just before the process died and before its row was
// removed is sent again on the next start.
//
// Limits: at most maxQueued reports (the one on its way included) wait in
// memory and at most maxOutbox
// records in the outbox. At the limit a progress update still coalesces;
// any other report is refused: the call returns false, `refused` counts it
// and one log line says so (one per run of refusals). The worker is never
// blocked and nothing is dropped without a false result.
//
// A false result from the Job Manager that it could be reached for (a
// repeated pending cause the client drops, a refused record) is the report's
// result; it is logged and not sent again. Completions and restart strings
// are tried three times before such a result is taken as final.
//
// Threads: every public operation may be called from any thread. The client
// belongs to the reporter thread while the reporter lives: the worker reaches
// it only through set().

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/oxRstJobClnt.h"
#include "platform/oxjob_export.h"

// When the outbox write of a report that must not be lost is done.
enum class OXReportDurability {
  kNone,     // no outbox: kept in memory only, gone with the process
  kWritten,  // written to the file before the call returns (survives the
             // process, not a power loss)
  kSynced,   // written and synced to the disk before the call returns
};

struct OXJobReporterOptions {
  OXReportDurability durability = OXReportDurability::kWritten;
  // Reports waiting in memory, all kinds together.
  size_t maxQueued = 65536;
  // Records in the outbox file (pending causes, restart strings, stream
  // completions, completions), counting those left by an earlier process.
  size_t maxOutbox = 16384;
  // The outbox file's name in <instance>/reports/; empty: the client's
  // default (job id and, for a backup client, stream number).
  std::string name;
  // The waits between two attempts while the Job Manager cannot be reached,
  // the last one repeated for as long as it takes: the library's own
  // schedule unless a test or a demonstration asks for shorter ones.
  std::vector<uint64_t> retryWaitsMs = {30000, 180000, 600000};
  // What the destructor waits for the queue to drain before it stops.
  uint64_t shutdownWaitMs = 10000;
};

struct OXJobReporterCounters {
  uint64_t queued = 0;     // reports accepted from the worker
  uint64_t sent = 0;       // client calls that succeeded
  uint64_t retried = 0;    // sends tried again after a failure
  uint64_t coalesced = 0;  // progress updates replaced by a newer one
  uint64_t replayed = 0;   // outbox records left by an earlier process
  uint64_t refused = 0;    // reports refused at the limits
  uint64_t dropped = 0;    // reports whose final result was false
  uint64_t pending = 0;    // reports not yet sent
  uint64_t depth = 0;      // everything in memory: reports and setters
  // Seconds since the oldest report not yet sent was made; 0: none.
  int64_t oldestUnsentAgeSeconds = 0;
};

// The job-type side of the reporter: what differs between the backup, the
// restore and the other job-type clients. Internal seam; the typed
// reporters below make one.
class OXJOB_API OXReporterTarget {
 public:
  virtual ~OXReporterTarget();
  virtual OXJobClient& client() = 0;
  // The client's updateInfo.
  virtual bool updateInfo(bool isCriticalUpdate, bool* sendFailed) = 0;
  virtual bool setRestartString(const char* text) = 0;
  // The operation type the client's completions carry.
  virtual int opType() const = 0;
  // The outbox name when the options give none.
  virtual std::string defaultName() const = 0;
};

class OXJOB_API OXJobReporter {
 public:
  // Opens the outbox (replaying what it holds) and starts the thread. On an
  // outbox that cannot be opened the reporter runs without one (as kNone)
  // and says so in the log; ok() tells.
  OXJobReporter(std::unique_ptr<OXReporterTarget> target, OXJobReporterOptions options);
  // flush(shutdownWaitMs), then stops the thread once the call in flight has
  // returned. Whatever is still unsent stays in the outbox.
  virtual ~OXJobReporter();
  OXJobReporter(const OXJobReporter&) = delete;
  OXJobReporter& operator=(const OXJobReporter&) = delete;

  bool ok() const { return outboxOk_; }

  // ---- The worker's calls: queue and return -------------------------------
  // True: queued (and, for the kinds that must not be lost, written to the
  // outbox); false: refused at a limit, or an argument the client would
  // refuse (null restart string).
  bool updateInfo(bool isCriticalUpdate = false);
  // The arguments are streamed into the event before the pending cause is
  // built, as a direct caller streams them with operator<<.
  bool setPendingCause(int messageId, const std::vector<std::string>& arguments = {},
                       const OXJobIdList* jobIds = nullptr, bool pendingFlag1 = false,
                       EvMessageType messageType = EV_MESSAGE_TYPE_DEFAULT, int pendingValue1 = 0,
                       int pendingValue2 = 0, int pendingValue3 = 0, bool pendingFlag2 = false);
  bool setCurrentActivity(int messageId, const std::vector<std::string>& arguments = {});
  bool setRestartString(const char* restartString);
  bool streamBegin(int rcId, OXStreamStatus status);
  bool streamComplete(int id, OXStreamStatus status, bool isRcId);
  bool complete(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase = 0,
                OXPendingCause pendingCause = OXPENDING_CAUSE_NONE);

  // Waits up to `timeoutMs` (on the process clock) until everything queued
  // has been sent or given its final result. True when drained.
  bool flush(uint64_t timeoutMs);
  OXJobReporterCounters counters() const;

 protected:
  // Queues a setter to run on the client on the reporter thread.
  bool queueSetter(std::function<void(OXJobClient&)> setter);
  // Stops the thread; derived destructors call it before their members go.
  void shutdown();

 private:
  struct Item;
  struct Slot;
  class Outbox;
  bool push(Item item, bool durable);
  void refuse(const char* what, const char* limit, const std::string& why);
  void run();
  bool deliver(Item& item);
  bool reachable();
  bool progressOwed() const;
  uint64_t retryWaitMs(int attempt) const;
  void waitRetry(int attempt, std::vector<Slot>& batch, size_t next);
  void applySetters(std::vector<Slot>& batch, size_t next);
  void logCounters(const char* when);
  void loadOutbox();

  std::unique_ptr<OXReporterTarget> target_;
  OXJobReporterOptions options_;
  std::unique_ptr<Outbox> outbox_;
  bool outboxOk_ = true;
  long long jobId_ = 0;
  EvEvent log_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable drained_;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<Slot> queue_;
  size_t waitingProgress_ = kNone;  // the progress update not yet taken
  size_t waitingActivity_ = kNone;
  size_t outboxRows_ = 0;
  bool idle_ = false;                 // the thread waits for the queue
  std::atomic<size_t> batchLeft_{0};  // items taken from the queue and not done
  size_t batchReports_ = 0;           // of those, the reports (not setters)
  bool busy_ = false;                 // the thread is on a report
  int64_t busySince_ = 0;             // when that report was made
  bool stopping_ = false;
  bool refusing_ = false;      // inside a run of refusals (one log line each)
  bool progressOwed_ = false;  // the last progress update failed
  OXJobReporterCounters counters_;
  bool stopped_ = false;
  std::thread thread_;
};

// The reporter of a backup agent.
class OXJOB_API OXBkpJobReporter : public OXJobReporter {
 public:
  // The client must outlive the reporter and is used only by its thread.
  explicit OXBkpJobReporter(OXBkpJobClient& client, OXJobReporterOptions options = {});
  ~OXBkpJobReporter() override;
  // Runs `setter` (the client's counter, text and bit setters) on the
  // reporter thread, in order with the other reports. It runs later: it
  // must hold copies, not references to the worker's variables.
  template <typename Setter>
  bool set(Setter setter) {
    return queueSetter([setter = std::move(setter)](OXJobClient& client) mutable {
      setter(static_cast<OXBkpJobClient&>(client));
    });
  }
};

// The reporter of a restore agent.
class OXJOB_API OXRstJobReporter : public OXJobReporter {
 public:
  explicit OXRstJobReporter(OXRstJobClient& client, OXJobReporterOptions options = {});
  ~OXRstJobReporter() override;
  template <typename Setter>
  bool set(Setter setter) {
    return queueSetter([setter = std::move(setter)](OXJobClient& client) mutable {
      setter(static_cast<OXRstJobClient&>(client));
    });
  }
};
