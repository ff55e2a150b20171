#pragma once
// Records only the reference Job Manager and OXD exchange to hand a stream
// grant to an agent: the Job Manager tells the OXD of the agent's machine
// which request is granted and with what; OXD writes the grant into the
// request's shared memory, releases its semaphore and says whether it could.
// Documented in docs/peers.md.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWPeerStreamGrant {
  static constexpr uint32_t kType = 0x7F000601;
  int64_t jobId;
  char requestId[256];  // as the agent sent it: "<job>_<pid>_<n>_WAIT$<key>"
  int64_t grantValue;
  int64_t rcId;
  int64_t errorCode;  // 0 granted
  char grantText[256];
  char errorText[1024];
  int64_t reservationId;
};
static_assert(sizeof(JMNWPeerStreamGrant) == 1576, "JMNWPeerStreamGrant layout");
static_assert(offsetof(JMNWPeerStreamGrant, requestId) == 8, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, grantValue) == 264, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, rcId) == 272, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, errorCode) == 280, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, grantText) == 288, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, errorText) == 544, "layout");
static_assert(offsetof(JMNWPeerStreamGrant, reservationId) == 1568, "layout");

struct JMNWPeerStreamGrantReply {
  static constexpr uint32_t kType = 0x7F000602;
  int64_t jobId;
  int32_t errorCode;  // 0 delivered; otherwise why not (OxdGrant.h)
  uint32_t pad0;
  char errorText[256];
};
static_assert(sizeof(JMNWPeerStreamGrantReply) == 272, "JMNWPeerStreamGrantReply layout");
static_assert(offsetof(JMNWPeerStreamGrantReply, errorCode) == 8, "layout");
static_assert(offsetof(JMNWPeerStreamGrantReply, pad0) == 12, "layout");
static_assert(offsetof(JMNWPeerStreamGrantReply, errorText) == 16, "layout");

namespace oxpeers {
extern const oxwire::RecordDesc kPeerStreamRecords[];
extern const size_t kPeerStreamRecordCount;
}  // namespace oxpeers
