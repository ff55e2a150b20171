#pragma once
// The reference communications daemon OXD (service "JobControlOXD"), one per
// machine on the local daemon port. It answers the completion notice, and is
// built as a table of record handlers so that registration, the control areas
// and semaphores, stop requests and stream grants are further handler files.
//
// Thread-safety: every public operation may be called from any thread while
// the peer serves connections.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/common/PeerBase.h"

namespace oxpeers {

struct OxdOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;   // 0: an ephemeral port
  std::string logDir;  // the peer's own log; empty: none
  // Where the Job Manager is told of agents that are gone (mangled address);
  // empty: the instance's central server, read when a notice goes out.
  std::string jobManagerAddress;
  // How often the registered processes are checked; 0: the instance's
  // setting Base/nOxdAgentCheckIntervalMs, else 5000 ms.
  uint32_t agentCheckIntervalMs = 0;
};

class OxdPeer : public PeerBase {
 public:
  explicit OxdPeer(OxdOptions options = {});
  ~OxdPeer();  // stops
  OxdPeer(const OxdPeer&) = delete;
  OxdPeer& operator=(const OxdPeer&) = delete;

  // Started again after stop(), it listens on the same port.
  bool start(std::string* why = nullptr);
  void stop();

  // Job ids of the completion notices received, in arrival order.
  std::vector<int64_t> completedJobs() const;

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxpeers
