#pragma once
// What every reference peer offers its tests and programs beside its own
// operations: the port it listens on, scripted behaviours, the counts of what
// arrived, and its log. The peer's session service answers all of them.
//
// Thread-safety: every operation may be called from any thread while the
// peer serves connections.

#include <cstdint>
#include <string>
#include <vector>

#include "peers/common/PeerScript.h"

namespace oxpeers {

class PeerService;

class PeerBase {
 public:
  // The port listened on, or last listened on while stopped.
  uint16_t port() const;

  // Scripted behaviour towards one message type; replaces any earlier one.
  void script(uint32_t type, const PeerScript& script);
  void clearScripts();

  // Messages received (decoded, whatever then happened to them) per type.
  uint64_t receivedCount(uint32_t type) const;
  // Messages refused (bad token, unknown job or process) per type.
  uint64_t refusedCount(uint32_t type) const;
  // Blocks until `receivedCount(type)` reaches `count` or `timeoutMs` passes;
  // one-way records have no answer a test could wait for.
  bool waitForReceived(uint32_t type, uint64_t count, uint32_t timeoutMs = 5000) const;

  // The peer's own log lines (the latest few thousand).
  std::vector<std::string> logLines() const;
  // An informational line in the peer's log (the programs' start and end).
  void logLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Lets go of the log file, so the next line opens its path again: what a
  // server does on SIGHUP once its log was rotated.
  void reopenLog();

 protected:
  PeerBase() = default;
  ~PeerBase() = default;
  PeerBase(const PeerBase&) = delete;
  PeerBase& operator=(const PeerBase&) = delete;

  // Called once by the peer's constructor, with the service it owns.
  void serveWith(PeerService& service) { service_ = &service; }

 private:
  PeerService* service_ = nullptr;
};

}  // namespace oxpeers
