/*
 * Condenses what the Job Manager stores about its jobs into flat JobReport values and renders them
 * as line-based text, a padded table or JSON. buildJobReport and buildJobReports join a job's own
 * row with its backup or restore figures, streams, stops and attempts. formatJobReports writes the
 * text form and parseJobReports reads it back, so the two have to change together. jobTableParts
 * bypasses JobReport: it walks the stored data in ascending job id and hands the rows out in
 * parts. Both ways take the wording of the state from jobStateName and the row layout from
 * appendRow.
 */
#include "peers/jobmanager/JobReport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>

#include "peers/jobmanager/BackupView.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobTypeRecords.h"
#include "peers/jobmanager/JobTypeViews.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/jobmanager/StreamPool.h"
#include "platform/EvEvent.h"

#include <nlohmann/json.hpp>

namespace oxpeers {

namespace {

// The status_for value of a completion that speaks for the whole job. Only such a completion sets
// a job's status; the JSON labels the others "phase".
constexpr int32_t kStatusForJob = 2;

// Texts come from agents (file names, restart strings) and may hold a line
// break, which would read as a report line of its own.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// An empty blob is not decoded: the message is then formatted with no arguments.
std::string eventText(uint32_t messageId, const std::vector<uint8_t>& blob) {
  std::vector<EvArgument> arguments;
  if (!blob.empty()) MsgEventGetArguments(blob.data(), blob.size(), arguments);
  return EvFormatMessage(messageId, arguments);
}

// The rest of the line after the key, and numbers in it. Parsed by hand: a
// list of thousands of jobs is tens of thousands of lines.
struct Line {
  // Splits at the first blank only, so a value keeps its own blanks: "client my host" gives
  // "client" and "my host". A line without a blank, such as "end", is all key.
  std::string key, rest;
  explicit Line(const std::string& text) {
    const size_t space = text.find(' ');
    key = text.substr(0, space);
    rest = space == std::string::npos ? std::string() : text.substr(space + 1);
  }
  // strtoll skips leading blanks and leaves `end` at `p` when it finds no digits, which ends the
  // list at the end of the text or at the first word: "3 7 x" gives 3 and 7.
  std::vector<int64_t> numbers() const {
    std::vector<int64_t> out;
    const char* p = rest.c_str();
    for (;;) {
      char* end = nullptr;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p) break;
      out.push_back(v);
      p = end;
    }
    return out;
  }
  // The i-th number, or 0 when the line holds fewer, so a missing value reads like one never set:
  // with "files 3 10", number(2) is 0.
  int64_t number(size_t i = 0) const {
    const char* p = rest.c_str();
    for (size_t k = 0;; ++k) {
      char* end = nullptr;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p) return 0;
      if (k == i) return v;
      p = end;
    }
  }
};

}  // namespace

namespace {

// Fills what the job's own view holds. The counters, streams, stops and attempt keep their
// defaults until the add functions and the callers set them.
JobReport reportOf(const JobView& job) {
  JobReport r;
  r.jobId = job.jobId;
  r.client = job.client;
  r.jobType = job.jobType;
  r.state = job.state;
  r.running = job.running;
  r.phase = job.phase;
  r.progress = job.progress;
  // Completions are walked in the order given and each whole-job one overwrites the status, so the
  // last of them counts.
  for (const CompletionView& c : job.completions) {
    r.completions.push_back({c.statusFor, c.jobStatus});
    if (c.statusFor == kStatusForJob) r.status = c.jobStatus;
  }
  // Pending causes come first, then activities: the order of `events` is by kind, not by arrival
  // across the two.
  for (const PendingCauseView& p : job.pendingCauses)
    r.events.push_back(
        {"pending", static_cast<uint32_t>(p.messageId), eventText(p.messageId, p.eventBlob)});
  for (const ActivityView& a : job.activities)
    r.events.push_back(
        {"activity", static_cast<uint32_t>(a.messageId), eventText(a.messageId, a.eventBlob)});
  return r;
}

void addBackup(JobReport& r, const BackupJobView& b) {
  r.subPhase = b.subPhase;
  r.filesToXfer = b.totals.filesToXfer;
  r.filesXferred = b.totals.filesXferred;
  r.fileFailures = b.totals.backupFileFailures;
  r.bytesToXfer = b.totals.uncompBytesToXfer;
  r.bytesXferred = b.totals.uncompBytes;
  r.compBytes = b.totals.compBytes;
  r.updates = b.updates;
  r.activeFile = b.activeFile;
  r.restartString = b.restartString;
  r.mediaName = b.mediaName;
}

// Runs after addBackup and overwrites the same counters, so restore figures win if a job has both.
// The media name is left alone.
void addRestore(JobReport& r, const RestoreJobView& rst) {
  r.subPhase = rst.subPhase;
  r.filesToXfer = rst.totFiles2Xfer;
  r.filesXferred = rst.numSuccessful;
  r.fileFailures = rst.numFailures;
  r.bytesToXfer = rst.totBytes2Xfer;
  r.bytesXferred = rst.uncompBytes;
  r.compBytes = rst.compBytes;
  r.updates = rst.updates.size();
  r.activeFile = rst.activeFile;
  r.restartString = rst.restartString;
}

// `stops` may be null, which means the same as an empty list: the job keeps a count of zero.
void addStreamsAndStops(JobReport& r, StreamPool& pool, const std::vector<StopRequestView>* stops) {
  const StreamJobView streams = pool.view(r.jobId);
  r.heldStreams = streams.heldStreams;
  // A direct request is counted both as a request and as a grant, so it never widens the gap
  // between the two. With 2 pool requests, 1 grant and 3 direct requests this gives 5 and 4: one
  // request still unanswered.
  r.streamRequests = static_cast<uint32_t>(streams.requests.size() + streams.directRequests.size());
  r.streamGrants = static_cast<uint32_t>(streams.grants.size() + streams.directRequests.size());
  r.streamReleases = static_cast<uint32_t>(streams.releases.size());
  if (stops && !stops->empty()) {
    r.stops = static_cast<uint32_t>(stops->size());
    r.lastStopCode = static_cast<uint32_t>(stops->back().errorCode);
  }
}

}  // namespace

// Returns false for an unknown job and leaves *out untouched; the report is assembled in a local
// and moved out only once complete.
bool buildJobReport(JobManagerPeer& jm, int64_t jobId, JobReport* out) {
  std::optional<JobView> job = jm.getJob(jobId);
  if (!job) return false;
  JobReport r = reportOf(*job);
  if (std::optional<BackupJobView> b = backupView(jm, jobId)) addBackup(r, *b);
  // A restore view without updates must not be applied: its figures would replace the backup's.
  // buildJobReports and jobTableParts apply the same test.
  if (std::optional<RestoreJobView> rst = restoreView(jm, jobId); rst && !rst->updates.empty())
    addRestore(r, *rst);
  const std::vector<StopRequestView> stops = stopRequests(jm, jobId);
  addStreamsAndStops(r, streamPool(jm), &stops);
  const AttemptView attempt = attemptOf(jm, jobId);
  r.attempt = attempt.attempt;
  r.stopsThisAttempt = attempt.stopsDelivered;
  *out = std::move(r);
  return true;
}

std::vector<JobReport> buildJobReports(JobManagerPeer& jm) {
  // One statement per table for all jobs: the list of a busy Job Manager
  // costs about what the list of one job costs, plus the rows.
  const std::vector<JobView> jobs = jm.impl().store.allJobs(true);
  const std::map<int64_t, BackupJobView> backups = backupViews(jm, 0, false);
  const std::map<int64_t, std::vector<StopRequestView>> stops = stopRequestsByJob(jm);
  const std::map<int64_t, AttemptView> attempts = attemptsByJob(jm);
  // restoreView reads one job at a time, so the ids that have restore updates are collected first
  // and the loop below calls it for those alone.
  std::set<int64_t> restores;
  for (int64_t id : jobsWithRecords(jm.impl(), JMNWRstJobUpdate112::kType)) restores.insert(id);
  StreamPool& pool = streamPool(jm);
  std::vector<JobReport> out;
  out.reserve(jobs.size());
  for (const JobView& job : jobs) {
    JobReport r = reportOf(job);
    if (auto b = backups.find(job.jobId); b != backups.end()) addBackup(r, b->second);
    if (restores.count(job.jobId))
      if (std::optional<RestoreJobView> rst = restoreView(jm, job.jobId);
          rst && !rst->updates.empty())
        addRestore(r, *rst);
    auto s = stops.find(job.jobId);
    addStreamsAndStops(r, pool, s != stops.end() ? &s->second : nullptr);
    // Jobs missing from a map keep the defaults of a fresh report.
    if (auto a = attempts.find(job.jobId); a != attempts.end()) {
      r.attempt = a->second.attempt;
      r.stopsThisAttempt = a->second.stopsDelivered;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Each report opens with a "job" line and closes with "end"; between them come lines of a key and
// its values, separated by blanks. The parser relies on both marks, and on free text standing last
// in its line.
std::string formatJobReports(const std::vector<JobReport>& reports) {
  std::string o;
  o.reserve(reports.size() * 256);
  auto line = [&o](const char* key, std::initializer_list<std::string> values) {
    o += key;
    for (const std::string& v : values) {
      o += ' ';
      o += v;
    }
    o += '\n';
  };
  using std::to_string;
  // Values a job has before anything arrived are left out: the reader starts
  // from them, and a list of thousands of jobs stays short.
  const JobReport fresh;
  // The job, client and type lines are written for every job, the rest only when they differ from
  // the defaults. A field whose default is not zero has to be compared with `fresh`, or the reader
  // would restore the wrong value.
  for (const JobReport& r : reports) {
    line("job", {to_string(r.jobId)});
    line("client", {oneLine(r.client)});
    line("type", {to_string(r.jobType)});
    if (r.state != fresh.state) line("state", {to_string(r.state)});
    if (r.running != fresh.running) line("running", {r.running ? "1" : "0"});
    // One non-zero value is enough to write the line, and then all its values go out, since the
    // parser finds them by position: sub-phase 2 of phase 0 becomes "phase 0 2".
    if (r.phase != 0 || r.subPhase != 0) line("phase", {to_string(r.phase), to_string(r.subPhase)});
    if (r.progress != 0) line("progress", {to_string(r.progress)});
    if (r.status != 0) line("status", {to_string(r.status)});
    if (r.filesXferred != 0 || r.filesToXfer != 0 || r.fileFailures != 0)
      line("files",
           {to_string(r.filesXferred), to_string(r.filesToXfer), to_string(r.fileFailures)});
    if (r.bytesXferred != 0 || r.bytesToXfer != 0 || r.compBytes != 0)
      line("bytes", {to_string(r.bytesXferred), to_string(r.bytesToXfer), to_string(r.compBytes)});
    if (r.updates != 0) line("updates", {to_string(r.updates)});
    if (!r.activeFile.empty()) line("activefile", {oneLine(r.activeFile)});
    if (!r.restartString.empty()) line("restart", {oneLine(r.restartString)});
    if (!r.mediaName.empty()) line("media", {oneLine(r.mediaName)});
    if (r.streamRequests != 0 || r.streamGrants != 0 || r.streamReleases != 0)
      line("streams",
           {to_string(r.streamRequests), to_string(r.streamGrants), to_string(r.streamReleases)});
    // Built by hand because the number of streams varies, while `line` takes a list fixed in the
    // code.
    if (!r.heldStreams.empty()) {
      o += "held";
      for (int64_t s : r.heldStreams) o += ' ' + to_string(s);
      o += '\n';
    }
    // The text goes last because it may hold blanks; the parser splits off kind and id and takes
    // the remainder as it is.
    for (const JobReportEvent& e : r.events)
      line("event", {oneLine(e.kind), to_string(e.messageId), oneLine(e.text)});
    for (const JobReportCompletion& c : r.completions)
      line("completion", {to_string(c.statusFor), to_string(c.status)});
    if (r.stops != 0) line("stops", {to_string(r.stops), to_string(r.lastStopCode)});
    if (r.attempt != fresh.attempt || r.stopsThisAttempt != 0)
      line("attempt", {to_string(r.attempt), to_string(r.stopsThisAttempt)});
    // Lets the parser tell a complete report from one whose end was lost on the way.
    o += "end\n";
  }
  return o;
}

namespace {

// One row of the job table, as `list` prints it.
struct TableRow {
  // Holds views and a bare pointer, no copies: whatever client, state and restart point to has to
  // live until appendRow returns.
  int64_t jobId = 0;
  std::string_view client;
  const char* state = "";
  int32_t subPhase = 0;
  int64_t filesXferred = 0, filesToXfer = 0, bytesXferred = 0, bytesToXfer = 0;
  size_t events = 0;
  std::string_view restart;
};

// The columns' widths; a longer value pushes the rest along, as printf's
// "%-10s" does.
constexpr size_t kJobWidth = 5, kClientWidth = 10, kStateWidth = 21, kPhaseWidth = 7;
constexpr size_t kFilesWidth = 12, kBytesWidth = 21, kEventsWidth = 6;

// A row is written into room made for it at once, a character at a time:
// tens of thousands of rows, each a dozen cells.
class RowWriter {
 public:
  // `most` is a hard upper bound on what will be written: none of the writing methods checks for
  // room. While the writer lives nothing else may change the string, as `p_` points into its
  // buffer.
  RowWriter(std::string& out, size_t most) : out_(out), start_(out.size()) {
    // The resize can move the buffer, so the write position is taken only afterwards.
    out_.resize(start_ + most);
    p_ = &out_[start_];
  }
  // Cuts the string back to what was really written. Until this runs, the string still carries the
  // unused room at its end, so the writer must go out of scope before anyone reads it.
  ~RowWriter() { out_.resize(static_cast<size_t>(p_ - out_.data())); }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // A cell: what `write` puts, padded to `width`, then the blank between
  // cells.
  template <typename Write>
  void cell(size_t width, Write write) {
    // The width is measured by how far `write` moved `p_`, so `write` has to go through this same
    // writer. Width 5 with "42" gives three pad blanks and the separator; "123456" gets the
    // separator alone.
    const char* from = p_;
    write();
    const size_t written = static_cast<size_t>(p_ - from);
    if (written < width) {
      std::memset(p_, ' ', width - written);
      p_ += width - written;
    }
    *p_++ = ' ';
  }
  void put(char c) { *p_++ = c; }
  void put(const char* text, size_t n) {
    std::memcpy(p_, text, n);
    p_ += n;
  }
  template <typename T>
  void number(T value) {
    // 24 characters are enough for any 64-bit integer: 20 at most, sign included. The result's
    // error code is therefore not looked at.
    p_ = std::to_chars(p_, p_ + 24, value).ptr;
  }
  // A text as the report carried it: up to a NUL, line breaks as blanks.
  void text(std::string_view t) {
    // Each character yields at most one, so the text's size() is a valid bound for the room it
    // needs.
    for (char c : t) {
      if (c == 0) break;
      *p_++ = c == '\n' || c == '\r' ? ' ' : c;
    }
  }
  void bytes(int64_t value) {
    // humanBytesTo also writes a terminating zero, so it works in a scratch buffer and only the
    // counted characters reach the row.
    char text[32];
    put(text, humanBytesTo(text, static_cast<double>(value)));
  }

 private:
  std::string& out_;
  size_t start_;
  char* p_ = nullptr;
};

// The room of 128 is enough: the widths add up to 82, seven separators make 89, and the last title
// with its line break makes 97. Wider or additional columns need this sum done again.
void appendHeader(std::string& o) {
  RowWriter w(o, 128);
  auto cell = [&w](const char* title, size_t width) {
    w.cell(width, [&] { w.put(title, std::strlen(title)); });
  };
  cell("JOB", kJobWidth);
  cell("CLIENT", kClientWidth);
  cell("STATE", kStateWidth);
  cell("PHASE", kPhaseWidth);
  cell("FILES", kFilesWidth);
  cell("BYTES", kBytesWidth);
  cell("EVENTS", kEventsWidth);
  w.put("RESTART\n", 8);
}

// The fixed 256 covers the worst case: 20 + 11 + 41 + 65 + 20 for the numeric cells, 10 + 21 of
// padding for client and state, seven separators and the line break, 196 in all. The texts' own
// lengths are added on top.
void appendRow(std::string& o, const TableRow& r) {
  // Each number 20 characters at most, each size 31, each pad its width.
  RowWriter w(o, 256 + r.client.size() + r.restart.size() + std::strlen(r.state));
  w.cell(kJobWidth, [&] { w.number(r.jobId); });
  w.cell(kClientWidth, [&] { w.text(r.client); });
  w.cell(kStateWidth, [&] { w.put(r.state, std::strlen(r.state)); });
  w.cell(kPhaseWidth, [&] { w.number(r.subPhase); });
  w.cell(kFilesWidth, [&] {
    w.number(r.filesXferred);
    w.put('/');
    w.number(r.filesToXfer);
  });
  w.cell(kBytesWidth, [&] {
    w.bytes(r.bytesXferred);
    w.put(" / ", 3);
    w.bytes(r.bytesToXfer);
  });
  w.cell(kEventsWidth, [&] { w.number(r.events); });
  w.text(r.restart);
  w.put('\n');
}

}  // namespace

std::string formatJobTable(const std::vector<JobReport>& reports) {
  std::string o;
  o.reserve((reports.size() + 1) * 128);
  appendHeader(o);
  for (const JobReport& r : reports) {
    TableRow row;
    row.jobId = r.jobId;
    row.client = r.client;
    // Kept in a named local because the row stores only a pointer to its characters; a temporary
    // would be gone before appendRow reads it.
    const std::string state = jobStateText(r);
    row.state = state.c_str();
    row.subPhase = r.subPhase;
    row.filesXferred = r.filesXferred;
    row.filesToXfer = r.filesToXfer;
    row.bytesXferred = r.bytesXferred;
    row.bytesToXfer = r.bytesToXfer;
    row.events = r.events.size();
    row.restart = r.restartString;
    appendRow(o, row);
  }
  return o;
}

// Calls `part` with whole rows each time the buffer reaches partSize, and stops with false as soon
// as `part` returns false. What remains after the last call is not passed to `part` but left in
// *rest, which also serves as the buffer, so the caller has to send that itself. The header is in
// the first piece, even when there are no jobs.
bool jobTableParts(JobManagerPeer& jm, size_t partSize,
                   const std::function<bool(std::string&)>& part, std::string* rest,
                   std::string* why) {
  struct Job {
    int64_t jobId = 0;
    // Offsets instead of views: `clients` still grows while the jobs are read, and a growing
    // string can move its characters.
    size_t clientAt = 0, clientSize = 0;  // in `clients`
    // Filled in steps: running, status, pending and part of reported from the tables, stopping and
    // waitingForStream in the walk that writes the rows.
    JobStateFacts facts;
    size_t events = 0;
  };
  std::vector<Job> jobs;
  // The client names one after the other: one block, not one per job.
  std::string clients;
  BackupTable backups;
  std::map<int64_t, AttemptView> attempts;
  JobStore& store = jm.impl().store;
  jobs.reserve(store.jobCount());
  // One read for the job tables: the table is one moment of the store.
  const auto readTables = [&] {
    {
      // The ascending order is needed twice: by the binary search in `find` and by the
      // forward-only walk over the other lists below.
      Statement s = store.prepare("SELECT job_id, client, running FROM jobs ORDER BY job_id");
      while (s.step()) {
        Job& j = jobs.emplace_back();
        j.jobId = s.int64(0);
        const std::string_view client = s.textView(1);
        j.clientAt = clients.size();
        j.clientSize = client.size();
        clients += client;
        j.facts.running = s.int64(2) != 0;
      }
    }
    // Completions and events mostly come in job order: the job after the
    // last one found is tried before a search.
    size_t last = 0;
    // With jobs 10, 20, 30 and `last` on 10, id 20 hits the first test and a second row for 20 the
    // next one. Any other id is searched for; one without a job gives null and its row is skipped.
    // `last` carries over between statements: a stale value costs a search, never a wrong job.
    auto find = [&jobs, &last](int64_t id) -> Job* {
      if (last + 1 < jobs.size() && jobs[last + 1].jobId == id) return &jobs[++last];
      if (last < jobs.size() && jobs[last].jobId == id) return &jobs[last];
      auto it = std::lower_bound(jobs.begin(), jobs.end(), id,
                                 [](const Job& j, int64_t v) { return j.jobId < v; });
      if (it == jobs.end() || it->jobId != id) return nullptr;
      last = static_cast<size_t>(it - jobs.begin());
      return &*it;
    };
    {
      // Ordered by seq so that the last whole-job completion sets the status, as in reportOf.
      Statement c =
          store.prepare("SELECT job_id, job_status, status_for FROM completions ORDER BY seq");
      while (c.step())
        if (Job* j = find(c.int64(0))) {
          // Any completion counts as a sign of life, also one that speaks for a phase only.
          j->facts.reported = true;
          if (c.int64(2) == kStatusForJob) j->facts.status = static_cast<int32_t>(c.int64(1));
        }
    }
    // The flag says whether the rows are pending causes. Both counts go into the EVENTS column,
    // but only pending causes can turn "starting" into "pending".
    const std::pair<const char*, bool> kEvents[] = {
        {"SELECT job_id, COUNT(*) FROM pending_causes GROUP BY job_id", true},
        {"SELECT job_id, COUNT(*) FROM activities GROUP BY job_id", false}};
    for (const auto& [sql, pending] : kEvents) {
      Statement e = store.prepare(sql);
      while (e.step())
        if (Job* j = find(e.int64(0))) {
          j->events += static_cast<size_t>(e.int64(1));
          j->facts.pending = j->facts.pending || pending;
        }
    }
    // Read inside the same callback so that the backup figures and attempts belong to the same
    // moment as the jobs.
    backups = backupTableFacts(jm);
    attempts = attemptsByJob(jm);
  };
  // A table missing the rows of a statement that failed would pass for the
  // whole one.
  if (!store.read(readTables, why)) return false;
  std::vector<int64_t> restoreIds = jobsWithRecords(jm.impl(), JMNWRstJobUpdate112::kType);
  // The cursor over these ids only moves forward, so they must be ascending like the jobs.
  std::sort(restoreIds.begin(), restoreIds.end());
  const std::map<int64_t, StreamCounts> streams = streamPool(jm).counts();

  // The rows go out a part at a time: the buffer holds one part, so a table
  // of thousands of jobs is neither held whole nor written into fresh pages.
  std::string& o = *rest;
  o.clear();
  // The size check comes after a row is written, so a part may outgrow partSize by nearly one row;
  // the extra 1024 usually takes that without a new allocation. With partSize SIZE_MAX the
  // estimate by job count applies.
  o.reserve(std::min(partSize, (jobs.size() + 1) * 128) + 1024);
  appendHeader(o);
  // One cursor per list, advanced in step with the jobs instead of a lookup per row. For jobs 1,
  // 2, 5 and backups 2, 5 the cursor waits on 2 during job 1, matches at 2 and moves on to 5. This
  // works only while each list is in ascending job id; an entry out of order would be passed over.
  auto backup = backups.jobs.begin();
  auto restoreId = restoreIds.begin();
  auto attempt = attempts.begin();
  auto stream = streams.begin();
  for (Job& j : jobs) {
    TableRow row;
    row.jobId = j.jobId;
    row.client = std::string_view(clients).substr(j.clientAt, j.clientSize);
    row.events = j.events;
    uint64_t updates = 0;
    while (backup != backups.jobs.end() && backup->jobId < j.jobId) ++backup;
    if (backup != backups.jobs.end() && backup->jobId == j.jobId) {
      updates = backup->updates;
      row.subPhase = backup->subPhase;
      row.filesXferred = backup->filesXferred;
      row.filesToXfer = backup->filesToXfer;
      row.bytesXferred = backup->bytesXferred;
      row.bytesToXfer = backup->bytesToXfer;
      row.restart = backups.restartString(*backup);
    }
    // Few jobs are restores: theirs is read as the job page reads it.
    std::optional<RestoreJobView> rst;
    while (restoreId != restoreIds.end() && *restoreId < j.jobId) ++restoreId;
    // Comes after the backup block so that restore figures replace the backup's, the order
    // buildJobReport uses too.
    if (restoreId != restoreIds.end() && *restoreId == j.jobId) {
      rst = restoreView(jm, j.jobId);
      if (rst && !rst->updates.empty()) {
        updates = rst->updates.size();
        row.subPhase = rst->subPhase;
        row.filesXferred = rst->numSuccessful;
        row.filesToXfer = rst->totFiles2Xfer;
        row.bytesXferred = rst->uncompBytes;
        row.bytesToXfer = rst->totBytes2Xfer;
        // A view into `rst`, which is why `rst` is declared outside this block: it has to outlive
        // the appendRow call.
        row.restart = rst->restartString;
      }
    }
    // An update is as good as a completion for showing that the agent reported; jobStateText
    // applies the same rule.
    j.facts.reported = j.facts.reported || updates != 0;
    while (attempt != attempts.end() && attempt->first < j.jobId) ++attempt;
    if (attempt != attempts.end() && attempt->first == j.jobId)
      j.facts.stopping = j.facts.running && attempt->second.stopsDelivered > 0;
    while (stream != streams.end() && stream->first < j.jobId) ++stream;
    // Holding any stream rules out waiting, even when more were requested than granted.
    if (stream != streams.end() && stream->first == j.jobId)
      j.facts.waitingForStream =
          stream->second.requests > stream->second.grants && !stream->second.holds;
    // jobStateName returns string literals, so no local copy has to be kept for the row.
    row.state = jobStateName(j.facts);
    appendRow(o, row);
    // With partSize 1000, a buffer of 990 and a row of 60, the part goes out at 1050: rows are
    // never split. Clearing afterwards starts the next part empty, whatever `part` did with the
    // string.
    if (o.size() >= partSize) {
      if (!part(o)) return false;
      o.clear();
    }
  }
  return true;
}

// A limit of SIZE_MAX is never reached, so the whole table stays in `table`. A failed read gives
// an empty string, which no successful call does, since the header is always there.
std::string jobTableText(JobManagerPeer& jm) {
  std::string table;
  std::string why;
  if (!jobTableParts(
          jm, SIZE_MAX, [](std::string&) { return true; }, &table, &why))
    table.clear();
  return table;
}

// `r` is the report being filled and null between reports, which is how misplaced and missing
// marks are noticed. On failure *out keeps what was parsed so far and *why is written, so `why`
// must not be null. An empty text is a valid list of no jobs.
bool parseJobReports(const std::string& text, std::vector<JobReport>* out, std::string* why) {
  std::string raw;
  JobReport* r = nullptr;
  out->clear();
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    raw.assign(text, start, end - start);
    start = end + 1;
    if (raw.empty()) continue;
    const Line line(raw);
    if (line.key == "job") {
      out->emplace_back();
      // Taken anew after every emplace_back, since a growing vector can move its reports.
      r = &out->back();
      r->jobId = line.number();
      continue;
    }
    // After an "end" nothing but a "job" line is accepted, not even an unknown key.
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
      // Two more splits at the first blank: "pending 123 Disk is full" gives kind "pending", id
      // 123 and the text "Disk is full", blanks kept.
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
  // The last report never met its "end", so lines of it may be missing.
  if (r != nullptr) {
    *why = "the report of job " + std::to_string(r->jobId) + " is cut short";
    return false;
  }
  return true;
}

// 0 stands for no status yet and gives an empty name; jobStateName and the JSON's job status test
// for it first and show their own word.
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

// The order of the tests is the precedence. An ended job ignores every other flag, and a job that
// is both stopping and waiting for a stream shows "stopping".
const char* jobStateName(const JobStateFacts& f) {
  if (!f.running) return f.status != 0 ? jobStatusName(f.status) : "ended";
  // Until the agent reports its end: then the job shows the status it ended with.
  if (f.stopping) return "stopping";
  if (f.waitingForStream) return "waiting for a stream";
  // An agent that could not get going says why in a pending cause.
  if (!f.reported) return f.pending ? "pending" : "starting";
  return "running";
}

// Derives the same facts from a report that jobTableParts gathers from the tables. A change to one
// derivation belongs in the other too, or the two tables would disagree about a job.
std::string jobStateText(const JobReport& r) {
  JobStateFacts f;
  f.running = r.running;
  f.status = r.status;
  f.stopping = r.stopping();
  f.waitingForStream = r.waitingForStream();
  f.reported = r.updates != 0 || !r.completions.empty();
  for (const JobReportEvent& e : r.events) f.pending = f.pending || e.kind == "pending";
  return jobStateName(f);
}

// `out` needs room for 32 characters. The text is zero-terminated and the length returned leaves
// the zero out: 1023 gives "1023 B", 1536 gives "1.5 KB".
size_t humanBytesTo(char* out, double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // A whole number of bytes (what the tables show) is written by hand: the
  // value over a power of two, rounded to one decimal as printf rounds, to
  // the nearest and a tie to even. Anything else (a rate, a negative or a
  // huge value) goes to snprintf.
  if (!(bytes >= 0 && bytes < 18446744073709551616.0) || bytes != std::floor(bytes)) {
    int unit = 0;
    // A negative value never enters the loop and stays in bytes: -2048 gives "-2048 B".
    while (bytes >= 1024 && unit < 4) {
      bytes /= 1024;
      ++unit;
    }
    const int n = std::snprintf(out, 32, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    // snprintf returns the length it wanted, which can exceed the buffer; 31 is the most it really
    // wrote before the zero.
    return n > 0 ? std::min<size_t>(static_cast<size_t>(n), 31) : 0;
  }
  const uint64_t whole = static_cast<uint64_t>(bytes);
  // The unit is chosen before rounding, as in the branch above, so 1048575 shows as "1024.0 KB"
  // and not as "1.0 MB". Values past the last unit stay in TB.
  int unit = 0;
  while (unit < 4 && (whole >> (10 * unit)) >= 1024) ++unit;
  char* p = out;
  auto digits = [&p](uint64_t v) { p = std::to_chars(p, p + 21, v).ptr; };
  if (unit == 0) {
    digits(whole);
  } else {
    const unsigned shift = 10u * static_cast<unsigned>(unit);
    // Ten times a 64-bit value can overflow 64 bits, hence the wider type. After the shift by at
    // least 10 the quotient fits again.
    const unsigned __int128 tenths = static_cast<unsigned __int128>(whole) * 10;
    const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << shift) - 1;
    const unsigned __int128 rest = tenths & mask, half = (mask + 1) >> 1;
    uint64_t q = static_cast<uint64_t>(tenths >> shift);
    // 1280 bytes are 12800 tenths: 12 with a remainder of 512, exactly half, and 12 is even, so
    // "1.2 KB". 1792 bytes give 17 and the same remainder; 17 is odd and goes up to "1.8 KB".
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    digits(q / 10);
    *p++ = '.';
    *p++ = static_cast<char>('0' + q % 10);
  }
  *p++ = ' ';
  for (const char* u = kUnits[unit]; *u != 0; ++u) *p++ = *u;
  *p = 0;
  return static_cast<size_t>(p - out);
}

const char* jobTypeName(int32_t jobType) {
  switch (jobType) {
    case 0:
      return "replication";  // the jobs this peer makes for replication pairs
    case 4:
      return "backup";
    case 5:
      return "restore";
    case 11:
      return "hubmaster disaster-recovery backup";
    case 12:
      return "index restore";
    case 35:
      return "software update";
    case 38:
      return "selective delete";
    case 73:
      return "file-data collection";
    case 92:
      return "log collection";
    default:
      return "other";
  }
}

// Named from the sub-phase, not from `phase`. A backup in sub-phase 3 and a restore in sub-phase 1
// have no name of their own and read "phase 3" and "phase 1"; 0 reads "-".
std::string jobPhaseName(const JobReport& r) {
  constexpr int32_t kBackupJobType = 4;
  // The sample agents' sub-phases of a backup.
  if (r.jobType == kBackupJobType) {
    if (r.subPhase == 1) return "scan";
    if (r.subPhase == 2) return "backup";
  }
  return r.subPhase != 0 ? "phase " + std::to_string(r.subPhase) : "-";
}

namespace {

// Pairs a code with its name, so that a reader still has the number where the name is only
// "other".
nlohmann::json named(int64_t number, const std::string& name) {
  return {{"number", number}, {"name", name}};
}

nlohmann::json jsonOf(const JobReport& r) {
  using nlohmann::json;
  // Made as arrays explicitly: a default json value is null, and a job without events would then
  // show null instead of [].
  json events = json::array(), activities = json::array(), completions = json::array();
  // Splits the single event list again by kind: whatever is not "pending" goes to the activities.
  for (const JobReportEvent& e : r.events)
    (e.kind == "pending" ? events : activities)
        .push_back({{"messageId", e.messageId}, {"text", e.text}});
  for (const JobReportCompletion& c : r.completions)
    completions.push_back({{"for", c.statusFor == kStatusForJob ? "job" : "phase"},
                           {"statusFor", c.statusFor},
                           {"status", named(c.status, jobStatusName(c.status))}});
  return {
      {"id", r.jobId},
      {"client", r.client},
      {"type", named(r.jobType, jobTypeName(r.jobType))},
      {"state", named(static_cast<int64_t>(r.state), jobStateText(r))},
      {"running", r.running},
      {"status", named(r.status, r.status != 0 ? jobStatusName(r.status) : "none")},
      {"phase", {{"number", r.phase}, {"subPhase", r.subPhase}, {"name", jobPhaseName(r)}}},
      {"progress", r.progress},
      {"totals",
       {{"files", {{"done", r.filesXferred}, {"total", r.filesToXfer}, {"failed", r.fileFailures}}},
        {"bytes", {{"done", r.bytesXferred}, {"total", r.bytesToXfer}, {"stored", r.compBytes}}},
        {"updates", r.updates}}},
      {"activeFile", r.activeFile},
      {"restartString", r.restartString},
      {"media", r.mediaName},
      {"streams",
       {{"held", r.heldStreams},
        {"requests", r.streamRequests},
        {"grants", r.streamGrants},
        {"releases", r.streamReleases},
        {"waiting", r.waitingForStream()}}},
      {"completions", completions},
      {"pendingCauses", events},
      {"activities", activities},
      {"stops", {{"count", r.stops}, {"lastCode", r.lastStopCode}}},
      {"attempt", {{"number", r.attempt}, {"stopping", r.stopping()}}},
  };
}

// Texts from agents may hold bytes that are not UTF-8: shown replaced, not
// refused, so one odd file name cannot hide the whole list.
std::string dump(const nlohmann::json& document) {
  // With the library's default handler dump throws on invalid UTF-8; `replace` puts the
  // replacement character there instead.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Wraps the list in an object with the key "jobs", also when it is empty, whereas jobReportJson
// returns the job's object bare.
std::string jobReportsJson(const std::vector<JobReport>& reports) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobReport& r : reports) jobs.push_back(jsonOf(r));
  return dump({{"jobs", std::move(jobs)}});
}

std::string jobReportJson(const JobReport& report) { return dump(jsonOf(report)); }

}  // namespace oxpeers
