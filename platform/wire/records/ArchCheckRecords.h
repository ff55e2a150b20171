#pragma once
// Records of the archive-check job client: its fixed progress record and the
// small request that carries its XML updates and stream notices. Layouts are
// the machine's own; the descriptors in ArchCheckRecords.cpp give the wire
// form.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWArchCheckJobUpdate {
  static constexpr uint32_t kType = 0x1300008d;
  uint32_t updateFlags;
  uint32_t pad4;
  int64_t jobId;
  char* restartString;
  int32_t percentDone;
  uint32_t pad28;
  char* srcMediaAgent;
  uint64_t copyId;
  uint64_t reserved48;
  int64_t dataProcessed;
  int64_t totalDataToProcess;
  uint64_t mediaUsageTime;
  char jobToken[64];
  int32_t sourceStream;
  int32_t sourceRcid;
  int64_t totalToCopy;
  int64_t streamDataProcessed;
  uint64_t streamMediaUsageTime;
};

// Wraps one serialised XML message (bulk updates, stream notices).
struct JobUpdateXMLRequest {
  static constexpr uint32_t kType = 0x1300012d;
  int64_t jobId;
  char* xmlMessage;
};

#define OXJOB_ARC_AT_(S, m, off) static_assert(offsetof(S, m) == (off), #S "::" #m)

static_assert(sizeof(JMNWArchCheckJobUpdate) == 176, "JMNWArchCheckJobUpdate size");
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, updateFlags, 0);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, jobId, 8);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, restartString, 16);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, percentDone, 24);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, srcMediaAgent, 32);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, copyId, 40);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, reserved48, 48);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, dataProcessed, 56);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, totalDataToProcess, 64);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, mediaUsageTime, 72);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, jobToken, 80);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, sourceStream, 144);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, sourceRcid, 148);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, totalToCopy, 152);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, streamDataProcessed, 160);
OXJOB_ARC_AT_(JMNWArchCheckJobUpdate, streamMediaUsageTime, 168);

static_assert(sizeof(JobUpdateXMLRequest) == 16, "JobUpdateXMLRequest size");
OXJOB_ARC_AT_(JobUpdateXMLRequest, jobId, 0);
OXJOB_ARC_AT_(JobUpdateXMLRequest, xmlMessage, 8);

#undef OXJOB_ARC_AT_

// Change bits of JMNWArchCheckJobUpdate::updateFlags; an XML update entry carries
// the same bits at its index 1.
namespace arch_check_flags {
constexpr uint32_t kRestartString = 0x1;
constexpr uint32_t kDataProcessed = 0x4;
constexpr uint32_t kSrcMediaAgent = 0x8;
constexpr uint32_t kTotalDataToProcess = 0x20;
constexpr uint32_t kTotalToCopy = 0x40;
constexpr uint32_t kStreamDataProcessed = 0x80;
constexpr uint32_t kStreamReport = kStreamDataProcessed | kDataProcessed;
}  // namespace arch_check_flags

namespace oxwire {

extern const RecordDesc kArchCheckRecords[];
extern const size_t kArchCheckRecordCount;

}  // namespace oxwire
