// A backup agent that does real work: it walks a folder, writes every file
// into an archive volume on a media folder (see archive.h), and reports the
// job to the Job Manager through OXBkpJobClient.
//
//   backup_agent -j <job id> -jt <token> -cn <client> -src <folder> -media <folder>
//                [-every <files>] [-update <files>] [-store] [-restart <restart string>]
//                [-resume] [-stream] [-pace <ms>] [--async [-asyncRetry <ms>]]
//
// The agent starts as installation agents do: CJobManagerRegistration reads
// -j, -jt and -cn, finds the Hubmaster of the instance named by
// OX_INSTANCE_DIR, and hands out the backup job client and the job control
// client (registered with OXD, so the job can be stopped). Every -every files
// (default 100) the agent hands the Job Manager a restart string,
// "v1;files=<n>;last=<path>", and every -update files (default 50) sends a
// periodic update; each phase (scan, backup) ends with a critical update.
// -store spends no effort on compression (zstd's fastest level; every block
// keeps its checksum). -restart resumes after the file the string names:
// files up to it in the walk order (depth-first, names sorted) are skipped
// and a new volume is added. -resume asks the Job Manager for the
// last restart string the job handed it and resumes from that (an empty one:
// from the start).
//
// -stream asks the Job Manager for a data stream before the backup phase and
// waits until it is granted (a job type has only so many), giving it back at
// the end. -pace waits that long after each file, as a throttled agent would.
// Between files the agent looks at the quit flag: a job stopped or suspended
// through OXD hands the Job Manager its restart string and ends as killed or
// suspended, so that it can be resumed with -restart.
//
// --async hands the reports of the backup phase to a reporter
// (agent_reports.h): the worker goes on with the next file while the
// reporter's thread talks to the Job Manager, and a Job Manager restart in
// the middle of the job stalls nothing and loses nothing. -asyncRetry sets
// the reporter's wait between attempts (default: the library's schedule).
//
// Exit status: 0 success, 1 partial success (some files could not be read),
// 2 failure, 3 stopped or suspended.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "agent_reports.h"
#include "archive.h"
#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXStatelessBkpClnt.h"
#include "platform/CCommandLineArguments.h"
#include "platform/ClientCache.h"
#include "platform/OXPlatformInfo.h"
#include "registration/JobManagerRegistration.h"
#include "registration/RegistrationGuard.h"

namespace {

constexpr OXJobStatusFor kPhase = OXJOB_STATUS_FOR_PHASE;
constexpr int kScanPhase = 1;
constexpr int kBackupPhase = 2;

struct FileItem {
  std::string relative;  // '/'-separated below the source folder
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
};

struct Walk {
  std::vector<FileItem> files;
  long long folders = 0;
  long long folderFailures = 0;
};

// Depth-first, names sorted, so that a resumed job sees the same order.
// Symbolic links are not followed (a link out of the tree would back up what
// the job never named).
void walk(const std::string& root, const std::string& relative, Walk& out) {
  const std::string dirPath = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) {
    ++out.folderFailures;
    return;
  }
  ++out.folders;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      FileItem item;
      item.relative = rel;
      item.size = static_cast<uint64_t>(st.st_size);
      item.mode = static_cast<uint32_t>(st.st_mode & 07777);
      item.mtime = static_cast<int64_t>(st.st_mtime);
      out.files.push_back(std::move(item));
    }
  }
}

std::string option(const CCommandLineArguments& args, const char* name,
                   const std::string& fallback = std::string()) {
  std::string value;
  return args.GetOption(name, value).IsError() ? fallback : value;
}

// "v1;files=<n>;last=<path>": the path is last so that it may hold ';'.
std::string restartText(long long files, const std::string& last) {
  return "v1;files=" + std::to_string(files) + ";last=" + last;
}

bool parseRestart(const std::string& text, std::string& last) {
  const std::string prefix = "v1;files=";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t at = text.find(";last=");
  if (at == std::string::npos) return false;
  last = text.substr(at + 6);
  return true;
}

// On a cloud laptop client the job's restart string comes from the local
// job cache, one "-o <stream>|<text>" segment per stream; ours is stream
// kLaptopStream. Anything else is taken as it stands.
constexpr int kLaptopStream = 1;
std::string ownSegment(const std::string& cached) {
  const std::string key = "-o " + std::to_string(kLaptopStream) + "|";
  const size_t at = cached.find(key);
  if (at == std::string::npos) return cached;
  // The cache puts a blank on each side of a segment it replaces in the middle.
  size_t begin = at + key.size();
  while (begin < cached.size() && cached[begin] == ' ') ++begin;
  size_t end = cached.find("-o ", begin);
  if (end == std::string::npos) end = cached.size();
  while (end > begin && cached[end - 1] == ' ') --end;
  return cached.substr(begin, end - begin);
}

// A laptop client reports into its job cache, which must exist before the
// first report; the cached operation window and activity control decide
// whether a backup may run now. 0 to go on, else the exit status.
int prepareLaptopJob(long long jobId) {
  CCacheManager* cache = getCacheManager();
  if (cache == nullptr) {
    std::fprintf(stderr, "backup_agent: job %lld: this laptop client has no job cache library\n",
                 jobId);
    return 2;
  }
  boost::shared_ptr<ICache> jobCache;
  if (cache->getJobCache(jobId, jobCache).IsError()) {
    const CZuError made = cache->createJobCache(jobId, jobCache);
    if (made.IsError()) {
      std::fprintf(stderr, "backup_agent: job %lld: cannot make its job cache: %s\n", jobId,
                   made.AsString().c_str());
      return 2;
    }
    std::printf("backup_agent: job %lld: job cache created\n", jobId);
  }
  OXStatelessBkpClnt stateless;
  if (!stateless.IsStatelessBackupOperationAllowed(jobId)) {
    std::printf("backup_agent: job %lld: an operation window blocks backups now; not started\n",
                jobId);
    return 3;
  }
  if (!stateless.IsStatelessBackupActivityEnabled(jobId)) {
    std::printf("backup_agent: job %lld: backup activity is disabled; not started\n", jobId);
    return 3;
  }
  return 0;
}

// The first volume name not yet taken.
std::string nextVolume(const std::string& media, long long jobId) {
  for (int n = 1; n < 1000; ++n) {
    char name[64];
    std::snprintf(name, sizeof(name), "/job%lld_%03d.oxa", jobId, n);
    struct stat st;
    if (stat((media + name).c_str(), &st) != 0) return media + name;
  }
  return std::string();
}

// ---- The job's steps, in the order main takes them -----------------------

struct Options {
  std::string source;
  std::string media;
  std::string restart;  // -restart, or empty
  bool resume = false;
  long long every = 100;
  long long updateEvery = 50;
  bool compress = true;
  bool wantStream = false;
  long long paceMs = 0;
  bool async = false;
  uint64_t asyncRetryMs = 0;
};

// What the agent waits at the end for an asynchronous reporter to send what
// it holds: the Job Manager's own response time-out.
constexpr uint64_t kReportsFinishMs = 300000;

// Step 1: the job from the command line. False (after saying why) for a
// command line the agent cannot run.
bool readOptions(int argc, char** argv, CJobManagerRegistration& registration, Options& o) {
  const CCommandLineArgumentsPtr arguments = boost::make_shared<CCommandLineArguments>(argc, argv);
  const CCommandLineArguments& args = *arguments;
  const CZuError configured = registration.ConfigureFromCommandLine(arguments);
  o.source = option(args, "src");
  o.media = option(args, "media");
  o.restart = option(args, "restart");
  o.resume = args.HasOption("resume");
  o.every = std::max(1LL, std::atoll(option(args, "every", "100").c_str()));
  o.updateEvery = std::max(1LL, std::atoll(option(args, "update", "50").c_str()));
  o.compress = !args.HasOption("store");
  o.wantStream = args.HasOption("stream");
  o.paceMs = std::max(0LL, std::atoll(option(args, "pace", "0").c_str()));
  o.async = args.HasOption("async");
  o.asyncRetryMs =
      static_cast<uint64_t>(std::max(0LL, std::atoll(option(args, "asyncRetry", "0").c_str())));
  if (!configured.IsError() && registration.GetJobId() >= 1 && !o.source.empty() &&
      !o.media.empty())
    return true;
  if (configured.IsError())
    std::fprintf(stderr, "backup_agent: %s\n", configured.AsString().c_str());
  std::fprintf(stderr,
               "usage: %s -j <job id> -jt <token> -cn <client> -src <folder> -media <folder>"
               " [-every <files>] [-update <files>] [-store] [-restart <string> | -resume]"
               " [-stream] [-pace <ms>] [--async [-asyncRetry <ms>]]\n",
               argv[0]);
  return false;
}

// What one run of the job holds between its steps.
struct Run {
  Run(long long id, OXBkpJobClient& j, OXJobCtrlClient* c)
      : jobId(id), job(j), control(c), reports(j) {}
  const long long jobId;
  OXBkpJobClient& job;  // directly only before reports.startAsync

  OXJobCtrlClient* const control;  // may be null: then the job cannot be stopped
  std::vector<FileItem> todo;      // what this run backs up, in walk order
  std::string volume;
  oxarchive::Writer writer;
  int rcId = 0;
  bool holdsStream = false;
  long long done = 0;
  long long failures = 0;
  long long bytesRead = 0;  // this run's totals, for --async's running totals
  long long bytesStored = 0;
  AgentReports reports;

  bool stopRequested() const { return control != nullptr && control->checkQuitFlag(); }
  bool killed() const { return control->getJMControlOperation() == OXJOB_CNTL_OP_KILL; }
  // Ends the job as failed; the exit status for it.
  int fail() {
    giveStreamBack();
    reports.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
    return 2;
  }
  void giveStreamBack() {
    if (!holdsStream) return;
    reports.set([id = jobId, stream = rcId](OXBkpJobClient& j) {
      if (!j.freeStreams(stream, false))
        std::fprintf(stderr, "backup_agent: job %lld: stream %d not released\n", id, stream);
    });
    holdsStream = false;
  }
};

// Step 3: where to start. The file to resume after ("" for the whole tree)
// in `resumeAfter`; 0 to go on, else the exit status.
int readRestartPoint(Run& run, const Options& o, bool laptop, std::string& resumeAfter) {
  std::string restart = o.restart;
  // -resume: the Job Manager keeps the last restart string the job handed it.
  if (restart.empty() && o.resume &&
      !run.job.getRestartString(&restart, JM_RESTART_LOOKUP_DEFAULT)) {
    std::fprintf(stderr, "backup_agent: job %lld: the Job Manager gave no restart string\n",
                 run.jobId);
    return run.fail();
  }
  if (laptop) restart = ownSegment(restart);
  if (!restart.empty() && !parseRestart(restart, resumeAfter)) {
    std::fprintf(stderr, "backup_agent: restart string [%s] is not one of ours\n", restart.c_str());
    return 2;
  }
  return 0;
}

// Step 4: the scan phase. Walks the source, keeps what is left after the
// restart point, and ends the phase with a critical update.
void scanSource(Run& run, const std::string& source, const std::string& resumeAfter) {
  OXBkpJobClient& job = run.job;
  job.setClientStartTime();
  Walk tree;
  walk(source, std::string(), tree);
  // Resume after the file the restart string names, in walk order; a file
  // no longer there means the tree changed, and everything is backed up.
  size_t first = 0;
  if (!resumeAfter.empty()) {
    for (size_t i = 0; i < tree.files.size(); ++i)
      if (tree.files[i].relative == resumeAfter) first = i + 1;
  }
  run.todo.assign(tree.files.begin() + static_cast<std::ptrdiff_t>(first), tree.files.end());
  long long bytesToXfer = 0;
  for (const FileItem& f : run.todo) bytesToXfer += static_cast<long long>(f.size);
  if (!run.todo.empty()) job.setFilesToXfer(static_cast<long long>(run.todo.size()));
  if (bytesToXfer > 0) job.setUncompBytesToXfer(bytesToXfer);
  job.setFoldersSoFar(tree.folders);
  job.addScanFolderFailures(tree.folderFailures);
  job.setSubPhase(kScanPhase);
  if (!job.updateInfo(true)) std::fprintf(stderr, "backup_agent: scan update not acknowledged\n");
  job.complete(OXJOB_STATUS_SUCCESS, kPhase);
}

// Step 5: a new volume on the media folder. 0 to go on, else the exit status.
int openVolume(Run& run, const Options& o) {
  run.volume = nextVolume(o.media, run.jobId);
  if (!run.volume.empty() && run.writer.open(run.volume, run.jobId, o.compress)) return 0;
  std::fprintf(stderr, "backup_agent: cannot create a volume in [%s]: %s\n", o.media.c_str(),
               std::strerror(errno));
  run.job.addBackupFileFailures(static_cast<long long>(run.todo.size()));
  run.job.updateInfo(true);
  return run.fail();
}

// Step 6 (-stream): a data stream from the Job Manager, waited for in slices
// so that a stop while waiting is seen. 0 to go on, else the exit status.
int acquireStream(Run& run) {
  constexpr int kGrantSliceMs = 200;
  OXBkpJobClient& job = run.job;
  if (!job.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0)) {
    std::fprintf(stderr, "backup_agent: job %lld: the stream request was refused\n", run.jobId);
    return run.fail();
  }
  bool announced = false;
  for (;;) {
    bool timedOut = false;
    char why[256] = {};
    if (!job.getStreamAllocationResponse(run.rcId, timedOut, why, sizeof why, kGrantSliceMs)) {
      std::fprintf(stderr, "backup_agent: job %lld: no stream: %s\n", run.jobId, why);
      return run.fail();
    }
    if (!timedOut) break;
    if (!announced) {
      std::printf("backup_agent: job %lld: waiting for a free stream\n", run.jobId);
      std::fflush(stdout);
      announced = true;
    }
    if (run.stopRequested()) {
      job.freeOpenHandles();
      job.complete(run.killed() ? OXJOB_STATUS_KILLED : OXJOB_STATUS_SUSPENDED,
                   OXJOB_STATUS_FOR_JOB);
      return 3;
    }
  }
  run.holdsStream = true;
  std::printf("backup_agent: job %lld: stream %d granted\n", run.jobId, run.rcId);
  std::fflush(stdout);
  return 0;
}

// One file into the volume. False when it could not be read whole; the
// bytes stored for it in `written`.
bool backupFile(Run& run, const std::string& source, const FileItem& f,
                std::vector<uint8_t>& buffer, uint64_t& written) {
  const int fd = open((source + "/" + f.relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool begun = fd >= 0 && run.writer.beginEntry(f.relative, f.mode, f.mtime, f.size);
  bool good = begun;
  uint64_t read = 0;
  written = 0;
  while (good) {
    // Never past the size the scan saw, so that the entry keeps its word.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), f.size - read));
    if (want == 0) break;
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = false;
      break;
    }
    const uint64_t stored = run.writer.block(buffer.data(), static_cast<size_t>(n));
    if (stored == 0) {
      good = false;
      break;
    }
    read += static_cast<uint64_t>(n);
    written += stored;
  }
  if (fd >= 0) close(fd);
  // An entry begun is always ended, so that the entries after it stay
  // readable; one with fewer bytes than its size is a damaged one.
  return begun && run.writer.endEntry() && good && read == f.size;
}

// A stop between files: what is in the volume so far stays usable. Close it,
// say where to go on from, and end as the Job Manager asked.
int stopAfter(Run& run, const FileItem& last) {
  const bool killed = run.killed();
  run.writer.close();
  run.reports.setRestartString(restartText(run.done, last.relative));
  run.reports.updateInfo(true);
  run.giveStreamBack();
  run.reports.complete(killed ? OXJOB_STATUS_KILLED : OXJOB_STATUS_SUSPENDED, OXJOB_STATUS_FOR_JOB);
  std::printf("backup_agent: job %lld %s after %lld files, restart after [%s]\n", run.jobId,
              killed ? "stopped" : "suspended", run.done, last.relative.c_str());
  return 3;
}

// Step 7: the backup phase, file by file, with the periodic update, the
// restart string and the quit flag between files. 0 when every file was
// looked at, else the exit status.
int backupFiles(Run& run, const Options& o, const std::string& client) {
  AgentReports& reports = run.reports;
  if (o.async) reports.startAsync(o.asyncRetryMs);
  reports.set([agent = client.empty() ? std::string("local") : client,
               volume = run.volume](OXBkpJobClient& j) {
    j.setSubPhase(kBackupPhase);
    j.setMediaInfo2(agent.c_str(), volume.c_str(), 1);
  });
  std::vector<uint8_t> buffer(oxarchive::kBlockSize);
  for (const FileItem& f : run.todo) {
    reports.set([file = f.relative](OXBkpJobClient& j) { j.setActiveFile(file.c_str()); });
    uint64_t written = 0;
    const bool good = backupFile(run, o.source, f, buffer, written);
    if (!run.writer.ok()) {
      std::fprintf(stderr, "backup_agent: writing [%s] failed\n", run.volume.c_str());
      run.giveStreamBack();
      reports.set([n = run.failures + 1](OXBkpJobClient& j) { j.addBackupFileFailures(n); });
      reports.updateInfo(true);
      return run.fail();
    }
    if (!good) {
      // A file that vanished leaves no entry, one that shrank a damaged
      // one, which a restore reports and skips.
      reports.set([n = ++run.failures](OXBkpJobClient& j) { j.addBackupFileFailures(n); });
      continue;
    }
    ++run.done;
    run.bytesRead += static_cast<long long>(f.size);
    run.bytesStored += static_cast<long long>(written);
    if (reports.async()) {
      // Running totals: an update lost as the Job Manager goes down (sent,
      // never read) costs nothing, the next one carries the whole count.
      reports.set(
          [files = run.done, read = run.bytesRead, stored = run.bytesStored](OXBkpJobClient& j) {
            j.setFilesSoFar(files);
            j.setUnCompBytesSoFar(read);
            j.setCompBytesSoFar(stored);
          });
    } else {
      reports.set([size = static_cast<long long>(f.size),
                   stored = static_cast<long long>(written)](OXBkpJobClient& j) {
        j.addFilesXferred(1);
        if (size > 0) {
          j.setUnCompBytesToAdd(size);
          j.setCompBytesToAdd(stored);
        }
      });
    }
    if (run.done % o.every == 0) reports.setRestartString(restartText(run.done, f.relative));
    // updateInfo(false) sends on every call; the agent throttles it itself.
    if (run.done % o.updateEvery == 0) reports.updateInfo(false);
    if (o.paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.paceMs));
    if (run.stopRequested()) return stopAfter(run, f);
  }
  return 0;
}

// Step 8: close the volume, the last restart string, the final critical
// update, the end of the phase and of the job. The exit status.
int completeJob(Run& run) {
  AgentReports& reports = run.reports;
  run.giveStreamBack();
  if (!run.writer.close()) {
    std::fprintf(stderr, "backup_agent: closing [%s] failed\n", run.volume.c_str());
    reports.updateInfo(true);
    return run.fail();
  }
  if (!run.todo.empty()) reports.setRestartString(restartText(run.done, run.todo.back().relative));
  reports.set([](OXBkpJobClient& j) { j.setClientEndTime(); });
  if (!reports.updateInfo(true))
    std::fprintf(stderr, "backup_agent: final update not acknowledged\n");
  reports.complete(OXJOB_STATUS_SUCCESS, kPhase);
  const OXJobStatus status =
      run.failures == 0 ? OXJOB_STATUS_SUCCESS : OXJOB_STATUS_PARTIAL_SUCCESS;
  // With --async: queued here; whether it arrived, runJob learns at the end.
  const bool completed = reports.complete(status, OXJOB_STATUS_FOR_JOB);
  std::printf("backup_agent: job %lld: %lld files, %lld failed, volume %s\n", run.jobId, run.done,
              run.failures, run.volume.c_str());
  if (!completed) return 2;
  return run.failures == 0 ? 0 : 1;
}

// Steps 3 to 8 for a registered job. The exit status.
int runJob(CJobManagerRegistration& registration, const Options& o, bool laptop) {
  Run run(registration.GetJobId(), *registration.GetBackupJobClient(),
          registration.GetJobControlClient().get());
  if (laptop) run.job.setRCID(kLaptopStream);
  std::string resumeAfter;
  if (const int status = readRestartPoint(run, o, laptop, resumeAfter)) return status;
  scanSource(run, o.source, resumeAfter);
  if (const int status = openVolume(run, o)) return status;
  if (o.wantStream) {
    if (const int status = acquireStream(run)) return status;
  }
  int status = backupFiles(run, o, registration.GetClientName());
  if (status == 0) status = completeJob(run);
  // What the reporter could not send in time stays in its outbox: the next
  // run of the job sends it first.
  if (!run.reports.finish(kReportsFinishMs, run.jobId)) {
    std::fprintf(stderr, "backup_agent: job %lld: reports left in the outbox\n", run.jobId);
    if (status < 2) status = 2;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CJobManagerRegistration registration;
  Options options;
  if (!readOptions(argc, argv, registration, options)) return 2;
  const long long jobId = registration.GetJobId();

  // Step 2: a laptop client's job cache, and whether the job may run now.
  const bool laptop = OXPlatformInfo(OXPI_Focus::getFocus()).IsCloudLaptopClient();
  if (laptop) {
    if (const int verdict = prepareLaptopJob(jobId)) return verdict;
  }

  const CZuError registered = registration.Register();
  if (registered.IsError()) {
    std::fprintf(stderr, "backup_agent: cannot set up job %lld: %s\n", jobId,
                 registered.AsString().c_str());
    return 2;
  }
  // The end of the work goes to OXD on every way out of the job, an
  // exception included.
  CRegistrationGuard guard(registration);
  const int status = runJob(registration, options, laptop);
  const CZuError unregistered = guard.UnRegister();
  if (unregistered.IsError())
    std::fprintf(stderr, "backup_agent: %s\n", unregistered.AsString().c_str());
  return status;
}
