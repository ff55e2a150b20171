#pragma once
// The Job Manager's jobs in SQLite: one connection guarded by a mutex, every
// statement prepared once with bound parameters (nothing received is ever
// pasted into SQL), WAL for file databases so readers do not stall writers.
//
// A record family keeps its own tables: it adds its schema with addSchema and
// runs its own statements inside `run`, which holds the lock.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/jobmanager/JobManagerPeer.h"

namespace oxpeers {

// A prepared statement borrowed from the store's cache; reset on return.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, const std::string& value);
  Statement& bindBlob(int index, const void* data, size_t size);
  Statement& bindNull(int index);
  // Steps once: true while a row is there.
  bool step();
  // Runs to the end; false on an error.
  bool run();

  int64_t int64(int column) const;
  std::string text(int column) const;
  std::vector<uint8_t> blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
  bool failed_ = false;
};

class JobStore {
 public:
  JobStore() = default;
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  bool open(const std::string& path, std::string* why);
  bool isOpen() const { return db_ != nullptr; }
  void close();

  // Executes fixed DDL (CREATE TABLE IF NOT EXISTS ...).
  bool addSchema(const char* sql, std::string* why = nullptr);
  // Fixed DDL of a record family, run by every open after the core schema;
  // families register theirs before the peer starts.
  void addSchemaOnOpen(const char* sql);

  // Runs `work` under the store's lock in one transaction; statements are
  // taken from `prepare` inside it.
  void run(const std::function<void()>& work);
  // Runs `work` under the store's lock without a transaction of its own: for
  // a single query on a path that waits for it (one statement reads a
  // consistent state by itself).
  void read(const std::function<void()>& work);
  // A cached statement for a fixed SQL text. Call inside `run` or `read` only.
  Statement prepare(const char* sql);
  int64_t lastInsertId() const;

  // ---- the core job table ------------------------------------------------
  CreatedJob createJob(const NewJob& job);
  // The token of an existing job; nothing for an unknown job.
  std::optional<std::string> tokenOf(int64_t jobId);
  std::optional<JobView> job(int64_t jobId);
  std::vector<int64_t> jobIds();

 private:
  // Guards db_, the statement cache, the schemas and depth_; recursive, as run() nests.
  std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
  std::vector<const char*> familySchemas_;
  int depth_ = 0;
};

// 32 hex characters from /dev/urandom.
std::string randomToken();

}  // namespace oxpeers
