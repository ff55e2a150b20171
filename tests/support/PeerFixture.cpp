/*
 * Gives each test its own installation and the means to prepare its peers and to read back what
 * was logged. SetUp builds the installation and TearDown destroys it, so the methods that go
 * through it may run only between the two. The log readers open the files anew at each call, so a
 * result is a snapshot and a later line needs another call. The yes-or-no checks and the failure
 * report are built on those readers.
 */
#include "support/PeerFixture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/EvEvent.h"

namespace oxtest {

namespace {

// A file that cannot be opened gives no lines, so a missing log and an empty one look the same to
// the callers.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace

void PeerFixture::SetUp() {
  // The options are asked for here and not in a constructor, because a virtual call from the base
  // constructor would not reach a derived fixture's override.
  installation_ = std::make_unique<oxpeers::LocalInstallation>(installationOptions());
  // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
  ASSERT_TRUE(installation_->ok()) << installation_->error();
}

void PeerFixture::TearDown() { installation_.reset(); }

oxpeers::CreatedJob PeerFixture::createJob(const oxpeers::NewJob& job) {
  return jobManager().createJob(job);
}

std::optional<oxpeers::JobView> PeerFixture::readJob(int64_t jobId) const {
  return installation_->jobManager().getJob(jobId);
}

void PeerFixture::scriptJobManager(uint32_t type, const oxpeers::PeerScript& script) {
  jobManager().script(type, script);
}

void PeerFixture::scriptOxd(uint32_t type, const oxpeers::PeerScript& script) {
  oxd().script(type, script);
}

void PeerFixture::setSetting(const std::string& section, const std::string& key,
                             const std::string& value) {
  installation_->setSetting(section, key, value);
}

std::vector<std::string> PeerFixture::debugLogLines() const {
  // Every file of the log folder but the event log and the peers' own logs.
  const std::string dir = installation_->logDir();
  const std::string eventLog = EvDebug::GetEventLogPath();
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "JobManager.log" || name == "OXD.log") continue;
      // The paths are compared as text, so the event log is left out only when both spell the
      // folder alike.
      if (dir + "/" + name == eventLog) continue;
      names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order. Sorting by name makes the result repeatable, but lines of different
  // files are not merged by time.
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    std::vector<std::string> more = readLines(dir + "/" + name);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

std::vector<std::string> PeerFixture::eventLogLines() const {
  const std::string path = EvDebug::GetEventLogPath();
  return path.empty() ? std::vector<std::string>() : readLines(path);
}

bool PeerFixture::debugLogContains(const std::string& text) const {
  return anyContains(debugLogLines(), text);
}

bool PeerFixture::eventLogContains(const std::string& text) const {
  return anyContains(eventLogLines(), text);
}

std::string PeerFixture::logsOf(int64_t jobId) const {
  // The newest lines of each log are the ones about the failed step.
  constexpr size_t kMaxLines = 200;
  // Keeps the tail of a log: of 250 lines, from is 50, so the first 50 are replaced by a note and
  // the last 200 are printed.
  const auto append = [](std::string& out, const char* title, const std::vector<std::string>& all) {
    out += "\n--- ";
    out += title;
    out += all.empty() ? " (none)\n" : "\n";
    const size_t from = all.size() > kMaxLines ? all.size() - kMaxLines : 0;
    if (from > 0) out += "(" + std::to_string(from) + " earlier lines left out)\n";
    for (size_t i = from; i < all.size(); ++i) out += all[i] + "\n";
  };
  // Job id is the fourth field of a debug line.
  const std::string own = std::to_string(jobId);
  std::vector<std::string> library;
  for (const std::string& line : debugLogLines()) {
    // Steps past three tabs to reach the fourth field: in "a\tb\tc\t42\tmsg" start ends at the 4
    // and column becomes "42". A line with fewer than three tabs is skipped. Without a fourth tab,
    // substr takes the rest of the line.
    size_t start = 0;
    for (int field = 0; field < 3 && start != std::string::npos; ++field) {
      start = line.find('\t', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::string column = line.substr(start, line.find('\t', start) - start);
    if (column == own || column == "0") library.push_back(line);
  }
  std::string out;
  append(out, ("library debug log, job " + own).c_str(), library);
  append(out, "OXD log", installation_->oxd().logLines());
  append(out, "Job Manager log", installation_->jobManager().logLines());
  return out;
}

bool PeerFixture::eventRaised(uint32_t id, const std::string& argument) const {
  char column[16];
  // The tabs on both sides make the id match a whole column: 0x1F is searched as "\t0x0000001F\t",
  // 12 characters and the terminator, which fit the 16 bytes. An empty argument is found in any
  // line, so the default checks the id alone.
  std::snprintf(column, sizeof column, "\t0x%08X\t", id);
  for (const std::string& line : eventLogLines())
    if (line.find(column) != std::string::npos && line.find(argument) != std::string::npos)
      return true;
  return false;
}

}  // namespace oxtest
