/*
 * Forwards the operations common to all peers to the session service. A peer's constructor must
 * call serveWith first, because service_ is null until then and is used here without a check.
 */
#include "peers/common/PeerBase.h"

#include <cstdarg>
#include <cstdio>

#include "peers/common/PeerService.h"

namespace oxpeers {

uint16_t PeerBase::port() const { return service_->port(); }

void PeerBase::script(uint32_t type, const PeerScript& script) { service_->script(type, script); }

void PeerBase::clearScripts() { service_->clearScripts(); }

uint64_t PeerBase::receivedCount(uint32_t type) const { return service_->receivedCount(type); }

uint64_t PeerBase::refusedCount(uint32_t type) const { return service_->refusedCount(type); }

bool PeerBase::waitForReceived(uint32_t type, uint64_t count, uint32_t timeoutMs) const {
  return service_->waitForReceived(type, count, timeoutMs);
}

std::vector<std::string> PeerBase::logLines() const { return service_->log().lines(); }

void PeerBase::logLine(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s", so percent signs in it are not taken as conversions.
  service_->log().write("%s", text);
}

void PeerBase::reopenLog() { service_->log().reopen(); }

}  // namespace oxpeers
