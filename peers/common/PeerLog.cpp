/*
 * Formats each event once and sends it to two places: the log file, if there is a path, and a
 * bounded in-memory tail that lines() and contains() search. The public variadic methods differ
 * only in level and meet in writeV.
 */
#include "peers/common/PeerLog.h"

#include <cstdarg>

#include "platform/EvLogFile.h"

namespace oxpeers {

const char* peerLogLevelName(PeerLogLevel level) {
  switch (level) {
    case PeerLogLevel::kError:
      return "ERROR";
    case PeerLogLevel::kWarning:
      return "WARNING";
    case PeerLogLevel::kInfo:
      break;
  }
  return "INFO";
}

PeerLog::PeerLog(std::string path) : path_(std::move(path)) {}

void PeerLog::write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeV(PeerLogLevel::kInfo, format, args);
  va_end(args);
}

void PeerLog::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeV(PeerLogLevel::kWarning, format, args);
  va_end(args);
}

void PeerLog::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeV(PeerLogLevel::kError, format, args);
  va_end(args);
}

void PeerLog::writeV(PeerLogLevel level, const char* format, va_list args) {
  char text[2048];
  // Cuts the text at 2047 characters.
  std::vsnprintf(text, sizeof text, format, args);
  // Job ids are named in the text: one line may be about several jobs.
  if (!path_.empty())
    oxplat::appendLogLine(path_, oxplat::debugLogLine(0, peerLogLevelName(level), text));
  // Locked only after the file append, so readers of the tail do not wait for the disk. Two
  // threads' lines may therefore stand in a different order here than in the file.
  std::lock_guard<std::mutex> lock(mutex_);
  tail_.emplace_back(text);
  if (tail_.size() > kTailLines) tail_.pop_front();
}

void PeerLog::reopen() {
  if (!path_.empty()) oxplat::closeLogFile(path_);
}

std::vector<std::string> PeerLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {tail_.begin(), tail_.end()};
}

bool PeerLog::contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : tail_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace oxpeers
