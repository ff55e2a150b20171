#pragma once
// OXD as the granting side of generic stream requests. The agent names its
// request "<job id>_<process id>_<number>_WAIT$<key>": the part before "$" is
// the semaphore it waits on, the key that of a shared-memory area of one
// JMNWAllocateStreamsResponse80. OXD writes the whole grant into the area and
// only then releases the semaphore, once per request.
//
// The request id comes from the network, so it is parsed strictly and
// nothing is opened for an id that does not parse.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <deque>
#include <string>

#include "peers/common/PeerLog.h"

struct JMNWAllocateStreamsResponse80;

namespace oxpeers {

// Codes of OXD's answer to a grant.
constexpr int32_t kGrantDelivered = 0;
constexpr int32_t kGrantErrNoObject = 2;       // no such semaphore or area
constexpr int32_t kGrantErrAccess = 13;        // refused by the platform (owner, mode)
constexpr int32_t kGrantErrDelivered = 17;     // this request was granted already
constexpr int32_t kGrantErrMalformed = 22;     // request id or grant does not hold together
constexpr int32_t kGrantErrAreaTooSmall = 90;  // the area cannot hold a grant

// The longest request id: the width of the record field less its zero.
constexpr size_t kMaxRequestIdLength = 255;

struct StreamRequestId {
  int64_t jobId = 0;
  int32_t processId = 0;
  uint32_t number = 0;
  int32_t key = 0;            // 1 .. 2147483647
  std::string semaphoreName;  // "<job id>_<process id>_<number>_WAIT"
};

// Parses `text` (at most `length` bytes are read; it need not be terminated).
// Digits only, each number within its range, "_WAIT$" where it belongs,
// nothing after the key, at most kMaxRequestIdLength characters. False with
// the reason in `why`.
bool parseStreamRequestId(const char* text, size_t length, StreamRequestId& out,
                          std::string* why = nullptr);

struct GrantOutcome {
  int32_t errorCode = kGrantErrMalformed;
  std::string text;
};

class OxdGrant {
 public:
  explicit OxdGrant(PeerLog& log) : log_(log) {}

  // Delivers `grant` for the request `requestId` of job `jobId`: opens the
  // semaphore and the area, checks the area's size, writes the grant, then
  // releases the semaphore. A request is delivered at most once: an area
  // that holds a grant already is refused. Serialised, so that two grants
  // for one request cannot both find the area empty.
  GrantOutcome deliver(int64_t jobId, const char* requestId, size_t length,
                       const JMNWAllocateStreamsResponse80& grant);

  // Requests delivered, oldest first (bounded).
  std::deque<std::string> delivered() const;

 private:
  GrantOutcome refuse(int32_t code, const std::string& requestId, const std::string& why);

  PeerLog& log_;
  // Guards deliveredOrder_.
  mutable std::mutex mutex_;
  // For the log and tests only; the oldest are forgotten beyond kRemembered.
  std::deque<std::string> deliveredOrder_;
};

}  // namespace oxpeers
