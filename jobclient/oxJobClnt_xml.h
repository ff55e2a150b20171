#pragma once
// Internal to the XML request channel of OXJobClient.

#include <cstdint>

namespace oxjob {

// Tag id of the one request whose answer takes the Job Manager many minutes
// (JobManager::PreparedJobsFromForeignReq: it creates the jobs).
constexpr uint32_t kLongXmlRequestTagId = 0x15d49690;
constexpr int kLongXmlRequestMinTimeout = 1200;

// The receive time-out of an XML request of `tagId` when the configured
// response time-out is `configuredSeconds`: the long request waits at least
// kLongXmlRequestMinTimeout, a longer configured value holds for every request.
int xmlRequestTimeout(uint32_t tagId, int configuredSeconds);

}  // namespace oxjob
