// Loading shared libraries by absolute path.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>

#include "platform/CZuLibrary.h"
#include "platform_fixture.h"

namespace {

// The C math library this program already maps, found by one of its symbols.
std::string libmPath() {
  Dl_info info;
  // cos is overloaded in the C++ library; the typed pointer picks the double version, so there is
  // one address to look up.
  double (*fn)(double) = &::cos;
  if (!dladdr(reinterpret_cast<void*>(fn), &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

// Gives each test a temporary folder and real, loadable copies of the math library, with the
// permission bits the test asks for.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = oxtest::makeTempDir("oxlib");
    ASSERT_FALSE(dir_.empty());
    source_ = libmPath();
    // This also stops a failed lookup: index 0 of an empty string is the zero character, not a
    // slash.
    ASSERT_EQ('/', source_[0]) << source_;
  }
  void TearDown() override { oxtest::removeTree(dir_); }
  std::string copyTo(const std::string& name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ifstream in(source_, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the last buffered bytes; without it the loader could see a truncated
    // library.
    out.close();
    // The mode is set explicitly because the umask may have removed the write bits that the
    // refusal cases need.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
  std::string source_;
};

TEST_F(LibraryTest, LoadsByAbsolutePathAndFindsSymbols) {
  CZuLibrary lib;
  ASSERT_FALSE(lib.Load(copyTo("libokm.so", 0644)).IsError());
  EXPECT_TRUE(lib.IsLoaded());
  double (*fn)(double) = nullptr;
  ASSERT_FALSE(lib.GetAddress("cos", fn).IsError());
  ASSERT_NE(nullptr, fn);
  EXPECT_DOUBLE_EQ(1.0, fn(0.0));

  // Starts as a non-null value so that the check below proves a failed lookup clears the output.
  void* missing = reinterpret_cast<void*>(1);
  CZuError err = lib.GetAddress("getCacheManagerInstance", missing);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(nullptr, missing);
  EXPECT_NE(std::string::npos, err.AsString().find("getCacheManagerInstance"));
  EXPECT_FALSE(lib.Free().IsError());
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_TRUE(lib.GetAddress("cos", missing).IsError()) << "nothing loaded";
}

TEST_F(LibraryTest, RefusesWhatCouldRunSomeoneElsesCode) {
  CZuLibrary lib;
  // The copies hold the same bytes as the one that loads with 0644, so 0664 and 0646 can be
  // refused for their mode alone.
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"libm.so.6", "a relative name goes through the search path"},
      {"./libm.so.6", "relative"},
      {"", "empty"},
      {copyTo("libgw.so", 0664), "group-writable"},
      {copyTo("libow.so", 0646), "writable by others"},
      {dir_, "a folder"},
      {dir_ + "/libnone.so", "missing"},
  };
  for (const Case& c : cases) {
    CZuError err = lib.Load(c.path);
    EXPECT_TRUE(err.IsError()) << c.why;
    EXPECT_FALSE(lib.IsLoaded()) << c.why;
  }
  EXPECT_TRUE(lib.Load(static_cast<const char*>(nullptr)).IsError());
}

TEST_F(LibraryTest, ALoaderFailureCarriesItsText) {
  std::string path = dir_ + "/libjunk.so";
  {
    std::ofstream out(path);
    out << "not a shared object";
  }
  chmod(path.c_str(), 0644);
  CZuLibrary lib;
  CZuError err = lib.Load(path);
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(std::string::npos, err.AsString().find(path));
  EXPECT_GT(err.AsString().size(), path.size() + 30)
      << "the loader's own words are included: " << err.AsString();
}

TEST(Library, PlatformFileName) {
  EXPECT_EQ("libVORedidoDavev.so", CZuLibrary::GetLibraryNameForName("VORedidoDavev"));
}

}  // namespace
