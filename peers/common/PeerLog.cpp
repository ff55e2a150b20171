#include "peers/common/PeerLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace oxpeers {

PeerLog::PeerLog(const std::string& path) {
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
}

PeerLog::~PeerLog() {
  if (file_) std::fclose(file_);
}

void PeerLog::write(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  char line[2200];
  std::snprintf(line, sizeof line, "%d %ld %s.%03ld %s", static_cast<int>(getpid()),
                static_cast<long>(syscall(SYS_gettid)), stamp, ts.tv_nsec / 1000000, text);

  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    std::fprintf(file_, "%s\n", line);
    std::fflush(file_);
  }
  tail_.emplace_back(text);
  if (tail_.size() > kTailLines) tail_.pop_front();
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
