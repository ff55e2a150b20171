// The sample agents' archive: version 2 volumes (zstd blocks with their
// checksums) read back whole, damage is found, a file that shrank while it
// was read leaves the rest of the volume readable, and version 1 volumes
// written before still read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "examples/archive.h"
#include "support/OldArchive.h"
#include "support/TempDir.h"
#include "gtest/gtest.h"

namespace oxtest {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct OldEntry {
  std::string path;
  std::string data;
};
std::vector<OldEntry> oldFormatTree() {
  std::vector<OldEntry> out;
  for (auto& [path, data] : oldArchiveContent()) out.push_back({path, data});
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes the entries in blocks of the archive's size.
  void writeVolume(const std::string& file, const std::vector<OldEntry>& entries, bool compress) {
    oxarchive::Writer w;
    EXPECT_TRUE(w.open(file, 7, compress));
    for (const OldEntry& e : entries) {
      EXPECT_TRUE(w.beginEntry(e.path, 0600, 1, e.data.size()));
      for (size_t at = 0; at < e.data.size(); at += oxarchive::kBlockSize) {
        const size_t n = std::min(e.data.size() - at, oxarchive::kBlockSize);
        EXPECT_GT(w.block(reinterpret_cast<const uint8_t*>(e.data.data() + at), n), 0u);
      }
      EXPECT_TRUE(w.endEntry());
    }
    EXPECT_TRUE(w.close());
  }

  static void expectEntries(const std::vector<oxarchive::Entry>& got,
                            const std::vector<OldEntry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].path, want[i].path);
      EXPECT_EQ(std::string(got[i].data.begin(), got[i].data.end()), want[i].data) << want[i].path;
      EXPECT_FALSE(got[i].damaged);
    }
  }

  TempDir dir_{"oxarchive"};
};

TEST_F(ArchiveTest, BothVersionsReadBackWhole) {
  const std::vector<OldEntry> tree = oldFormatTree();
  const std::string oldVolume = kOldArchivePath;
  std::vector<oxarchive::Entry> old;
  std::string why;
  ASSERT_TRUE(oxarchive::readVolume(oldVolume, old, &why)) << why;
  expectEntries(old, tree);

  for (const bool compress : {true, false}) {
    const std::string file = path(compress ? "zstd.oxa" : "store.oxa");
    writeVolume(file, tree, compress);
    std::vector<oxarchive::Entry> now;
    ASSERT_TRUE(oxarchive::readVolume(file, now, &why)) << why;
    expectEntries(now, tree);
  }
}

// Each case changes a good version 2 volume; the reader refuses it, saying
// why, and allocates nothing the bytes left cannot hold.
TEST_F(ArchiveTest, DamageToAVersion2VolumeIsFound) {
  std::mt19937 random(3);
  std::string data(200000, '\0');
  for (char& c : data) c = static_cast<char>('a' + random() % 4);  // compresses
  const std::string file = path("good.oxa");
  writeVolume(file, {{"f", data}}, true);
  const std::string good = readFile(file);
  // Header 24, entry tag 1, path length 2, path 1, mode 4, mtime 8, size 8.
  const size_t block = 24 + 1 + 2 + 1 + 4 + 8 + 8;
  const size_t frame = block + 9;
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  std::string flipped = good;
  flipped[frame + (good.size() - frame) / 2] ^= 0x10;
  std::string noChecksum = good;
  noChecksum[frame + 4] &= ~0x04;
  std::string method = good;
  method[block + 8] = oxarchive::kMethodLz;
  std::string huge = good;
  huge[block + 7] = 0x7F;  // stored length far beyond any block
  std::string version = good;
  version[8] = 3;
  const std::vector<Case> cases = {
      {"a flipped bit in the compressed data", flipped, "bad zstd block"},
      {"a frame without its checksum", noChecksum, "bad zstd block"},
      {"a version 1 method in a version 2 volume", method, "bad method"},
      {"a stored length beyond the bound", huge, "bad block"},
      {"an unknown version", version, "bad header"},
      {"cut short in the frame", good.substr(0, frame + 20), "cut short"},
  };
  for (const Case& c : cases) {
    const std::string bad = path("bad.oxa");
    writeFile(bad, c.bytes);
    std::vector<oxarchive::Entry> entries;
    std::string why;
    EXPECT_FALSE(oxarchive::readVolume(bad, entries, &why)) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

// A file that shrank while it was read: its entry is ended short, marked
// damaged on reading, and the entries after it are intact.
TEST_F(ArchiveTest, AnEntryEndedShortIsDamagedAndTheVolumeGoesOn) {
  const std::string file = path("short.oxa");
  oxarchive::Writer w;
  ASSERT_TRUE(w.open(file, 7, true));
  ASSERT_TRUE(w.beginEntry("shrank", 0600, 1, 100));
  const std::string part(40, 's');
  ASSERT_GT(w.block(reinterpret_cast<const uint8_t*>(part.data()), part.size()), 0u);
  ASSERT_TRUE(w.endEntry());
  ASSERT_TRUE(w.beginEntry("after", 0600, 1, 5));
  ASSERT_GT(w.block(reinterpret_cast<const uint8_t*>("hello"), 5), 0u);
  ASSERT_TRUE(w.endEntry());
  ASSERT_TRUE(w.close());

  std::vector<oxarchive::Entry> entries;
  std::string why;
  ASSERT_TRUE(oxarchive::readVolume(file, entries, &why)) << why;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].damaged);
  EXPECT_EQ(entries[0].data.size(), 40u);
  EXPECT_FALSE(entries[1].damaged);
  EXPECT_EQ(std::string(entries[1].data.begin(), entries[1].data.end()), "hello");
}

}  // namespace
}  // namespace oxtest
