/*
 * Puts the daemon together and gives it a start and a stop. Building a peer adds the record
 * families, lets the handler families register on the shared Impl, then passes its service to the
 * base class. start() hands the service its address and port and then starts the agent check.
 */
#include "peers/oxd/OxdPeer.h"

#include "peers/oxd/OxdImpl.h"
#include "peers/records/PeerRecords.h"
#include "platform/net/COxNetwork.h"

namespace oxpeers {

namespace {

// One OXD serves every agent process of its machine.
constexpr size_t kMaxConnections = 1024;

std::string logPath(const std::string& dir) {
  return dir.empty() ? std::string() : dir + "/OXD.log";
}

}  // namespace

// Members are built in their declaration order, and this relies on it: log reads options.logDir,
// and agentCheck takes control and service, so it comes last.
OxdPeer::Impl::Impl(OxdOptions opts)
    : options(std::move(opts)),
      log(logPath(options.logDir)),
      service(kOxdService, "OXD", log),
      control(std::make_unique<OxdControl>(log)),
      grant(std::make_unique<OxdGrant>(log)),
      agentCheck(
          std::make_unique<OxdAgentCheck>(*control, service, options.jobManagerAddress,
                                          oxdAgentCheckInterval(options.agentCheckIntervalMs))) {
  control->setGoneListener([this](const OxdGoneAgent& agent) { agentCheck->notify(agent); });
}

OxdPeer::OxdPeer(OxdOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  registerPeerRecords();
  registerCompletionHandlers(*impl_);
  registerControlHandlers(*impl_);
  registerGrantHandlers(*impl_);
  serveWith(impl_->service);
}

OxdPeer::~OxdPeer() { stop(); }

bool OxdPeer::start(std::string* why) {
  if (!impl_->service.start(impl_->options.address, impl_->options.port, kMaxConnections, why))
    return false;
  // Reached only when the service started, so a failed start leaves the check untouched.
  impl_->agentCheck->start();
  return true;
}

void OxdPeer::stop() {
  // The reverse of start(): the check was given the service, so it ends first.
  impl_->agentCheck->stop();
  impl_->service.stop();
}

OxdAgentCheck& oxdAgentCheck(OxdPeer& oxd) { return *oxd.impl().agentCheck; }

std::vector<int64_t> OxdPeer::completedJobs() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->completedJobs;
}

}  // namespace oxpeers
