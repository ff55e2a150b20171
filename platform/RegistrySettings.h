#pragma once

// The reader behind OXPlatformInfo: one cache per settings file, shared by
// the whole process, parsed once and again only when the file changes.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // The process's one cache of the file at `path` (created on first use).
  static std::shared_ptr<RegistrySettings> forPath(const std::string& path);

  explicit RegistrySettings(std::string path) : path_(std::move(path)) {}

  // Section and key match without regard to case. False when absent.
  bool get(std::string_view section, std::string_view key, std::string& out);
  bool hasSection(std::string_view section);
  const std::string& path() const { return path_; }
  // How often the file has been parsed (for tests and benchmarks).
  uint64_t parseCount() const;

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
  // Called with mutex_ held; fills `warnings` for the caller to log unlocked.
  void refreshLocked(std::vector<std::string>& warnings);
  void logWarnings(const std::vector<std::string>& warnings) const;

  const std::string path_;
  mutable std::mutex mutex_;
  Signature signature_;
  bool valid_ = false;  // false forces a parse on the next read
  Sections sections_;
  uint64_t parses_ = 0;
  size_t warnedHash_ = 0;
  // Base/nSettingsRecheckMs of the file itself: 0 checks on every read.
  int64_t recheckNs_ = 0;
  int64_t lastCheckNs_ = 0;
};

}  // namespace oxplat
