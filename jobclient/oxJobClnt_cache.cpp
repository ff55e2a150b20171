// The job cache bridge: on cloud laptop clients the job's data lives in the
// local job cache of the client-cache library instead of at the Job Manager.
// Records that would have gone out are written into the job's cache, and
// requests are answered from it.

#include "jobclient/oxJobClnt_cache.h"

#include <cstring>
#include <string>

#include <boost/shared_ptr.hpp>

#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt.h"
#include "platform/CZuLibrary.h"
#include "platform/EvEvent.h"
#include "platform/OXPlatformInfo.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
constexpr const char* kJobSvrTag = "JobSvr Obj";

// The one query kind answered with job data. A query of another kind gets a response object with
// no job added to it.
constexpr int kQueryJobInfo = 1;

// XML addresses of the job information exchange.
constexpr int kReqQueryListIndex = 2;
constexpr int kQueryKindIndex = 1;
constexpr int kQueryJobIdIndex = 2;
constexpr int kRespJobListIndex = 2;
constexpr int kInfoJobIdIndex = 2;
constexpr int kInfoStatusIndex = 8;
constexpr int kInfoDispositionIndex = 9;

// Null until a load has fully succeeded, then unchanged for the rest of the process. It is atomic
// so that later calls can read it without taking the mutex.
std::atomic<GetCacheManagerInstanceFn> gCacheManagerEntry{nullptr};
// Serializes loading the cache library; gCacheManagerEntry is read without it.
std::mutex gCacheManagerLoadMutex;

// The format must take exactly one string. Without a log writer the line is dropped, so the loader
// can run before logging is set up.
void logWriterLine(const char* format, const std::string& argument) {
  if (g_ptrLogWriter != nullptr)
    g_ptrLogWriter->Write(0, FX_CODE_LOCATION, format, argument.c_str());
}

// Reaches the client's job cache. No cache manager: false without a line.
bool reachJobCache(EvEvent& debugEvent, long long jobId, int level, const char* tag,
                   const char* failureFormat, boost::shared_ptr<ICache>& cache) {
  CCacheManager* manager = getCacheManager();
  if (manager == nullptr) return false;
  CZuError err = manager->getJobCache(jobId, cache);
  // A call that reports no error but hands back no cache counts as a failure too. The reset keeps
  // the rule that callers hold a cache exactly when they got true. The failure format must have
  // one %s, for the error text.
  if (err.IsError() || !cache) {
    debugEvent.DebugLvl(tag, level, jobId, failureFormat, err.AsString().c_str());
    cache.reset();
    return false;
  }
  return true;
}

// A record's text reference is present whenever it points at a text, empty
// or not: absent and empty are different things in a record.
bool present(const char* text) { return text != nullptr; }

}  // namespace

namespace oxjobcache {

GetCacheManagerInstanceFn loadCacheManagerEntry(std::atomic<GetCacheManagerInstanceFn>& entry,
                                                std::mutex& loadMutex) {
  // Pairs with the release store at the end: a thread that sees the pointer here also sees the
  // finished load behind it, and skips the mutex.
  GetCacheManagerInstanceFn known = entry.load(std::memory_order_acquire);
  if (known != nullptr) return known;
  std::lock_guard<std::mutex> guard(loadMutex);
  // Second look, now under the mutex: another thread may have finished the load while this one
  // waited. Without it the library would be loaded twice. Relaxed order is enough because the
  // mutex already orders the two threads.
  known = entry.load(std::memory_order_relaxed);
  if (known != nullptr) return known;

  const std::string fileName = CZuLibrary::GetLibraryNameForName(kClientCacheLibraryName);
  std::string folder = OXPlatformInfo(OXPI_Focus::getFocus()).getCacheLibraryFolder();
  // Joins with exactly one slash: "/opt/cache" and "/opt/cache/" give the same path. An empty
  // folder gets no slash, since that would turn the bare name into a path at the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // Without a folder the name stays relative, which the loader refuses:
  // a search path is never consulted.
  const std::string path = folder + fileName;

  // Kept mapped once found: the entry point and the caches it hands out
  // live as long as the process.
  CZuLibrary library(false);
  CZuError err = library.Load(path);
  if (err.IsError()) {
    logWriterLine("Failed to load %s.", path);
    logWriterLine("%s", err.AsString());
    library.Free();
    return nullptr;
  }
  GetCacheManagerInstanceFn function = nullptr;
  // The library alone is not enough: without the entry point it is freed again and nothing is
  // stored, so the next call starts over from the load.
  err = library.GetAddress(kClientCacheEntryPoint, function);
  if (err.IsError() || function == nullptr) {
    logWriterLine("Failed to find getInstance in %s.", path);
    library.Free();
    return nullptr;
  }
  // Stored last, after both the load and the lookup have succeeded. Published any earlier, the
  // unlocked read above could hand out an entry that is not ready.
  entry.store(function, std::memory_order_release);
  return function;
}

// Works on strings alone and touches no cache. The merged argument is written just when the result
// is kUpdated; with the other two results it keeps what the caller had in it.
RestartMerge mergeRestartString(const std::string& current, int rcId, const std::string& text,
                                std::string& merged) {
  static const std::string kSegment = "-o ";
  if (rcId < 0) return RestartMerge::kInvalid;
  // Stream 0 goes in front without a search for its key: "-o 1|abc" with text "x" becomes "-o
  // 0|x-o -o 1|abc". This stands before the test for an empty text, so an empty text changes the
  // value here.
  if (rcId == 0) {
    merged = kSegment + "0|" + text + kSegment + current;
    return RestartMerge::kUpdated;
  }
  // For the other streams an empty text carries no checkpoint, and the one already cached is kept.
  if (text.empty()) return RestartMerge::kUnchanged;

  // The key ends with its "|": "-o 1" alone would also find stream 12.
  const std::string key = kSegment + std::to_string(rcId) + "|";
  // With stream 1 the key is "-o 1|", which is not found in "-o 12|a". The new segment is then
  // appended, giving "-o 12|a-o 1|b" for text "b".
  const std::string::size_type start = current.find(key);
  if (start == std::string::npos) {
    merged = current + key + text;
    return RestartMerge::kUpdated;
  }
  const std::string::size_type end = start + key.size();
  // The segment runs up to the next "-o " or to the end of the value, so a text must not contain
  // that sequence itself.
  const std::string::size_type next = current.find(kSegment, end);
  const std::string segment =
      current.substr(end, next == std::string::npos ? std::string::npos : next - end);
  // Only this stream's own segment decides: the same text in another
  // stream's segment must not stop this stream's checkpoint from moving on.
  if (segment == text || segment == " " + text + " ") return RestartMerge::kUnchanged;
  // In "-o 1|a-o 2|b", text "c" for stream 1 finds end 5 and next 6 and gives "-o 1| c -o 2|b".
  // Text "d" for stream 2 finds no next segment and gives "-o 1|a-o 2|d", without blanks.
  if (next == std::string::npos)
    merged = current.substr(0, end) + text;
  else
    merged = current.substr(0, end) + " " + text + " " + current.substr(next);
  return RestartMerge::kUpdated;
}

}  // namespace oxjobcache

// Null means either that this is not a cloud laptop client or that the library could not be
// loaded; callers cannot tell which. After a failed load, each further call tries again.
CCacheManager* getCacheManager() {
  // Only cloud laptop clients keep a job cache; a job that is merely logged
  // to disk has none.
  if (!OXPlatformInfo(OXPI_Focus::getFocus()).IsCloudLaptopClient()) return nullptr;
  GetCacheManagerInstanceFn entry =
      oxjobcache::loadCacheManagerEntry(gCacheManagerEntry, gCacheManagerLoadMutex);
  return entry != nullptr ? entry() : nullptr;
}

bool OXJobClient::UpdateCacheIfRequired(int type, unsigned char* record) {
  boost::shared_ptr<ICache> cache;
  if (!reachJobCache(debugEvent, jobId, 1, kTag, "Failed to get Job Cache [%s]", cache))
    return false;
  if (record == nullptr) return true;

  // Individual writes are not checked: a failed one leaves the cache as it
  // was, and the job goes on as it would after a lost periodic update.
  if (static_cast<uint32_t>(type) == JMNWJobCompleteToJM61::kType) {
    const JMNWJobCompleteToJM61* complete = reinterpret_cast<const JMNWJobCompleteToJM61*>(record);
    const long statusFor = complete->statusFor;
    const long status = complete->jobStatus;
    cache->setInt(JOBCACHE_ID_PHASE_STATUS_FOR, statusFor);
    cache->setInt(JOBCACHE_ID_PHASE_STATUS, status);
    debugEvent.DebugLvl(kTag, 1, jobId,
                        "Updating Cache JOBCACHE_ID_PHASE_STATUS_FOR=[%ld] "
                        "JOBCACHE_ID_PHASE_STATUS=[%ld]",
                        statusFor, status);
  } else if (static_cast<uint32_t>(type) == JMNWBkpJobUpdate111::kType) {
    const JMNWBkpJobUpdate111* update = reinterpret_cast<const JMNWBkpJobUpdate111*>(record);
    if ((update->flags & bkp_flags::kPhaseParams) != 0 && present(update->phaseParams)) {
      // One append in the cache, so parameters written by another thread or
      // process at the same time are kept, and a failed read never turns
      // the value into this record's parameters alone.
      cache->appendString(JOBCACHE_ID_PHASE_PARAMETER, std::string(" ") + update->phaseParams);
      debugEvent.DebugLvl(kTag, 1, jobId, "Updating Cache JOBCACHE_ID_PHASE_PARAMETER=[%s]",
                          update->phaseParams);
    }
    if ((update->flags & bkp_flags::kRestartString) != 0 && present(update->restartString)) {
      debugEvent.DebugLvl(kTag, 1, jobId, "Updating Cache JOBCACHE_ID_RESTART_STRING=[%s]",
                          update->restartString);
      updateRestartStringInCache(update->streamNumber, update->restartString);
    }
    if ((update->flagsEx & bkp_flags_ex::kNumStreams) != 0) {
      const long long streams = static_cast<long long>(update->numStreams);
      cache->setInt64(JOBCACHE_ID_STREAMNUM, streams);
      debugEvent.DebugLvl(kTag, 1, jobId, "Updating Cache JOBCACHE_ID_STREAMNUM=[%lld]", streams);
    }
    if ((update->flagsEx2 & bkp_flags_ex2::kPostOperationPhase) != 0) {
      cache->setBool(JOBCACHE_ID_JOB_RUN_POSTOP, true);
      debugEvent.DebugLvl(kTag, 1, jobId, "Updating Cache JOBCACHE_ID_JOB_RUN_POSTOP=[True]");
    }
  }
  return true;
}

bool OXJobClient::QueryCacheIfRequired(int type, unsigned long& replyType, unsigned char* reply) {
  boost::shared_ptr<ICache> cache;
  if (!reachJobCache(debugEvent, jobId, 1, kTag, "Failed to get Job Cache [%s]", cache))
    return false;
  if (static_cast<uint32_t>(type) == JMNWLookupRestartString90::kType) {
    std::string restartString;
    // A restart string that cannot be read is no answer: taken as empty, the
    // job would start again from the beginning.
    if (!getRestartStringFromCache(restartString)) return false;
    replyType = JMNWLookupRestartStringResp::kType;
    if (reply != nullptr) {
      JMNWLookupRestartStringResp* response = reinterpret_cast<JMNWLookupRestartStringResp*>(reply);
      response->errorCode = 0;
      // The caller frees it with delete[], as it does a decoded reply's text.
      char* copy = new char[restartString.size() + 1];
      std::memcpy(copy, restartString.c_str(), restartString.size() + 1);
      response->restartString = copy;
    }
  }
  return true;
}

bool OXJobClient::getRestartStringFromCache(std::string& restartString) {
  boost::shared_ptr<ICache> cache;
  if (!reachJobCache(debugEvent, jobId, 0, kTag,
                     "OXJobClient::getRestartStringFromCache() Failed to get Job Cache [%s]",
                     cache))
    return false;
  std::string value;
  const CZuError err = cache->getString(JOBCACHE_ID_RESTART_STRING, value);
  // Absent is a job that has not checkpointed yet; anything else is a read
  // that failed.
  if (err.IsError() && err.GetSystemError() != oxerr::kNoFile) {
    debugEvent.DebugLvl(kTag, 0, jobId,
                        "OXJobClient::getRestartStringFromCache() Failed to read "
                        "JOBCACHE_ID_RESTART_STRING [%s]",
                        err.AsString().c_str());
    return false;
  }
  debugEvent.DebugLvl(kTag, 1, jobId,
                      "OXJobClient::getRestartStringFromCache() Cache "
                      "JOBCACHE_ID_RESTART_STRING=[%s]",
                      value.c_str());
  restartString = value;
  debugEvent.DebugLvl(kTag, 2, jobId,
                      "OXJobClient::getRestartStringFromCache() Got restart string as [%s]",
                      restartString.c_str());
  return true;
}

// The text is taken by value as the interface declares it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool OXJobClient::updateRestartStringInCache(int rcId, std::string restartText) {
  boost::shared_ptr<ICache> cache;
  if (!reachJobCache(debugEvent, jobId, 0, kTag,
                     "OXJobClient::updateRestartStringInCache() Failed to get Job Cache [%s]",
                     cache))
    return false;
  if (rcId < 0) {
    debugEvent.DebugLvl(kTag, 0, jobId,
                        "OXJobClient::updateRestartStringInCache() Invalid RcID [%d]", rcId);
    return false;
  }

  // The streams of one job checkpoint from several threads and processes
  // into the one value: the read, the merge and the write are one
  // transaction in the cache, or a stream's segment would be lost to a
  // writer that read the value before it.
  struct Merge {
    int rcId;
    const std::string* text;
    oxjobcache::RestartMerge result;
    std::string merged;
  } merge{rcId, &restartText, oxjobcache::RestartMerge::kUnchanged, std::string()};
  const CacheStringUpdate apply = [](void* context, const std::string& current,
                                     std::string& updated) {
    Merge& m = *static_cast<Merge*>(context);
    m.result = oxjobcache::mergeRestartString(current, m.rcId, *m.text, updated);
    if (m.result != oxjobcache::RestartMerge::kUpdated) return false;
    m.merged = updated;
    return true;
  };
  const CZuError err = cache->updateString(JOBCACHE_ID_RESTART_STRING, apply, &merge);
  if (err.IsError()) {
    // Nothing was written: the other streams' segments are as they were.
    debugEvent.DebugLvl(kTag, 0, jobId,
                        "OXJobClient::updateRestartStringInCache() Failed to update "
                        "JOBCACHE_ID_RESTART_STRING [%s]",
                        err.AsString().c_str());
    return false;
  }
  if (merge.result == oxjobcache::RestartMerge::kUnchanged) {
    debugEvent.DebugLvl(kJobSvrTag, 3, jobId,
                        "Input string is already in restart string, no need to update string.");
    return true;
  }
  if (rcId == 0)
    debugEvent.DebugLvl(kTag, 0, jobId,
                        "OXJobClient::updateRestartStringInCache() Restart string for RcID 0 is "
                        "[%s]",
                        restartText.c_str());
  debugEvent.DebugLvl(kTag, 2, jobId,
                      "OXJobClient::updateRestartStringInCache() Updated Cache "
                      "JOBCACHE_ID_RESTART_STRING=[%s]",
                      merge.merged.c_str());
  return true;
}

CZuError OXJobClient::getJobInfoXMLResponseFromCache(JobManager::JobInfoReq* request,
                                                     CNMessageBase** response) {
  CCacheManager* manager = getCacheManager();
  if (manager == nullptr)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 1, "CCacheManager is NULL.");
  if (request == nullptr || response == nullptr) return CZuError();

  const CNMessageList* queries = static_cast<const JobManager::JobInfoReq*>(request)->getlistobject(
      kReqQueryListIndex, JobManager::JobInfoReq::kTagId, JobManager::key::kQueryInfo);
  if (queries == nullptr || queries->empty()) return CZuError();
  const CNMessageBase& query = queries->front();
  const uint32_t queryTag = JobManager::QueryInfo::kTagId;
  if (!query.isSet(kQueryKindIndex, queryTag, JobManager::key::kQueryKind)) return CZuError();

  JobManager::JobInfoResp* answer = new JobManager::JobInfoResp();
  const int64_t kind = query.getint64(kQueryKindIndex, queryTag, JobManager::key::kQueryKind);
  if (static_cast<int32_t>(kind) != kQueryJobInfo) {
    *response = answer;
    return CZuError();
  }

  const long long queriedJob = query.getint64(kQueryJobIdIndex, queryTag, JobManager::key::kJobId);
  JobManager::JobInfo info;
  boost::shared_ptr<ICache> cache;
  CZuError err = manager->getJobCache(queriedJob, cache);
  if (err.IsError() || !cache) {
    delete answer;
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 2, "Job not found in cache.");
  }
  const uint32_t infoTag = JobManager::JobInfo::kTagId;
  info.setint64(kInfoJobIdIndex, infoTag, JobManager::key::kJobId, queriedJob);
  info.setint64(kInfoStatusIndex, infoTag, JobManager::key::kJobStatus, 1);
  info.setint64(kInfoDispositionIndex, infoTag, JobManager::key::kSecondDisposition, 1);
  answer
      ->getlistobject(kRespJobListIndex, JobManager::JobInfoResp::kTagId, JobManager::key::kJobInfo,
                      true)
      ->push_back(info);
  *response = answer;
  return CZuError();
}
