#pragma once

// The job cache database of one instance: an SQLite file that several
// processes share. Every operation is one transaction on one connection per
// process, so a single read or write is atomic across processes; WAL lets
// readers go on while one process writes, and the busy time-out makes a
// writer wait for another rather than fail.

#include <sqlite3.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "platform/CZuError.h"

namespace oxcache {

// A prepared statement of the connection, reset and unbound when it goes.
class Statement {
 public:
  // The connection is named for the reader; the statement holds its own link.
  Statement(sqlite3* /*db*/, sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int column, long long value);
  Statement& bind(int column, const std::string& value);
  Statement& bindBlob(int column, const void* data, size_t size);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // How long a writer waits for another process's transaction.
  static constexpr int kBusyTimeoutMs = 10000;
  // The layout this code writes; a file of a later layout is refused rather
  // than changed under a newer writer.
  static constexpr int kSchemaVersion = 1;

  // Opens (and creates, with its folder) the database at `path`.
  static CZuError open(const std::string& path, boost::shared_ptr<Database>& db);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  // A connection must not be used by a forked child: SQLite's locks belong to
  // the process that opened it.
  bool openedByThisProcess() const { return pid_ == getpid(); }
  // Called in a child after fork: the connection is dropped without closing,
  // since closing it would release locks the parent holds.
  void abandon() { db_ = nullptr; }

  // Runs `body` in one transaction (BEGIN IMMEDIATE when it writes) under the
  // connection's lock; commits when it returns success, rolls back otherwise.
  // `what` names the operation in error texts.
  CZuError transact(bool writes, const char* what, const std::function<CZuError()>& body);
  // A statement of the connection (prepared once); only inside transact.
  CZuError prepare(const char* sql, boost::shared_ptr<Statement>& statement);
  // An error for the last failure of the connection.
  CZuError failure(const char* what, int code) const;

 private:
  explicit Database(const std::string& path) : path_(path), pid_(getpid()) {}
  CZuError exec(const char* sql, const char* what);
  CZuError setUp();

  std::string path_;
  pid_t pid_;
  sqlite3* db_ = nullptr;
  // Guards db_ and the statement cache below: one connection, one user at a time.
  std::mutex mutex_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace oxcache
