#pragma once
// The inside of the reference OXD, shared by its handler families.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "peers/common/PeerLog.h"
#include "peers/common/PeerService.h"
#include "peers/oxd/OxdAgentCheck.h"
#include "peers/oxd/OxdControl.h"
#include "peers/oxd/OxdGrant.h"
#include "peers/oxd/OxdPeer.h"

namespace oxpeers {

class OxdPeer::Impl {
 public:
  explicit Impl(OxdOptions options);

  OxdOptions options;
  PeerLog log;
  PeerService service;

  // Guards completedJobs.
  std::mutex mutex;
  std::vector<int64_t> completedJobs;
  // Registrations, control areas and semaphores, stops (OxdControl.h).
  std::unique_ptr<OxdControl> control;
  // The granting side of stream requests (OxdGrant.h).
  std::unique_ptr<OxdGrant> grant;
  // The periodic check of the registered processes (OxdAgentCheck.h).
  std::unique_ptr<OxdAgentCheck> agentCheck;
};

// The dead-agent check of an OXD peer.
OxdAgentCheck& oxdAgentCheck(OxdPeer& oxd);

// Handler families; add one by its file and one line in OxdPeer.cpp.
void registerCompletionHandlers(OxdPeer::Impl& oxd);
void registerControlHandlers(OxdPeer::Impl& oxd);
void registerGrantHandlers(OxdPeer::Impl& oxd);

}  // namespace oxpeers
