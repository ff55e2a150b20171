#pragma once

// The local job cache as the job clients see it: the interfaces of the
// client-cache library (libVORedidoDavev.so), which the library loads at run
// time on machines that keep their jobs locally, and the ids of the values it
// keeps.
//
// The library is reached through one C entry point:
//   extern "C" CCacheManager* getCacheManagerInstance();
// which returns the process's manager (never freed by the caller).
//
// Both interfaces are called through their virtual tables, so the order of
// the declarations below is the binary interface between the two libraries:
// an operation keeps its slot for good, new operations go after the last one
// and before the destructor. The slots are listed in docs/cache.md.
//
// Every operation returns a CZuError: success, or an error whose text names
// the value, the job or subclient and the reason (a value or job that is not
// in the cache carries system error 2). A failed read leaves its output as
// it was, so a caller that passes a default reads an absent value as that
// default.
//
// Thread-safety: the manager and the caches may be used from any number of
// threads and processes at once; every single read and write is atomic. A
// read followed by a write is not: use appendString, addInt64 or
// updateString where two writers may meet.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/CZuError.h"

// The values of the job cache. The numbers are stored in the cache database
// and shared with the other users of the cache: never renumber.
enum JobCacheId : int {
  JOBCACHE_ID_PHASE_STATUS = 13,             // 32-bit: OXJobStatus of the last completion
  JOBCACHE_ID_PHASE_STATUS_FOR = 14,         // 32-bit: OXJobStatusFor of the last completion
  JOBCACHE_ID_PHASE_PARAMETER = 15,          // text: the phase parameters, blank-separated
  JOBCACHE_ID_RESTART_STRING = 21,           // text: "-o <rcId>|<text>" per stream
  JOBCACHE_ID_STREAMNUM = 26,                // 64-bit: the number of streams of the job
  JOBCACHE_ID_OP_WINDOW_CONFIG = 31,         // text: a serialised JobManager::OpWindowRuleEntity
  JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG = 32,  // text: a serialised JobManager::ActivityControlEntity
  JOBCACHE_ID_JOB_RUN_POSTOP = 40,           // flag: the post-operation phase is to run
};

// What a cache belongs to.
enum class CacheOwnerKind : int32_t { Job = 1, Subclient = 2 };

// The change updateString makes: given the current text (empty when the
// value is absent), puts the new text in `updated` and answers true, or
// answers false to leave the value as it is. A plain function and a context
// rather than a std::function: it crosses the boundary between the two
// libraries.
typedef bool (*CacheStringUpdate)(void* context, const std::string& current, std::string& updated);

// The values of one job or one subclient, each named by its cache id. A
// value has one kind at a time: text, bytes or a number (the signed, unsigned,
// 32-bit and flag forms are one kind; a flag is the number 0 or 1, and an
// unsigned value keeps its 64 bits). A write of another kind replaces the
// value; a read of another kind fails with error 22.
class ICache {
 public:
  /* 0 */ virtual CacheOwnerKind getOwnerKind() const = 0;
  // The job id (as unsigned) or the subclient id.
  /* 1 */ virtual uint64_t getOwnerId() const = 0;
  /* 2 */ virtual CZuError hasValue(int cacheId, bool& present) = 0;
  // No error when the value was not there.
  /* 3 */ virtual CZuError removeValue(int cacheId) = 0;
  // The ids of the values present, ascending.
  /* 4 */ virtual CZuError getValueIds(std::vector<int>& cacheIds) = 0;
  /* 5 */ virtual CZuError getString(int cacheId, std::string& value) = 0;
  /* 6 */ virtual CZuError setString(int cacheId, const std::string& value) = 0;
  // Appends in one write (an absent value counts as empty).
  /* 7 */ virtual CZuError appendString(int cacheId, const std::string& suffix) = 0;
  /* 8 */ virtual CZuError getBytes(int cacheId, std::vector<unsigned char>& value) = 0;
  /* 9 */ virtual CZuError setBytes(int cacheId, const std::vector<unsigned char>& value) = 0;
  /* 10 */ virtual CZuError getInt64(int cacheId, long long& value) = 0;
  /* 11 */ virtual CZuError setInt64(int cacheId, long long value) = 0;
  // Adds in one write (an absent value counts as 0) and gives the sum.
  /* 12 */ virtual CZuError addInt64(int cacheId, long long amount, long long& sum) = 0;
  /* 13 */ virtual CZuError getUInt64(int cacheId, unsigned long long& value) = 0;
  /* 14 */ virtual CZuError setUInt64(int cacheId, unsigned long long value) = 0;
  // A 32-bit value, passed widened; one outside the 32-bit range is refused.
  /* 15 */ virtual CZuError setInt(int cacheId, long value) = 0;
  /* 16 */ virtual CZuError getInt(int cacheId, int& value) = 0;
  /* 17 */ virtual CZuError setBool(int cacheId, bool value) = 0;
  /* 18 */ virtual CZuError getBool(int cacheId, bool& value) = 0;
  // Removes every value; the cache itself stays.
  /* 19 */ virtual CZuError clear() = 0;
  // Reads the text, lets `update` make the new one and writes it, all in
  // one write transaction, so no other thread or process writes between the
  // read and the write. A value of another kind, or a read that fails,
  // writes nothing and calls nothing.
  /* 20 */ virtual CZuError updateString(int cacheId, CacheStringUpdate update, void* context) = 0;

  // The caches are handed out through boost::shared_ptr, whose deleter
  // belongs to the cache library.
  virtual ~ICache() = default;
};

// The caches of one installation instance. A job or subclient has a cache
// once created with createJobCache / createSubclientCache and until removed;
// the get operations never create one.
class CCacheManager {
 public:
  // The subclient's cache; error 2 and `cache` left empty when the
  // subclient has none.
  /* 0 */ virtual CZuError getSubclientCache(uint64_t subclientId,
                                             boost::shared_ptr<ICache>& cache) = 0;
  // The job's cache; error 2 and `cache` left empty when the job has none.
  /* 1 */ virtual CZuError getJobCache(long long jobId, boost::shared_ptr<ICache>& cache) = 0;
  // The subclients that have a cache, ascending.
  /* 2 */ virtual CZuError getSubclientIds(std::vector<uint64_t>& subclientIds) = 0;
  // Creates the job's cache, or opens it when it exists already.
  /* 3 */ virtual CZuError createJobCache(long long jobId, boost::shared_ptr<ICache>& cache) = 0;
  /* 4 */ virtual CZuError createSubclientCache(uint64_t subclientId,
                                                boost::shared_ptr<ICache>& cache) = 0;
  // Removes the cache and all its values; no error when there was none. A
  // cache object still held answers error 2 to every write afterwards.
  /* 5 */ virtual CZuError removeJobCache(long long jobId) = 0;
  /* 6 */ virtual CZuError removeSubclientCache(uint64_t subclientId) = 0;
  // The jobs that have a cache, ascending.
  /* 7 */ virtual CZuError getJobIds(std::vector<long long>& jobIds) = 0;

 protected:
  // The manager lives as long as the process; nobody deletes it.
  virtual ~CCacheManager() = default;
};

// The type of the library's entry point.
extern "C" typedef CCacheManager* (*GetCacheManagerInstanceFn)();

// The library's base name, from which CZuLibrary::GetLibraryNameForName
// makes the file name, and the name of its entry point.
constexpr const char* kClientCacheLibraryName = "VORedidoDavev";
constexpr const char* kClientCacheEntryPoint = "getCacheManagerInstance";
