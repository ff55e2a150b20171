#pragma once
// What the console shows of a job: gathered from everything the Job Manager
// keeps of it, sent to the oxjobmanager program as lines of text, and read
// back there for the job table, the job page and the live view.
//
// The text is one block per job, from "job <id>" to "end", one "key value"
// per line; values never hold a line break.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oxpeers {

class JobManagerPeer;

struct JobReportEvent {
  std::string kind;  // "pending" or "activity"
  uint32_t messageId = 0;
  std::string text;  // the catalogue text with its arguments
};

struct JobReportCompletion {
  int32_t statusFor = 0;
  int32_t status = 0;
};

struct JobReport {
  int64_t jobId = 0;
  std::string client;
  int32_t jobType = 0;
  uint64_t state = 0;
  bool running = true;
  int32_t phase = 0;
  int32_t subPhase = 0;
  int32_t progress = 0;
  int32_t status = 0;  // of the last whole-job completion; 0 none yet
  int64_t filesToXfer = 0, filesXferred = 0, fileFailures = 0;
  int64_t bytesToXfer = 0, bytesXferred = 0, compBytes = 0;
  uint64_t updates = 0;
  std::string activeFile;
  std::string restartString;
  std::string mediaName;
  std::vector<int64_t> heldStreams;
  uint32_t streamRequests = 0;  // generic and direct requests
  uint32_t streamGrants = 0;    // granted (and delivered or tried)
  uint32_t streamReleases = 0;
  std::vector<JobReportEvent> events;
  std::vector<JobReportCompletion> completions;
  uint32_t stops = 0;
  uint32_t lastStopCode = 0;
  uint32_t attempt = 1;           // 1, and one more with each resume
  uint32_t stopsThisAttempt = 0;  // stops under way or delivered since the attempt began

  // A stop reached the agent, or is on its way, and the job has not ended yet.
  bool stopping() const { return running && stopsThisAttempt > 0; }

  // A stream request not yet granted.
  bool waitingForStream() const { return streamRequests > streamGrants && heldStreams.empty(); }
};

// Gathers the report of one job; false for a job the peer does not know.
bool buildJobReport(JobManagerPeer& jm, int64_t jobId, JobReport* out);
// The reports of every job, in job order, from a handful of statements.
std::vector<JobReport> buildJobReports(JobManagerPeer& jm);

std::string formatJobReports(const std::vector<JobReport>& reports);
// False with the line for text that is not a report.
bool parseJobReports(const std::string& text, std::vector<JobReport>* out, std::string* why);

// The job table as `oxjobmanager list` prints it: a header line, then one
// row per job (id, client, state, sub-phase, files, bytes, events, restart
// string). From reports (a server that knows no table), or built by the
// server itself from one pass over each table, without the reports: the
// console's table operation answers with it, and the program prints it as it
// comes.
std::string formatJobTable(const std::vector<JobReport>& reports);
std::string jobTableText(JobManagerPeer& jm);
// The same table in parts of at least `partSize` bytes, each ending at a row:
// `part` gets each full part as it is written (and may empty it; false stops
// the table), `rest` what is left once the rows are done, the last part.
// False with SQLite's text in `why` when the store could not be read (no
// part was written then), or when `part` stopped it.
bool jobTableParts(JobManagerPeer& jm, size_t partSize,
                   const std::function<bool(std::string&)>& part, std::string* rest,
                   std::string* why);

// The reports as one JSON document, {"jobs": [...]}, and one report as its
// job object; the fields are described in docs/peers.md.
std::string jobReportsJson(const std::vector<JobReport>& reports);
std::string jobReportJson(const JobReport& report);

// Texts for people.
const char* jobTypeName(int32_t jobType);      // "backup", "restore", ...
std::string jobPhaseName(const JobReport& r);  // "scan", "backup", "phase 3", "-"
const char* jobStatusName(int32_t status);     // "success", "killed", ...
std::string jobStateText(
    const JobReport& r);  // "running", "pending", "waiting for a stream", "killed", ...

// What the state shown depends on.
struct JobStateFacts {
  bool running = true;
  int32_t status = 0;  // of the last whole-job completion
  bool stopping = false;
  bool waitingForStream = false;
  bool reported = false;  // an update or a completion arrived
  bool pending = false;   // a pending cause arrived
};
const char* jobStateName(const JobStateFacts& facts);

// "12.5 MB", "980 KB", "17 B" into `out` (32 bytes at least), as
// snprintf("%.1f %s") would write it, without it; the length written.
size_t humanBytesTo(char* out, double bytes);

}  // namespace oxpeers
