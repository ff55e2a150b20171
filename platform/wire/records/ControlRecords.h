#pragma once
// Records between a job process and OXD: registration, unregistration and
// OXD's acknowledgement, and the control area OXD writes a stop request into.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWRegisterToOXD70 {
  static constexpr uint32_t kType = 0x130000ce;
  int64_t jobId;
  int64_t processId;
  int32_t registrationType;  // ControlFlags
  char serverName[256];      // may fill all 256 bytes without a terminator
  char clientName[256];
  uint32_t isThread;
  int64_t objectId;
  char processName[256];
  uint64_t startTimeWord0;
  uint64_t startTimeWord1;
  char jobToken[64];
};
static_assert(sizeof(JMNWRegisterToOXD70) == 880, "JMNWRegisterToOXD70 layout");
static_assert(offsetof(JMNWRegisterToOXD70, processId) == 8, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, registrationType) == 16, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, serverName) == 20, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, clientName) == 276, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, isThread) == 532, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, objectId) == 536, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, processName) == 544, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, startTimeWord0) == 800, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, startTimeWord1) == 808, "layout");
static_assert(offsetof(JMNWRegisterToOXD70, jobToken) == 816, "layout");

struct JMNWUnRegisterToOXD70 {
  static constexpr uint32_t kType = 0x130000cf;
  int64_t jobId;
  int64_t processId;
  char serverName[256];
  char clientName[256];
  char processName[256];
  uint64_t startTimeWord0;
  uint64_t startTimeWord1;
  uint32_t isThread;
  uint32_t pad0;
  int64_t objectId;
  char jobToken[64];
};
static_assert(sizeof(JMNWUnRegisterToOXD70) == 880, "JMNWUnRegisterToOXD70 layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, processId) == 8, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, serverName) == 16, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, clientName) == 272, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, processName) == 528, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, startTimeWord0) == 784, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, startTimeWord1) == 792, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, isThread) == 800, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, objectId) == 808, "layout");
static_assert(offsetof(JMNWUnRegisterToOXD70, jobToken) == 816, "layout");

struct JMNWJobRegisterToOXDAck {
  static constexpr uint32_t kType = 0x130000ad;
  uint64_t notInterpreted;
  int32_t errorCode;  // 0 accepted
  char errorText[1024];
  uint32_t pad0;
};
static_assert(sizeof(JMNWJobRegisterToOXDAck) == 1040, "JMNWJobRegisterToOXDAck layout");
static_assert(offsetof(JMNWJobRegisterToOXDAck, errorCode) == 8, "layout");
static_assert(offsetof(JMNWJobRegisterToOXDAck, errorText) == 12, "layout");
static_assert(offsetof(JMNWJobRegisterToOXDAck, pad0) == 1036, "layout");

// The shared-memory area OXD writes the requested operation into before it
// releases the control semaphore. It never travels on a session. The client
// keeps the low 32 bits of `operation` (OXJobCntlOp).
struct JobControlArea {
  int64_t operation;
};
static_assert(sizeof(JobControlArea) == 8, "JobControlArea layout");

namespace oxwire {
extern const RecordDesc kControlRecords[];
extern const size_t kControlRecordCount;
}  // namespace oxwire
