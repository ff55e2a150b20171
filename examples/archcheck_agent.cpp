// An archive-check agent: it reads back every volume a backup job wrote
// (see archive.h), one stream per volume, checks each entry, and reports
// the job through an OXArchCheckReporter, so that the reading never waits
// for the Job Manager: the amounts go in periodic reports that coalesce
// while the Job Manager is slow or away, and each stream's end, the restart
// string and the completion wait in the reporter's outbox until they went
// out.
//
//   archcheck_agent -j <job id> -jt <token> -media <folder>
//                   -backup <backup job id> [-update <files>]
//
// The job is reported to the Hubmaster of the instance named by
// OX_INSTANCE_DIR. Volume n is stream n of copy 1; every -update entries
// (default 20) the stream's amounts go out, and the end of a volume ends
// its stream and leaves "v1;volume=<n>" as the restart string.
//
// Exit status: 0 every entry whole, 1 some entries damaged, 2 failure
// (a volume that cannot be read, or the job could not be reported).

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "jobtypes/OXArchCheckClnt.h"
#include "jobtypes/OXJobReporter.h"
#include "platform/CCommandLineArguments.h"
#include "platform/OXPlatformInfo.h"

namespace {

// The operation type of an archive check at this installation's Job Manager.
constexpr OXOpType kArchiveCheck = static_cast<OXOpType>(31);
constexpr int kCopy = 1;
const OXStreamStatus kStreamRunning = static_cast<OXStreamStatus>(1);
const OXStreamStatus kStreamDone = static_cast<OXStreamStatus>(2);
const OXStreamStatus kStreamFailed = static_cast<OXStreamStatus>(3);

std::string option(const CCommandLineArguments& args, const char* name,
                   const std::string& fallback = std::string()) {
  std::string value;
  return args.GetOption(name, value).IsError() ? fallback : value;
}

std::string volumePath(const std::string& media, const std::string& backupJob, int n) {
  char name[64];
  std::snprintf(name, sizeof name, "_%03d.oxa", n);
  return media + "/job" + backupJob + name;
}

}  // namespace

int main(int argc, char** argv) {
  const CCommandLineArguments args(argc, argv);
  const long long jobId = std::atoll(option(args, "j").c_str());
  const std::string token = option(args, "jt");
  const std::string media = option(args, "media");
  const std::string backupJob = option(args, "backup");
  const long long every = std::max(1LL, std::atoll(option(args, "update", "20").c_str()));
  if (jobId <= 0 || token.empty() || media.empty() || backupJob.empty()) {
    std::fprintf(stderr,
                 "usage: archcheck_agent -j <job id> -jt <token> -media <folder> "
                 "-backup <backup job id> [-update <files>]\n");
    return 2;
  }

  // The volumes and their sizes first: the percentage goes by bytes read.
  std::vector<std::string> volumes;
  long long totalBytes = 0;
  for (int n = 1;; ++n) {
    struct stat st {};
    const std::string path = volumePath(media, backupJob, n);
    if (stat(path.c_str(), &st) != 0) break;
    volumes.push_back(path);
    totalBytes += st.st_size;
  }

  OXArchCheckClient client;
  const std::string hubmaster = OXPlatformInfo().getHubmasterHostName();
  if (!client.init(kArchiveCheck, hubmaster.c_str(), jobId, token.c_str())) {
    std::fprintf(stderr, "archcheck_agent: the job client cannot be set up for %s\n",
                 hubmaster.c_str());
    return 2;
  }

  long long files = 0, damaged = 0, readBytes = 0;
  bool unreadable = volumes.empty();
  OXJobReporterCounters counters;
  {
    OXArchCheckReporter reporter(client);
    reporter.set([total = totalBytes](OXArchCheckClient& c) { c.setTotalDataToProcess(total); });
    for (size_t i = 0; i < volumes.size(); ++i) {
      const int stream = static_cast<int>(i) + 1;
      const int rcid = 100 + stream;  // the volume's media, as this demo names it
      reporter.set(
          [=](OXArchCheckClient& c) { c.addBeginStreamNumber(stream, rcid, kStreamRunning, 0); });
      reporter.sendStreamMessage();

      std::vector<oxarchive::Entry> entries;
      std::string why;
      const bool whole = oxarchive::readVolume(volumes[i], entries, &why);
      if (!whole) {
        std::fprintf(stderr, "archcheck_agent: %s: %s\n", volumes[i].c_str(), why.c_str());
        unreadable = true;
      }
      struct stat st {};
      stat(volumes[i].c_str(), &st);
      const long long volumeBytes = st.st_size;
      long long counted = 0;
      for (size_t k = 0; k < entries.size(); ++k) {
        const long long bytes = static_cast<long long>(entries[k].data.size());
        if (entries[k].damaged) ++damaged;
        ++files;
        // The volume's bytes spread over its entries, for the percentage.
        const long long share = k + 1 == entries.size()
                                    ? volumeBytes - counted
                                    : volumeBytes * static_cast<long long>(k + 1) /
                                              static_cast<long long>(entries.size()) -
                                          counted;
        counted += share;
        readBytes += share;
        const int percent = totalBytes > 0 ? static_cast<int>(readBytes * 100 / totalBytes) : 100;
        reporter.set([=](OXArchCheckClient& c) {
          c.percentDone = percent;
          c.setStreamDataProcessed2(kCopy, stream, rcid, bytes, 0);
          c.addDataProcessed2(kCopy, bytes, 0, 0);
        });
        if (files % every == 0) reporter.updateInfo(kCopy, stream, false);
      }
      reporter.updateInfo(kCopy, stream, true);  // its last amounts; the stream ends
      reporter.addCompleteStream(rcid, whole ? kStreamDone : kStreamFailed, whole);
      reporter.setRestartString(("v1;volume=" + std::to_string(stream)).c_str());
    }
    reporter.sendUpdateInfoMessage(false);
    const OXJobStatus status = unreadable ? OXJOB_STATUS_FAILURE
                               : damaged  ? OXJOB_STATUS_PARTIAL_SUCCESS
                                          : OXJOB_STATUS_SUCCESS;
    reporter.complete(status, OXJOB_STATUS_FOR_JOB);
    if (!reporter.flush(60000)) unreadable = true;
    counters = reporter.counters();
  }
  std::printf(
      "archcheck_agent: job %lld: checked %lld files in %zu volumes, %lld damaged; reports queued "
      "%llu, sent %llu, coalesced %llu, dropped %llu\n",
      jobId, files, volumes.size(), damaged, static_cast<unsigned long long>(counters.queued),
      static_cast<unsigned long long>(counters.sent),
      static_cast<unsigned long long>(counters.coalesced),
      static_cast<unsigned long long>(counters.dropped));
  if (unreadable || counters.dropped != 0) return 2;
  return damaged != 0 ? 1 : 0;
}
