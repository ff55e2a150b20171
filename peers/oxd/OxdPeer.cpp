#include "peers/oxd/OxdPeer.h"

#include "peers/oxd/OxdImpl.h"

namespace oxpeers {

namespace {

// One OXD serves every agent process of its machine.
constexpr size_t kMaxConnections = 1024;

std::string logPath(const std::string& dir) { return dir.empty() ? std::string() : dir + "/OXD.log"; }

}  // namespace

OxdPeer::Impl::Impl(OxdOptions opts)
    : options(std::move(opts)),
      log(logPath(options.logDir)),
      service("JobControlOXD", "OXD", log),
      control(std::make_unique<OxdControl>(log)),
      grant(std::make_unique<OxdGrant>(log)) {}

OxdPeer::OxdPeer(OxdOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  registerCompletionHandlers(*impl_);
  registerControlHandlers(*impl_);
  registerGrantHandlers(*impl_);
}

OxdPeer::~OxdPeer() { stop(); }

bool OxdPeer::start(std::string* why) {
  return impl_->service.start(impl_->options.address, impl_->options.port, kMaxConnections, why);
}

void OxdPeer::stop() { impl_->service.stop(); }

uint16_t OxdPeer::port() const { return impl_->service.port(); }

void OxdPeer::script(uint32_t type, const PeerScript& script) { impl_->service.script(type, script); }

void OxdPeer::clearScripts() { impl_->service.clearScripts(); }

uint64_t OxdPeer::receivedCount(uint32_t type) const { return impl_->service.receivedCount(type); }

bool OxdPeer::waitForReceived(uint32_t type, uint64_t count, uint32_t timeoutMs) const {
  return impl_->service.waitForReceived(type, count, timeoutMs);
}

std::vector<int64_t> OxdPeer::completedJobs() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->completedJobs;
}

std::vector<std::string> OxdPeer::logLines() const { return impl_->log.lines(); }

}  // namespace oxpeers
