#pragma once
// A whole installation on one machine for tests, benchmarks and the demo: a
// fresh instance folder with its registry.ini, the Job Manager and OXD on
// ephemeral loopback ports, and OX_INSTANCE_DIR pointing at the folder so the
// library in this process (and in child processes) reaches both peers.
//
// Settings written to registry.ini (the names the platform reads):
//   [Base]       sPhysicalMachineName = <machine>     the machine's name
//                sClientName          = <client>      the short client name
//                sHubmasterClientName = <hubmaster client name>
//                nOxdPort             = <OXD port>    the local daemon's port
//                sLogFolder           = <dir>/log     debug and event logs
//                nDebugLevel          = 10
//   [CommClient] sHubmasterHostName   = 127.0.0.1     the client role
//                sHubmasterClientName = <hubmaster client name>
// (The semaphore prefix is left to the platform, which derives a unique one
// from the instance folder.)
//   [Session]    nJobManagerResponseTimeout = <seconds>, when set
// Further values are added with setSetting.

#include <cstdint>
#include <memory>
#include <string>

#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/oxd/OxdPeer.h"

namespace oxpeers {

struct InstallationOptions {
  // The machine name is what the library connects to for OXD, so it must
  // resolve to the loopback address the peers listen on.
  std::string machineName = "127.0.0.1";
  std::string clientName = "client1";
  std::string hubmasterClientName = "hubmaster1";
  std::string jobManagerDb = ":memory:";
  int responseTimeoutSeconds = 0;  // 0: not written (the library's default)
  // A peer not started keeps a port nobody listens on (connections are
  // refused); start() later brings it up there.
  bool startJobManager = true;
  // Not empty: the Job Manager answers console requests that carry this key.
  std::string consoleKey;
  bool startOxd = true;
  // How often OXD checks its registered processes (on the process clock);
  // 0: its default.
  uint32_t oxdAgentCheckIntervalMs = 0;
};

class LocalInstallation {
 public:
  // Creates the folder under $TMPDIR (or /tmp), starts the peers, writes the
  // settings and sets OX_INSTANCE_DIR. Check ok() before use.
  explicit LocalInstallation(InstallationOptions options = {});
  // Stops the peers, restores OX_INSTANCE_DIR and removes the folder.
  ~LocalInstallation();
  LocalInstallation(const LocalInstallation&) = delete;
  LocalInstallation& operator=(const LocalInstallation&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& instanceDir() const { return dir_; }
  std::string logDir() const { return dir_ + "/log"; }
  // The Job Manager's address as the job clients take it in `init`:
  // "127.0.0.1*<hubmaster client name>*<port>*<port + 2>".
  std::string hubmasterName() const;

  JobManagerPeer& jobManager() { return *jm_; }
  OxdPeer& oxd() { return *oxd_; }

  // Sets one value in registry.ini and rewrites the file.
  void setSetting(const std::string& section, const std::string& key, const std::string& value);
  void removeSetting(const std::string& section, const std::string& key);
  std::string registryPath() const { return dir_ + "/registry.ini"; }

 private:
  struct Settings;
  void writeRegistry();

  InstallationOptions options_;
  std::string error_;
  std::string dir_;
  std::string previousInstance_;
  bool hadPreviousInstance_ = false;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<JobManagerPeer> jm_;
  std::unique_ptr<OxdPeer> oxd_;
};

}  // namespace oxpeers
