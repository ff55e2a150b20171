/*
 * Takes a stream grant that arrives as a peer message and hands it to the waiting agent through
 * shared memory and a semaphore. The handler copies the message into a grant record, and the
 * delivery step parses the request id, which alone names the semaphore and the area to open.
 * Checks run from cheapest to most specific: id, job, semaphore, area, size, earlier grant. Only
 * then is the area written and the semaphore released. The outcome, good or bad, goes back to the
 * sender as a code and a text.
 */
#include "peers/oxd/OxdGrant.h"

#include <cerrno>
#include <cstring>

#include "peers/oxd/OxdImpl.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "peers/records/PeerStreamRecords.h"
#include "platform/wire/records/StreamRecords.h"

namespace oxpeers {

namespace {

constexpr size_t kRemembered = 4096;
// Kept as an array, not a pointer, because the parser takes its sizeof, which counts the
// terminating zero.
constexpr char kWaitMarker[] = "_WAIT$";

// Reads an unsigned decimal of 1 to `maxDigits` digits at `p`, no sign, no
// blanks, at most `max`; advances `p` past it.
bool readNumber(const char*& p, const char* end, size_t maxDigits, uint64_t max, uint64_t& value) {
  const char* start = p;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Leading zeros count as digits, so an id cannot be padded without limit.
    if (static_cast<size_t>(p - start) == maxDigits) return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so value never overflows. With max 2147483647 and value 214748364,
    // digit 7 gives a bound of 214748364 and passes, while digit 8 gives 214748363 and is refused.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
    ++p;
  }
  return p > start;
}

// Compares the remaining length first, so memcmp never reads past end; p moves only on a match.
bool expect(const char*& p, const char* end, const char* literal) {
  const size_t n = std::strlen(literal);
  if (static_cast<size_t>(end - p) < n || std::memcmp(p, literal, n) != 0) return false;
  p += n;
  return true;
}

// Returns false in every case, so a caller can set the reason and leave in one statement.
bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool parseStreamRequestId(const char* text, size_t length, StreamRequestId& out, std::string* why) {
  if (text == nullptr) return fail(why, "no request id");
  // The scan stops at length, so a record field filled to its last byte without a zero is still
  // read within bounds.
  const size_t n = strnlen(text, length);
  if (n == 0) return fail(why, "empty request id");
  if (n > kMaxRequestIdLength) return fail(why, "request id too long");
  const char* p = text;
  const char* end = text + n;
  uint64_t jobId = 0, pid = 0, number = 0, key = 0;
  if (!readNumber(p, end, 19, INT64_MAX, jobId) || jobId == 0)
    return fail(why, "bad job id in request id");
  if (!expect(p, end, "_")) return fail(why, "no '_' after the job id");
  if (!readNumber(p, end, 10, INT32_MAX, pid) || pid == 0)
    return fail(why, "bad process id in request id");
  if (!expect(p, end, "_")) return fail(why, "no '_' after the process id");
  if (!readNumber(p, end, 10, UINT32_MAX, number)) return fail(why, "bad number in request id");
  // Taken while p still stands at the marker, as the next check moves p past it. For
  // "12_34_5_WAIT$678" it points at the "$", giving the name "12_34_5_WAIT" and the key 678.
  const char* semaphoreEnd = p + (sizeof(kWaitMarker) - 2);  // "_WAIT" without "$"
  if (!expect(p, end, kWaitMarker)) return fail(why, "no \"_WAIT$\" in request id");
  if (!readNumber(p, end, 10, INT32_MAX, key) || key == 0)
    return fail(why, "bad shared memory key in request id");
  if (p != end) return fail(why, "characters after the key in request id");
  // out is filled only once the whole id has parsed, so a refused id leaves it untouched.
  out.jobId = static_cast<int64_t>(jobId);
  out.processId = static_cast<int32_t>(pid);
  out.number = static_cast<uint32_t>(number);
  out.key = static_cast<int32_t>(key);
  out.semaphoreName.assign(text, semaphoreEnd);
  return true;
}

// Does not take mutex_, since deliver calls it both before and while holding that lock.
GrantOutcome OxdGrant::refuse(int32_t code, const std::string& requestId, const std::string& why) {
  log_.write("OXD: stream grant for [%s] refused: %s", requestId.c_str(), why.c_str());
  return GrantOutcome{code, why};
}

GrantOutcome OxdGrant::deliver(int64_t jobId, const char* requestId, size_t length,
                               const JMNWAllocateStreamsResponse80& grant) {
  // Only printable for the log; the parser below decides what is valid.
  std::string shown(requestId ? requestId : "", requestId ? strnlen(requestId, length) : 0);
  if (shown.size() > kMaxRequestIdLength) shown.resize(kMaxRequestIdLength);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';

  StreamRequestId parsed;
  std::string why;
  if (!parseStreamRequestId(requestId, length, parsed, &why))
    return refuse(kGrantErrMalformed, shown, why);
  // A parsed job id is never 0, so this match also ensures that the record written below has a
  // nonzero job id, the mark by which a second grant is recognised.
  if (parsed.jobId != jobId || grant.jobId != jobId)
    return refuse(kGrantErrMalformed, shown, "the grant is for another job");

  // Held to the end of the delivery, not just for deliveredOrder_: testing the area for an earlier
  // grant and writing the new one must be one step.
  std::lock_guard<std::mutex> lock(mutex_);
  int error = 0;
  OXSemaphoreHandle semaphore = nullptr;
  if (!OXSemaphorUtil::openSemaphor(semaphore, parsed.semaphoreName.c_str(), error))
    return refuse(
        error == EACCES ? kGrantErrAccess : kGrantErrNoObject, shown,
        "cannot open semaphore " + parsed.semaphoreName + ": error " + std::to_string(error));
  size_t size = 0;
  void* area = OXSharedMemUtil::getSharedMemory(static_cast<key_t>(parsed.key), size, error);
  if (area == nullptr) {
    OXSemaphorUtil::destroySemaphor(semaphore);
    return refuse(error == EACCES ? kGrantErrAccess : kGrantErrNoObject, shown,
                  "cannot attach shared memory " + std::to_string(parsed.key) + ": error " +
                      std::to_string(error));
  }
  // Must come before the job id is read from the area and the record copied in, as both rely on a
  // full record being mapped.
  if (size < sizeof(JMNWAllocateStreamsResponse80)) {
    int ignored = 0;
    OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
    OXSemaphorUtil::destroySemaphor(semaphore);
    return refuse(kGrantErrAreaTooSmall, shown,
                  "shared memory " + std::to_string(parsed.key) + " holds " + std::to_string(size) +
                      " bytes, a grant needs " +
                      std::to_string(sizeof(JMNWAllocateStreamsResponse80)));
  }

  // The agent creates the area zeroed; a job id in it means this request has
  // had its grant. Names and keys come round again once an agent has let go
  // of them, so the area itself, not the request id, tells.
  if (static_cast<const JMNWAllocateStreamsResponse80*>(area)->jobId != 0) {
    int ignored = 0;
    OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
    OXSemaphorUtil::destroySemaphor(semaphore);
    return refuse(kGrantErrDelivered, shown, "the request was granted already");
  }

  // The agent reads the area as soon as the semaphore is released, so the
  // whole grant goes in first, in one copy of a record built here.
  JMNWAllocateStreamsResponse80 record;
  std::memcpy(&record, &grant, sizeof(record));
  // The texts come from the network and may fill their fields, so the last byte is given up to
  // guarantee a terminator.
  record.grantText[sizeof(record.grantText) - 1] = '\0';
  record.errorText[sizeof(record.errorText) - 1] = '\0';
  std::memcpy(area, &record, sizeof(record));
  // Released before the area is detached: a detach unmaps, which waits for
  // every CPU this process runs on to drop the mapping, and the agent need
  // not wait for that.
  const bool released = OXSemaphorUtil::releaseResource(semaphore, error);
  // A separate variable, so the clean-up cannot overwrite the error of a failed release, which the
  // refusal below reports.
  int ignored = 0;
  OXSharedMemUtil::deleteSharedMemory(area, ignored, 0);
  OXSemaphorUtil::destroySemaphor(semaphore);
  if (!released)
    return refuse(
        kGrantErrNoObject, shown,
        "cannot release semaphore " + parsed.semaphoreName + ": error " + std::to_string(error));

  deliveredOrder_.push_back(shown);
  // One entry is added per delivery, so dropping one is enough: the 4097th pushes out the first.
  if (deliveredOrder_.size() > kRemembered) deliveredOrder_.pop_front();
  log_.write("OXD: stream grant for [%s] delivered: rcId %lld, reservation %lld, code %lld",
             shown.c_str(), static_cast<long long>(grant.rcId),
             static_cast<long long>(grant.reservationId), static_cast<long long>(grant.errorCode));
  return GrantOutcome{kGrantDelivered, std::string()};
}

std::deque<std::string> OxdGrant::delivered() const {
  // The copy is made under the lock, so the caller can walk it while deliveries go on.
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveredOrder_;
}

namespace {

void onStreamGrant(OxdPeer::Impl& oxd, MessageContext& context) {
  const auto* r = context.record<JMNWPeerStreamGrant>();
  // Zeroed first, so the strncpy calls, which stop one byte short of the field, always leave
  // errorText terminated.
  JMNWPeerStreamGrantReply reply{};
  if (!r) {
    reply.errorCode = kGrantErrMalformed;
    std::strncpy(reply.errorText, "not a stream grant", sizeof reply.errorText - 1);
    context.markRefused();
    context.reply(JMNWPeerStreamGrantReply::kType, &reply, sizeof reply);
    return;
  }
  JMNWAllocateStreamsResponse80 grant;
  // The whole record is later copied into the agent's memory, so padding and unset fields must not
  // carry stack contents.
  std::memset(&grant, 0, sizeof grant);
  grant.jobId = r->jobId;
  grant.grantValue = r->grantValue;
  grant.rcId = r->rcId;
  grant.errorCode = r->errorCode;
  // The size is that of the destination, so the message's text fields must be at least as wide as
  // the grant's.
  std::memcpy(grant.grantText, r->grantText, sizeof grant.grantText);
  std::memcpy(grant.errorText, r->errorText, sizeof grant.errorText);
  grant.reservationId = r->reservationId;

  const GrantOutcome outcome =
      oxd.grant->deliver(r->jobId, r->requestId, sizeof r->requestId, grant);
  if (outcome.errorCode != kGrantDelivered) context.markRefused();
  reply.jobId = r->jobId;
  reply.errorCode = outcome.errorCode;
  std::strncpy(reply.errorText, outcome.text.c_str(), sizeof reply.errorText - 1);
  context.reply(JMNWPeerStreamGrantReply::kType, &reply, sizeof reply);
}

}  // namespace

void registerGrantHandlers(OxdPeer::Impl& oxd) {
  // The handler keeps a reference to oxd and uses oxd.grant unchecked, so both must exist for as
  // long as requests are served.
  oxd.service.handleRequest(JMNWPeerStreamGrant::kType,
                            [&oxd](MessageContext& context) { onStreamGrant(oxd, context); });
}

}  // namespace oxpeers
