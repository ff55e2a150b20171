#pragma once
// Pieces of the job cache bridge shared with the stateless backup client and
// reachable by tests and fuzzers: the loading of the client-cache library and
// the restart-string segment rules.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/ClientCache.h"
#include "platform/oxjob_export.h"

namespace oxjobcache {

// The entry point of the client-cache library in the folder the settings
// name (Base/sCacheLibraryFolder), loaded by absolute path the first time and
// kept in `entry` for the rest of the process. A failed attempt logs through
// g_ptrLogWriter, leaves `entry` null and is made again on the next call.
// Concurrent first calls are serialised on `loadMutex`, so the library is
// loaded once.
GetCacheManagerInstanceFn loadCacheManagerEntry(std::atomic<GetCacheManagerInstanceFn>& entry,
                                                std::mutex& loadMutex);

// What a restart-string update does to the cached value.
enum class RestartMerge {
  kInvalid,    // a negative stream id: nothing is written
  kUnchanged,  // the stream's segment holds the text already (or it is empty)
  kUpdated,    // `merged` is the new value
};

// The cached restart string holds one segment per stream, "-o <rcId>|<text>",
// joined without a separator; a segment replaced in the middle is set off by
// single blanks. Stream 0 puts "-o 0|<text>-o " in front of the value.
// Pure, so that it can be tested and fuzzed on its own.
OXJOB_API RestartMerge mergeRestartString(const std::string& current, int rcId,
                                          const std::string& text, std::string& merged);

}  // namespace oxjobcache
