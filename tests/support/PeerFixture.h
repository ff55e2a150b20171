#pragma once
// The fixture of every network test: a fresh instance folder, the Job
// Manager and OXD started in this process on ephemeral loopback ports, and
// readers of what the library wrote (debug log, event log) and what the peers
// stored. Settings written: see peers/LocalInstallation.h.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/LocalInstallation.h"
#include "platform/EvMessageIds.h"

namespace oxtest {

class PeerFixture : public ::testing::Test {
 protected:
  // Override to change the installation before SetUp starts it.
  virtual oxpeers::InstallationOptions installationOptions() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  oxpeers::LocalInstallation& installation() { return *installation_; }
  oxpeers::JobManagerPeer& jobManager() { return installation_->jobManager(); }
  oxpeers::OxdPeer& oxd() { return installation_->oxd(); }

  // What the job clients pass to `init`.
  std::string hubmasterName() const { return installation_->hubmasterName(); }
  const std::string& instanceDir() const { return installation_->instanceDir(); }

  oxpeers::CreatedJob createJob(const oxpeers::NewJob& job = {});
  std::optional<oxpeers::JobView> readJob(int64_t jobId) const;

  void scriptJobManager(uint32_t type, const oxpeers::PeerScript& script);
  void scriptOxd(uint32_t type, const oxpeers::PeerScript& script);

  void setSetting(const std::string& section, const std::string& key, const std::string& value);

  // The lines of every debug log in the instance's log folder (all
  // applications), in file order.
  std::vector<std::string> debugLogLines() const;
  // The lines of the instance's event log.
  std::vector<std::string> eventLogLines() const;
  // Whether any debug log line contains `text`.
  bool debugLogContains(const std::string& text) const;
  bool eventLogContains(const std::string& text) const;
  // Whether the event log holds an event of this id (kEv* in
  // platform/EvMessageIds.h) whose line also contains `argument`.
  bool eventRaised(uint32_t id, const std::string& argument = std::string()) const;

  // What the library logged about the job (its debug lines of that job id
  // and of none) and the peers' own lines: the message of an assertion on a
  // step against the peers (an init, a registration), so that a failure in
  // a CI log says why.
  std::string logsOf(int64_t jobId) const;

 private:
  std::unique_ptr<oxpeers::LocalInstallation> installation_;
};

}  // namespace oxtest
