// OXJobClient: pending causes, current activity, job state, media agent,
// progress and keep-alive. All of them are one-way messages.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "jobclient/LogTag.h"
#include "platform/EvMessageIds.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;
// The message of a pending cause built from an error that names no event.
constexpr int kGenericErrorMessageId = 0x4800006a;
// Passed as eventLevel by the two setPendingCauseAndCriticalEvent overloads. As it is not -1, the
// backend raises a local event as well.
constexpr int kCriticalEventLevel = 9;

// Two pending causes of the same message for the same job closer than this
// are one report.
constexpr int32_t kDuplicateWindowSeconds = 1;
// The keep-alive goes out at most once in this span (20 minutes less the
// second the comparison is strict about).
constexpr int64_t kKeepAliveSpacingSeconds = 1199;

// The blob carries its message id in one fixed byte order, whatever the host. A big-endian host
// swaps it, so 0x13000001 becomes 0x01000013; a little-endian host returns it unchanged.
uint32_t toLittleEndian32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

// The distinct ids of a list in ascending order.
std::vector<int64_t> distinctIds(const OXJobIdList& ids) {
  // Works on a copy, so the caller's list keeps its order. std::unique drops just neighbouring
  // repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7, 7 and then 3, 7. An empty list
  // gives an empty result.
  std::vector<int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An event message built from the arguments streamed into a client: the area
// it is built in and the blob (with its terminating zero) a record carries.
struct EventBlob {
  // Has the full kMsgEventMaxSize bytes. It is kept after the blob is made, because the local
  // event of a pending cause is raised from it.
  std::unique_ptr<unsigned char[]> area;
  // A trimmed copy, separate from area, so that later changes to the local event do not alter what
  // the record points to.
  std::unique_ptr<char[]> blob;
  uint32_t length = 0;  // terminating zero included
  // Views area as an event without handing over ownership. The pointer holds as long as area does,
  // and is null before area is allocated.
  MsgEvent* event() { return reinterpret_cast<MsgEvent*>(area.get()); }
};

}  // namespace

// Builds the event blob of `messageId` from this thread's streamed arguments.
// False when memory runs out; the caller raises the out-of-memory event.
static bool buildEventBlob(EvEvent& source, int messageId, EventBlob& out) {
  out.area.reset(new (std::nothrow) unsigned char[kMsgEventMaxSize]);
  if (!out.area) return false;
  // Not cleared: setMsgEvent clears the header and the arguments follow it
  // back to back, so every byte up to the event's length is written and
  // nothing past it is read or sent (clearing all 64 KiB cost more than the
  // rest of the report).
  MsgEvent* event = out.event();
  source.setMsgEvent(event, 0, kMsgEventMaxSize);
  event->messageId = toLittleEndian32(static_cast<uint32_t>(messageId));
  source.setMsgEventArguments();
  // The area lives only for this send.
  source.releaseMsgEvent(event);
  uint32_t used = event->length;
  if (used > kMsgEventMaxSize) used = kMsgEventMaxSize;
  out.blob.reset(new (std::nothrow) char[used + 1]);
  if (!out.blob) return false;
  std::memcpy(out.blob.get(), out.area.get(), used);
  out.blob[used] = '\0';
  out.length = used + 1;
  return true;
}

// The event blob of `messageId` and the jobs a report names: the list's
// distinct ids, else the client's job (or the log's). False when memory runs
// out: the arguments streamed for the report are dropped with it, so they do
// not ride along with the next one, and the out-of-memory event is raised.
static bool buildReport(EvEvent& source, EvEvent& log, long long jobId, int messageId,
                        const OXJobIdList* jobIds, EventBlob& blob, std::vector<int64_t>& ids) {
  bool built = buildEventBlob(source, messageId, blob);
  if (built) {
    try {
      // A list with entries wins over jobId, and jobId over the log's job: with no list, jobId 0
      // and 55 in the log, the report names 55. checkReport has already refused the case where
      // none of the three names a job.
      ids = jobIds != nullptr && !jobIds->empty()
                ? distinctIds(*jobIds)
                : std::vector<int64_t>{jobId != 0 ? jobId : log.getJobId()};
    } catch (const std::bad_alloc&) {
      built = false;
    }
  }
  if (!built) {
    source.deleteCurrentThreadArguments();
    log.CriticalEvent(kEvOutOfMemory, jobId, 0);
  }
  return built;
}

// What a report of an event message passes before it is built: a job to
// name, a message id that can be one, and the settings' leave to send. Nothing
// to say: the report goes on. Else the result to return; either way the
// thread's streamed arguments are dropped, as they would otherwise be taken
// for those of the next message. The texts take the message id.
template <typename MaySend>
static std::optional<bool> checkReport(EvEvent& source, EvEvent& log, long long jobId,
                                       int messageId, const OXJobIdList* jobIds,
                                       const char* noJobText, const char* badIdText,
                                       MaySend maySend) {
  const bool haveList = jobIds != nullptr && !jobIds->empty();
  const char* refusal = nullptr;
  if (!haveList && jobId == 0 && log.getJobId() == 0)
    refusal = noJobText;
  else if (messageId < 0)
    refusal = badIdText;
  if (refusal) {
    log.DebugJob(kTag, jobId, refusal, messageId);
    source.deleteCurrentThreadArguments();
    return false;
  }
  if (!maySend()) {
    source.deleteCurrentThreadArguments();
    return true;
  }
  return std::nullopt;
}

// ---- Pending causes ----------------------------------------------------------

bool OXJobClient::setPendingCauseBackend(int messageId, const OXJobIdList* jobIds, int eventLevel,
                                         int eventFlags, bool pendingFlag1,
                                         EvMessageType messageType, int pendingValue1,
                                         int pendingValue2, int pendingValue3, bool pendingFlag2,
                                         JMGUIAlertColorLevel alertLevel,
                                         JMPendingCauseFlags popupFlagsArg,
                                         unsigned popupArgumentArg, unsigned customIdArg) {
  if (const std::optional<bool> done = checkReport(
          *this, debugEvent, jobId, messageId, jobIds,
          "OXJobClient::setPendingCause(). No Job ID specified for setting pending cause %d.",
          "OXJobClient::setPendingCause(). Invalid message id %d specified for setting pending "
          "cause.",
          [&] { return ShouldSendMsgToJM(JMNWUpdatePendingCauseLoc70::kType, false) != 0; }))
    return *done;
  const bool haveList = jobIds != nullptr && !jobIds->empty();

  const int64_t keyJobId =
      haveList ? jobIds->front() : (jobId != 0 ? jobId : debugEvent.getJobId());

  const int64_t now = oxplat::nowSeconds();
  if (messageId != 0 && !pendingFlag1 && !pendingFlag2 &&
      messageId == lastPendingCauseMsgId.load(std::memory_order_relaxed) &&
      keyJobId == lastPendingCauseJobId.load(std::memory_order_relaxed) &&
      static_cast<int32_t>(now) -
              static_cast<int32_t>(lastPendingCauseTime.load(std::memory_order_relaxed)) <=
          kDuplicateWindowSeconds) {
    lastPendingCauseTime.store(now, std::memory_order_relaxed);
    deleteCurrentThreadArguments();
    debugEvent.DebugJob(kTag, keyJobId,
                        "OXJobClient::setPendingCause(). same messageid is being sent for the "
                        "same job id within a short time period. so dropping the JPR");
    return false;
  }

  EventBlob blob;
  std::vector<int64_t> ids;
  if (!buildReport(*this, debugEvent, jobId, messageId, jobIds, blob, ids)) return false;

  JMNWUpdatePendingCauseLoc70 record;
  std::memset(&record, 0, sizeof(record));
  record.jobCount = static_cast<uint32_t>(ids.size());
  record.jobIds = ids.data();
  record.pendingValue1 = pendingValue1;
  record.pendingValue2 = pendingValue2;
  record.pendingValue3 = pendingValue3;
  record.messageType = messageType;
  record.pendingFlag1 = pendingFlag1 ? 1 : 0;
  record.pendingFlag2 = pendingFlag2 ? 1 : 0;
  // The one-shot settings are consumed by this pending cause whether or not
  // its own arguments override them.
  const int32_t savedColour = alertColorLevel.exchange(0, std::memory_order_acq_rel);
  const int32_t savedPopupFlags = popupFlags.exchange(0, std::memory_order_acq_rel);
  const uint32_t savedPopupArgument = popupArgument.exchange(0, std::memory_order_acq_rel);
  const int32_t savedCustomId = customMessageId.exchange(0, std::memory_order_acq_rel);
  record.alertColorLevel = alertLevel != 0 ? alertLevel : savedColour;
  if (popupFlagsArg != 0) {
    record.popupFlags = popupFlagsArg;
    record.popupArgument = popupArgumentArg;
  } else {
    record.popupFlags = savedPopupFlags;
    record.popupArgument = savedPopupArgument;
  }
  record.customMessageId = customIdArg != 0 ? static_cast<int32_t>(customIdArg) : savedCustomId;
  fillToken(record.jobToken);
  record.eventLength = blob.length;
  record.eventBlob = blob.blob.get();

  bool sent = sendMsgToJM(JMNWUpdatePendingCauseLoc70::kType, &record, sizeof(record), false);
  // Only a cause that went out is a duplicate to the next one: a retry
  // after a failed send must reach the Job Manager.
  if (sent) {
    lastPendingCauseTime.store(now, std::memory_order_relaxed);
    lastPendingCauseMsgId.store(messageId, std::memory_order_relaxed);
    lastPendingCauseJobId.store(keyJobId, std::memory_order_relaxed);
  }

  if (eventLevel != -1) {
    MsgEvent* event = blob.event();
    event->messageId = static_cast<uint32_t>(messageId);
    event->jobId = jobId < 0 ? 0 : jobId;
    event->level = eventLevel;
    event->flags |= static_cast<uint32_t>(eventFlags);
    handleMsgEvent(event);
  }
  return sent;
}

bool OXJobClient::setPendingCauseBackend(const CZuError& error, const OXJobIdList* jobIds,
                                         int eventLevel, int eventFlags, bool pendingFlag1,
                                         EvMessageType messageType, int pendingValue1,
                                         int pendingValue2, int pendingValue3, bool pendingFlag2,
                                         JMGUIAlertColorLevel alertLevel,
                                         JMPendingCauseFlags popupFlagsArg,
                                         unsigned popupArgumentArg, unsigned customIdArg) {
  if (!error.IsError()) return true;
  deleteCurrentThreadArguments();
  int messageId;
  if (FXErrorUtil::IsTypeEventMessage(error)) {
    messageId = static_cast<int>(FXErrorUtil::GetEventMessage(error));
    *this << error;
  } else {
    messageId = kGenericErrorMessageId;
    *this << error.AsString();
  }
  bool result =
      setPendingCauseBackend(messageId, jobIds, eventLevel, eventFlags, pendingFlag1, messageType,
                             pendingValue1, pendingValue2, pendingValue3, pendingFlag2, alertLevel,
                             popupFlagsArg, popupArgumentArg, customIdArg);
  if (g_ptrLogWriter != nullptr && g_ptrLogWriter->GetLevel() > 0) {
    g_ptrLogWriter->Write(1, __PRETTY_FUNCTION__, 1068,
                          "EventLevel=%d, MessageId=0x%X, Flags=0x%X, Event=%s", eventLevel,
                          static_cast<unsigned>(messageId), static_cast<unsigned>(eventFlags),
                          error.AsString().c_str());
  }
  return result;
}

bool OXJobClient::setPendingCause(int messageId, const OXJobIdList* jobIds, bool pendingFlag1,
                                  EvMessageType messageType, int pendingValue1, int pendingValue2,
                                  int pendingValue3, bool pendingFlag2,
                                  JMGUIAlertColorLevel alertLevel,
                                  JMPendingCauseFlags popupFlagsArg, unsigned popupArgumentArg,
                                  unsigned customIdArg) {
  return setPendingCauseBackend(messageId, jobIds, -1, 0, pendingFlag1, messageType, pendingValue1,
                                pendingValue2, pendingValue3, pendingFlag2, alertLevel,
                                popupFlagsArg, popupArgumentArg, customIdArg);
}

bool OXJobClient::setPendingCause(const CZuError& error, const OXJobIdList* jobIds,
                                  bool pendingFlag1, EvMessageType messageType, int pendingValue1,
                                  int pendingValue2, int pendingValue3, bool pendingFlag2,
                                  JMGUIAlertColorLevel alertLevel,
                                  JMPendingCauseFlags popupFlagsArg, unsigned popupArgumentArg,
                                  unsigned customIdArg) {
  return setPendingCauseBackend(error, jobIds, -1, 0, pendingFlag1, messageType, pendingValue1,
                                pendingValue2, pendingValue3, pendingFlag2, alertLevel,
                                popupFlagsArg, popupArgumentArg, customIdArg);
}

// Passes no list, so the cause goes to the client's job, or to the log's when jobId is 0, and the
// three pending values are 0. A caller's eventLevel of -1 would leave out the event.
bool OXJobClient::setPendingCauseAndEvent(int messageId, int eventLevel, int eventFlags,
                                          bool pendingFlag1, EvMessageType messageType,
                                          bool pendingFlag2, JMGUIAlertColorLevel alertLevel,
                                          JMPendingCauseFlags popupFlagsArg,
                                          unsigned popupArgumentArg, unsigned customIdArg) {
  return setPendingCauseBackend(messageId, nullptr, eventLevel, eventFlags, pendingFlag1,
                                messageType, 0, 0, 0, pendingFlag2, alertLevel, popupFlagsArg,
                                popupArgumentArg, customIdArg);
}

bool OXJobClient::setPendingCauseAndEvent(const CZuError& error, int eventLevel, int eventFlags,
                                          bool pendingFlag1, EvMessageType messageType,
                                          bool pendingFlag2, JMGUIAlertColorLevel alertLevel,
                                          JMPendingCauseFlags popupFlagsArg,
                                          unsigned popupArgumentArg, unsigned customIdArg) {
  return setPendingCauseBackend(error, nullptr, eventLevel, eventFlags, pendingFlag1, messageType,
                                0, 0, 0, pendingFlag2, alertLevel, popupFlagsArg, popupArgumentArg,
                                customIdArg);
}

bool OXJobClient::setPendingCauseAndCriticalEvent(int messageId, int eventFlags, bool pendingFlag1,
                                                  EvMessageType messageType, bool pendingFlag2,
                                                  JMGUIAlertColorLevel alertLevel,
                                                  JMPendingCauseFlags popupFlagsArg,
                                                  unsigned popupArgumentArg, unsigned customIdArg) {
  return setPendingCauseAndEvent(messageId, kCriticalEventLevel, eventFlags, pendingFlag1,
                                 messageType, pendingFlag2, alertLevel, popupFlagsArg,
                                 popupArgumentArg, customIdArg);
}

bool OXJobClient::setPendingCauseAndCriticalEvent(const CZuError& error, int eventFlags,
                                                  bool pendingFlag1, EvMessageType messageType,
                                                  bool pendingFlag2,
                                                  JMGUIAlertColorLevel alertLevel,
                                                  JMPendingCauseFlags popupFlagsArg,
                                                  unsigned popupArgumentArg, unsigned customIdArg) {
  return setPendingCauseAndEvent(error, kCriticalEventLevel, eventFlags, pendingFlag1, messageType,
                                 pendingFlag2, alertLevel, popupFlagsArg, popupArgumentArg,
                                 customIdArg);
}

// A reset is a pending cause with message id 0. Once under way it takes the stored one-shot
// settings like other causes do, so a colour or custom id set before it is not kept for the cause
// that follows.
bool OXJobClient::resetPendingCause(const OXJobIdList* jobIds, JMPendingCauseFlags flags,
                                    unsigned argument) {
  return setPendingCause(0, jobIds, false, EV_MESSAGE_TYPE_DEFAULT, 0, 0, 0, false,
                         JM_GUI_ALERT_COLOR_NONE, flags, argument, 0);
}

// Holds until a pending cause gets as far as filling its record, which takes the value and puts 0
// back. A second call before that replaces the first, and a level of 0 withdraws it.
void OXJobClient::setGUIAlertColorLevel(JMGUIAlertColorLevel level) {
  alertColorLevel.store(level, std::memory_order_release);
}

// Used by the next pending cause that brings no popup flags of its own. One that does bring them
// discards both values.
void OXJobClient::setPopupSettings(JMPendingCauseFlags flags, unsigned argument) {
  popupFlags.store(flags, std::memory_order_release);
  popupArgument.store(argument, std::memory_order_release);
}

// Used by the next pending cause whose customIdArg is 0; a cause with its own id discards this
// one.
void OXJobClient::setCustomMessageId(int messageId) {
  customMessageId.store(messageId, std::memory_order_release);
}

// ---- Activity, state, media agent, progress ------------------------------------

bool OXJobClient::setCurrentActivity(int messageId, const OXJobIdList* jobIds) {
  // Goes through the same check and build as a pending cause, but has no duplicate test, display
  // settings or local event. The same activity reported twice in a second is therefore sent twice.
  if (const std::optional<bool> done = checkReport(
          *this, debugEvent, jobId, messageId, jobIds,
          "OXJobClient::setCurrentActivity(). No Job ID specified for setting current activity "
          "%d.",
          "OXJobClient::setCurrentActivity(). Invalid message id %d specified for setting "
          "current activity.",
          [&] { return ShouldSendMsgToJM(JMNWUpdateCurrentActivity::kType, false) != 0; }))
    return *done;

  EventBlob blob;
  std::vector<int64_t> ids;
  if (!buildReport(*this, debugEvent, jobId, messageId, jobIds, blob, ids)) return false;
  JMNWUpdateCurrentActivity record;
  std::memset(&record, 0, sizeof(record));
  record.jobCount = static_cast<uint32_t>(ids.size());
  record.jobIds = ids.data();
  fillToken(record.jobToken);
  record.eventLength = blob.length;
  record.eventBlob = blob.blob.get();
  return sendMsgToJM(JMNWUpdateCurrentActivity::kType, &record, sizeof(record), false);
}

// Asks for leave to send before looking for a job, the reverse of checkReport, so the result is
// true even without a job when no message is wanted. The log's job is not used as a fallback here.
bool OXJobClient::setJobState(OXJobState state, const OXJobIdList* jobIds, bool flag) {
  if (ShouldSendMsgToJM(JMNWUpdateJobState61::kType, false) == 0) return true;
  if ((jobIds == nullptr || jobIds->empty()) && jobId == 0) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setJobState(). No Job ID specified for setting the job "
                        "state to %d.",
                        static_cast<int>(state));
    return false;
  }
  JMNWUpdateJobState61 record;
  std::memset(&record, 0, sizeof(record));
  std::vector<int64_t> ids;
  try {
    // A list, even an empty one, names the jobs itself and carries no token.
    ids = jobIds != nullptr ? distinctIds(*jobIds) : std::vector<int64_t>{jobId};
  } catch (const std::bad_alloc&) {
    debugEvent.CriticalEvent(kEvOutOfMemory, jobId, 0);
    return false;
  }
  if (jobIds == nullptr) fillToken(record.jobToken);
  record.jobCount = static_cast<uint32_t>(ids.size());
  // For an empty list the record gets a count of 0 and a null pointer, rather than whatever data()
  // returns for an empty vector.
  record.jobIds = ids.empty() ? nullptr : ids.data();
  // Widened through the signed type first, so a negative state keeps its value when the field is
  // read back as a signed 64-bit number.
  record.jobState = static_cast<uint64_t>(static_cast<int64_t>(state));
  record.stateFlag = flag ? 1 : 0;
  return sendMsgToJM(JMNWUpdateJobState61::kType, &record, sizeof(record), false);
}

// A null or empty name is logged but still sent, as an empty text. The record points to a private
// copy, which is freed when the method returns, after the send.
bool OXJobClient::setMediaAgent(const char* mediaAgentName) {
  if (mediaAgentName == nullptr || *mediaAgentName == '\0') {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setMediaAgent(). The media agent name is either NULL or "
                        "empty.");
    // Gives strlen and memcpy a valid text in place of null; the length is then 0 and the copy is
    // just the zero byte.
    mediaAgentName = "";
  }
  size_t length = std::strlen(mediaAgentName);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  if (!copy) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setMediaAgent(). Could not allocate memory for media "
                        "agent name.");
    return false;
  }
  std::memcpy(copy.get(), mediaAgentName, length + 1);
  JMNWMediaAgentUpdate record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.mediaAgentName = copy.get();
  return sendMsgToJM(JMNWMediaAgentUpdate::kType, &record, sizeof(record), false);
}

// Sends the number with progressMode 0. addJobProgress fills the same record with 2, and the mode
// is all that tells the two apart, so the values must stay different.
bool OXJobClient::updateJobProgress(int progress) {
  JMNWJobProgressUpdate record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.progressMode = 0;
  fillToken(record.jobToken);
  record.progress = progress;
  if (!sendMsgToJM(JMNWJobProgressUpdate::kType, &record, sizeof(record), false)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::updateJobProgress(), job progress information was not "
                        "sent.");
    return false;
  }
  return true;
}

// The client keeps no running total: the number passed goes out as it is, marked by progressMode
// 2.
bool OXJobClient::addJobProgress(int progress) {
  JMNWJobProgressUpdate record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.progressMode = 2;
  fillToken(record.jobToken);
  record.progress = progress;
  if (!sendMsgToJM(JMNWJobProgressUpdate::kType, &record, sizeof(record), false)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::addJobProgress(), job progress information was not sent.");
    return false;
  }
  return true;
}

// ---- Keep-alive ------------------------------------------------------------

bool OXJobClient::markJobAlive() {
  const int64_t now = oxplat::nowSeconds();
  if (ShouldSendMsgToJM(JMNWMarkJobAliveUpdate::kType, false) == 0) return true;
  // A server, a job and a token are all needed, and this is checked before the spacing, so a
  // client that lacks one gets false rather than the true of a dropped call. The log gets
  // maskedToken() in place of the token.
  if (serverName == nullptr || jobId == 0 || jobToken.empty()) {
    debugEvent.Error(kTag, jobId,
                     "Error : Failed to mark job alive as jobId [%lld] or token [%s] is invalid.",
                     jobId, maskedToken().c_str());
    return false;
  }
  const int64_t previous = lastUpdatedTime.load(std::memory_order_acquire);
  // After a send at 10000, calls up to 11199 are dropped, and 11200 is the first to go out, 1200
  // seconds later. A dropped call returns true, since the job was marked alive recently enough.
  if (now <= previous + kKeepAliveSpacingSeconds) {
    time_t when = static_cast<time_t>(previous);
    // ctime_r needs room for at least 26 bytes and ends its text with a newline, which is trimmed
    // so that the log line stays in one piece.
    char text[64] = {0};
    ctime_r(&when, text);
    FXString::TrimRight(text, "\n");
    debugEvent.DebugJob(kTag, jobId,
                        "Warning : Dropping attempt to mark job alive because it is within 20 "
                        "minutes of previous attempt. Previous Attempt was at [%s].",
                        text);
    return true;
  }

  JMNWMarkJobAliveUpdate record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  fillToken(record.jobToken);

  // Borrowed from the pool; the failure path and the success path below both give it back.
  COxNetwork* session = takePooledSession();
  if (session == nullptr) {
    debugEvent.Error(kTag, jobId, "Failed to get session to Job Manager");
    return false;
  }
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(&record, sizeof(record));
  bool failed = false;
  CZuError result = session->SendXDRMessage(JMNWMarkJobAliveUpdate::kType, buffer, 0,
                                            kSessionWaitSeconds, failed);
  // The send can fail through its returned error or through the flag, which the log prints as
  // timedOut. Either one counts as a failure.
  if (result.IsError() || failed) {
    long code = 0;
    std::string text;
    // The error text is read before the session goes back to the pool, because after that another
    // user may hold it.
    session->GetLastErrorGenericText(code, text, 0);
    debugEvent.DebugJob(kTag, jobId,
                        "JobClient: SendMessage to JobManager Failed.MessageType[%d], "
                        "SessionError[%ld]::[%s], timedOut[%s]",
                        static_cast<int>(JMNWMarkJobAliveUpdate::kType), code, text.c_str(),
                        failed ? "TRUE" : "FALSE");
    releaseJMSessionToPool(session);
    return false;
  }
  releaseJMSessionToPool(session);
  // Stored just after a successful send, so a failed attempt may be repeated at once. The clock is
  // read again because the send can take a while, and the spacing counts from its end.
  lastUpdatedTime.store(oxplat::nowSeconds(), std::memory_order_release);
  debugEvent.DebugJob(3, kTag, jobId, "markJobAlive - Called with job Id [%lld] and token [%s].",
                      jobId, maskedToken().c_str());
  return true;
}

bool OXJobClient::checkNumber(long long number, bool zeroAllowed, const char* label) {
  if (label == nullptr) label = "";
  if (number < 0) {
    debugEvent.DebugJob(kTag, jobId,
                        "%s - Number of bytes/files/databases must be positive [%lld]!", label,
                        number);
    return false;
  }
  if (number == 0 && !zeroAllowed) {
    debugEvent.DebugJob(kTag, jobId, "%s - Number of bytes/files/databases cannot be zero [%lld]!",
                        label, number);
    return false;
  }
  return true;
}
