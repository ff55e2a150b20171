#pragma once
// Records of the index restore client: the job request and the Job Manager's
// acceptance that carries the job id in its second word.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWIndRstRequest70 {
  static constexpr uint32_t kType = 0x130000c8;
  int64_t requestArg1;
  int64_t requestArg2;
  int64_t requestArg3;
  int64_t requestArg4;
  char* mediaAgent;
};
static_assert(sizeof(JMNWIndRstRequest70) == 40, "JMNWIndRstRequest70 layout");
static_assert(offsetof(JMNWIndRstRequest70, requestArg2) == 8, "layout");
static_assert(offsetof(JMNWIndRstRequest70, requestArg3) == 16, "layout");
static_assert(offsetof(JMNWIndRstRequest70, requestArg4) == 24, "layout");
static_assert(offsetof(JMNWIndRstRequest70, mediaAgent) == 32, "layout");

// One of the replies to JMNWIndRstRequest70 (the others are JMNWAssignedJobId
// and JMNWJobIdReset); all are read into an area of kIndRstReplyAreaSize.
struct JMNWIndRstAccepted {
  static constexpr uint32_t kType = 0x13000004;
  int64_t reserved;
  int64_t jobId;
};
static_assert(sizeof(JMNWIndRstAccepted) == 16, "JMNWIndRstAccepted layout");
static_assert(offsetof(JMNWIndRstAccepted, jobId) == 8, "layout");

constexpr size_t kIndRstReplyAreaSize = 88;

namespace oxwire {
extern const RecordDesc kIndexRestoreRecords[];
extern const size_t kIndexRestoreRecordCount;
}  // namespace oxwire
