#pragma once
// Value types of the job client's interface. Most are the Job Manager's own
// numbers, which the library carries through unchanged: the enumerations name
// the values the library itself tests, and any other value of the underlying
// type may be passed with a cast.

#include <cstdint>
#include <vector>

// OXS_PLATFORMTYPE, the platform role of the local machine, comes from here.
#include "platform/OXPlatformInfo.h"

// Kind of a pending-cause message; the callers of the system pass 300.
enum EvMessageType : int32_t { EV_MESSAGE_TYPE_DEFAULT = 300 };

enum OXJobStatus : int32_t {
  OXJOB_STATUS_SUCCESS = 1,
  OXJOB_STATUS_FAILURE = 2,
  OXJOB_STATUS_PARTIAL_SUCCESS = 3,
  OXJOB_STATUS_KILLED = 4,
  OXJOB_STATUS_SUSPENDED = 5,
  OXJOB_STATUS_SUCCESS_WITH_WARNINGS = 14,
};

// 2: the status is that of the whole job; any other value names a phase.
enum OXJobStatusFor : int32_t {
  OXJOB_STATUS_FOR_PHASE = 1,
  OXJOB_STATUS_FOR_JOB = 2,
};

enum OXPendingCause : int32_t { OXPENDING_CAUSE_NONE = 0 };
enum OXJobState : int32_t { OXJOB_STATE_NONE = 0 };
enum JMGUIAlertColorLevel : int32_t { JM_GUI_ALERT_COLOR_NONE = 0 };
enum JMPendingCauseFlags : int32_t { JM_PENDING_CAUSE_FLAGS_NONE = 0 };
enum JMRestartLookupType : int32_t { JM_RESTART_LOOKUP_DEFAULT = 0 };

// The operation the Job Manager asks for when it stops a job.
enum OXJobCntlOp : int32_t { OXJOB_CNTL_OP_NONE = 0, OXJOB_CNTL_OP_KILL = 2 };

enum OXStreamStatus : int32_t { OXSTREAM_STATUS_NONE = 0 };
enum JMPipeLineType : int32_t { JM_PIPELINE_TYPE_NONE = 0 };

// Filled by freeStreams: 2 until an answer is read, then its status.
enum OXJobFreeResult : int32_t {
  OXJOB_FREE_RELEASED = 0,
  OXJOB_FREE_NOT_PROCESSED = 1,
  OXJOB_FREE_NO_ANSWER = 2,
};

// Data types of stream requests.
constexpr int OXA_DATATYPE_DATA = 1;
constexpr int OXA_DATATYPE_INDEX = 2;
constexpr int OXA_DATATYPE_LOGS = 4;
constexpr int OXA_DATATYPE_SNAPMETADATA = 6;
constexpr int OXA_DATATYPE_DMSQLLITE = 35;

// Request flags of the generic stream request (a bit set).
constexpr uint64_t JM_ALLOC_RESERVE_READER = 0x01;
constexpr uint64_t JM_ALLOC_EXCHANGE_RESERVE = 0x02;
constexpr uint64_t JM_ALLOC_ONE_ATTEMPT = 0x04;
constexpr uint64_t JM_ALLOC_DRAVO_COPY = 0x08;
constexpr uint64_t JM_ALLOC_NO_RUNNING_STREAMS = 0x10;

// Operation types carried by completion records.
enum OXOpType : int32_t {
  OXOP_BACKUP = 4,
  OXOP_RESTORE = 5,
  OXOP_HUBMASTER_DR_BACKUP = 11,
  OXOP_INDEX_RESTORE = 12,
  OXOP_SOFTWARE_UPDATE = 35,
  OXOP_SELECTIVE_DELETE = 38,
  OXOP_FILE_DATA_COLLECTION = 73,
  OXOP_LOG_COLLECTION = 92,
};

// Several jobs a status report names; null or empty: the client's own job.
typedef std::vector<long long> OXJobIdList;
