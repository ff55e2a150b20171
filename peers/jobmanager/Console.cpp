#include "peers/jobmanager/Console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "jobclient/oxJobTypes.h"
#include "peers/jobmanager/JobEnd.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobReport.h"
#include "peers/jobmanager/JobStore.h"
#include "peers/jobmanager/StopJob.h"
#include "platform/FXString.h"
#include "platform/net/COxNetwork.h"
#include "peers/records/PeerConsoleRecords.h"
#include "peers/records/PeerControlRecords.h"
#include "peers/records/PeerRecords.h"
#include "platform/EvMessageIds.h"

namespace oxpeers {

namespace {

constexpr uint32_t kDefaultStopWaitMs = 30000;
constexpr int64_t kMaxStopWaitMs = 10LL * 60 * 1000;
constexpr size_t kMaxClientName = 255;

// Compares without stopping at the first difference, so the time taken does not tell how much of
// the key was right. A length mismatch already sets diff: "abc" against "abcd" fails although its
// three characters agree. strnlen keeps the read inside a field without a terminator, and an empty
// expected key matches nothing.
bool sameKey(const char* given, size_t fieldSize, const std::string& key) {
  const size_t length = strnlen(given, fieldSize);
  unsigned diff = length == key.size() ? 0u : 1u;
  for (size_t i = 0; i < length; ++i)
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(i < key.size() ? key[i] : 0);
  return diff == 0 && !key.empty();
}

void answer(MessageContext& ctx, int32_t code, int64_t jobId, std::string text) {
  ctx.replyConsole(code, jobId, text);
}

// Tells a request that did not reach OXD from one it answered. Two of three processes stopped with
// code 0 reads "OXD answered 0 (2 of 3 processes stopped)", followed by OXD's own text if there is
// one.
std::string stopText(const JobStopResult& r) {
  std::ostringstream o;
  if (!r.delivered) {
    o << "not delivered: " << r.text;
  } else {
    o << "OXD answered " << r.errorCode << " (" << r.stoppedCount << " of " << r.processCount
      << " processes stopped)";
    if (!r.text.empty()) o << ": " << r.text;
  }
  return o.str();
}

constexpr int32_t kStatusKilled = 4;
constexpr int32_t kStatusSuspended = 5;

// Why a job cannot be resumed, empty when it can: only a job that was
// stopped (killed) or suspended has an attempt to take up again; one that
// ended in success or failure would show as running for ever.
std::string resumeRefusal(const JobView& job) {
  const std::string name = "job " + std::to_string(job.jobId);
  if (job.running) return name + " is running";
  int32_t status = 0;
  for (const CompletionView& c : job.completions)
    if (c.statusFor == 2) status = c.jobStatus;
  if (status == kStatusKilled || status == kStatusSuspended) return std::string();
  return name + " ended in " + (status != 0 ? jobStatusName(status) : "no known status") +
         "; only a killed or suspended job resumes";
}

// Ends a job no agent runs: one that never started, or whose agent is gone.
// OXD is asked first; a job with a process still registered is stopped,
// not cancelled, since its agent would go on using what the cancel gives back.
void cancel(JobManagerPeer& jm, MessageContext& ctx, int64_t jobId) {
  JobManagerPeer::Impl& impl = jm.impl();
  std::optional<JobView> job = jm.getJob(jobId);
  const std::string name = "job " + std::to_string(jobId);
  if (!job) {
    answer(ctx, kJmErrUnknownJob, jobId, "no " + name);
    return;
  }
  if (!job->running) {
    answer(ctx, kJmErrJobNotRunning, jobId, name + " has ended already");
    return;
  }
  const JobProcessesResult processes = jobProcesses(jm, jobId);
  if (!processes.delivered) {
    answer(ctx, kConsoleErrNotDelivered, jobId,
           "cannot tell whether the agent of " + name + " runs: " + processes.text);
    return;
  }
  if (processes.errorCode != 0 || processes.processCount > 0) {
    answer(ctx, kConsoleErrAgentRuns, jobId,
           "the agent of " + name + " still runs (" + std::to_string(processes.processCount) +
               " processes registered with OXD); stop it instead");
    return;
  }
  switch (endJob(impl, jobId, kStatusKilled, kEvJobCancelled, {}, "console")) {
    case JobEndResult::kEnded:
      impl.log.write("JobManager: console cancelled job %lld", static_cast<long long>(jobId));
      answer(ctx, 0, jobId, name + " cancelled");
      return;
    case JobEndResult::kNotRunning:
      answer(ctx, kJmErrJobNotRunning, jobId, name + " has ended already");
      return;
    case JobEndResult::kUnknownJob:
      answer(ctx, kJmErrUnknownJob, jobId, "no " + name);
      return;
    case JobEndResult::kNotStored:
      answer(ctx, kJmErrNotStored, jobId, name + " could not be ended: the store refused");
      return;
  }
}

// The job table, whole (`partSize` 0, what older programs ask) or in parts
// sent as they are written: the program prints a part while the server writes
// the next, and neither side holds the whole table.
void table(JobManagerPeer& jm, MessageContext& ctx, int64_t partSize) {
  const size_t size =
      partSize > 0 ? static_cast<size_t>(std::min(partSize, kConsoleTableMaxPart)) : SIZE_MAX;
  std::string rest;
  std::string why;
  bool sent = true;
  auto part = [&](std::string& text) {
    sent = ctx.replyConsoleNow(kConsoleAnswerPart, text);
    return sent;
  };
  if (jobTableParts(jm, size, part, &rest, &why)) {
    answer(ctx, 0, 0, std::move(rest));
  } else if (!sent) {
    // The program is gone or stopped reading: the session is closed.
    jm.impl().log.write("JobManager: console table not sent: %s",
                        ctx.session().lastError().c_str());
  } else {
    answer(ctx, kJmErrNotStored, 0, "the job table could not be read: " + why);
  }
}

void onRequest(JobManagerPeer& jm, const std::string& key, MessageContext& ctx) {
  JobManagerPeer::Impl& impl = jm.impl();
  const JMNWPeerConsoleRequest* r = ctx.record<JMNWPeerConsoleRequest>();
  if (r == nullptr) {
    ctx.markRefused();
    answer(ctx, kConsoleErrBadRequest, 0, "malformed console request");
    return;
  }
  if (!sameKey(r->consoleKey, sizeof r->consoleKey, key)) {
    ctx.markRefused();
    impl.log.write(
        "JobManager: console request %d refused: wrong console key [%s]", r->operation,
        maskToken(std::string(r->consoleKey, strnlen(r->consoleKey, sizeof r->consoleKey)).c_str())
            .c_str());
    answer(ctx, kConsoleErrBadKey, 0, "wrong console key");
    return;
  }
  const std::string text = r->text ? r->text : "";
  switch (r->operation) {
    case kConsoleCreate: {
      if (text.empty() || text.size() > kMaxClientName || r->value <= 0 || r->value > INT32_MAX) {
        answer(ctx, kConsoleErrBadRequest, 0, "a job needs a client name and a job type");
        return;
      }
      NewJob job;
      job.client = text;
      job.jobType = static_cast<int32_t>(r->value);
      std::string why;
      const std::optional<CreatedJob> created = jm.tryCreateJob(job, &why);
      if (!created) {
        answer(ctx, kJmErrNotStored, 0, why);
        return;
      }
      // The token goes back only to who holds the console key: the agent
      // needs it on its command line.
      answer(ctx, 0, created->jobId, created->token);
      return;
    }
    case kConsoleList: {
      answer(ctx, 0, 0, formatJobReports(buildJobReports(jm)));
      return;
    }
    case kConsoleTable:
      // Built from the tables without the reports, and printed by the
      // program as it comes: no report is written, read back and formatted
      // again per job.
      table(jm, ctx, r->value);
      return;
    case kConsoleShow: {
      JobReport report;
      if (!buildJobReport(jm, r->jobId, &report)) {
        answer(ctx, kJmErrUnknownJob, r->jobId, "no job " + std::to_string(r->jobId));
        return;
      }
      answer(ctx, 0, r->jobId, formatJobReports({report}));
      return;
    }
    case kConsoleStop:
    case kConsoleSuspend: {
      const int64_t wait = r->value > 0 ? std::min(r->value, kMaxStopWaitMs) : kDefaultStopWaitMs;
      const int32_t op = r->operation == kConsoleStop ? static_cast<int32_t>(OXJOB_CNTL_OP_KILL)
                                                      : kControlOperationSuspend;
      impl.log.write("JobManager: console asks to %s job %lld",
                     r->operation == kConsoleStop ? "stop" : "suspend",
                     static_cast<long long>(r->jobId));
      const JobStopResult result = stopJob(jm, r->jobId, op, static_cast<uint32_t>(wait));
      const int32_t code = !jm.getJob(r->jobId) ? kJmErrUnknownJob
                           : !result.delivered  ? kConsoleErrNotDelivered
                                                : result.errorCode;
      answer(ctx, code, r->jobId, stopText(result));
      return;
    }
    case kConsoleResume: {
      std::optional<JobView> job = jm.getJob(r->jobId);
      if (!job) {
        answer(ctx, kJmErrUnknownJob, r->jobId, "no job " + std::to_string(r->jobId));
        return;
      }
      const std::string refusal = resumeRefusal(*job);
      if (!refusal.empty()) {
        answer(ctx, kConsoleErrBadRequest, r->jobId, refusal);
        return;
      }
      // The next run is a new attempt: its agent reports what that run has to
      // do and does, so the counters start again; the restart string and the
      // job's history stay.
      std::string why;
      if (!impl.store.write(
              [&] {
                impl.store.prepare("UPDATE jobs SET running = 1 WHERE job_id = ?")
                    .bind(1, r->jobId)
                    .run();
                impl.store.prepare("DELETE FROM backup_streams WHERE job_id = ?")
                    .bind(1, r->jobId)
                    .run();
                // The counters the backup records keep in memory are gone too.
                impl.store.newEpoch();
                startNewAttempt(impl, r->jobId);
              },
              Durability::kDurable, {}, &why)) {
        answer(ctx, kJmErrNotStored, r->jobId,
               "job " + std::to_string(r->jobId) + " not resumed: not stored: " + why);
        return;
      }
      impl.log.write("JobManager: console resumes job %lld", static_cast<long long>(r->jobId));
      JobReport report;
      buildJobReport(jm, r->jobId, &report);
      answer(ctx, 0, r->jobId, report.restartString);
      return;
    }
    case kConsoleCancel:
      cancel(jm, ctx, r->jobId);
      return;
    default:
      answer(ctx, kConsoleErrBadRequest, r->jobId,
             "unknown console operation " + std::to_string(r->operation));
  }
}

}  // namespace

bool writeConsoleFile(const std::string& path, const ConsoleEndpoint& endpoint, std::string* why) {
  // Written beside and renamed over, so a reader never sees half a file and
  // the key is never readable by others, not even for a moment.
  const std::string temporary = path + ".tmp";
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const std::string line =
      endpoint.address + " " + std::to_string(endpoint.port) + " " + endpoint.key + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool readConsoleFile(const std::string& path, ConsoleEndpoint* endpoint, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "no console file " + path + " (is the Job Manager running?)";
    return false;
  }
  // Read as a long, so that -1 or 70000 reaches the range check and is refused before the port is
  // narrowed to 16 bits. The caller's endpoint is assigned only after the checks pass.
  long port = -1;
  ConsoleEndpoint e;
  if (!(in >> e.address >> port >> e.key) || port <= 0 || port > 65535 || e.key.empty()) {
    *why = "console file " + path + " is not one the Job Manager wrote";
    return false;
  }
  e.port = static_cast<uint16_t>(port);
  *endpoint = e;
  return true;
}

// The handler keeps its own copy of the key but only a reference to the peer, which must outlive
// the registration.
void registerConsoleHandlers(JobManagerPeer& jm, const std::string& key) {
  jm.impl().service.handleRequest(JMNWPeerConsoleRequest::kType,
                                  [&jm, key](MessageContext& ctx) { onRequest(jm, key, ctx); });
}

bool consoleRequest(const ConsoleEndpoint& endpoint, ConsoleOperation operation, int64_t jobId,
                    int64_t value, const std::string& text, ConsoleAnswer* answerOut,
                    std::string* why, long answerSeconds, std::FILE* textOut) {
  constexpr long kConnectSeconds = 10;
  JMNWPeerConsoleRequest request{};
  request.operation = operation;
  request.jobId = jobId;
  request.value = value;
  if (endpoint.key.size() >= sizeof request.consoleKey) {
    *why = "console key too long";
    return false;
  }
  std::memcpy(request.consoleKey, endpoint.key.data(), endpoint.key.size());
  std::string copy = text;
  request.text = copy.empty() ? nullptr : &copy[0];
  oxsDatabuf_v2 buffer(&request, sizeof request);

  // The console address names no client; the session's own name is ours.
  const std::string address = endpoint.address + "*console*" + std::to_string(endpoint.port) + "*" +
                              std::to_string(endpoint.port);
  registerPeerRecords();
  COxNetwork network;
  bool failed = false;
  CZuError error = network.Attach_RemoteService(address.c_str(), kJobManagerService, "oxjobmanager",
                                                kConnectSeconds, failed);
  if (!error.IsError() && !failed)
    error =
        network.SendXDRMessage(JMNWPeerConsoleRequest::kType, buffer, 0, kConnectSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    std::string text2;
    network.GetLastErrorGenericText(code, text2, 0);
    *why = "cannot reach the Job Manager at " + endpoint.address + ":" +
           std::to_string(endpoint.port) + ": " + text2;
    return false;
  }
  // Only a table asked for in parts comes in parts; the code means nothing
  // else to any other answer.
  const bool inParts = operation == kConsoleTable && value > 0;
  answerOut->text.clear();
  answerOut->parts = 0;
  for (;;) {
    JMNWPeerConsoleReply reply{};
    oxsDatabuf_v2 replyBuffer(&reply, sizeof reply);
    unsigned long type = 0;
    bool timedOut = false;
    error = network.ReceiveXDRMessage(type, replyBuffer, nullptr, 0, answerSeconds, timedOut);
    if (error.IsError() || timedOut || type != JMNWPeerConsoleReply::kType) {
      *why = timedOut          ? "the Job Manager did not answer in time"
             : error.IsError() ? "the Job Manager's answer did not arrive"
                               : "the Job Manager answered with something else";
      // What was printed is not the whole table: said so, not left to pass
      // for a shorter one.
      if (answerOut->parts > 0)
        *why = "the job table is cut short after " + std::to_string(answerOut->parts) +
               " parts: " + *why;
      bool ignored = false;
      network.Disconnect(kConnectSeconds, ignored);
      return false;
    }
    const bool part = inParts && reply.errorCode == kConsoleAnswerPart;
    answerOut->errorCode = reply.errorCode;
    answerOut->jobId = reply.jobId;
    if (textOut != nullptr && (part || reply.errorCode == 0)) {
      if (reply.text) std::fputs(reply.text, textOut);
    } else if (part || reply.errorCode == 0) {
      if (reply.text) answerOut->text += reply.text;
    } else {
      // An error ends the table: what came before it is not the table.
      answerOut->text = reply.text ? reply.text : "";
    }
    network.FreeReceivedMessage(type, replyBuffer);
    if (!part) break;
    ++answerOut->parts;
  }
  bool ignored = false;
  network.Disconnect(kConnectSeconds, ignored);
  return true;
}

}  // namespace oxpeers
