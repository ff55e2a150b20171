#pragma once
// Records of the Job Manager's console: the oxjobmanager program's
// subcommands ask the running Job Manager to create, list, show, stop,
// suspend or resume jobs. Every request carries the console key the server
// wrote into its console file (readable by the instance's owner only).
// Documented in docs/peers.md.

#include <cstddef>
#include <cstdint>

#include "platform/wire/RecordDesc.h"

struct JMNWPeerConsoleRequest {
  static constexpr uint32_t kType = 0x7F000701;
  int32_t operation;  // ConsoleOperation (peers/jobmanager/Console.h)
  uint32_t pad0;
  int64_t jobId;
  int64_t value;  // create: the job type; stop and suspend: OXD's wait in ms
  char consoleKey[64];
  char* text;  // create: the client name; null when empty
};
static_assert(sizeof(JMNWPeerConsoleRequest) == 96, "JMNWPeerConsoleRequest layout");
static_assert(offsetof(JMNWPeerConsoleRequest, jobId) == 8, "layout");
static_assert(offsetof(JMNWPeerConsoleRequest, value) == 16, "layout");
static_assert(offsetof(JMNWPeerConsoleRequest, consoleKey) == 24, "layout");
static_assert(offsetof(JMNWPeerConsoleRequest, text) == 88, "layout");

struct JMNWPeerConsoleReply {
  static constexpr uint32_t kType = 0x7F000702;
  int32_t errorCode;  // 0 done; otherwise the text says why
  uint32_t pad0;
  int64_t jobId;
  char* text;  // the answer's lines; null when empty
};
static_assert(sizeof(JMNWPeerConsoleReply) == 24, "JMNWPeerConsoleReply layout");
static_assert(offsetof(JMNWPeerConsoleReply, jobId) == 8, "layout");
static_assert(offsetof(JMNWPeerConsoleReply, text) == 16, "layout");

namespace oxpeers {
// The errorCode of a reply that is one part of a longer answer, more parts
// to follow (the job table asked for in parts, peers/jobmanager/Console.h).
constexpr int32_t kConsoleAnswerPart = 100;

extern const oxwire::RecordDesc kPeerConsoleRecords[];
extern const size_t kPeerConsoleRecordCount;
}  // namespace oxpeers
