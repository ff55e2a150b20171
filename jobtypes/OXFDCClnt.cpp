/*
 * Holds a job's restart string, percentage and chunk count between reports and sends them as one
 * record. Each setter stores its value and raises change bits in updateFlags. updateInfo copies
 * every value with those bits and clears them only after a successful send, so changes from a
 * failed update go out with the next one.
 */
#include "jobtypes/OXFDCClnt.h"

#include <cstring>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/MDTime.h"
#include "platform/wire/RecordText.h"
#include "platform/wire/records/AdminRecords.h"

namespace {
constexpr size_t kRestartStringLimit = 1024;  // with the terminating zero
constexpr unsigned int kFullPercent = 100;
constexpr uint64_t kRestartString = 0x1;
constexpr uint64_t kPercentDone = 0x2;
constexpr uint64_t kCriticalUpdate = 0x1000000;
}  // namespace

OXFDCClient::OXFDCClient() : percentDone(0), chunksNumber(0), updateFlags(0) {
  std::memset(restartString, 0, sizeof(restartString));
  setRestartString("");
  setPercentDone(0);
  setChunksNumber(0);
  // The setters above raised change bits; without this reset, the first update would report the
  // defaults as changes.
  updateFlags = 0;
}

OXFDCClient::~OXFDCClient() = default;

bool OXFDCClient::init(const char* server, long long newJobId, const char* token) {
  return OXBaseAdminJobClient::init(OXOP_FILE_DATA_COLLECTION, server, newJobId, token);
}

bool OXFDCClient::setRestartString(const char* text) {
  size_t length = 0;
  // Checked before the copy, so a refused string leaves the stored one and its bit as they were.
  if (!oxjobtypes::restartStringFits(debugEvent, jobId, text, "setRestartString",
                                     "Restart String can't be NULL", kRestartStringLimit, length))
    return false;
  oxjob::copyTextField(restartString, text);
  updateFlags |= kRestartString;
  return true;
}

void OXFDCClient::setPercentDone(unsigned int percent) {
  percentDone = percent > kFullPercent ? kFullPercent : percent;
  updateFlags |= kPercentDone;
}

unsigned int OXFDCClient::incrementPercentDone(int increment) {
  // Below 0 stays at 0 rather than wrapping to a huge unsigned percentage.
  const long long sum = static_cast<long long>(percentDone) + increment;
  // Clamped while still signed: 90 plus 20 is stored as 100, and 10 minus 30 as 0.
  setPercentDone(sum < 0 ? 0u : static_cast<unsigned int>(sum > kFullPercent ? kFullPercent : sum));
  return percentDone;
}

void OXFDCClient::setChunksNumber(int chunks) {
  chunksNumber = chunks;
  updateFlags = static_cast<uint32_t>(updateFlags | kRestartString | kPercentDone);
}

int OXFDCClient::incrementChunksNumber(int increment) {
  setChunksNumber(chunksNumber + increment);
  return chunksNumber;
}

bool OXFDCClient::updateInfo(bool isCriticalUpdate, bool* sendFailed) {
  if (sendFailed != nullptr) *sendFailed = false;
  // Kept in the member, so after a failed send the next update carries this bit too, even a
  // non-critical one.
  if (isCriticalUpdate) updateFlags |= kCriticalUpdate;
  JMNWFDCJobUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.jobId = jobId;
  r.chunksNumber = chunksNumber;
  r.percentDone = percentDone;
  // The record borrows the member buffer, which must stay unchanged until sendProgress returns.
  r.restartString = restartString[0] == '\0' ? nullptr : restartString;
  if (!jobToken.empty()) fillToken(r.jobToken);
  r.updateTime = oxplat::nowSeconds();
  r.updateFlags = updateFlags;
  const bool sent = oxjobtypes::sendProgress(*this, r, isCriticalUpdate, sendFailed);
  if (sent) updateFlags = 0;
  return sent;
}
