#pragma once
// Update records of the administrative job clients (virtual machine
// management, disaster-recovery orchestration, block-level replication
// operations, log collection, software update, library operations, selective
// delete, file-data collection). Layouts are the machine's own; the
// descriptors in AdminRecords.cpp give the wire form.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWVMProvisioningUpdate100 {
  static constexpr uint32_t kType = 0x1300010d;
  int64_t jobId;
  int32_t percentComplete;
  int32_t opType;
  int64_t childJobId;
  uint32_t updateFlags;
  uint32_t pad28;
  char* clientNameToDelete;  // null when empty
  int32_t preemptability;
  uint32_t pad44;
};

// The layout that three administrative updates share; each is its own type
// so that the type code travels with the struct.
struct JMNWPercentCompleteUpdate {
  int64_t jobId;
  int32_t percentComplete;
  uint32_t pad12;
};
struct JMNWDROrchestrationUpdate : JMNWPercentCompleteUpdate {
  static constexpr uint32_t kType = 0x1300012f;
};
struct JMNWBLROperationUpdate : JMNWPercentCompleteUpdate {
  static constexpr uint32_t kType = 0x13000131;
};
struct JMNWSendLogFileUpdate : JMNWPercentCompleteUpdate {
  static constexpr uint32_t kType = 0x1300010e;
};

// Software update progress.
struct JMNWTorvaneUpdateStatus100 {
  static constexpr uint32_t kType = 0x13000116;
  int64_t jobId;
  int64_t remainingAmount;  // total amount minus the amount done
  int64_t intervalAmount;
  int64_t intervalValue;
  char* statusText;  // always present
};

struct JMNWLibraryOperationsUpdate {
  static constexpr uint32_t kType = 0x1300008e;
  int64_t jobId;
  int32_t progressValue1;
  int32_t progressValue2;
  int32_t progressValue3;
  int32_t progressValue4;
};

// The four index members are filled only when both lists hold an entry.
struct JMNWSelectiveDeleteUpdate {
  static constexpr uint32_t kType = 0x1300009a;
  int64_t jobId;
  int64_t totalNoOfObjects;
  int64_t objectsDone;
  uint32_t indexSecondCount;
  uint32_t pad28;
  uint64_t* indexSecondValues;
  uint32_t indexFirstCount;
  uint32_t pad44;
  uint64_t* indexFirstValues;
};

struct JMNWFDCJobUpdate {
  static constexpr uint32_t kType = 0x130000ea;
  int64_t jobId;
  uint64_t updateFlags;
  int64_t chunksNumber;
  uint64_t percentDone;
  char* restartString;  // null when empty
  int64_t updateTime;   // Unix seconds when built
  char jobToken[64];
};

#define OXJOB_ADM_AT_(S, m, off) static_assert(offsetof(S, m) == (off), #S "::" #m)

static_assert(sizeof(JMNWVMProvisioningUpdate100) == 48, "JMNWVMProvisioningUpdate100 size");
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, jobId, 0);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, percentComplete, 8);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, opType, 12);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, childJobId, 16);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, updateFlags, 24);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, clientNameToDelete, 32);
OXJOB_ADM_AT_(JMNWVMProvisioningUpdate100, preemptability, 40);

static_assert(sizeof(JMNWDROrchestrationUpdate) == 16, "JMNWDROrchestrationUpdate size");
static_assert(sizeof(JMNWBLROperationUpdate) == 16, "JMNWBLROperationUpdate size");
static_assert(sizeof(JMNWSendLogFileUpdate) == 16, "JMNWSendLogFileUpdate size");
OXJOB_ADM_AT_(JMNWPercentCompleteUpdate, jobId, 0);
OXJOB_ADM_AT_(JMNWPercentCompleteUpdate, percentComplete, 8);

static_assert(sizeof(JMNWTorvaneUpdateStatus100) == 40, "JMNWTorvaneUpdateStatus100 size");
OXJOB_ADM_AT_(JMNWTorvaneUpdateStatus100, jobId, 0);
OXJOB_ADM_AT_(JMNWTorvaneUpdateStatus100, remainingAmount, 8);
OXJOB_ADM_AT_(JMNWTorvaneUpdateStatus100, intervalAmount, 16);
OXJOB_ADM_AT_(JMNWTorvaneUpdateStatus100, intervalValue, 24);
OXJOB_ADM_AT_(JMNWTorvaneUpdateStatus100, statusText, 32);

static_assert(sizeof(JMNWLibraryOperationsUpdate) == 24, "JMNWLibraryOperationsUpdate size");
OXJOB_ADM_AT_(JMNWLibraryOperationsUpdate, jobId, 0);
OXJOB_ADM_AT_(JMNWLibraryOperationsUpdate, progressValue1, 8);
OXJOB_ADM_AT_(JMNWLibraryOperationsUpdate, progressValue2, 12);
OXJOB_ADM_AT_(JMNWLibraryOperationsUpdate, progressValue3, 16);
OXJOB_ADM_AT_(JMNWLibraryOperationsUpdate, progressValue4, 20);

static_assert(sizeof(JMNWSelectiveDeleteUpdate) == 56, "JMNWSelectiveDeleteUpdate size");
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, jobId, 0);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, totalNoOfObjects, 8);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, objectsDone, 16);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, indexSecondCount, 24);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, indexSecondValues, 32);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, indexFirstCount, 40);
OXJOB_ADM_AT_(JMNWSelectiveDeleteUpdate, indexFirstValues, 48);

static_assert(sizeof(JMNWFDCJobUpdate) == 112, "JMNWFDCJobUpdate size");
OXJOB_ADM_AT_(JMNWFDCJobUpdate, jobId, 0);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, updateFlags, 8);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, chunksNumber, 16);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, percentDone, 24);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, restartString, 32);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, updateTime, 40);
OXJOB_ADM_AT_(JMNWFDCJobUpdate, jobToken, 48);

#undef OXJOB_ADM_AT_

namespace oxwire {

extern const RecordDesc kAdminRecords[];
extern const size_t kAdminRecordCount;

}  // namespace oxwire
