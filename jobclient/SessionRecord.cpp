/*
 * Sends a record over a session the caller already holds and, when that fails, gathers the call's
 * result and the session's last error for the caller.
 */
#include "jobclient/SessionRecord.h"

#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"

namespace oxjob {

void noteSessionFailure(const COxNetwork& session, const CZuError& error, bool flag,
                        SessionFailure& failure) {
  failure.error = error;
  failure.flag = flag;
  failure.code = 0;
  failure.text.clear();
  session.GetLastErrorGenericText(failure.code, failure.text, 0);
}

bool sendSessionRecord(COxNetwork& session, unsigned long type, void* record, size_t length,
                       SessionFailure& failure) {
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(record, length);
  bool failed = false;
  CZuError error = session.SendXDRMessage(type, buffer, 0, kSessionWaitSeconds, failed);
  // The send can report failure through the flag alone, so a result without an error is not
  // enough.
  if (!error.IsError() && !failed) return true;
  noteSessionFailure(session, error, failed, failure);
  return false;
}

}  // namespace oxjob
