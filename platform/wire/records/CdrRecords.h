#pragma once
// Records of the continuous-replication job client: the replication state
// update, the start requests, the job query of a pair and the state the Job
// Manager hands back to a restarted replication process. Layouts are the
// machine's own; the descriptors in CdrRecords.cpp give the wire form.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWCdrJobUpdate {
  static constexpr uint32_t kType = 0x130000d0;
  int64_t jobId;
  int32_t pairId;
  // The number in a reserved member's name is its byte offset, here 12. Inserting or resizing a
  // member above it makes the name wrong and breaks the offset checks below.
  uint32_t reserved12;
  // Eight bytes wide here, while the response carries its status as a 32-bit int at the same
  // offset 16. The two records therefore need copying member by member, not as a block.
  uint64_t currentStatus;  // widened
  uint32_t reserved24;
  int32_t lastStateChangeTime;  // Unix seconds, cut to 32 bits
  uint32_t reserved32;
  int32_t updateTime;  // Unix seconds when built, cut to 32 bits
  uint32_t reserved40;
  // Takes up bytes 44 to 47 so that the pointer after it starts on an eight-byte boundary.
  uint32_t pad44;
  // The struct holds just the address and has no destructor, so the text must outlive every use of
  // the record, and releasing it is left to the code that fills the record.
  char* currentFile;  // null when empty
  uint64_t reserved56;
  int32_t currentSourceLogNumber;
  uint32_t reserved68;
  int32_t currentDestinationLogNumber;
  uint32_t reserved76;
  int32_t lastPlayedLogNumber;
  uint32_t reserved84;
  int32_t lastLogPlayedTime;  // cut to 32 bits
  // Bridges the gap up to the throughput value: 92 + 12 = 104.
  uint8_t reserved92[12];
  float currentThroughput;
  uint32_t reserved108;
  // In this record dataTransfered (112) comes before dataToTransfer (120); the response has them
  // the other way round, at 96 and 88. Both are int64_t, so the compiler will not notice a mix-up.
  int64_t dataTransfered;
  int64_t dataToTransfer;
  int64_t numberOfFilesToTransfer;
  int64_t numberOfTransferedFiles;
  int32_t abortReason;
  uint32_t reserved148;
  char jobToken[64];
  uint64_t reserved216;
  uint64_t updateFlags;
};

// A replication start (requestKind 1, id = pair id) or an attempt start
// (requestKind 0, id = job id).
struct JMNWCdrJobRequest {
  static constexpr uint32_t kType = 0x130000d1;
  int64_t id;
  uint32_t requestKind;
  // Alignment ahead of the 64-bit oldStatus. It has no offset check of its own, but a shift here
  // would fail the check that puts oldStatus at 16.
  uint32_t pad12;
  uint64_t oldStatus;
  uint64_t newStatus;
  uint64_t newPhase;
};

// Asks by pair (jobId 0) for the pair's job id, or by job (pairId 0) for the
// replication state.
struct JMNWCdrJobQuery {
  static constexpr uint32_t kType = 0x130000d5;
  int64_t jobId;
  int64_t pairId;
};

// jobId 0 means the Job Manager could not retrieve the state.
struct JMNWCDRJobStateResponse {
  static constexpr uint32_t kType = 0x130000d6;
  int64_t jobId;
  int64_t pairId;  // only the low 32 bits are used
  int32_t currentStatus;
  uint32_t reserved20;
  int32_t lastStateChangeTime;
  uint32_t reserved28;
  int32_t stateExtra;
  uint32_t reserved36;
  float currentThroughput;
  uint32_t reserved44;
  int32_t currentPhase;
  uint32_t reserved52;
  int32_t currentSourceLogNumber;
  uint32_t reserved60;
  int32_t currentDestinationLogNumber;
  uint32_t reserved68;
  int32_t lastPlayedLogNumber;
  uint32_t reserved76;
  int32_t lastLogPlayedTime;
  uint32_t reserved84;
  int64_t dataToTransfer;
  int64_t dataTransfered;
  int32_t abortReason;
  uint32_t reserved108;
  int64_t numberOfFilesToTransfer;
  int64_t numberOfTransferedFiles;
  // The name is stored inside the response, not behind a pointer as in the update, so nothing has
  // to be freed separately. With a terminator it holds at most 259 characters.
  char currentFile[260];
  // 128 + 260 = 388 is not a multiple of eight; these four bytes make up the 392 that the
  // alignment of the int64_t members requires.
  uint32_t pad388;
};

// The operands are turned into text for the message, so a failing check names its member, for
// example "JMNWCdrJobUpdate::pairId".
#define OXJOB_CDR_AT_(S, m, off) static_assert(offsetof(S, m) == (off), #S "::" #m)

// The size check catches what offset checks cannot, a member added after the last one: updateFlags
// starts at 224 and its eight bytes end the record at 232.
static_assert(sizeof(JMNWCdrJobUpdate) == 232, "JMNWCdrJobUpdate size");
OXJOB_CDR_AT_(JMNWCdrJobUpdate, jobId, 0);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, pairId, 8);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved12, 12);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, currentStatus, 16);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved24, 24);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, lastStateChangeTime, 28);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved32, 32);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, updateTime, 36);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved40, 40);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, currentFile, 48);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved56, 56);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, currentSourceLogNumber, 64);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved68, 68);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, currentDestinationLogNumber, 72);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved76, 76);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, lastPlayedLogNumber, 80);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved84, 84);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, lastLogPlayedTime, 88);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved92, 92);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, currentThroughput, 104);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved108, 108);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, dataTransfered, 112);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, dataToTransfer, 120);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, numberOfFilesToTransfer, 128);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, numberOfTransferedFiles, 136);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, abortReason, 144);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved148, 148);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, jobToken, 152);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, reserved216, 216);
OXJOB_CDR_AT_(JMNWCdrJobUpdate, updateFlags, 224);

static_assert(sizeof(JMNWCdrJobRequest) == 40, "JMNWCdrJobRequest size");
OXJOB_CDR_AT_(JMNWCdrJobRequest, id, 0);
OXJOB_CDR_AT_(JMNWCdrJobRequest, requestKind, 8);
OXJOB_CDR_AT_(JMNWCdrJobRequest, oldStatus, 16);
OXJOB_CDR_AT_(JMNWCdrJobRequest, newStatus, 24);
OXJOB_CDR_AT_(JMNWCdrJobRequest, newPhase, 32);

static_assert(sizeof(JMNWCdrJobQuery) == 16, "JMNWCdrJobQuery size");
OXJOB_CDR_AT_(JMNWCdrJobQuery, jobId, 0);
OXJOB_CDR_AT_(JMNWCdrJobQuery, pairId, 8);

static_assert(sizeof(JMNWCDRJobStateResponse) == 392, "JMNWCDRJobStateResponse size");
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, jobId, 0);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, pairId, 8);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentStatus, 16);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved20, 20);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, lastStateChangeTime, 24);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved28, 28);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, stateExtra, 32);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved36, 36);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentThroughput, 40);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved44, 44);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentPhase, 48);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved52, 52);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentSourceLogNumber, 56);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved60, 60);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentDestinationLogNumber, 64);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved68, 68);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, lastPlayedLogNumber, 72);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved76, 76);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, lastLogPlayedTime, 80);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved84, 84);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, dataToTransfer, 88);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, dataTransfered, 96);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, abortReason, 104);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, reserved108, 108);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, numberOfFilesToTransfer, 112);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, numberOfTransferedFiles, 120);
OXJOB_CDR_AT_(JMNWCDRJobStateResponse, currentFile, 128);

#undef OXJOB_CDR_AT_

// Change bits of JMNWCdrJobUpdate::updateFlags.
namespace cdr_update_flags {
constexpr uint64_t kStatus = 0x1;
constexpr uint64_t kStateChangeTime = 0x2;
constexpr uint64_t kCurrentFile = 0x8;
constexpr uint64_t kSourceLogNumber = 0x10;
constexpr uint64_t kDestinationLogNumber = 0x20;
constexpr uint64_t kLastPlayedLogNumber = 0x40;
constexpr uint64_t kLastLogPlayedTime = 0x80;
constexpr uint64_t kDataTransfered = 0x100;
constexpr uint64_t kDataToTransfer = 0x200;
constexpr uint64_t kFilesToTransfer = 0x400;
constexpr uint64_t kTransferedFiles = 0x800;
constexpr uint64_t kThroughput = 0x1000;
constexpr uint64_t kAbortReason = 0x2000;
constexpr uint64_t kCriticalUpdate = 0x1000000;
}  // namespace cdr_update_flags

namespace oxwire {

// The array is declared without a bound, so sizeof cannot be applied to it from here; callers need
// kCdrRecordCount to know where it ends.
extern const RecordDesc kCdrRecords[];
extern const size_t kCdrRecordCount;

}  // namespace oxwire
