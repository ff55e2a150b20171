#pragma once
// The steps the job-type clients share: the validated store of a counter
// with its change bit, the limits of texts that the Job Manager keeps in
// fixed-size fields, the send of a progress record, and the end of a phase
// or of the job. Internal to the library: agents see only the clients.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "jobclient/oxJobClnt.h"

namespace oxjobtypes {

enum class Store { kAdd, kReplace };

// The whole work of a validated counter setter: the base's checkNumber with
// `label` (a negative value is always refused, 0 unless `zeroAccepted`),
// then the sum or the replacement, then the change bit. A refused value
// changes nothing and gives false.
template <typename Field, typename Word>
inline bool storeCounter(OXJobClient& client, long long value, bool zeroAccepted, const char* label,
                         Store store, Field& field, Word& word, Word bit) {
  if (!client.checkNumber(value, zeroAccepted, label)) return false;
  if (store == Store::kAdd) {
    field += static_cast<Field>(value);
  } else {
    field = static_cast<Field>(value);
  }
  word |= bit;
  return true;
}

// True, with the length in `length`, when `text` fits a field of `limit`
// bytes with its terminating zero. A longer text is refused: the limit goes
// into `debug` as the event's argument and `tooLongEvent` is raised as a
// major event of the job. `text` must not be null.
bool textFits(EvEvent& debug, long long jobId, const char* text, size_t limit,
              uint32_t tooLongEvent, size_t& length);

// A restart string that fits `limit` bytes with its terminating zero. An
// absent one writes `nullLine` under the label `nullLabel`; a longer one
// raises major event 0x13000011 with the limit as argument.
bool restartStringFits(EvEvent& debug, long long jobId, const char* text, const char* nullLabel,
                       const char* nullLine, size_t limit, size_t& length);

// The phase parameters of the backup and restore clients: an absent text
// raises major event 0x13000015, one of 1,024 characters or more event
// 0x13000010 with the limit as argument; otherwise the text is copied.
bool storePhaseParams(EvEvent& debug, long long jobId, const char* params, char (&field)[1024]);

// A one-way record on the client's own session, without retry.
template <typename Record>
inline bool sendRecord(OXJobClient& client, Record& record) {
  return client.sendMsgToJM(Record::kType, &record, sizeof(record), false);
}

// A progress record: a critical one on a pooled session, waiting for the Job
// Manager's acknowledgement (`sendFailed` may be null), any other one-way on
// the own session. Never with retry: the next update carries what this one
// did not.
template <typename Record>
inline bool sendProgress(OXJobClient& client, Record& record, bool isCriticalUpdate,
                         bool* sendFailed) {
  return isCriticalUpdate ? client.sendMessageAndReceiveAck(Record::kType, &record, sizeof(record),
                                                            false, sendFailed)
                          : sendRecord(client, record);
}

// The lines of a request that waits for its reply record on the own session.
inline constexpr char kNoReplyInTimeLine[] =
    "JobClient: Did not receive message acknowledgement from jobmanager within the timeout "
    "period.";
// %ld %s: the session's last error and its text.
inline constexpr char kReceiveFailedLine[] =
    "JobClient: ReceiveMessage failed while waiting for message acknowledgement from "
    "jobmanager. SessionError[%ld]::[%s]";
// The same for the requests whose line also tells whether the receive timed
// out, which on the receive-error path it never has.
inline constexpr char kReceiveFailedNotTimedOutLine[] =
    "JobClient: ReceiveMessage failed while waiting for message acknowledgement from "
    "jobmanager. SessionError[%ld]::[%s], timedOut[FALSE]";
// %ld: the type that came instead.
inline constexpr char kWrongReplyTypeLine[] =
    "JobClient: Wrong message type [%ld] received while waiting for message acknowledgement "
    "from jobmanager.";

// The end of a phase or of the job: OXD first, then the Job Manager, then
// every pooled session of the process is closed. The result is the Job
// Manager's. Bit 0 of completionMode: wait for its acknowledgement.
bool reportCompletion(OXJobClient& client, OXJobStatus status, OXJobStatusFor statusFor, int opType,
                      int restartPhase, bool flag, int completionMode, OXPendingCause pendingCause);

// "JOB Status::" for the whole job, "PHASE Status::" for a phase, then the
// status's name ("UNKNOWN" for one without). The client families name
// status 14 differently, so the caller gives that name.
std::string completionStatusText(OXJobStatusFor statusFor, OXJobStatus status,
                                 const char* successWithWarningsName);

}  // namespace oxjobtypes
