// Reading an unchanged setting, beside a plain in-memory map lookup of the
// same value. The settings cache answers from memory and looks at the file
// only once per recheck interval; no read parses it again. The ratio is
// printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "RatioReporter.h"
#include "platform/OXPlatformInfo.h"
#include "platform/RegistrySettings.h"

namespace {

// The instance that OX_INSTANCE_DIR names, read by the benchmarks whose OXPlatformInfo is given no
// focus.
std::string gDir;
std::string gFastDir;  // an instance that sets a recheck interval

// The section [~iKorbit] must stay last, because the forty generated keys are appended after its
// header. They run from LogBackupToDisk_1000 to LogBackupToDisk_1039 and so include the 1020 that
// the fresh-object benchmark reads.
std::string settingsText() {
  std::string text =
      "[Base]\nsClientName = client01\nnDebugLevel = 1\n[CommClient]\nsHubmasterHostName = hm\n";
  text +=
      "[Session]\nnJobManagerResponseTimeout = 300\nnJobProcessRegistrationTimeout = "
      "1200\n[~iKorbit]\n";
  for (int i = 0; i < 40; ++i) text += "LogBackupToDisk_" + std::to_string(1000 + i) + " = 0\n";
  return text;
}

std::string makeInstance(const std::string& text) {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char pattern[] = "/tmp/oxbenchXXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string path = dir + "/registry.ini";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. The time set below therefore holds; a later write would renew it.
  std::ofstream(path) << text;
  // Old enough that the first parse is trusted at once.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  return dir;
}

// Runs before any OXPlatformInfo is built, so that the unfocused ones find the variable set. The
// last argument of setenv replaces a value inherited from the shell.
void setUpInstances() {
  gDir = makeInstance(settingsText());
  gFastDir = makeInstance(settingsText() + "[Base]\nnSettingsRecheckMs = 1000\n");
  setenv("OX_INSTANCE_DIR", gDir.c_str(), 1);
}

// The file goes first because rmdir removes only an empty directory.
void removeInstance(const std::string& dir) {
  std::remove((dir + "/registry.ini").c_str());
  rmdir(dir.c_str());
}

// The object is built outside the loop, so its construction is not timed, unlike in the
// fresh-object benchmark.
void BM_SettingRead(benchmark::State& state) {
  OXPlatformInfo info;
  std::string out;
  for (auto _ : state) {
    info.getString("Session", "nJobManagerResponseTimeout", out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SettingReadRecheckInterval(benchmark::State& state) {
  OXPlatformInfo info{OXPI_Focus(gFastDir)};
  std::string out;
  for (auto _ : state) {
    info.getString("Session", "nJobManagerResponseTimeout", out);
    benchmark::DoNotOptimize(out);
  }
}

// As ShouldSendMsgToJM does it: a fresh object focused on the instance.
void BM_SettingReadFreshObject(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    OXPlatformInfo info;
    info.getString("~iKorbit", "LogBackupToDisk_1020", out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, std::map<std::string, std::string>> map;
  std::vector<std::string> warnings;
  // Filled through the library's own parser from the same text, so the lookup below finds the same
  // value among the same sections and keys.
  for (auto& s : oxplat::RegistrySettings::parse(settingsText(), warnings))
    for (auto& kv : s.second) map[s.first][kv.first] = kv.second;
  std::string out;
  for (auto _ : state) {
    auto s = map.find("Session");
    if (s != map.end()) {
      auto k = s->second.find("nJobManagerResponseTimeout");
      // The value is copied into a string outside the loop, as the setting reads also fill one, so
      // the baseline includes the copy.
      if (k != s->second.end()) out = k->second;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The summary fetches its times by these function names as strings; a renamed benchmark must be
// renamed there too.
BENCHMARK(BM_SettingRead);
BENCHMARK(BM_SettingReadFreshObject);
BENCHMARK(BM_SettingReadRecheckInterval);
BENCHMARK(BM_MapLookup);

void printSummary(const oxbench::RatioReporter& r) {
  const double lib = r.time("BM_SettingRead"), fresh = r.time("BM_SettingReadFreshObject");
  const double fast = r.time("BM_SettingReadRecheckInterval"), map = r.time("BM_MapLookup");
  if (lib > 0 && map > 0)
    std::printf(
        "setting read %.1f ns (fresh object %.1f ns, with a recheck interval %.1f ns), map "
        "lookup %.1f ns\n",
        lib, fresh, fast, map);
  oxbench::RatioReporter::printRatio("setting read / map lookup", lib, map, "aim: at most 3x");
  oxbench::RatioReporter::printRatio("as ShouldSendMsgToJM reads (a fresh object) / map lookup",
                                     fresh, map, "time ratio");
  oxbench::RatioReporter::printRatio("with Base/nSettingsRecheckMs = 1000 / map lookup", fast, map,
                                     "time ratio");
  // Counts parses of gDir's file only; those of the recheck-interval instance are not included.
  auto settings = oxplat::RegistrySettings::forPath(gDir + "/registry.ini");
  std::printf("parses of the settings file during the run: %llu\n",
              static_cast<unsigned long long>(settings->parseCount()));
}

}  // namespace

int main(int argc, char** argv) {
  setUpInstances();
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both directories are removed only after the run and its summary, which still asks for the
  // settings of gDir.
  removeInstance(gDir);
  removeInstance(gFastDir);
  return 0;
}
