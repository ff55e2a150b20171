#include "peers/jobmanager/StopJob.h"

#include <cstring>

#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

constexpr long kConnectSeconds = 30;
// OXD answers after its own bounded wait; allow it that and a margin.
constexpr long kAnswerMarginSeconds = 30;

void ensureSchema(JobManagerPeer::Impl& jm) {
  jm.store.addSchema(
      "CREATE TABLE IF NOT EXISTS client_oxd (client TEXT PRIMARY KEY, address TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS stop_requests (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " job_id INTEGER NOT NULL, operation INTEGER NOT NULL, error_code INTEGER NOT NULL,"
      " stopped INTEGER NOT NULL)");
}

std::string oxdAddressOf(JobManagerPeer::Impl& jm, const std::string& client) {
  std::string address;
  jm.store.run([&] {
    Statement s = jm.store.prepare("SELECT address FROM client_oxd WHERE client = ?");
    s.bind(1, client);
    if (s.step()) address = s.text(0);
  });
  if (!address.empty()) return address;
  const OXPlatformInfo info;
  return info.getClientHostNameMangled(info.getPhysicalMachine().c_str());
}

void noteStop(JobManagerPeer::Impl& jm, int64_t jobId, int32_t operation, const JobStopResult& r) {
  jm.store.run([&] {
    jm.store
        .prepare("INSERT INTO stop_requests (job_id, operation, error_code, stopped) VALUES (?, ?, ?, ?)")
        .bind(1, jobId)
        .bind(2, static_cast<int64_t>(operation))
        .bind(3, static_cast<int64_t>(r.errorCode))
        .bind(4, static_cast<int64_t>(r.stoppedCount))
        .run();
  });
}

}  // namespace

void setClientOxdAddress(JobManagerPeer& jm, const std::string& client, const std::string& address) {
  ensureSchema(jm.impl());
  jm.impl().store.run([&] {
    jm.impl()
        .store.prepare("INSERT OR REPLACE INTO client_oxd (client, address) VALUES (?, ?)")
        .bind(1, client)
        .bind(2, address)
        .run();
  });
}

std::string clientOxdAddress(JobManagerPeer::Impl& jm, const std::string& client) {
  ensureSchema(jm);
  return oxdAddressOf(jm, client);
}

JobStopResult stopJob(JobManagerPeer& jm, int64_t jobId, int32_t operation, uint32_t waitMs) {
  JobManagerPeer::Impl& impl = jm.impl();
  ensureSchema(impl);
  JobStopResult result;
  std::optional<JobView> job = impl.store.job(jobId);
  if (!job) {
    result.text = "unknown job";
    impl.log.write("JobManager: stop of unknown job %lld refused", static_cast<long long>(jobId));
    return result;
  }
  if (!job->running) {
    result.text = "the job is no longer running";
    impl.log.write("JobManager: stop of job %lld refused: it no longer runs", static_cast<long long>(jobId));
    return result;
  }

  const std::string address = oxdAddressOf(impl, job->client);
  JMNWPeerStopJob request{};
  request.jobId = jobId;
  request.operation = operation;
  request.waitMs = waitMs;
  strncpy(request.jobToken, job->token.c_str(), sizeof request.jobToken - 1);
  oxsDatabuf_v2 buffer(&request, sizeof request);

  COxNetwork network;
  bool failed = false;
  CZuError error = network.Attach_RemoteService(address.c_str(), "JobControlOXD", nullptr, kConnectSeconds, failed);
  if (!error.IsError() && !failed)
    error = network.SendXDRMessage(JMNWPeerStopJob::kType, buffer, 0, kConnectSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    network.GetLastErrorGenericText(code, result.text, 0);
    impl.log.write("JobManager: stop of job %lld: OXD at %s not reached: %s", static_cast<long long>(jobId),
                   address.c_str(), result.text.c_str());
    noteStop(impl, jobId, operation, result);
    return result;
  }
  JMNWPeerStopJobReply reply{};
  oxsDatabuf_v2 replyBuffer(&reply, sizeof reply);
  unsigned long type = 0;
  bool timedOut = false;
  error = network.ReceiveXDRMessage(type, replyBuffer, nullptr, 0,
                                    static_cast<long>(waitMs / 1000) + kAnswerMarginSeconds, timedOut);
  if (error.IsError() || timedOut || type != JMNWPeerStopJobReply::kType) {
    result.text = timedOut ? "OXD did not answer" : "OXD answered with something else";
  } else {
    network.FreeReceivedMessage(type, replyBuffer);
    result.delivered = true;
    result.errorCode = reply.errorCode;
    reply.errorText[sizeof reply.errorText - 1] = '\0';
    result.text = reply.errorText;
    result.processCount = reply.processCount;
    result.stoppedCount = reply.stoppedCount;
  }
  bool ignored = false;
  network.Disconnect(kConnectSeconds, ignored);
  impl.log.write("JobManager: stop of job %lld, operation %d: code %d, %u of %u stopped",
                 static_cast<long long>(jobId), operation, result.errorCode, result.stoppedCount,
                 result.processCount);
  noteStop(impl, jobId, operation, result);
  return result;
}

std::vector<StopRequestView> stopRequests(JobManagerPeer& jm, int64_t jobId) {
  JobManagerPeer::Impl& impl = jm.impl();
  ensureSchema(impl);
  std::vector<StopRequestView> out;
  impl.store.run([&] {
    Statement s = impl.store.prepare(
        "SELECT operation, error_code, stopped FROM stop_requests WHERE job_id = ? ORDER BY id");
    s.bind(1, jobId);
    while (s.step())
      out.push_back({static_cast<int32_t>(s.int64(0)), static_cast<int32_t>(s.int64(1)),
                     static_cast<uint32_t>(s.int64(2))});
  });
  return out;
}

}  // namespace oxpeers
