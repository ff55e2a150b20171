#pragma once
// A peer's own log: one line per event, to a file in the peer's log folder
// and to a short in-memory tail that tests read. Job tokens never reach it in
// the clear; callers mask them before formatting.
//
// A line has the layout of the library's debug log (docs/logging.md): process
// id, thread id, local time, job id (0: the peers name jobs in the text),
// level, text, separated by tabs. The file is written through the same
// appender as the library's logs: created 0600 in a folder made 0700, opened
// again by path when it was removed or renamed away (rotation), and at once
// after reopen() (SIGHUP).

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace oxpeers {

enum class PeerLogLevel { kError, kWarning, kInfo };

// "ERROR", "WARNING", "INFO": the level field of a line.
const char* peerLogLevelName(PeerLogLevel level);

class PeerLog {
 public:
  // `path` empty: memory only.
  explicit PeerLog(std::string path = {});
  PeerLog(const PeerLog&) = delete;
  PeerLog& operator=(const PeerLog&) = delete;

  const std::string& path() const { return path_; }

  // An informational line.
  void write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Something an operator should look at: the peer carried on.
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Something failed.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Lets go of the open file, so the next line opens the path again: a log
  // renamed away by a rotation is left to the rotation.
  void reopen();

  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  void writeV(PeerLogLevel level, const char* format, va_list args);

  // The tail is for tests; a long-running peer keeps only its file.
  static constexpr size_t kTailLines = 4096;

  const std::string path_;
  // Guards tail_; the file's lines are whole by the appender's own lock.
  mutable std::mutex mutex_;
  std::deque<std::string> tail_;
};

}  // namespace oxpeers
