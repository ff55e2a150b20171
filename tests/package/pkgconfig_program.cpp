// A one-file program built the way the agent guide shows for pkg-config:
//   g++ -std=c++17 prog.cpp $(pkg-config --cflags --libs oxjob) -Wl,-rpath,<libdir>
// It checks what only an installed library can show: the version of the
// library loaded at run time against the headers', and where the library
// looks for the client-cache library when the instance does not say.
//
//   pkgconfig_program <expected cache library folder>
// Exit status 0 when both hold, 1 (after saying what differs) otherwise.

#include <oxjob/oxjob.h>

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The same folder may be named through "lib/pkgconfig/../..".
std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <expected cache library folder>\n", argv[0]);
    return 2;
  }
  int failures = 0;
  char compiled[32];
  std::snprintf(compiled, sizeof compiled, "%d.%d.%d", OXJOB_VERSION_MAJOR, OXJOB_VERSION_MINOR,
                OXJOB_VERSION_PATCH);
  if (std::strcmp(oxjobVersion(), OXJOB_VERSION_STRING) != 0 ||
      std::strcmp(compiled, OXJOB_VERSION_STRING) != 0) {
    std::fprintf(stderr, "version: library %s, header %s (%s)\n", oxjobVersion(),
                 OXJOB_VERSION_STRING, compiled);
    ++failures;
  }
  const std::string folder = OXPlatformInfo(OXPI_Focus::getFocus()).getCacheLibraryFolder();
  if (canonical(folder) != canonical(argv[1])) {
    std::fprintf(stderr, "cache library folder: %s, expected %s\n", folder.c_str(), argv[1]);
    ++failures;
  }
  std::printf("oxjob %s\n", oxjobVersion());
  return failures == 0 ? 0 : 1;
}
