/*
 * Defines the memory layout of the restore progress record and the bits that go with it. The
 * struct holds the values, while flags and flagsEx carry the bits declared in the two namespaces
 * below. Compile-time checks pin the size and the member offsets, so an edit that moves a member
 * stops the build instead of changing the layout unnoticed.
 */
#pragma once
// The restore job client's progress record. The layout is the machine's own;
// the session layer encodes it through the descriptor in RestoreRecords.cpp.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

// Restore progress. All four texts are always present, possibly empty.
struct JMNWRstJobUpdate112 {
  // Type code under which the descriptor table registers the record.
  static constexpr uint32_t kType = 0x13000137;
  uint32_t reserved0;
  uint32_t flags;
  int64_t numSuccessful;
  int64_t numFailures;
  int64_t totFiles2Xfer;
  int64_t totFiles2Add;
  int64_t compBytes;
  int64_t uncompBytes;
  int64_t jobId;
  // The struct holds just the pointer; the characters live elsewhere.
  char* currentDatabase;
  int64_t totBytes2Xfer;
  int32_t percentage;
  int32_t subPhase;
  int32_t streamNumber;
  // Names the gap between streamNumber, which ends at 92, and restartString, which needs 8-byte
  // alignment and starts at 96.
  uint32_t pad92;
  char* restartString;
  char* activeFile;
  int64_t numSkipped;
  // Inline array, not a pointer: it fills offsets 120 to 183, so searchedItems starts at 184.
  char jobToken[64];
  int64_t searchedItems;
  uint64_t flagsEx;
  float currentThroughput;
  float averageThroughput;
  int64_t readBytes;
  int64_t readTime;
  int64_t physicalWriteBytes;
  int64_t physicalWriteTime;
  int64_t nwTransBytes;
  int64_t nwTransTime;
  int64_t sidbLookups;
  int64_t sidbLookupTime;
  char* phaseParams;
  int32_t phaseParamsAction;
  // Tail padding: 284 + 4 = 288, a multiple of the struct's 8-byte alignment.
  uint32_t pad284;
};

// Puts the member name in the assertion message, so a failed build says which member moved.
// Undefined again after the last check.
#define OXJOB_RST_AT_(m, off) \
  static_assert(offsetof(JMNWRstJobUpdate112, m) == (off), "JMNWRstJobUpdate112::" #m)

// Holds with 8-byte pointers. With 4-byte ones activeFile would land at 100 instead of 104 and its
// check would fail.
static_assert(sizeof(JMNWRstJobUpdate112) == 288, "JMNWRstJobUpdate112 size");
OXJOB_RST_AT_(reserved0, 0);
OXJOB_RST_AT_(flags, 4);
OXJOB_RST_AT_(numSuccessful, 8);
OXJOB_RST_AT_(numFailures, 16);
OXJOB_RST_AT_(totFiles2Xfer, 24);
OXJOB_RST_AT_(totFiles2Add, 32);
OXJOB_RST_AT_(compBytes, 40);
OXJOB_RST_AT_(uncompBytes, 48);
OXJOB_RST_AT_(jobId, 56);
OXJOB_RST_AT_(currentDatabase, 64);
OXJOB_RST_AT_(totBytes2Xfer, 72);
OXJOB_RST_AT_(percentage, 80);
OXJOB_RST_AT_(subPhase, 84);
OXJOB_RST_AT_(streamNumber, 88);
OXJOB_RST_AT_(restartString, 96);
OXJOB_RST_AT_(activeFile, 104);
OXJOB_RST_AT_(numSkipped, 112);
OXJOB_RST_AT_(jobToken, 120);
OXJOB_RST_AT_(searchedItems, 184);
OXJOB_RST_AT_(flagsEx, 192);
OXJOB_RST_AT_(currentThroughput, 200);
OXJOB_RST_AT_(averageThroughput, 204);
OXJOB_RST_AT_(readBytes, 208);
OXJOB_RST_AT_(readTime, 216);
OXJOB_RST_AT_(physicalWriteBytes, 224);
OXJOB_RST_AT_(physicalWriteTime, 232);
OXJOB_RST_AT_(nwTransBytes, 240);
OXJOB_RST_AT_(nwTransTime, 248);
OXJOB_RST_AT_(sidbLookups, 256);
OXJOB_RST_AT_(sidbLookupTime, 264);
OXJOB_RST_AT_(phaseParams, 272);
OXJOB_RST_AT_(phaseParamsAction, 280);

#undef OXJOB_RST_AT_

// Change bits of JMNWRstJobUpdate112::flags.
namespace rst_flags {
// Single bits, to be combined with OR. The value 0x20 has no name here.
constexpr uint32_t kNumSuccessful2Add = 0x1;
constexpr uint32_t kNumFailures2Add = 0x2;
constexpr uint32_t kTotFiles2Xfer = 0x4;
constexpr uint32_t kCompBytes2Add = 0x8;
constexpr uint32_t kUncompBytes2Add = 0x10;
constexpr uint32_t kUnCompBytesSoFar = 0x40;
constexpr uint32_t kCurrentDatabase = 0x80;
constexpr uint32_t kTotBytes2Xfer = 0x100;
constexpr uint32_t kPercentage = 0x200;
constexpr uint32_t kTotFiles2Add = 0x400;
constexpr uint32_t kRestartString = 0x800;
constexpr uint32_t kSubPhase = 0x1000;
constexpr uint32_t kActiveFile = 0x2000;
constexpr uint32_t kNoDBsRestoredSoFar = 0x4000;
constexpr uint32_t kNumSkipped2Add = 0x8000;
constexpr uint32_t kCriticalUpdate = 0x10000;
constexpr uint32_t kIndexRestorePhase = 0x20000;
constexpr uint32_t kLiveRestoreJob = 0x40000;
constexpr uint32_t kResetSuccessFailCount = 0x80000;
constexpr uint32_t kPostOperationPhase = 0x100000;
constexpr uint32_t kPhaseParams = 0x200000;
}  // namespace rst_flags

// Change bits of JMNWRstJobUpdate112::flagsEx.
namespace rst_flags_ex {
// A separate 64-bit word with its own numbering: 0x1 here is unrelated to 0x1 in rst_flags.
constexpr uint64_t kCurrentThroughput = 0x1;
constexpr uint64_t kAverageThroughput = 0x2;
constexpr uint64_t kInvalidateSizes = 0x4;
constexpr uint64_t kReadBytesToAdd = 0x8;
constexpr uint64_t kReadTimeToAdd = 0x10;
constexpr uint64_t kWriteBytesToAdd = 0x20;
constexpr uint64_t kWriteTimeToAdd = 0x40;
constexpr uint64_t kNwTransBytesToAdd = 0x80;
constexpr uint64_t kNwTransTimeToAdd = 0x100;
constexpr uint64_t kSidbLookupsToAdd = 0x200;
constexpr uint64_t kSidbLookupTimeToAdd = 0x400;
}  // namespace rst_flags_ex

namespace oxwire {

// The array's size is not visible to includers, so loops need the count beside it.
extern const RecordDesc kRestoreRecords[];
extern const size_t kRestoreRecordCount;

}  // namespace oxwire
