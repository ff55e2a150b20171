#pragma once

// The reader behind OXPlatformInfo: one cache per settings file, shared by
// the whole process, parsed once and again only when the file changes.
//
// `ShouldSendMsgToJM` reads settings before every message, so an unchanged
// read must not ask the file system: the file is looked at (one stat) at most
// once per recheck interval, kDefaultRecheckMs unless Base/nSettingsRecheckMs
// says otherwise (0 looks at it on every read). A writer in this process
// calls invalidate() after changing the file, so the next read sees it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace oxplat {

class RegistrySettings {
 public:
  // Files larger than this are not parsed: a settings file is a few
  // kilobytes, and a runaway one must not cost every message a huge parse.
  static constexpr size_t kMaxFileSize = 4 * 1024 * 1024;
  static constexpr size_t kMaxLineLength = 64 * 1024;
  // Longest interval Base/nSettingsRecheckMs may set.
  static constexpr int64_t kMaxRecheckMs = 60 * 1000;
  // How stale a change made by another process may be when the file does
  // not set an interval: short enough for an administrator's edit to take
  // effect at once, long enough that the stat costs nothing per message.
  static constexpr int64_t kDefaultRecheckMs = 20;

  // The process's one cache of the file at `path` (created on first use).
  static std::shared_ptr<RegistrySettings> forPath(const std::string& path);

  explicit RegistrySettings(std::string path) : path_(std::move(path)) {}

  // Section and key match without regard to case. False when absent.
  bool get(std::string_view section, std::string_view key, std::string& out);
  bool hasSection(std::string_view section);
  const std::string& path() const { return path_; }
  // The file was changed by this process: the next read looks at it again.
  void invalidate();
  // As invalidate(), for every settings file of the process.
  static void invalidateAll();
  // How often the file has been parsed (for tests and benchmarks).
  uint64_t parseCount() const;

  // What the cache holds, told without a lock or a file-system call. An
  // answer worked out from these settings may be kept while version and
  // epoch stay the same and until trustedUntilMicros (monotonic time): a
  // reread of the file, a change this process announces (invalidate,
  // invalidateAll) or the end of the interval in which the cache itself
  // trusts the file without looking at it ends it, so the answer follows the
  // settings as a read would.
  struct Mark {
    uint64_t version = 0;            // bumped by every parse and invalidate()
    uint64_t epoch = 0;              // invalidateAll() calls so far
    int64_t trustedUntilMicros = 0;  // 0: nothing may be kept
    bool sameAs(const Mark& o) const { return version == o.version && epoch == o.epoch; }
  };
  Mark mark() const;

  // Parses settings text; problems go to `warnings`, one per skipped line.
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Section = std::map<std::string, std::string, CaseLess>;
  using Sections = std::map<std::string, Section, CaseLess>;
  static Sections parse(std::string_view text, std::vector<std::string>& warnings);

 private:
  struct Signature {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Signature& o) const;
  };
  static Signature statFile(const std::string& path);
  static std::atomic<uint64_t>& changeEpoch();
  // Called with mutex_ held; fills `warnings` for the caller to log unlocked.
  void refreshLocked(std::vector<std::string>& warnings);
  void logWarnings(const std::vector<std::string>& warnings) const;

  const std::string path_;
  // Guards everything below: the parsed file and its signature.
  mutable std::mutex mutex_;
  Signature signature_;
  bool valid_ = false;  // false forces a parse on the next read
  Sections sections_;
  // Every value under "section\nkey", both folded to lower case: a read
  // folds its names once and then compares bytes, not letters.
  std::unordered_map<std::string, std::string> values_;
  uint64_t parses_ = 0;
  size_t warnedHash_ = 0;
  // Base/nSettingsRecheckMs of the file itself: 0 checks on every read.
  int64_t recheckNs_ = kDefaultRecheckMs * 1000000;
  // For mark(), written with mutex_ held.
  std::atomic<uint64_t> version_{0};
  std::atomic<int64_t> trustedUntilMicros_{0};
  // Publishes how long the cache trusts what it holds; after each refresh.
  void publishTrustLocked();
  int64_t lastCheckNs_ = 0;
  uint64_t seenEpoch_ = 0;  // invalidateAll() calls seen so far
};

}  // namespace oxplat
