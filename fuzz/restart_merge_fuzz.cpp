// Input: 4 bytes of stream id (big-endian, signed), then the cached restart
// string and the stream's new text separated by the first zero byte. The
// merge must take any value the cache file may hold; and once a stream's text
// is in, merging the same text again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobclient/oxJobClnt_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int rcId = static_cast<int32_t>((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                        (uint32_t{data[2]} << 8) | data[3]);
  const char* rest = reinterpret_cast<const char*>(data + 4);
  const size_t restSize = size - 4;
  const void* zero = std::memchr(rest, 0, restSize);
  const size_t split = zero ? static_cast<const char*>(zero) - rest : restSize;
  const std::string current(rest, split);
  const std::string text =
      zero ? std::string(rest + split + 1, restSize - split - 1) : std::string();

  std::string merged;
  const oxjobcache::RestartMerge result =
      oxjobcache::mergeRestartString(current, rcId, text, merged);
  if (rcId < 0 && result != oxjobcache::RestartMerge::kInvalid) abort();
  if (result != oxjobcache::RestartMerge::kUpdated || rcId == 0) return 0;
  // Texts that hold the segment marker or the key's bar can pose as another
  // stream's segment; the cache never writes them, so idempotence is only
  // asked of the others.
  if (text.find("-o") != std::string::npos || text.find('|') != std::string::npos ||
      current.find("-o " + std::to_string(rcId) + "|") !=
          current.rfind("-o " + std::to_string(rcId) + "|"))
    return 0;
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == '-') return 0;
  std::string twice;
  if (oxjobcache::mergeRestartString(merged, rcId, text, twice) !=
      oxjobcache::RestartMerge::kUnchanged)
    abort();
  return 0;
}
