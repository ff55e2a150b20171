#pragma once
// A peer's own log: one line per event, to a file in the peer's log folder
// and to a short in-memory tail that tests read. Job tokens never reach it in
// the clear; callers mask them before formatting.

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace oxpeers {

class PeerLog {
 public:
  // `path` empty: memory only.
  explicit PeerLog(const std::string& path = {});
  ~PeerLog();
  PeerLog(const PeerLog&) = delete;
  PeerLog& operator=(const PeerLog&) = delete;

  void write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  // The tail is for tests; a long-running peer keeps only its file.
  static constexpr size_t kTailLines = 4096;

  // Guards file_ and tail_: lines of several threads never mix.
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::deque<std::string> tail_;
};

}  // namespace oxpeers
