#pragma once
// Fresh folders for tests: made below $TMPDIR (or /tmp) with a unique name,
// removed with everything in them.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace oxtest {

// A new folder "<stem>XXXXXX" below the temporary folder; empty when it could
// not be made.
inline std::string makeTempDir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

// Removes `dir` and what it holds. A path as short as "/tmp" is refused, so
// that an empty or broken name never removes more than a test made.
inline bool removeTree(const std::string& dir) {
  if (dir.size() < 8) return false;
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return !error;
}

// A folder that lives as long as the object.
class TempDir {
 public:
  explicit TempDir(const char* stem) : path_(makeTempDir(stem)) {}
  ~TempDir() {
    if (!path_.empty()) removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace oxtest
