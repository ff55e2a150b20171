#include "peers/jobmanager/StopJob.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "peers/common/PeerAuth.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

constexpr long kConnectSeconds = 30;
// OXD answers after its own bounded wait; allow it that and a margin.
constexpr long kAnswerMarginSeconds = 30;
// Stops to one OXD seldom overlap; a burst may open more sessions, of which
// this many stay open for the next stops.
constexpr size_t kMaxIdlePerOxd = 4;

constexpr char kStopSchema[] =
    "CREATE TABLE IF NOT EXISTS client_oxd (client TEXT PRIMARY KEY, address TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stop_requests (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL, operation INTEGER NOT NULL, error_code INTEGER NOT NULL,"
    " stopped INTEGER NOT NULL);"
    // A resume starts a new attempt; the stops before it are the earlier
    // attempts'.
    "CREATE TABLE IF NOT EXISTS job_attempts (job_id INTEGER PRIMARY KEY,"
    " attempt INTEGER NOT NULL, first_stop INTEGER NOT NULL)";

// What a stop needs of the job, without the rest of its record.
struct StopTarget {
  std::string token;
  std::string client;
  bool running = false;
};

}  // namespace

// Sessions to the OXDs the Job Manager has stopped jobs through, kept open
// so that a stop costs one request and its answer instead of a connection and
// a hello first; the OXD address of each client asked for so far; and what a
// stop needs of each running job stopped so far, so that a stop reads
// nothing from the store. A job's entry goes when the job ends or is made
// again (forgetStopTarget): only running jobs are kept, and a job that runs
// again is read afresh.
class OxdSessions {
 public:
  // An open session to the OXD at `address`: an idle one, or a new one.
  std::unique_ptr<COxNetwork> take(const std::string& address, const std::string& key,
                                   std::string& why) {
    for (;;) {
      std::unique_ptr<COxNetwork> idle;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = idle_.find(address);
        if (it == idle_.end() || it->second.empty()) break;
        idle = std::move(it->second.back());
        it->second.pop_back();
      }
      // One OXD left or that holds unread input is not asked again.
      if (idle->isReusable()) return idle;
    }
    auto fresh = std::make_unique<COxNetwork>();
    bool failed = false;
    CZuError error =
        fresh->Attach_RemoteService(address.c_str(), kOxdService, nullptr, kConnectSeconds, failed);
    if (error.IsError() || failed) {
      long code = 0;
      fresh->GetLastErrorGenericText(code, why, 0);
      return nullptr;
    }
    if (!provePeerSession(*fresh, key, kConnectSeconds, &why)) return nullptr;
    return fresh;
  }

  // Gives back a session whose last request was answered in full.
  void give(const std::string& address, std::unique_ptr<COxNetwork> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    auto& idle = idle_[address];
    if (idle.size() < kMaxIdlePerOxd) idle.push_back(std::move(session));
  }

  // Not kept: the idle sessions close now, sessions in use when they are
  // given back.
  void setKept(bool kept) {
    std::map<std::string, std::vector<std::unique_ptr<COxNetwork>>> doomed;
    std::map<std::string, std::unique_ptr<COxNetwork>> doomedQuestions;
    {
      std::lock_guard<std::mutex> questions(questionMutex);
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = !kept;
      if (!kept) {
        doomed.swap(idle_);
        doomedQuestions.swap(questionSessions);
      }
    }
  }

  // The questions whether a job's agent is registered go one at a time on
  // one session per OXD, kept apart from the stops' sessions.
  std::mutex questionMutex;
  std::map<std::string, std::unique_ptr<COxNetwork>> questionSessions;  // guarded by questionMutex
  bool kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
  }

  // False when the client's entry was not read yet; else the address stored
  // for it, empty for none.
  bool knownAddress(const std::string& client, std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = addresses_.find(client);
    if (it == addresses_.end()) return false;
    address = it->second;
    return true;
  }
  void noteAddress(const std::string& client, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_[client] = address;
  }

  std::optional<StopTarget> knownTarget(int64_t jobId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = targets_.find(jobId);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
  }
  void noteTarget(int64_t jobId, const StopTarget& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target.running) targets_[jobId] = target;
  }
  void forgetTarget(int64_t jobId) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(jobId);
  }

 private:
  // Guards closed_, idle_ and addresses_.
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::string, std::vector<std::unique_ptr<COxNetwork>>> idle_;
  std::map<std::string, std::string> addresses_;
  std::map<int64_t, StopTarget> targets_;  // running jobs only
};

namespace {

std::string oxdAddressOf(JobManagerPeer::Impl& jm, const std::string& client) {
  std::string address;
  if (!jm.oxdSessions->knownAddress(client, address)) {
    jm.store.read([&] {
      Statement s = jm.store.prepare("SELECT address FROM client_oxd WHERE client = ?");
      s.bind(1, client);
      if (s.step()) address = s.text("address");
    });
    jm.oxdSessions->noteAddress(client, address);
  }
  if (!address.empty()) return address;
  // Read each time: the machine's settings may name another OXD port later.
  const OXPlatformInfo info;
  return info.getClientHostNameMangled(info.getPhysicalMachine().c_str());
}

std::optional<StopTarget> stopTarget(JobManagerPeer::Impl& jm, int64_t jobId) {
  std::optional<StopTarget> target = jm.oxdSessions->knownTarget(jobId);
  if (target) return target;
  jm.store.read([&] {
    Statement s = jm.store.prepare("SELECT token, client, running FROM jobs WHERE job_id = ?");
    s.bind(1, jobId);
    if (s.step()) target = StopTarget{s.text("token"), s.text("client"), s.int64("running") != 0};
  });
  if (target) jm.oxdSessions->noteTarget(jobId, *target);
  return target;
}

// A stop is noted as asked (code -1) before it goes to OXD, so that the job
// shows as stopping while OXD waits for its agent, and gets OXD's answer
// after.
constexpr int64_t kStopAsked = -1;

int64_t noteStopAsked(JobManagerPeer::Impl& jm, int64_t jobId, int32_t operation) {
  int64_t id = 0;
  jm.store.write(
      [&] {
        if (jm.store
                .prepare("INSERT INTO stop_requests (job_id, operation, error_code, stopped)"
                         " VALUES (?, ?, ?, 0)")
                .bind(1, jobId)
                .bind(2, static_cast<int64_t>(operation))
                .bind(3, kStopAsked)
                .run())
          id = jm.store.lastInsertId();
      },
      Durability::kOneWay, WriteTag{jobId, JMNWPeerStopJob::kType});
  return id;
}

void noteStop(JobManagerPeer::Impl& jm, int64_t stopId, const JobStopResult& r) {
  jm.store.write(
      [&] {
        jm.store.prepare("UPDATE stop_requests SET error_code = ?, stopped = ? WHERE id = ?")
            .bind(1, static_cast<int64_t>(r.errorCode))
            .bind(2, static_cast<int64_t>(r.stoppedCount))
            .bind(3, stopId)
            .run();
      },
      Durability::kOneWay, WriteTag{0, JMNWPeerStopJobReply::kType});
}

}  // namespace

void setUpStopJob(JobManagerPeer::Impl& jm) {
  jm.store.addSchemaOnOpen(kStopSchema);
  jm.oxdSessions = std::make_shared<OxdSessions>();
  OxdSessions* sessions = jm.oxdSessions.get();
  jm.jobEndedListeners.push_back([sessions](int64_t jobId) { sessions->forgetTarget(jobId); });
}

void forgetStopTarget(JobManagerPeer::Impl& jm, int64_t jobId) {
  if (jm.oxdSessions) jm.oxdSessions->forgetTarget(jobId);
}

void keepOxdSessions(JobManagerPeer::Impl& jm, bool kept) { jm.oxdSessions->setKept(kept); }

void setClientOxdAddress(JobManagerPeer& jm, const std::string& client,
                         const std::string& address) {
  jm.impl().store.write(
      [&] {
        jm.impl()
            .store.prepare("INSERT OR REPLACE INTO client_oxd (client, address) VALUES (?, ?)")
            .bind(1, client)
            .bind(2, address)
            .run();
      },
      Durability::kDurable);
  jm.impl().oxdSessions->noteAddress(client, address);
}

std::string clientOxdAddress(JobManagerPeer::Impl& jm, const std::string& client) {
  return oxdAddressOf(jm, client);
}

namespace {

// One request to the OXD at `address` and its answer of `replyType`, on a
// kept session; false with why in `why`. `sent`, when given, runs once the
// request is on its way, while OXD works on it. For answers without members the
// decoder allocates (the peers' fixed records).
bool askOxd(JobManagerPeer::Impl& impl, const std::string& address, uint32_t type,
            oxsDatabuf_v2& request, uint32_t replyType, oxsDatabuf_v2& reply, long answerSeconds,
            std::string* why, bool* reached, const std::function<void()>& sent = nullptr) {
  *reached = false;
  std::unique_ptr<COxNetwork> network =
      impl.oxdSessions->take(address, impl.service.peerKey(), *why);
  if (!network) return false;
  // take() hands out only a session whose OXD is still there; one made
  // again inside the send would not have proved itself, and a request cut
  // off part way is not repeated.
  bool failed = false;
  CZuError error = network->SendXDRMessage(type, request, 0, kConnectSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    network->GetLastErrorGenericText(code, *why, 0);
    return false;
  }
  *reached = true;
  if (sent) sent();
  unsigned long got = 0;
  bool timedOut = false;
  error = network->ReceiveXDRMessage(got, reply, nullptr, 0, answerSeconds, timedOut);
  if (error.IsError() || timedOut || got != replyType) {
    *why = timedOut ? "OXD did not answer" : "OXD answered with something else";
    return false;
  }
  network->FreeReceivedMessage(got, reply);
  // Only a session whose answer came in full is asked again: after a late or
  // wrong answer the next reply on it could belong to this request.
  impl.oxdSessions->give(address, std::move(network));
  return true;
}

}  // namespace

JobStopResult stopJob(JobManagerPeer& jm, int64_t jobId, int32_t operation, uint32_t waitMs) {
  JobManagerPeer::Impl& impl = jm.impl();
  JobStopResult result;
  std::optional<StopTarget> job = stopTarget(impl, jobId);
  if (!job) {
    result.text = "unknown job";
    impl.log.write("JobManager: stop of unknown job %lld refused", static_cast<long long>(jobId));
    return result;
  }
  if (!job->running) {
    result.text = "the job is no longer running";
    impl.log.write("JobManager: stop of job %lld refused: it no longer runs",
                   static_cast<long long>(jobId));
    return result;
  }

  const std::string address = oxdAddressOf(impl, job->client);
  int64_t stopId = 0;
  JMNWPeerStopJob request{};
  request.jobId = jobId;
  request.operation = operation;
  request.waitMs = waitMs;
  strncpy(request.jobToken, job->token.c_str(), sizeof request.jobToken - 1);
  oxsDatabuf_v2 buffer(&request, sizeof request);

  JMNWPeerStopJobReply reply{};
  oxsDatabuf_v2 replyBuffer(&reply, sizeof reply);
  bool reached = false;
  // Noted as asked while OXD signals the agent rather than before the
  // request: the store's write is not on the stop's way to the agent.
  const auto noteAsked = [&] { stopId = noteStopAsked(impl, jobId, operation); };
  if (!askOxd(impl, address, JMNWPeerStopJob::kType, buffer, JMNWPeerStopJobReply::kType,
              replyBuffer, static_cast<long>(waitMs / 1000) + kAnswerMarginSeconds, &result.text,
              &reached, noteAsked)) {
    if (!reached) {
      noteAsked();
      impl.log.warning("JobManager: stop of job %lld: OXD at %s not reached: %s",
                       static_cast<long long>(jobId), address.c_str(), result.text.c_str());
      noteStop(impl, stopId, result);
      return result;
    }
  } else {
    result.delivered = true;
    result.errorCode = reply.errorCode;
    reply.errorText[sizeof reply.errorText - 1] = '\0';
    result.text = reply.errorText;
    result.processCount = reply.processCount;
    result.stoppedCount = reply.stoppedCount;
  }
  impl.log.write("JobManager: stop of job %lld, operation %d: code %d, %u of %u stopped",
                 static_cast<long long>(jobId), operation, result.errorCode, result.stoppedCount,
                 result.processCount);
  noteStop(impl, stopId, result);
  return result;
}

bool startNewAttempt(JobManagerPeer::Impl& jm, int64_t jobId) {
  return jm.store
      .prepare(
          "INSERT INTO job_attempts (job_id, attempt, first_stop)"
          " VALUES (?, 2, (SELECT COALESCE(MAX(id), 0) FROM stop_requests))"
          " ON CONFLICT(job_id) DO UPDATE SET attempt = attempt + 1,"
          " first_stop = (SELECT COALESCE(MAX(id), 0) FROM stop_requests)")
      .bind(1, jobId)
      .run();
}

AttemptView attemptOf(JobManagerPeer& jm, int64_t jobId) {
  JobManagerPeer::Impl& impl = jm.impl();
  AttemptView view;
  impl.store.read([&] {
    Statement s = impl.store.prepare(
        "SELECT COALESCE((SELECT attempt FROM job_attempts WHERE job_id = ?1), 1),"
        " (SELECT COUNT(*) FROM stop_requests WHERE job_id = ?1 AND error_code IN (-1, 0, 110)"
        "  AND id > COALESCE((SELECT first_stop FROM job_attempts WHERE job_id = ?1), 0))");
    s.bind(1, jobId);
    if (s.step()) {
      view.attempt = static_cast<uint32_t>(s.int64(0));
      view.stopsDelivered = static_cast<uint32_t>(s.int64(1));
    }
  });
  return view;
}

std::map<int64_t, AttemptView> attemptsByJob(JobManagerPeer& jm) {
  JobManagerPeer::Impl& impl = jm.impl();
  std::map<int64_t, AttemptView> out;
  impl.store.read([&] {
    Statement a = impl.store.prepare("SELECT job_id, attempt FROM job_attempts");
    while (a.step()) out[a.int64(0)].attempt = static_cast<uint32_t>(a.int64(1));
    Statement s = impl.store.prepare(
        "SELECT s.job_id, COUNT(*) FROM stop_requests s LEFT JOIN job_attempts a"
        " ON a.job_id = s.job_id WHERE s.error_code IN (-1, 0, 110)"
        " AND s.id > COALESCE(a.first_stop, 0) GROUP BY s.job_id");
    while (s.step()) out[s.int64(0)].stopsDelivered = static_cast<uint32_t>(s.int64(1));
  });
  return out;
}

JobProcessesResult jobProcesses(JobManagerPeer& jm, int64_t jobId) {
  JobManagerPeer::Impl& impl = jm.impl();
  JobProcessesResult result;
  std::optional<StopTarget> job = stopTarget(impl, jobId);
  if (!job) {
    result.text = "unknown job";
    return result;
  }
  const std::string address = oxdAddressOf(impl, job->client);
  JMNWPeerJobProcesses request{};
  request.jobId = jobId;
  strncpy(request.jobToken, job->token.c_str(), sizeof request.jobToken - 1);
  oxsDatabuf_v2 buffer(&request, sizeof request);
  JMNWPeerJobProcessesReply reply{};
  oxsDatabuf_v2 replyBuffer(&reply, sizeof reply);
  bool reached = false;
  if (!askOxd(impl, address, JMNWPeerJobProcesses::kType, buffer, JMNWPeerJobProcessesReply::kType,
              replyBuffer, kAnswerMarginSeconds, &result.text, &reached)) {
    if (!reached) result.text = "OXD at " + address + " not reached: " + result.text;
    return result;
  }
  result.delivered = true;
  result.errorCode = reply.errorCode;
  result.processCount = reply.processCount;
  return result;
}

bool agentRegisteredWithOxd(JobManagerPeer::Impl& impl, int64_t jobId, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  std::optional<StopTarget> job = stopTarget(impl, jobId);
  if (!job) return fail("job " + std::to_string(jobId) + " is unknown");
  if (!job->running) return fail("job " + std::to_string(jobId) + " is no longer running");
  const std::string address = oxdAddressOf(impl, job->client);
  OxdSessions& sessions = *impl.oxdSessions;
  std::lock_guard<std::mutex> lock(sessions.questionMutex);
  std::unique_ptr<COxNetwork>& network = sessions.questionSessions[address];
  if (!network || !network->isReusable()) {
    std::string text;
    network = sessions.take(address, impl.service.peerKey(), text);
    if (!network) return fail("OXD of client " + job->client + " not reached: " + text);
  }
  JMNWPeerJobRegistered request{};
  request.jobId = jobId;
  oxsDatabuf_v2 out(&request, sizeof request);
  JMNWPeerJobRegisteredReply reply{};
  oxsDatabuf_v2 in(&reply, sizeof reply);
  bool failed = true;
  unsigned long type = 0;
  bool timedOut = false;
  if (network->SendXDRMessage(JMNWPeerJobRegistered::kType, out, 0, kConnectSeconds, failed)
          .IsError() ||
      failed ||
      network->ReceiveXDRMessage(type, in, nullptr, 0, kAnswerMarginSeconds, timedOut).IsError() ||
      timedOut || type != JMNWPeerJobRegisteredReply::kType) {
    network.reset();
    return fail("OXD of client " + job->client + " did not answer");
  }
  if (!sessions.kept()) network.reset();  // the peer is stopping: it keeps no connection
  if (reply.processCount == 0)
    return fail("no process of job " + std::to_string(jobId) + " is registered with OXD of " +
                job->client);
  return true;
}

std::vector<StopRequestView> stopRequests(JobManagerPeer& jm, int64_t jobId) {
  JobManagerPeer::Impl& impl = jm.impl();
  std::vector<StopRequestView> out;
  impl.store.read([&] {
    Statement s = impl.store.prepare(
        "SELECT operation, error_code, stopped FROM stop_requests WHERE job_id = ? ORDER BY id");
    s.bind(1, jobId);
    while (s.step())
      out.push_back({static_cast<int32_t>(s.int64("operation")),
                     static_cast<int32_t>(s.int64("error_code")),
                     static_cast<uint32_t>(s.int64("stopped"))});
  });
  return out;
}

std::map<int64_t, std::vector<StopRequestView>> stopRequestsByJob(JobManagerPeer& jm) {
  JobManagerPeer::Impl& impl = jm.impl();
  std::map<int64_t, std::vector<StopRequestView>> out;
  impl.store.read([&] {
    Statement s = impl.store.prepare(
        "SELECT job_id, operation, error_code, stopped FROM stop_requests ORDER BY id");
    while (s.step())
      out[s.int64("job_id")].push_back({static_cast<int32_t>(s.int64("operation")),
                                        static_cast<int32_t>(s.int64("error_code")),
                                        static_cast<uint32_t>(s.int64("stopped"))});
  });
  return out;
}

}  // namespace oxpeers
