// The second process of the job cache tests. It is started as a program of
// its own, not forked from the test: the test runs the peers in its process,
// and a child forked while one of their threads holds a lock (the log's, the
// allocator's, SQLite's) would wait on it for ever.
//
//   cache_writer stream <hubmaster> <job id> <token> <stream id>
//     checkpoints one stream of the job (StreamWriter.h); 0 when the stream
//     never went back.
//   cache_writer add <job id> <rounds>
//     adds 1 to value 1 and appends "x" to value 2 of the job's cache, once
//     a round; 0 when every write succeeded.
//   cache_writer lock <database> <hold ms>
//     takes the database's write lock, says "locked" (or "not locked") and
//     keeps it for the time given.
// Exit code 2 is a bad command line, 3 a client that did not start, 4 a job
// cache that was not found.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "cache/StreamWriter.h"

namespace {

bool findJobCache(long long job, boost::shared_ptr<ICache>& cache) {
  CCacheManager* m = getCacheManager();
  return m != nullptr && !m->getJobCache(job, cache).IsError() && cache;
}

int stream(const char* hubmaster, long long job, const char* token, int rcId) {
  OXBkpJobClient client;
  if (!client.init(hubmaster, job, 1, OXS_PLATFORMTYPE_CLIENT, false, token)) return 3;
  boost::shared_ptr<ICache> cache;
  if (!findJobCache(job, cache)) return 4;
  const int broken = oxtest::writeStream(client, *cache, rcId);
  OXJobClient::terminateAllSessions();
  return broken == 0 ? 0 : 1;
}

int add(long long job, int rounds) {
  boost::shared_ptr<ICache> cache;
  if (!findJobCache(job, cache)) return 4;
  for (int r = 0; r < rounds; ++r) {
    long long sum = 0;
    if (cache->addInt64(1, 1, sum).IsError() || cache->appendString(2, "x").IsError()) return 1;
  }
  return 0;
}

int lock(const char* path, int holdMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path, &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  std::printf(rc == SQLITE_OK ? "locked\n" : "not locked\n");
  std::fflush(stdout);
  ::usleep(static_cast<useconds_t>(holdMs) * 1000);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "stream") == 0 && argc == 6)
    return stream(argv[2], std::atoll(argv[3]), argv[4], std::atoi(argv[5]));
  if (std::strcmp(mode, "add") == 0 && argc == 4)
    return add(std::atoll(argv[2]), std::atoi(argv[3]));
  if (std::strcmp(mode, "lock") == 0 && argc == 4) return lock(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: %s stream <hubmaster> <job id> <token> <stream id>\n"
               "       %s add <job id> <rounds>\n"
               "       %s lock <database> <hold ms>\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
