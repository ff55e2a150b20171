// A backup agent that does real work: it walks a folder, writes every file
// into an archive volume on a media folder (see archive.h), and reports the
// job to the Job Manager through OXBkpJobClient.
//
//   backup_agent -j <job id> -jt <token> -cn <client> -src <folder> -media <folder>
//                [-every <files>] [-update <files>] [-store] [-restart <restart string>]
//                [-resume] [-stream] [-pace <ms>]
//
// The agent starts as installation agents do: CJobManagerRegistration reads
// -j, -jt and -cn, finds the Hubmaster of the instance named by
// OX_INSTANCE_DIR, and hands out the backup job client and the job control
// client (registered with OXD, so the job can be stopped). Every -every files
// (default 100) the agent hands the Job Manager a restart string,
// "v1;files=<n>;last=<path>", and every -update files (default 50) sends a
// periodic update; each phase (scan, backup) ends with a critical update.
// -store writes the data uncompressed. -restart resumes after the file the
// string names: files up to it in the walk order (depth-first, names sorted)
// are skipped and a new volume is added. -resume asks the Job Manager for the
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

#include "archive.h"
#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXStatelessBkpClnt.h"
#include "platform/CCommandLineArguments.h"
#include "platform/ClientCache.h"
#include "platform/OXPlatformInfo.h"
#include "registration/JobManagerRegistration.h"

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

}  // namespace

int main(int argc, char** argv) {
  const CCommandLineArgumentsPtr arguments = boost::make_shared<CCommandLineArguments>(argc, argv);
  const CCommandLineArguments& args = *arguments;
  CJobManagerRegistration registration;
  const CZuError configured = registration.ConfigureFromCommandLine(arguments);
  const long long jobId = registration.GetJobId();
  const std::string client = registration.GetClientName();
  const std::string source = option(args, "src");
  const std::string media = option(args, "media");
  const long long every = std::max(1LL, std::atoll(option(args, "every", "100").c_str()));
  const long long updateEvery = std::max(1LL, std::atoll(option(args, "update", "50").c_str()));
  const bool compress = !args.HasOption("store");
  const bool wantStream = args.HasOption("stream");
  const long long paceMs = std::max(0LL, std::atoll(option(args, "pace", "0").c_str()));
  if (configured.IsError() || jobId < 1 || source.empty() || media.empty()) {
    if (configured.IsError())
      std::fprintf(stderr, "backup_agent: %s\n", configured.AsString().c_str());
    std::fprintf(stderr,
                 "usage: %s -j <job id> -jt <token> -cn <client> -src <folder> -media <folder>"
                 " [-every <files>] [-update <files>] [-store] [-restart <string> | -resume]"
                 " [-stream] [-pace <ms>]\n",
                 argv[0]);
    return 2;
  }

  const bool laptop = OXPlatformInfo(OXPI_Focus::getFocus()).IsCloudLaptopClient();
  if (laptop) {
    const int verdict = prepareLaptopJob(jobId);
    if (verdict != 0) return verdict;
  }

  const CZuError registered = registration.Register();
  if (registered.IsError()) {
    std::fprintf(stderr, "backup_agent: cannot set up job %lld: %s\n", jobId,
                 registered.AsString().c_str());
    return 2;
  }
  // The end of the work goes to OXD on every way out of the job.
  auto finish = [&registration](int status) {
    const CZuError err = registration.UnRegister();
    if (err.IsError()) std::fprintf(stderr, "backup_agent: %s\n", err.AsString().c_str());
    return status;
  };
  OXBkpJobClient& job = *registration.GetBackupJobClient();
  if (laptop) job.setRCID(kLaptopStream);

  std::string resumeAfter;
  std::string restart = option(args, "restart");
  // -resume: the Job Manager keeps the last restart string the job handed it.
  if (restart.empty() && args.HasOption("resume") &&
      !job.getRestartString(&restart, JM_RESTART_LOOKUP_DEFAULT)) {
    std::fprintf(stderr, "backup_agent: job %lld: the Job Manager gave no restart string\n", jobId);
    job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
    return finish(2);
  }
  if (laptop) restart = ownSegment(restart);
  if (!restart.empty() && !parseRestart(restart, resumeAfter)) {
    std::fprintf(stderr, "backup_agent: restart string [%s] is not one of ours\n", restart.c_str());
    return finish(2);
  }

  // ---- Scan --------------------------------------------------------------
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
  std::vector<FileItem> todo(tree.files.begin() + static_cast<std::ptrdiff_t>(first),
                             tree.files.end());
  long long bytesToXfer = 0;
  for (const FileItem& f : todo) bytesToXfer += static_cast<long long>(f.size);
  if (!todo.empty()) job.setFilesToXfer(static_cast<long long>(todo.size()));
  if (bytesToXfer > 0) job.setUncompBytesToXfer(bytesToXfer);
  job.setFoldersSoFar(tree.folders);
  job.addScanFolderFailures(tree.folderFailures);
  job.setSubPhase(kScanPhase);
  if (!job.updateInfo(true)) std::fprintf(stderr, "backup_agent: scan update not acknowledged\n");
  job.complete(OXJOB_STATUS_SUCCESS, kPhase);

  // ---- Backup ------------------------------------------------------------
  const std::string volume = nextVolume(media, jobId);
  oxarchive::Writer writer;
  if (volume.empty() || !writer.open(volume, jobId, compress)) {
    std::fprintf(stderr, "backup_agent: cannot create a volume in [%s]: %s\n", media.c_str(),
                 std::strerror(errno));
    job.addBackupFileFailures(static_cast<long long>(todo.size()));
    job.updateInfo(true);
    job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
    return finish(2);
  }
  // ---- Stream --------------------------------------------------------------
  // Asked for in slices, so that a stop while waiting is seen.
  constexpr int kGrantSliceMs = 200;
  OXJobCtrlClient* control = registration.GetJobControlClient().get();
  const auto stopRequested = [control] { return control != nullptr && control->checkQuitFlag(); };
  int rcId = 0;
  bool holdsStream = false;
  if (wantStream) {
    if (!job.allocateAdditionalStreams(1, OXA_DATATYPE_DATA, false, 0, 0)) {
      std::fprintf(stderr, "backup_agent: job %lld: the stream request was refused\n", jobId);
      job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
      return finish(2);
    }
    bool announced = false;
    for (;;) {
      bool timedOut = false;
      char why[256] = {};
      if (!job.getStreamAllocationResponse(rcId, timedOut, why, sizeof why, kGrantSliceMs)) {
        std::fprintf(stderr, "backup_agent: job %lld: no stream: %s\n", jobId, why);
        job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
        return finish(2);
      }
      if (!timedOut) break;
      if (!announced) {
        std::printf("backup_agent: job %lld: waiting for a free stream\n", jobId);
        std::fflush(stdout);
        announced = true;
      }
      if (stopRequested()) {
        job.freeOpenHandles();
        job.complete(control->getJMControlOperation() == OXJOB_CNTL_OP_KILL
                         ? OXJOB_STATUS_KILLED
                         : OXJOB_STATUS_SUSPENDED,
                     OXJOB_STATUS_FOR_JOB);
        return finish(3);
      }
    }
    holdsStream = true;
    std::printf("backup_agent: job %lld: stream %d granted\n", jobId, rcId);
    std::fflush(stdout);
  }
  const auto giveStreamBack = [&] {
    if (holdsStream && !job.freeStreams(rcId, false))
      std::fprintf(stderr, "backup_agent: job %lld: stream %d not released\n", jobId, rcId);
    holdsStream = false;
  };

  job.setSubPhase(kBackupPhase);
  job.setMediaInfo2(client.empty() ? "local" : client.c_str(), volume.c_str(), 1);

  std::vector<uint8_t> buffer(oxarchive::kBlockSize);
  long long done = 0, failures = 0;
  for (const FileItem& f : todo) {
    job.setActiveFile(f.relative.c_str());
    const int fd = open((source + "/" + f.relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool good = fd >= 0 && writer.beginEntry(f.relative, f.mode, f.mtime, f.size);
    uint64_t read = 0, written = 0;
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
      const uint64_t stored = writer.block(buffer.data(), static_cast<size_t>(n));
      if (stored == 0) {
        good = false;
        break;
      }
      read += static_cast<uint64_t>(n);
      written += stored;
    }
    if (fd >= 0) close(fd);
    good = good && read == f.size && writer.endEntry();
    if (!writer.ok()) {
      std::fprintf(stderr, "backup_agent: writing [%s] failed\n", volume.c_str());
      giveStreamBack();
      job.addBackupFileFailures(failures + 1);
      job.updateInfo(true);
      job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
      return finish(2);
    }
    if (!good) {
      // A file that shrank or vanished leaves a damaged entry; a restore
      // reports it by its CRC.
      job.addBackupFileFailures(++failures);
      continue;
    }
    ++done;
    job.addFilesXferred(1);
    if (f.size > 0) {
      job.setUnCompBytesToAdd(static_cast<long long>(f.size));
      job.setCompBytesToAdd(static_cast<long long>(written));
    }
    if (done % every == 0) job.setRestartString(restartText(done, f.relative).c_str());
    if (done % updateEvery == 0) job.updateInfo(false);
    if (paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
    if (stopRequested()) {
      // What is in the volume so far stays usable: close it, say where to
      // go on from, and end as the Job Manager asked.
      const bool killed = control->getJMControlOperation() == OXJOB_CNTL_OP_KILL;
      writer.close();
      job.setRestartString(restartText(done, f.relative).c_str());
      job.updateInfo(true);
      giveStreamBack();
      job.complete(killed ? OXJOB_STATUS_KILLED : OXJOB_STATUS_SUSPENDED, OXJOB_STATUS_FOR_JOB);
      std::printf("backup_agent: job %lld %s after %lld files, restart after [%s]\n", jobId,
                  killed ? "stopped" : "suspended", done, f.relative.c_str());
      return finish(3);
    }
  }
  giveStreamBack();
  if (!writer.close()) {
    std::fprintf(stderr, "backup_agent: closing [%s] failed\n", volume.c_str());
    job.updateInfo(true);
    job.complete(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB);
    return finish(2);
  }
  if (!todo.empty()) job.setRestartString(restartText(done, todo.back().relative).c_str());
  job.setClientEndTime();
  bool sendFailed = false;
  if (!job.updateInfo(true, &sendFailed))
    std::fprintf(stderr, "backup_agent: final update not acknowledged\n");
  job.complete(OXJOB_STATUS_SUCCESS, kPhase);
  const OXJobStatus status = failures == 0 ? OXJOB_STATUS_SUCCESS : OXJOB_STATUS_PARTIAL_SUCCESS;
  const bool completed = job.complete(status, OXJOB_STATUS_FOR_JOB);
  std::printf("backup_agent: job %lld: %lld files, %lld failed, volume %s\n", jobId, done, failures,
              volume.c_str());
  if (!completed) return finish(2);
  return finish(failures == 0 ? 0 : 1);
}
