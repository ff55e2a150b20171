#include "peers/jobmanager/JobReport.h"

#include <cstdlib>
#include <sstream>

#include "jobclient/oxJobTypes.h"
#include "peers/jobmanager/BackupView.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobTypeViews.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/jobmanager/StreamPool.h"
#include "platform/EvEvent.h"

namespace oxpeers {

namespace {

constexpr int32_t kStatusForJob = 2;

// Texts come from agents (file names, restart strings) and may hold a line
// break, which would read as a report line of its own.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string eventText(uint32_t messageId, const std::vector<uint8_t>& blob) {
  std::vector<EvArgument> arguments;
  if (!blob.empty()) MsgEventGetArguments(blob.data(), blob.size(), arguments);
  return EvFormatMessage(messageId, arguments);
}

// The rest of the line after the key, and numbers in it.
struct Line {
  std::string key, rest;
  explicit Line(const std::string& text) {
    const size_t space = text.find(' ');
    key = text.substr(0, space);
    rest = space == std::string::npos ? std::string() : text.substr(space + 1);
  }
  std::vector<int64_t> numbers() const {
    std::vector<int64_t> out;
    std::istringstream in(rest);
    long long v;
    while (in >> v) out.push_back(v);
    return out;
  }
  int64_t number(size_t i = 0) const {
    std::vector<int64_t> n = numbers();
    return i < n.size() ? n[i] : 0;
  }
};

}  // namespace

bool buildJobReport(JobManagerPeer& jm, int64_t jobId, JobReport* out) {
  std::optional<JobView> job = jm.getJob(jobId);
  if (!job) return false;
  JobReport r;
  r.jobId = job->jobId;
  r.client = job->client;
  r.jobType = job->jobType;
  r.state = job->state;
  r.running = job->running;
  r.phase = job->phase;
  r.progress = job->progress;
  for (const CompletionView& c : job->completions) {
    r.completions.push_back({c.statusFor, c.jobStatus});
    if (c.statusFor == kStatusForJob) r.status = c.jobStatus;
  }
  for (const PendingCauseView& p : job->pendingCauses)
    r.events.push_back(
        {"pending", static_cast<uint32_t>(p.messageId), eventText(p.messageId, p.eventBlob)});
  for (const ActivityView& a : job->activities)
    r.events.push_back(
        {"activity", static_cast<uint32_t>(a.messageId), eventText(a.messageId, a.eventBlob)});

  if (std::optional<BackupJobView> b = backupView(jm, jobId)) {
    r.subPhase = b->subPhase;
    r.filesToXfer = b->totals.filesToXfer;
    r.filesXferred = b->totals.filesXferred;
    r.fileFailures = b->totals.backupFileFailures;
    r.bytesToXfer = b->totals.uncompBytesToXfer;
    r.bytesXferred = b->totals.uncompBytes;
    r.compBytes = b->totals.compBytes;
    r.updates = b->updates;
    r.activeFile = b->activeFile;
    r.restartString = b->restartString;
    r.mediaName = b->mediaName;
  }
  if (std::optional<RestoreJobView> rst = restoreView(jm, jobId); rst && !rst->updates.empty()) {
    r.subPhase = rst->subPhase;
    r.filesToXfer = rst->totFiles2Xfer;
    r.filesXferred = rst->numSuccessful;
    r.fileFailures = rst->numFailures;
    r.bytesToXfer = rst->totBytes2Xfer;
    r.bytesXferred = rst->uncompBytes;
    r.compBytes = rst->compBytes;
    r.updates = rst->updates.size();
    r.activeFile = rst->activeFile;
    r.restartString = rst->restartString;
  }
  const StreamJobView streams = streamPool(jm).view(jobId);
  r.heldStreams = streams.heldStreams;
  r.streamRequests = static_cast<uint32_t>(streams.requests.size() + streams.directRequests.size());
  r.streamGrants = static_cast<uint32_t>(streams.grants.size() + streams.directRequests.size());
  r.streamReleases = static_cast<uint32_t>(streams.releases.size());
  const std::vector<StopRequestView> stops = stopRequests(jm, jobId);
  r.stops = static_cast<uint32_t>(stops.size());
  if (!stops.empty()) r.lastStopCode = static_cast<uint32_t>(stops.back().errorCode);
  const AttemptView attempt = attemptOf(jm, jobId);
  r.attempt = attempt.attempt;
  r.stopsThisAttempt = attempt.stopsDelivered;
  *out = std::move(r);
  return true;
}

std::string formatJobReports(const std::vector<JobReport>& reports) {
  std::ostringstream o;
  for (const JobReport& r : reports) {
    o << "job " << r.jobId << "\n"
      << "client " << oneLine(r.client) << "\n"
      << "type " << r.jobType << "\n"
      << "state " << r.state << "\n"
      << "running " << (r.running ? 1 : 0) << "\n"
      << "phase " << r.phase << " " << r.subPhase << "\n"
      << "progress " << r.progress << "\n"
      << "status " << r.status << "\n"
      << "files " << r.filesXferred << " " << r.filesToXfer << " " << r.fileFailures << "\n"
      << "bytes " << r.bytesXferred << " " << r.bytesToXfer << " " << r.compBytes << "\n"
      << "updates " << r.updates << "\n"
      << "activefile " << oneLine(r.activeFile) << "\n"
      << "restart " << oneLine(r.restartString) << "\n"
      << "media " << oneLine(r.mediaName) << "\n"
      << "streams " << r.streamRequests << " " << r.streamGrants << " " << r.streamReleases << "\n"
      << "held";
    for (int64_t s : r.heldStreams) o << " " << s;
    o << "\n";
    for (const JobReportEvent& e : r.events)
      o << "event " << oneLine(e.kind) << " " << e.messageId << " " << oneLine(e.text) << "\n";
    for (const JobReportCompletion& c : r.completions)
      o << "completion " << c.statusFor << " " << c.status << "\n";
    o << "stops " << r.stops << " " << r.lastStopCode << "\n"
      << "attempt " << r.attempt << " " << r.stopsThisAttempt << "\n"
      << "end\n";
  }
  return o.str();
}

bool parseJobReports(const std::string& text, std::vector<JobReport>* out, std::string* why) {
  std::istringstream in(text);
  std::string raw;
  JobReport* r = nullptr;
  out->clear();
  while (std::getline(in, raw)) {
    if (raw.empty()) continue;
    const Line line(raw);
    if (line.key == "job") {
      out->emplace_back();
      r = &out->back();
      r->jobId = line.number();
      continue;
    }
    if (r == nullptr) {
      *why = "a report line before its job: " + raw;
      return false;
    }
    if (line.key == "end") {
      r = nullptr;
    } else if (line.key == "client") {
      r->client = line.rest;
    } else if (line.key == "type") {
      r->jobType = static_cast<int32_t>(line.number());
    } else if (line.key == "state") {
      r->state = static_cast<uint64_t>(line.number());
    } else if (line.key == "running") {
      r->running = line.number() != 0;
    } else if (line.key == "phase") {
      r->phase = static_cast<int32_t>(line.number(0));
      r->subPhase = static_cast<int32_t>(line.number(1));
    } else if (line.key == "progress") {
      r->progress = static_cast<int32_t>(line.number());
    } else if (line.key == "status") {
      r->status = static_cast<int32_t>(line.number());
    } else if (line.key == "files") {
      r->filesXferred = line.number(0);
      r->filesToXfer = line.number(1);
      r->fileFailures = line.number(2);
    } else if (line.key == "bytes") {
      r->bytesXferred = line.number(0);
      r->bytesToXfer = line.number(1);
      r->compBytes = line.number(2);
    } else if (line.key == "updates") {
      r->updates = static_cast<uint64_t>(line.number());
    } else if (line.key == "activefile") {
      r->activeFile = line.rest;
    } else if (line.key == "restart") {
      r->restartString = line.rest;
    } else if (line.key == "media") {
      r->mediaName = line.rest;
    } else if (line.key == "streams") {
      r->streamRequests = static_cast<uint32_t>(line.number(0));
      r->streamGrants = static_cast<uint32_t>(line.number(1));
      r->streamReleases = static_cast<uint32_t>(line.number(2));
    } else if (line.key == "held") {
      r->heldStreams = line.numbers();
    } else if (line.key == "event") {
      const Line kind(line.rest);
      const Line id(kind.rest);
      r->events.push_back(
          {kind.key, static_cast<uint32_t>(std::strtoul(id.key.c_str(), nullptr, 10)), id.rest});
    } else if (line.key == "completion") {
      r->completions.push_back(
          {static_cast<int32_t>(line.number(0)), static_cast<int32_t>(line.number(1))});
    } else if (line.key == "attempt") {
      r->attempt = static_cast<uint32_t>(line.number(0));
      r->stopsThisAttempt = static_cast<uint32_t>(line.number(1));
    } else if (line.key == "stops") {
      r->stops = static_cast<uint32_t>(line.number(0));
      r->lastStopCode = static_cast<uint32_t>(line.number(1));
    }
    // Keys this program does not know come from a newer server: skipped.
  }
  if (r != nullptr) {
    *why = "the report of job " + std::to_string(r->jobId) + " is cut short";
    return false;
  }
  return true;
}

const char* jobStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "";
    case 1:
      return "success";
    case 2:
      return "failure";
    case 3:
      return "partial success";
    case 4:
      return "killed";
    case 5:
      return "suspended";
    case 14:
      return "success with warnings";
    default:
      return "other";
  }
}

std::string jobTypeName(int32_t jobType) {
  switch (jobType) {
    case OXOP_BACKUP:
      return "backup";
    case OXOP_RESTORE:
      return "restore";
    case OXOP_HUBMASTER_DR_BACKUP:
      return "DR backup";
    case OXOP_INDEX_RESTORE:
      return "index restore";
    case OXOP_SOFTWARE_UPDATE:
      return "software update";
    case OXOP_SELECTIVE_DELETE:
      return "selective delete";
    case OXOP_FILE_DATA_COLLECTION:
      return "file data collection";
    case OXOP_LOG_COLLECTION:
      return "log collection";
    default:
      return "type " + std::to_string(jobType);
  }
}

std::string jobStateText(const JobReport& r) {
  if (!r.running) return r.status != 0 ? jobStatusName(r.status) : "ended";
  // Until the agent reports its end: then the job shows the status it ended with.
  if (r.stopping()) return "stopping";
  if (r.waitingForStream()) return "waiting for a stream";
  if (r.updates == 0 && r.completions.empty()) {
    // An agent that could not get going says why in a pending cause.
    for (const JobReportEvent& e : r.events)
      if (e.kind == "pending") return "pending";
    return "starting";
  }
  return "running";
}

}  // namespace oxpeers
