#pragma once
// tests/data/archive-v1.oxa: a volume the version 1 archive writer (the
// format's own LZ and CRC-32) wrote as job 42, kept so that the readers of
// today are held to volumes written before. Its content, by path, in order:
// text of two blocks, bytes that do not compress, an empty file.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oxtest {

constexpr const char* kOldArchivePath = OXTEST_SOURCE_DIR "/tests/data/archive-v1.oxa";

inline std::vector<std::pair<std::string, std::string>> oldArchiveContent() {
  std::string text;
  for (int k = 0; k < 150000; ++k) text += "entry " + std::to_string(k % 9) + "\n";
  std::string noise(5000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return {{"text/lines.txt", text}, {"bin/noise", noise}, {"empty", ""}};
}

}  // namespace oxtest
