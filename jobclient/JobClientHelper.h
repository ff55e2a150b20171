#pragma once
// CJobClientHelper: one-call lookups of a job's information at the Job
// Manager by job id, for processes that hold no job client of their own.
//
// Each call creates a temporary OXJobClient for the Hubmaster, asks with a
// JobManager::JobInfoReq through its XML channel and keeps no state, so the
// helper may be used from any thread. Failures come back as a CZuError with
// the system error 87 (the client could not be set up), 774 (the query got no
// answer) or 1168 (the Job Manager returned no job information).

#include <cstdint>

#include "platform/CZuError.h"
#include "platform/oxjob_export.h"

class CNMessageBase;

// A point in time in 100-nanosecond units since 1 January 1601 (the Windows
// FILETIME form the Job Manager's peers exchange).
typedef uint64_t CTimeStamp;

class OXJOB_API CJobClientHelper {
 public:
  static constexpr int kErrInitFailed = 87;
  static constexpr int kErrQueryFailed = 774;
  static constexpr int kErrNoJobInfo = 1168;

  // The first JobManager::JobInfo the Job Manager returns for the job. It is
  // copied into `jobInfo` only when that is a JobManager::JobInfo; any other
  // message is left as it was (the result is still success).
  static CZuError GetJobInfoFromJobId(const char* hubmasterName, long long jobId,
                                      CNMessageBase& jobInfo);
  // The job's start time; a job without one gives 0.
  static CZuError GetJobStartTimeByJobId(const char* hubmasterName, long long jobId,
                                         CTimeStamp& startTime);
  // The job's two disposition values, each cut to 32 bits.
  static CZuError GetJobDispositionByJobId(const char* hubmasterName, long long jobId,
                                           int& firstDisposition, int& secondDisposition);

  // Unix seconds to the CTimeStamp form; 0 stays 0 (no time), and times
  // before 1601 or beyond the form's range are clamped to its ends.
  static CTimeStamp UnixSecondsToTimeStamp(int64_t unixSeconds);
};
