#include "peers/LocalInstallation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "peers/jobmanager/Console.h"
#include "platform/OXPlatformInfo.h"
#include "platform/RegistrySettings.h"

namespace oxpeers {

namespace {

// Where the platform looks for each value the installation sets.
constexpr const char* kBase = "Base";
constexpr const char* kClientRole = "CommClient";
constexpr const char* kSession = "Session";

std::string tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

struct LocalInstallation::Settings {
  // Sections and keys in the order they were first set, so the file reads
  // like one written by hand.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  void set(const std::string& section, const std::string& key, const std::string& value) {
    for (auto& s : sections) {
      if (s.first != section) continue;
      for (auto& kv : s.second)
        if (kv.first == key) {
          kv.second = value;
          return;
        }
      s.second.emplace_back(key, value);
      return;
    }
    sections.push_back({section, {{key, value}}});
  }

  void remove(const std::string& section, const std::string& key) {
    for (auto& s : sections) {
      if (s.first != section) continue;
      for (auto it = s.second.begin(); it != s.second.end(); ++it)
        if (it->first == key) {
          s.second.erase(it);
          return;
        }
    }
  }
};

LocalInstallation::LocalInstallation(InstallationOptions options)
    : options_(std::move(options)), settings_(std::make_unique<Settings>()) {
  std::string pattern = tempRoot() + "/oxjob-instance-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error_ = "cannot create an instance folder under " + tempRoot();
    return;
  }
  dir_ = buffer.data();
  std::error_code ec;
  std::filesystem::create_directories(logDir(), ec);

  if (const char* previous = std::getenv("OX_INSTANCE_DIR")) {
    hadPreviousInstance_ = true;
    previousInstance_ = previous;
  }
  setenv("OX_INSTANCE_DIR", dir_.c_str(), 1);

  std::string why;
  JobManagerOptions jmOptions;
  jmOptions.dbPath = options_.jobManagerDb;
  jmOptions.logDir = logDir();
  jm_ = std::make_unique<JobManagerPeer>(jmOptions);
  // Handlers are taken before the first start only.
  if (!options_.consoleKey.empty()) registerConsoleHandlers(*jm_, options_.consoleKey);
  // A peer that is not to run still gets a port of its own, with nobody
  // listening on it: clients then meet a refused connection, and a test can
  // start the peer there later.
  if (!jm_->start(&why)) {
    error_ = "Job Manager: " + why;
    return;
  }
  if (!options_.startJobManager) jm_->stop();
  OxdOptions oxdOptions;
  oxdOptions.logDir = logDir();
  // OXD tells this Job Manager of the agents that are gone.
  oxdOptions.jobManagerAddress = hubmasterName();
  oxdOptions.agentCheckIntervalMs = options_.oxdAgentCheckIntervalMs;
  oxd_ = std::make_unique<OxdPeer>(oxdOptions);
  if (!oxd_->start(&why)) {
    error_ = "OXD: " + why;
    return;
  }
  if (!options_.startOxd) oxd_->stop();

  settings_->set(kBase, "sPhysicalMachineName", options_.machineName);
  settings_->set(kBase, "sClientName", options_.clientName);
  settings_->set(kBase, "sHubmasterClientName", options_.hubmasterClientName);
  settings_->set(kBase, "nOxdPort", std::to_string(oxd_->port()));
  settings_->set(kBase, "sLogFolder", logDir());
  settings_->set(kBase, "nDebugLevel", "10");
  settings_->set(kClientRole, "sHubmasterHostName", "127.0.0.1");
  settings_->set(kClientRole, "sHubmasterClientName", options_.hubmasterClientName);
  if (options_.responseTimeoutSeconds > 0)
    settings_->set(kSession, "nJobManagerResponseTimeout",
                   std::to_string(options_.responseTimeoutSeconds));
  writeRegistry();
}

LocalInstallation::~LocalInstallation() {
  if (oxd_) oxd_->stop();
  if (jm_) jm_->stop();
  oxd_.reset();
  jm_.reset();
  if (hadPreviousInstance_)
    setenv("OX_INSTANCE_DIR", previousInstance_.c_str(), 1);
  else
    unsetenv("OX_INSTANCE_DIR");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string LocalInstallation::hubmasterName() const {
  const int port = jm_ ? jm_->port() : 0;
  const int port2 = port + 2 <= 65535 ? port + 2 : port;
  return MangleHostName("127.0.0.1", options_.hubmasterClientName.c_str(), port, port2);
}

void LocalInstallation::setSetting(const std::string& section, const std::string& key,
                                   const std::string& value) {
  settings_->set(section, key, value);
  writeRegistry();
}

void LocalInstallation::removeSetting(const std::string& section, const std::string& key) {
  settings_->remove(section, key);
  writeRegistry();
}

void LocalInstallation::writeRegistry() {
  // Written aside and renamed, so a reader in another thread or process sees
  // the old file or the new one, never half of one.
  const std::string path = registryPath();
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& section : settings_->sections) {
      out << '[' << section.first << "]\n";
      for (const auto& kv : section.second) out << kv.first << " = " << kv.second << '\n';
      out << '\n';
    }
    if (!out) {
      error_ = "cannot write " + temp;
      return;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) error_ = "cannot write " + path;
  // Readers in this process look at the file only now and then; tell them.
  oxplat::RegistrySettings::invalidateAll();
}

}  // namespace oxpeers
