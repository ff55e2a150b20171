#pragma once
// The process-wide pool of client sessions, keyed by service and address.
//
// A released session stays open and is handed out again to the next caller
// for the same service and address. Before a pooled session is handed out it
// is checked: one whose peer has gone, or that has unread input (a late reply
// that would be taken for the answer to the next request), is closed and
// replaced by a new connection. A broken session is closed on release, never
// kept. The pool owns the sessions it creates: after releaseSession the caller
// must not use the pointer again.
//
// All operations are thread-safe. Taking an idle pooled session costs one
// mutex-guarded lookup and one non-blocking poll of its socket.

#include <cstddef>
#include <string>

#include "platform/oxjob_export.h"

class COxNetwork;

class OXJOB_API OxSessionPoolServer {
 public:
  // Gives a session to `service` at the mangled `address`: an idle pooled one
  // or a new connection (hello with `clientName`). False and a null session
  // when no connection could be made.
  static bool getSession(COxNetwork*& session, const char* service, const char* address,
                         const char* clientName);

  // Why the calling thread's last getSession could not make a connection
  // (the peer's own text when it refused the hello); empty after a success.
  static std::string lastError();

  // Takes the session back for reuse under `service`. False (and nothing
  // done) for a null pointer or a session the pool did not give out.
  static bool releaseSession(COxNetwork* session, const char* service);

  // Closes every session of the service: idle ones now, ones in use when
  // they are released. An idle one is closed once the peer has served what
  // was sent on it (at most kTerminateWaitMs): one-way records sent before a
  // terminate are then served before anything the caller sends next on a
  // new session.
  static void terminateAllSessions(const char* service);
  static constexpr int kTerminateWaitMs = 2000;

  // Connect time-out of new pool connections, seconds (default 300).
  static void setConnectTimeout(long seconds);
  // Most idle sessions kept per service and address (default 16); more are
  // closed on release.
  static void setMaxIdlePerAddress(size_t count);

  // Idle sessions held for the service (all addresses), for diagnostics.
  static size_t idleCount(const char* service);
};
