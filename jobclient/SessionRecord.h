#pragma once
// One record on a direct session that its caller holds itself (to OXD, or to
// the Job Manager outside the pool), and what a failed call leaves for the
// caller's log line: the call's result and flag and the session's last error.
// Not for agents.

#include <cstddef>
#include <string>

#include "platform/CZuError.h"

class COxNetwork;

namespace oxjob {

struct SessionFailure {
  CZuError error;     // what the call returned
  bool flag = false;  // its out flag: the send failed, or the receive timed out
  long code = 0;      // the session's last error code
  std::string text;   // and its text

  // The flag as the log lines show it.
  const char* flagText() const { return flag ? "TRUE" : "FALSE"; }
};

// Records the outcome of a call on `session` that returned `error` with `flag`.
void noteSessionFailure(const COxNetwork& session, const CZuError& error, bool flag,
                        SessionFailure& failure);

// Sends `record` (`length` bytes, neither copied nor kept) as a message of
// `type`, allowing the network the usual 300 seconds. False, with `failure`
// filled, when the send failed.
bool sendSessionRecord(COxNetwork& session, unsigned long type, void* record, size_t length,
                       SessionFailure& failure);

}  // namespace oxjob
