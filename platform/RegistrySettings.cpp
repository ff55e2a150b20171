#include "platform/RegistrySettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/EvEvent.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"

namespace oxplat {

namespace {

// File times come from a coarse clock (one tick can be 10 ms), so a file
// rewritten within the tick of our parse may keep size and mtime. Such a
// parse is not trusted: the next read parses again.
constexpr int64_t kRacyWindowNs = 25 * 1000 * 1000;

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The key of values_ for (section, key), built in `out`.
void foldedKey(std::string_view section, std::string_view key, std::string& out) {
  out.resize(section.size() + 1 + key.size());
  char* p = &out[0];
  for (char c : section) *p++ = lower(c);
  *p++ = '\n';
  for (char c : key) *p++ = lower(c);
}

int64_t nowRealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool readWhole(const std::string& path, std::string& out, std::string& problem) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) problem = FXString::Formatted("cannot open: %s", std::strerror(errno));
    return false;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = FXString::Formatted("cannot read: %s", std::strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > RegistrySettings::kMaxFileSize) {
      problem =
          FXString::Formatted("larger than %zu bytes, ignored", RegistrySettings::kMaxFileSize);
      close(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

bool RegistrySettings::CaseLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool RegistrySettings::Signature::operator==(const Signature& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
}

std::atomic<uint64_t>& RegistrySettings::changeEpoch() {
  static std::atomic<uint64_t> epoch{0};
  return epoch;
}

void RegistrySettings::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
  version_.fetch_add(1, std::memory_order_acq_rel);
  trustedUntilMicros_.store(0, std::memory_order_release);
}

RegistrySettings::Mark RegistrySettings::mark() const {
  Mark m;
  m.version = version_.load(std::memory_order_acquire);
  m.epoch = changeEpoch().load(std::memory_order_acquire);
  m.trustedUntilMicros = trustedUntilMicros_.load(std::memory_order_acquire);
  return m;
}

void RegistrySettings::publishTrustLocked() {
  // A parse the cache does not trust (the file changed as it was read) is
  // read again next time, and with an interval of 0 every read looks at the
  // file: nothing may be kept from either.
  const int64_t until = valid_ && recheckNs_ > 0 ? (lastCheckNs_ + recheckNs_) / 1000 : int64_t{0};
  trustedUntilMicros_.store(until, std::memory_order_release);
}

void RegistrySettings::invalidateAll() { changeEpoch().fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<RegistrySettings> RegistrySettings::forPath(const std::string& path) {
  // A process reads one or two settings files, and a fresh OXPlatformInfo is
  // made before every message: the last one found by this thread answers
  // without the registry's lock. Entries are never removed, so it stays valid.
  thread_local std::string lastPath;
  thread_local std::shared_ptr<RegistrySettings> last;
  if (last && lastPath == path) return last;
  // Guards the registry of settings files by path.
  static std::mutex registryMutex;
  // Never destroyed: agents log from static destructors and exit paths.
  static auto* registry = new std::map<std::string, std::shared_ptr<RegistrySettings>>();
  std::lock_guard<std::mutex> lock(registryMutex);
  auto& slot = (*registry)[path];
  if (!slot) slot = std::make_shared<RegistrySettings>(path);
  lastPath = path;
  last = slot;
  return slot;
}

RegistrySettings::Signature RegistrySettings::statFile(const std::string& path) {
  Signature sig;
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return sig;
  sig.exists = true;
  sig.dev = st.st_dev;
  sig.ino = st.st_ino;
  sig.size = st.st_size;
  sig.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  sig.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return sig;
}

RegistrySettings::Sections RegistrySettings::parse(std::string_view text,
                                                   std::vector<std::string>& warnings) {
  Sections sections;
  Section* current = nullptr;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (lineNo == 1 && raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    if (raw.size() > kMaxLineLength) {
      warnings.push_back(
          FXString::Formatted("line %zu longer than %zu bytes", lineNo, kMaxLineLength));
      continue;
    }
    if (raw.find('\0') != std::string_view::npos) {
      warnings.push_back(FXString::Formatted("line %zu holds a zero byte", lineNo));
      continue;
    }
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view rest =
          close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      std::string_view name =
          close == std::string_view::npos ? std::string_view() : trim(line.substr(1, close - 1));
      if (close == std::string_view::npos || name.empty() ||
          (!rest.empty() && rest[0] != ';' && rest[0] != '#')) {
        warnings.push_back(FXString::Formatted("line %zu is not a section header", lineNo));
        current = nullptr;  // keys up to the next good header have no section
        continue;
      }
      current = &sections[std::string(name)];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warnings.push_back(FXString::Formatted("line %zu has no '='", lineNo));
      continue;
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) {
      warnings.push_back(FXString::Formatted("line %zu has no key", lineNo));
      continue;
    }
    if (!current) {
      warnings.push_back(FXString::Formatted("line %zu is outside a section", lineNo));
      continue;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    (*current)[std::string(key)] = std::string(value);  // a repeated key: the last one holds
  }
  return sections;
}

void RegistrySettings::refreshLocked(std::vector<std::string>& warnings) {
  // Within the recheck interval a read answers from memory without asking
  // the file system; a change announced by this process ends the wait.
  const uint64_t epoch = changeEpoch().load(std::memory_order_acquire);
  const int64_t checkTime = oxplat::monotonicMicros() * 1000;
  if (epoch != seenEpoch_) {
    seenEpoch_ = epoch;
    valid_ = false;
  }
  // A clock swapped for another may run behind the last check: look again.
  const int64_t elapsed = checkTime - lastCheckNs_;
  if (valid_ && recheckNs_ > 0 && elapsed >= 0 && elapsed < recheckNs_) return;
  lastCheckNs_ = checkTime;
  Signature now = statFile(path_);
  if (valid_ && now == signature_) return;
  ++parses_;
  version_.fetch_add(1, std::memory_order_acq_rel);
  sections_.clear();
  values_.clear();
  recheckNs_ = kDefaultRecheckMs * 1000000;
  signature_ = now;
  valid_ = true;
  if (!now.exists) return;
  std::string text, problem;
  if (!readWhole(path_, text, problem)) {
    if (!problem.empty()) warnings.push_back(problem);
    return;
  }
  std::vector<std::string> found;
  sections_ = parse(text, found);
  for (const auto& section : sections_)
    for (const auto& kv : section.second) {
      std::string folded;
      foldedKey(section.first, kv.first, folded);
      values_[std::move(folded)] = kv.second;
    }
  auto base = sections_.find(std::string_view("Base"));
  if (base != sections_.end()) {
    auto v = base->second.find(std::string_view("nSettingsRecheckMs"));
    if (v != base->second.end()) {
      char* end = nullptr;
      errno = 0;
      long long ms = std::strtoll(v->second.c_str(), &end, 10);
      // 0 looks at the file on every read; anything unreadable keeps the default.
      if (errno == 0 && end != v->second.c_str() && *end == '\0' && ms >= 0)
        recheckNs_ = (ms > kMaxRecheckMs ? kMaxRecheckMs : ms) * 1000000;
    }
  }
  // A file parsed again because it is fresh says the same things twice; log
  // its problems once per content.
  size_t textHash = std::hash<std::string>()(text);
  if (!found.empty() && textHash != warnedHash_) {
    warnedHash_ = textHash;
    warnings.insert(warnings.end(), found.begin(), found.end());
  }
  // Changed while we read, or so recently that a same-size rewrite in the
  // same clock tick would go unseen: parse again next time.
  if (!(statFile(path_) == now) || nowRealtimeNs() - now.mtimeNs < kRacyWindowNs) valid_ = false;
}

void RegistrySettings::logWarnings(const std::vector<std::string>& warnings) const {
  // The log reads its folder and level from these settings: a warning
  // written while writing a warning would never end.
  thread_local bool logging = false;
  if (warnings.empty() || logging) return;
  logging = true;
  EvDebug log;
  for (const std::string& w : warnings)
    log.Debug("Settings", "Settings file [%s]: %s; skipped", path_.c_str(), w.c_str());
  logging = false;
}

bool RegistrySettings::get(std::string_view section, std::string_view key, std::string& out) {
  std::vector<std::string> warnings;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked(warnings);
    publishTrustLocked();
    // Kept per thread so that a read allocates nothing once warm.
    thread_local std::string folded;
    foldedKey(section, key, folded);
    auto v = values_.find(folded);
    if (v != values_.end()) {
      out = v->second;
      found = true;
    }
  }
  logWarnings(warnings);
  return found;
}

bool RegistrySettings::hasSection(std::string_view section) {
  std::vector<std::string> warnings;
  bool found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked(warnings);
    publishTrustLocked();
    found = sections_.find(section) != sections_.end();
  }
  logWarnings(warnings);
  return found;
}

uint64_t RegistrySettings::parseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parses_;
}

}  // namespace oxplat
