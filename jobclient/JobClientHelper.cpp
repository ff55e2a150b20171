/*
 * Looks up one job's details at the Job Manager through a client that lives only as long as the
 * call. GetJobInfoFromJobId does the exchange: it sets up the client, nests a query by job id
 * inside a request, sends it and takes the first job record out of the answer. The start-time and
 * disposition lookups hand it an empty JobInfo and read their fields from the filled copy. When it
 * fails they push their own location onto its error and return that, leaving their output
 * parameters as they were.
 */
#include "jobclient/JobClientHelper.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "jobclient/oxJobClnt.h"
#include "platform/OXPlatformInfo.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

// The locations these errors carry are the ones the installation's support
// tools know them by, so they stay fixed whatever this file looks like.
constexpr const char* kSource = "JobClientHelper";
constexpr int kLineStartTime = 31;
constexpr int kLineDisposition = 42;
constexpr int kLineInitFailed = 57;
constexpr int kLineQueryFailed = 74;
constexpr int kLineNoJobInfo = 81;

#define HELPER_LOCATION(line) FXCodeLocation(kSource, __PRETTY_FUNCTION__, line)

constexpr int kRequestKindJobInfo = 2;
constexpr int kQueryKindByJobId = 1;

using JobManager::JobInfo;
using JobManager::JobInfoReq;
using JobManager::JobInfoResp;
using JobManager::QueryInfo;

// Field addresses of the job-information classes.
constexpr int kRequestKindIndex = 1;
constexpr int kQueryListIndex = 2;
constexpr int kQueryKindIndex = 1;
constexpr int kQueryJobIdIndex = 2;
constexpr int kJobInfoListIndex = 2;
// The indexes run against the names: the first disposition sits at 10 and the second at 9.
constexpr int kFirstDispositionIndex = 10;
constexpr int kSecondDispositionIndex = 9;
constexpr int kStartTimeIndex = 12;

// 100 ns units per second, and the seconds from 1601 to 1970 in those units.
constexpr int64_t kUnitsPerSecond = 10000000;
// The span is 134,774 days of 86,400 seconds, 11,644,473,600 seconds in all, times 10,000,000.
constexpr uint64_t kEpochOffset = 116444736000000000ull;

}  // namespace

CZuError CJobClientHelper::GetJobInfoFromJobId(const char* hubmasterName, long long jobId,
                                               CNMessageBase& jobInfo) {
  const int platformType = OXPlatformInfo(OXPI_Focus::getFocus()).getOXPlatformType();
  // Stands in for a null name in the error texts, which print it with %s; init still gets the
  // caller's pointer and rejects null itself.
  const char* hubmaster = hubmasterName != nullptr ? hubmasterName : "";

  OXJobClient client;
  // This init overload does not check the job id, so the client can run with id 0; the job asked
  // about travels only in the query.
  if (!client.init(hubmasterName, static_cast<OXS_PLATFORMTYPE>(platformType), 0)) {
    return FXErrorUtil::ErrorWin32(HELPER_LOCATION(kLineInitFailed), kErrInitFailed,
                                   "Failed to initialize OXJobClient, Hubmaster=[%s], "
                                   "PlatformType=[%d]",
                                   hubmaster, platformType);
  }

  QueryInfo query;
  query.setint64(kQueryKindIndex, QueryInfo::kTagId, JobManager::key::kQueryKind,
                 kQueryKindByJobId);
  query.setint64(kQueryJobIdIndex, QueryInfo::kTagId, JobManager::key::kJobId, jobId);
  JobInfoReq request;
  request.setint64(kRequestKindIndex, JobInfoReq::kTagId, JobManager::key::kRequestKind,
                   kRequestKindJobInfo);
  request.setlistobject(kQueryListIndex, JobInfoReq::kTagId, JobManager::key::kQueryInfo,
                        CNMessageList{query});

  CNMessageBase* received = nullptr;
  const bool answered = client.processXmlReq(request, &received);
  // Takes ownership before the outcome is tested, so a response is freed on every return below.
  std::unique_ptr<CNMessageBase> response(received);
  if (!answered || !response) {
    return FXErrorUtil::ErrorWin32(HELPER_LOCATION(kLineQueryFailed), kErrQueryFailed,
                                   "processXmlReq failed, Hubmaster=[%s], PlatformType=[%d], "
                                   "JobId=[%lld]",
                                   hubmaster, platformType, jobId);
  }

  // A response of another class has no such list, and so no job information.
  const CNMessageList* infos = static_cast<const CNMessageBase&>(*response).getlistobject(
      kJobInfoListIndex, JobInfoResp::kTagId, JobManager::key::kJobInfo);
  if (infos == nullptr || infos->empty()) {
    return FXErrorUtil::ErrorWin32(HELPER_LOCATION(kLineNoJobInfo), kErrNoJobInfo,
                                   "No JobInfo objects returned from query, Hubmaster=[%s], "
                                   "PlatformType=[%d], JobId=[%lld]",
                                   hubmaster, platformType, jobId);
  }
  if (jobInfo.getTagID() == JobInfo::kTagId) jobInfo = infos->front();
  return CZuError();
}

CZuError CJobClientHelper::GetJobStartTimeByJobId(const char* hubmasterName, long long jobId,
                                                  CTimeStamp& startTime) {
  JobInfo info;
  CZuError error = GetJobInfoFromJobId(hubmasterName, jobId, info);
  if (error.IsError()) {
    error.Push(HELPER_LOCATION(kLineStartTime));
    return error;
  }
  startTime = UnixSecondsToTimeStamp(
      info.getint64(kStartTimeIndex, JobInfo::kTagId, JobManager::key::kJobStartTime));
  return CZuError();
}

CZuError CJobClientHelper::GetJobDispositionByJobId(const char* hubmasterName, long long jobId,
                                                    int& firstDisposition, int& secondDisposition) {
  JobInfo info;
  CZuError error = GetJobInfoFromJobId(hubmasterName, jobId, info);
  if (error.IsError()) {
    error.Push(HELPER_LOCATION(kLineDisposition));
    return error;
  }
  firstDisposition = static_cast<int>(
      info.getint64(kFirstDispositionIndex, JobInfo::kTagId, JobManager::key::kFirstDisposition));
  secondDisposition = static_cast<int>(
      info.getint64(kSecondDispositionIndex, JobInfo::kTagId, JobManager::key::kSecondDisposition));
  return CZuError();
}

CTimeStamp CJobClientHelper::UnixSecondsToTimeStamp(int64_t unixSeconds) {
  // Without this test 0 would come out as 116444736000000000, the start of 1970, and a job without
  // a start time would seem to have one.
  if (unixSeconds == 0) return 0;
  // The limits work out to -11644473600 and 1833029933770 seconds. Values at or past them return
  // early, so neither the negation nor the multiplications below can overflow.
  constexpr int64_t kEarliest = -static_cast<int64_t>(kEpochOffset / kUnitsPerSecond);
  constexpr int64_t kLatest =
      static_cast<int64_t>((std::numeric_limits<uint64_t>::max() - kEpochOffset) / kUnitsPerSecond);
  if (unixSeconds <= kEarliest) return 0;
  if (unixSeconds >= kLatest) return std::numeric_limits<CTimeStamp>::max();
  // Times before 1970 are subtracted as a positive amount, because the result type is unsigned: -1
  // gives 116444735990000000.
  if (unixSeconds < 0) {
    return kEpochOffset - static_cast<uint64_t>(-unixSeconds) * kUnitsPerSecond;
  }
  // One second after the start of 1970 gives 116444736010000000.
  return static_cast<uint64_t>(unixSeconds) * kUnitsPerSecond + kEpochOffset;
}
