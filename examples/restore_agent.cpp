// A restore agent that does real work: it reads the archive volumes a backup
// job wrote (see archive.h) and writes every file back below a target
// folder, reporting the job to the Job Manager through OXRstJobClient.
//
//   restore_agent -j <job id> -jt <token> -cn <client> -media <folder>
//                 -backup <backup job id> -dest <folder> [-update <files>]
//                 [-every <files>]
//
// The agent finds the Hubmaster of the instance named by OX_INSTANCE_DIR and
// sets up its restore job client (and its registration with OXD) through
// CRestoreJobManagerRegistration. It reads the volumes
// <media>/job<backup job id>_001.oxa, _002, ... in order, so a file a resumed
// backup wrote again is restored from its last copy. Every -update files
// (default 50) it sends a periodic update and every -every files (default
// 100) a restart string, "v1;files=<n>;last=<path>"; the end of the restore
// phase goes out as a critical update.
//
// Files are written only below the target folder: a path with an absolute
// start or a ".." is refused by the archive reader, and every folder on the
// way is opened without following symbolic links, so a link planted in the
// target cannot redirect a write. Set-user and set-group bits are not
// restored.
//
// Exit status: 0 success, 1 partial success (some files could not be
// written), 2 failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "archive.h"
#include "jobtypes/oxRstJobClnt.h"
#include "platform/CCommandLineArguments.h"
#include "platform/OXPlatformInfo.h"
#include "registration/JobManagerRegistration.h"
#include "registration/RegistrationGuard.h"
#include "registration/RestoreJobManagerRegistration.h"

namespace {

constexpr OXRstSubPhases kRestorePhase = static_cast<OXRstSubPhases>(1);

std::string option(const CCommandLineArguments& args, const char* name,
                   const std::string& fallback = std::string()) {
  std::string value;
  return args.GetOption(name, value).IsError() ? fallback : value;
}

std::string hubmasterHostName() {
  const OXPI_CommClient client;
  if (!client.invalidOXPlatform()) {
    std::string name = client.getHubmasterHostName();
    if (!name.empty()) return name;
  }
  const OXPI_Hubmaster hubmaster;
  return hubmaster.invalidOXPlatform() ? std::string() : hubmaster.getHubmasterHostName();
}

std::vector<std::string> volumesOf(const std::string& media, long long backupJobId) {
  std::vector<std::string> out;
  for (int n = 1; n < 1000; ++n) {
    char name[64];
    std::snprintf(name, sizeof(name), "/job%lld_%03d.oxa", backupJobId, n);
    struct stat st;
    if (stat((media + name).c_str(), &st) != 0) break;
    out.push_back(media + name);
  }
  return out;
}

// Opens (creating as needed) the folders of `path` below `root`, never
// following a symbolic link; returns the folder's descriptor and the file
// name, or -1.
int openParent(int root, const std::string& path, std::string& name) {
  int dir = dup(root);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      name = part;
      if (name.empty() || name == "." || name == "..") {
        close(dir);
        return -1;
      }
      return dir;
    }
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      close(dir);
      return -1;
    }
    if (mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) {
      close(dir);
      return -1;
    }
    const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return -1;
    dir = next;
  }
}

bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool restoreEntry(int root, const oxarchive::Entry& entry) {
  std::string name;
  const int dir = openParent(root, entry.path, name);
  if (dir < 0) return false;
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) return false;
  bool good = writeAll(fd, entry.data.data(), entry.data.size());
  good = fchmod(fd, static_cast<mode_t>(entry.mode & 0777)) == 0 && good;
  const struct timespec times[2] = {{static_cast<time_t>(entry.mtime), 0},
                                    {static_cast<time_t>(entry.mtime), 0}};
  good = futimens(fd, times) == 0 && good;
  good = close(fd) == 0 && good;
  return good;
}

std::string restartText(long long files, const std::string& last) {
  return "v1;files=" + std::to_string(files) + ";last=" + last;
}

}  // namespace

int main(int argc, char** argv) {
  const CCommandLineArgumentsPtr arguments = boost::make_shared<CCommandLineArguments>(argc, argv);
  const CCommandLineArguments& args = *arguments;
  // -j, -jt and -cn are read as every agent of the installation reads them
  // (job id in any base, client name without trailing separators).
  CJobManagerRegistration commandLine;
  const CZuError configured = commandLine.ConfigureFromCommandLine(arguments);
  const long long jobId = commandLine.GetJobId();
  const std::string token = commandLine.GetJobManagerToken();
  const std::string client = commandLine.GetClientName();
  const std::string media = option(args, "media");
  const std::string target = option(args, "dest");
  const long long backupJobId = std::atoll(option(args, "backup").c_str());
  const long long updateEvery = std::max(1LL, std::atoll(option(args, "update", "50").c_str()));
  const long long every = std::max(1LL, std::atoll(option(args, "every", "100").c_str()));
  if (configured.IsError() || jobId < 1 || backupJobId < 1 || media.empty() || target.empty()) {
    if (configured.IsError())
      std::fprintf(stderr, "restore_agent: %s\n", configured.AsString().c_str());
    std::fprintf(stderr,
                 "usage: %s -j <job id> -jt <token> -cn <client> -media <folder>"
                 " -backup <backup job id> -dest <folder> [-update <files>] [-every <files>]\n",
                 argv[0]);
    return 2;
  }
  const std::string hubmaster = hubmasterHostName();
  if (hubmaster.empty()) {
    std::fprintf(stderr, "restore_agent: this machine knows no Hubmaster\n");
    return 2;
  }

  CRestoreJobManagerRegistration registration;
  CZuError err = registration.SetJobInformation(jobId, hubmaster.c_str(), client.c_str(),
                                                token.c_str(), OXS_PLATFORMTYPE_CLIENT);
  if (!err.IsError()) err = registration.Register();
  if (err.IsError()) {
    std::fprintf(stderr, "restore_agent: cannot set up job %lld: %s\n", jobId,
                 err.AsString().c_str());
    return 2;
  }
  // The end of the work goes to OXD on every way out, an exception included;
  // finish reports what OXD said on the ordinary ones.
  CRegistrationGuard guard(registration);
  auto finish = [&guard](int status) {
    const CZuError unregistered = guard.UnRegister();
    if (unregistered.IsError())
      std::fprintf(stderr, "restore_agent: %s\n", unregistered.AsString().c_str());
    return status;
  };
  OXRstJobClient& job = *registration.GetRestoreJobClient();
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "restore_agent: job %lld: %s\n", jobId, why.c_str());
    job.updateInfo(true);
    job.complete(OXJOB_STATUS_FAILURE, 1, false, OXJOB_STATUS_FOR_JOB, OXPENDING_CAUSE_NONE);
    return finish(2);
  };

  // ---- Read the archive ----------------------------------------------------
  const std::vector<std::string> volumes = volumesOf(media, backupJobId);
  if (volumes.empty()) return fail("no volume of backup job " + std::to_string(backupJobId));
  std::vector<oxarchive::Entry> entries;
  for (const std::string& volume : volumes) {
    std::string why;
    if (!oxarchive::readVolume(volume, entries, &why)) return fail(volume + ": " + why);
  }
  long long bytes = 0;
  for (const oxarchive::Entry& e : entries) bytes += static_cast<long long>(e.data.size());
  if (!entries.empty()) job.setTotFiles2Xfer(static_cast<long long>(entries.size()));
  if (bytes > 0) job.setTotBytes2Xfer(bytes);
  job.setSubPhase(kRestorePhase);
  job.setPercentage(0);
  if (!job.updateInfo(true)) return fail("the Job Manager did not take the restore's size");

  // ---- Restore -------------------------------------------------------------
  if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + target);
  const int root = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail("cannot open " + target);
  long long done = 0, failures = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const oxarchive::Entry& e = entries[i];
    job.setActiveFile(e.path.c_str());
    if (e.damaged) {
      std::fprintf(stderr,
                   "restore_agent: job %lld: [%s] changed while it was backed up; not restored\n",
                   jobId, e.path.c_str());
      job.setNumFailures2Add(1);
      ++failures;
    } else if (!restoreEntry(root, e)) {
      std::fprintf(stderr, "restore_agent: job %lld: cannot restore [%s]: %s\n", jobId,
                   e.path.c_str(), std::strerror(errno));
      job.setNumFailures2Add(1);
      ++failures;
    } else {
      ++done;
      job.setNumSuccessful2Add(1);
      if (!e.data.empty()) {
        job.setUncompBytes2Add(static_cast<long long>(e.data.size()));
        job.setPhysicalWriteBytesToAdd(static_cast<long long>(e.data.size()));
      }
    }
    job.setPercentage(static_cast<int>((i + 1) * 100 / entries.size()));
    if (done > 0 && done % every == 0) job.setRestartString(restartText(done, e.path).c_str());
    if ((i + 1) % static_cast<size_t>(updateEvery) == 0) job.updateInfo(false);
  }
  close(root);
  job.setPercentage(100);
  if (!job.updateInfo(true)) std::fprintf(stderr, "restore_agent: final update not acknowledged\n");
  job.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_PHASE, OXPENDING_CAUSE_NONE);
  const OXJobStatus status = failures == 0 ? OXJOB_STATUS_SUCCESS : OXJOB_STATUS_PARTIAL_SUCCESS;
  const bool completed = job.complete(status, 1, false, OXJOB_STATUS_FOR_JOB, OXPENDING_CAUSE_NONE);
  std::printf("restore_agent: job %lld: %lld files restored, %lld failed, into %s\n", jobId, done,
              failures, target.c_str());
  if (!completed) return finish(2);
  return finish(failures == 0 ? 0 : 1);
}
