#include "platform/EvLogFile.h"

#include "platform/EvEvent.h"
#include "platform/MDTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace oxplat {

namespace {

struct OpenFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t pathCheckedMicros = 0;  // monotonic time of the last look at the path
};

// A removed file (a cleared log folder, a replacement renamed over it) shows
// on the open descriptor at once as a zero link count, which costs no path
// lookup. Only a file renamed away with its links intact (rotation) needs the
// path itself; that is looked at no more often than this.
constexpr int64_t kPathRecheckMicros = 1000000;

// Few files are open at once (one per application, one event log); a
// process that writes many gets them closed rather than leaking descriptors.
constexpr size_t kMaxOpenFiles = 32;

std::mutex& filesMutex() {
  // Guards the map of open files below.
  static std::mutex m;
  return m;
}
std::map<std::string, OpenFile>& files() {
  static auto* f = new std::map<std::string, OpenFile>();  // outlives static destruction
  return *f;
}

void makeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

bool openFile(const std::string& path, OpenFile& out) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    makeFolders(path);
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.fd = fd;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.pathCheckedMicros = monotonicMicros();
  return true;
}

// False when the open file is no longer the one at `path`.
bool stillAtPath(const std::string& path, OpenFile& f) {
  struct stat st;
  if (fstat(f.fd, &st) != 0 || st.st_nlink == 0) return false;
  const int64_t now = monotonicMicros();
  // A clock that went back (a test's clock replaced) counts as due.
  if (now >= f.pathCheckedMicros && now - f.pathCheckedMicros < kPathRecheckMicros) return true;
  f.pathCheckedMicros = now;
  return stat(path.c_str(), &st) == 0 && st.st_ino == f.ino && st.st_dev == f.dev;
}

// A log that cannot be written (a log folder that cannot be made, a file
// without permission) would otherwise lose every line without a word. Said
// once per file on standard error, the one place left to say it. Called
// under filesMutex(), which guards `reported` too.
void reportUnwritable(const std::string& path, int error) {
  static auto* reported = new std::set<std::string>();  // outlives static destruction
  if (reported->size() >= kMaxOpenFiles || !reported->insert(path).second) return;
  std::fprintf(stderr, "oxjob: cannot write the log file %s: %s; its lines are lost\n",
               path.c_str(), std::strerror(error));
}

}  // namespace

bool appendLogLine(const std::string& path, const std::string& line) {
  if (path.empty() || line.empty()) return false;
  std::lock_guard<std::mutex> lock(filesMutex());
  auto& open = files();
  auto it = open.find(path);
  if (it != open.end()) {
    // Removed or replaced (rotation, a test clearing its folder): a write to
    // the old descriptor would vanish.
    if (!stillAtPath(path, it->second)) {
      close(it->second.fd);
      open.erase(it);
      it = open.end();
    }
  }
  if (it == open.end()) {
    if (open.size() >= kMaxOpenFiles) {
      for (auto& f : open) close(f.second.fd);
      open.clear();
    }
    OpenFile f;
    if (!openFile(path, f)) {
      reportUnwritable(path, errno);
      return false;
    }
    it = open.emplace(path, f).first;
  }
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(it->second.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void closeLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(filesMutex());
  auto& open = files();
  auto it = open.find(path);
  if (it == open.end()) return;
  close(it->second.fd);
  open.erase(it);
}

std::string logLineText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > kEvMaxLineText) text.resize(kEvMaxLineText);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string debugLogLine(long long jobId, const char* tag, const std::string& text) {
  char head[96];
  std::snprintf(head, sizeof head, "%d\t%ld\t", static_cast<int>(getpid()), logThreadId());
  std::string line = head;
  line += logTimestamp();
  line += '\t';
  line += std::to_string(jobId);
  line += '\t';
  line += tag ? tag : "";
  line += '\t';
  line += logLineText(text);
  line += '\n';
  return line;
}

std::string escapeLogField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string logTimestamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

long logThreadId() {
  // Not cached: a forked child would report its parent's thread.
  return static_cast<long>(syscall(SYS_gettid));
}

}  // namespace oxplat
