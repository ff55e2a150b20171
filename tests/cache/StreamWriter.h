#pragma once
// One stream's writer of a job's restart string and phase parameters, shared
// by the merge tests and by the program that writes from a second process.

#include <string>

#include "jobtypes/OXBkpJobClnt.h"
#include "platform/ClientCache.h"
#include "platform/wire/records/BackupRecords.h"

namespace oxtest {

constexpr int kStreamRounds = 150;

// The checkpoint number of stream `rcId` in a restart string whose texts are
// "<rcId>.<n>", or -1 when the stream has no segment.
inline int checkpointOf(const std::string& value, int rcId) {
  const std::string key = "-o " + std::to_string(rcId) + "|";
  const std::string::size_type start = value.find(key);
  if (start == std::string::npos) return -1;
  std::string::size_type end = value.find("-o ", start + key.size());
  std::string segment = value.substr(
      start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
  const std::string::size_type dot = segment.find('.');
  if (dot == std::string::npos) return -1;
  return std::stoi(segment.substr(dot + 1));
}

// Checkpoints "<rcId>.<n>" and appends "p<rcId>.<n>" to the phase
// parameters, and after every checkpoint reads the value back. Another
// writer may have moved its own segment on since, but never this one's
// back. Answers the number of rounds that broke that rule.
inline int writeStream(OXBkpJobClient& client, ICache& cache, int rcId) {
  int broken = 0;
  for (int n = 0; n < kStreamRounds; ++n) {
    const std::string text = std::to_string(rcId) + "." + std::to_string(n);
    if (!client.updateRestartStringInCache(rcId, text)) ++broken;
    std::string params = "p" + text;
    JMNWBkpJobUpdate111 record{};
    record.flags = 0x4;
    record.phaseParams = &params[0];
    client.UpdateCacheIfRequired(JMNWBkpJobUpdate111::kType,
                                 reinterpret_cast<unsigned char*>(&record));
    std::string value;
    cache.getString(JOBCACHE_ID_RESTART_STRING, value);
    if (checkpointOf(value, rcId) < n) ++broken;
  }
  return broken;
}

}  // namespace oxtest
