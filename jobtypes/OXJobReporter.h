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
//   a client's own calls (the replication starts, the archive check's stream
//   reports and notices)  periodic ones like progress updates, coalescing
//                   as the client allows; those that must not be lost like
//                   the reports above. The typed reporters below say which.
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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "jobtypes/OXArchCheckClnt.h"
#include "jobtypes/OXBaseAdminJobClnt.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXCdrJobClnt.h"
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
  // The client's progress update; for a client that reports in several
  // records, every record that carries what the client still holds.
  virtual bool updateInfo(bool isCriticalUpdate, bool* sendFailed) = 0;
  virtual bool setRestartString(const char* text) = 0;
  // Whether the client would take `text` as its restart string (a false
  // one is refused when the worker makes the call).
  virtual bool acceptsRestartString(const char* text) const;
  // Sends the restart string the client holds; default: a critical
  // update.
  virtual bool sendRestartString();
  // Whether the client reports the end of a phase or of the job.
  virtual bool completes() const;
  // The operation type the client's completions carry.
  virtual int opType() const = 0;
  // The outbox name when the options give none.
  virtual std::string defaultName() const = 0;

  // The client's own calls that the reporter has no kind of its own for,
  // by number (the target's numbers; a durable one's is stored in outbox
  // files and must not change). `args` holds the values they were queued
  // with (kCallArgs); `first` is false when the call is tried again, so
  // that what the call adds to the client is added once. True when the
  // call succeeded.
  static constexpr int kCallArgs = 6;
  virtual bool call(int op, const int32_t* args, bool first);
  // Whether a call waits for the Job Manager's acknowledgement: such a call
  // is not started while no session can be had, and a refusal is tried
  // again before it is taken as the call's result.
  virtual bool acknowledged(int op) const;
  // Whether a periodic call `newer` may take the place of `waiting`, one of
  // the same number not yet sent (it then carries both). Default: the same
  // arguments.
  virtual bool coalesces(int op, const int32_t* waiting, const int32_t* newer) const;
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
  // How a call of the target's own (OXReporterTarget::call) travels.
  enum class CallMode {
    kPeriodic,  // in memory; coalesces with a waiting one; a failed one is
                // not tried again (what it did not carry stays in the
                // client and goes before a completion)
    kDurable,   // through the outbox, like a pending cause
  };
  bool queueCall(CallMode mode, int op, std::initializer_list<int32_t> args);
  // A completion; `flag` is the completion flag of sendCompleteToJM.
  bool queueCompletion(OXJobStatus status, OXJobStatusFor statusFor, int restartPhase,
                       OXPendingCause pendingCause, bool flag);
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
  std::vector<size_t> waitingCalls_;  // the periodic calls not yet taken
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

// A reporter bound to one client of type `Client`.
template <typename Client>
class OXTypedJobReporter : public OXJobReporter {
 public:
  // Runs `setter` (the client's counter, text and bit setters, or a write of
  // a field the agent sets directly) on the reporter thread, in order with
  // the other reports. It runs later: it must hold copies, not references
  // to the worker's variables.
  template <typename Setter>
  bool set(Setter setter) {
    return queueSetter([setter = std::move(setter)](OXJobClient& client) mutable {
      setter(static_cast<Client&>(client));
    });
  }

 protected:
  using OXJobReporter::OXJobReporter;
};

// The reporter of a backup agent.
class OXJOB_API OXBkpJobReporter : public OXTypedJobReporter<OXBkpJobClient> {
 public:
  // The client must outlive the reporter and is used only by its thread.
  explicit OXBkpJobReporter(OXBkpJobClient& client, OXJobReporterOptions options = {});
  ~OXBkpJobReporter() override;
};

// The reporter of a restore agent.
class OXJOB_API OXRstJobReporter : public OXTypedJobReporter<OXRstJobClient> {
 public:
  explicit OXRstJobReporter(OXRstJobClient& client, OXJobReporterOptions options = {});
  ~OXRstJobReporter() override;
};

// The reporter of a continuous-replication agent; its outbox is named after
// the pair, so that it may be made before the pair's job is known.
// updateInfo is the client's update; the replication and attempt starts are
// acknowledged by the Job Manager and move the client's state: they go
// through the outbox. After a replication start the reporter asks for the
// pair's job (getJobIdByPairId) when the client has none yet, in order, so
// that what follows names it: a setter (which may run during an outage)
// must not ask. The client has no restart string and no completion of its
// own: setRestartString and complete are refused.
class OXJOB_API OXCdrJobReporter : public OXTypedJobReporter<OXCdrJobClient> {
 public:
  explicit OXCdrJobReporter(OXCdrJobClient& client, OXJobReporterOptions options = {});
  ~OXCdrJobReporter() override;
  // False also when the job query behind an accepted start was refused at
  // the outbox's limit.
  bool startReplication(CdrJobState state, CdrPhases phase);
  bool stopStartAttempt(CdrJobState oldState, CdrPhases newPhase, CdrJobState initialState);
};

// The reporter of an administrative agent, for every client of the
// OXBaseAdminJobClient family. updateInfo sends the client's own update
// record (updateInfo or sendUpdate of the client's class; a client with no
// record sends nothing); setRestartString is taken by the file-data-
// collection client only; complete is the base's, with the flag, and a
// log-collection client's completion carries its own operation type.
// set() reaches the subclass: reporter.set([](OXVMManagementClnt& c) {...}).
// Progress coalesces: a value set with replacing (a percentage) arrives as
// its latest; an amount per interval is best added to in the setter
// (c.intervalAmount += n), so that none is lost when two updates become one.
class OXJOB_API OXAdminJobReporter : public OXJobReporter {
 public:
  // `update` replaces the update of the client's class, for a class of the
  // agent's own.
  explicit OXAdminJobReporter(OXBaseAdminJobClient& client, OXJobReporterOptions options = {},
                              std::function<bool(OXBaseAdminJobClient&)> update = nullptr);
  ~OXAdminJobReporter() override;
  // A setter naming a class the client is not of is refused.
  template <typename Client, typename Setter>
  bool set(Setter setter) {
    static_assert(std::is_base_of<OXBaseAdminJobClient, Client>::value,
                  "an administrative client class");
    if (dynamic_cast<Client*>(&adminClient_) == nullptr) return false;
    return queueSetter([setter = std::move(setter)](OXJobClient& client) mutable {
      setter(static_cast<Client&>(client));
    });
  }
  template <typename Setter>
  bool set(Setter setter) {
    return set<OXBaseAdminJobClient>(std::move(setter));
  }
  bool complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag = false);

 private:
  OXBaseAdminJobClient& adminClient_;
};

// The reporter of an archive-check agent. The job-wide setters, the
// accumulators and the stream begin notices go through set(); so does
// percentDone.
//   updateInfo(copy, stream, invalidate), sendUpdateInfoMessage(invalidate),
//   sendStreamMessage()  periodic: a call still waiting is replaced by a
//                   newer one of the same stream (or batch), which carries
//                   both, since the client keeps what a report did not
//                   carry (running stream totals, copy amounts, queued
//                   entries and notices) until a send succeeds. One that
//                   ends a stream (invalidate) is not replaced. A failed one
//                   is not tried again by itself: before a completion the
//                   reporter sends what the client still holds.
//   updateInfo(critical) every record that carries what the client holds:
//                   the batch and the stream message.
//   setRestartString, addCompleteStream  through the outbox: the notice or
//                   entry is added to the client once and sent (with the
//                   batch or stream message) until the send succeeds.
//   complete        the base's, as for the other administrative clients.
class OXJOB_API OXArchCheckReporter : public OXTypedJobReporter<OXArchCheckClient> {
 public:
  explicit OXArchCheckReporter(OXArchCheckClient& client, OXJobReporterOptions options = {});
  ~OXArchCheckReporter() override;
  using OXJobReporter::updateInfo;
  bool updateInfo(int copy, int stream, bool invalidate);
  bool sendUpdateInfoMessage(bool invalidate);
  bool sendStreamMessage();
  bool addCompleteStream(int rcid, OXStreamStatus status, bool flag);
  bool complete(OXJobStatus status, OXJobStatusFor statusFor, bool flag = false);
};
