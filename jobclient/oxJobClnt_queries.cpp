// OXJobClient: per-job queries to the Job Manager (restart string, quit
// reason, XML blob, backup attributes and level) and the comparison of two
// indexing checkpoint tokens.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "jobclient/oxJobClnt.h"
#include "jobclient/LogTag.h"
#include "platform/EvMessageIds.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// A text the Job Manager sent, or the empty text when it sent none.
std::string receivedText(const char* text) { return text != nullptr ? text : std::string(); }

}  // namespace

bool OXJobClient::getRestartString(std::string* restartString, JMRestartLookupType lookupType) {
  const int timeout = getDefaultTimeout();
  JMNWLookupRestartString90 request{};
  request.jobId = jobId;
  request.lookupType = lookupType;
  JMNWLookupRestartStringResp reply{};

  auto take = [&](const JMNWLookupRestartStringResp& r) {
    if (r.errorCode != 0) {
      debugEvent.DebugJob(kTag, jobId,
                          "Error response received from Job Manager on lookup of restart "
                          "string. Error Code = %d.",
                          r.errorCode);
      return ReplyVerdict::kRefused;
    }
    if (restartString == nullptr) {
      debugEvent.DebugJob(kTag, jobId, "The input restart string parameter is NULL.");
    } else {
      *restartString = receivedText(r.restartString);
    }
    return ReplyVerdict::kAccepted;
  };

  if (ShouldSendMsgToJM(JMNWLookupRestartString90::kType, false) == 0) {
    // The job cache answers in the Job Manager's place; the text it puts in
    // the reply is ours to free (new[]).
    unsigned long replyType = 0;
    QueryCacheIfRequired(static_cast<int>(JMNWLookupRestartString90::kType), replyType,
                         reinterpret_cast<unsigned char*>(&reply));
    bool accepted = false;
    if (replyType == JMNWLookupRestartStringResp::kType) {
      try {
        accepted = take(reply) == ReplyVerdict::kAccepted;
      } catch (const std::bad_alloc&) {
        accepted = false;
      }
    }
    delete[] reply.restartString;
    return accepted;
  }

  ExchangeTexts texts{};
  texts.couldNotSend =
      "OXJobClient::getRestartString(), could not send message to get the restart string";
  texts.noResponse =
      "OXJobClient::getRestartString(), No response from JobManager. Disconnecting the "
      "connection jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::getRestartString(), ReceiveMessage from JobManager "
      "Failed.SessionError[%ld], errorString[%s]";
  texts.invalidMessage = "Invalid message received when getting restart string";
  return exchangeOnOwnSession(JMNWLookupRestartString90::kType, &request, sizeof(request), &reply,
                              sizeof(reply), timeout, texts, [&](unsigned long type, void* area) {
                                if (type != JMNWLookupRestartStringResp::kType)
                                  return ReplyVerdict::kUnexpected;
                                return take(*static_cast<const JMNWLookupRestartStringResp*>(area));
                              });
}

bool OXJobClient::GetJobQuitReason(OXJobCntlOp& quitReason) {
  const int timeout = getDefaultTimeout();
  JmJobQuitReasonReq request{};
  request.jobId = jobId;
  if (ShouldSendMsgToJM(JmJobQuitReasonReq::kType, false) == 0) return true;

  JmJobQuitReasonRes reply{};
  ExchangeTexts texts{};
  texts.couldNotSend =
      "OXJobClient::GetJobQuitReason(), could not send message to get the JOB Quit Reason";
  texts.noResponse =
      "OXJobClient::GetJobQuitReason(), No response from JobManager. Disconnecting the "
      "connection jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::GetJobQuitReason(), ReceiveMessage from JobManager "
      "Failed.SessionError[%ld], errorString[%s]";
  return exchangeOnOwnSession(JmJobQuitReasonReq::kType, &request, sizeof(request), &reply,
                              sizeof(reply), timeout, texts, [&](unsigned long type, void* area) {
                                if (type != JmJobQuitReasonRes::kType)
                                  return ReplyVerdict::kUnexpected;
                                quitReason = static_cast<OXJobCntlOp>(
                                    static_cast<const JmJobQuitReasonRes*>(area)->quitReason);
                                return ReplyVerdict::kAccepted;
                              });
}

bool OXJobClient::setXmlBlob(const char* xmlBlob, long long blobKey) {
  if (xmlBlob == nullptr) {
    // Nothing to store; an absent text would read back as an empty blob.
    debugEvent.DebugJob(kTag, jobId, "OXJobClient::setXmlBlob(), no xml given for key %lld",
                        blobKey);
    return false;
  }
  debugEvent.DebugLvl(kTag, 5, jobId, "setXmlBlob() called with xml [%s] for job %lld\n", xmlBlob,
                      jobId);
  const int timeout = getDefaultTimeout();
  if (ShouldSendMsgToJM(JMNWSetXmlBlob::kType, false) == 0) return true;

  const size_t length = std::strlen(xmlBlob);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) {
    debugEvent.CriticalEvent(kEvOutOfMemory, jobId, 0);
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setXmlBlob(). Could not allocate memory for xmlBlob.");
    return false;
  }
  std::memcpy(copy, xmlBlob, length + 1);

  JMNWSetXmlBlob request{};
  request.jobId = jobId;
  request.blobKey = blobKey;
  request.zero = 0;
  request.xmlBlob = copy;
  JMNWSetXmlBlobResp reply{};
  ExchangeTexts texts{};
  texts.couldNotSend = "OXJobClient::setXmlBlob(), could not send message to set the xml blob";
  texts.noResponse =
      "OXJobClient::setXmlBlob(), No response from JobManager. Disconnecting the connection "
      "jobmanager. Err(%s]";
  texts.receiveFailed =
      "OXJobClient::setXmlBlob(), ReceiveMessage from JobManager Failed.SessionError[%ld], "
      "errorString[%s]";
  texts.invalidMessage = "Invalid message received when getting xml blob";
  const bool stored = exchangeOnOwnSession(
      JMNWSetXmlBlob::kType, &request, sizeof(request), &reply, sizeof(reply), timeout, texts,
      [&](unsigned long type, void* area) {
        if (type != JMNWSetXmlBlobResp::kType) return ReplyVerdict::kUnexpected;
        const auto* r = static_cast<const JMNWSetXmlBlobResp*>(area);
        if (r->errorCode != 0) {
          debugEvent.DebugJob(kTag, jobId,
                              "Error response received from Job Manager on lookup of xml blob. "
                              "Error Code = %d.",
                              r->errorCode);
          return ReplyVerdict::kRefused;
        }
        debugEvent.debug("setXmlBlob() call received xml [%s] for job %lld\n", copy, jobId);
        return ReplyVerdict::kAccepted;
      });
  delete[] copy;
  return stored;
}

bool OXJobClient::getXmlBlob(std::string& xmlBlob, int blobKey) {
  const int timeout = getDefaultTimeout();
  JMNWGetXmlBlobReq request{};
  request.jobId = jobId;
  request.blobKey = blobKey;
  if (ShouldSendMsgToJM(JMNWGetXmlBlobReq::kType, false) == 0) return true;

  JMNWGetXmlBlobResp reply{};
  ExchangeTexts texts{};
  texts.couldNotSend = "OXJobClient::getXmlBlob(), could not send message to get the xml blob";
  texts.noResponse =
      "OXJobClient::getXmlBlob(), No response from JobManager. Disconnecting the connection "
      "jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::getXmlBlob(), ReceiveMessage from JobManager Failed.SessionError[%ld] "
      "ErrorString[%s]";
  texts.invalidMessage = "Invalid message received when getting xml blob";
  return exchangeOnOwnSession(
      JMNWGetXmlBlobReq::kType, &request, sizeof(request), &reply, sizeof(reply), timeout, texts,
      [&](unsigned long type, void* area) {
        if (type != JMNWGetXmlBlobResp::kType) return ReplyVerdict::kUnexpected;
        const auto* r = static_cast<const JMNWGetXmlBlobResp*>(area);
        if (r->errorCode != 0) {
          debugEvent.DebugJob(kTag, jobId,
                              "Error response received from Job Manager on lookup of xml blob. "
                              "Error Code = %d.",
                              r->errorCode);
          return ReplyVerdict::kRefused;
        }
        xmlBlob = receivedText(r->xmlBlob);
        debugEvent.DebugLvl(kTag, 5, jobId, " getXmlBlob() call received xml[%s]", xmlBlob.c_str());
        return ReplyVerdict::kAccepted;
      });
}

// Common body of getBkpAttrs and getBkpLevel. Request needs kType, jobId, queryKey and
// querySelector; Reply needs kType. take copies the wanted field out and runs just for a reply of
// the expected type, which then counts as accepted. The template is defined in this source file,
// so other source files cannot instantiate it from the header.
template <typename Request, typename Reply, typename Take>
bool OXJobClient::queryByKey(long long queryKey, int querySelector, const ExchangeTexts& texts,
                             Take take) {
  const int timeout = getDefaultTimeout();
  Request request{};
  request.jobId = jobId;
  request.queryKey = queryKey;
  request.querySelector = querySelector;
  if (ShouldSendMsgToJM(Request::kType, false) == 0) return true;

  Reply reply{};
  return exchangeOnOwnSession(Request::kType, &request, sizeof(request), &reply, sizeof(reply),
                              timeout, texts, [&](unsigned long type, void* area) {
                                if (type != Reply::kType) return ReplyVerdict::kUnexpected;
                                take(*static_cast<const Reply*>(area));
                                return ReplyVerdict::kAccepted;
                              });
}

// The template arguments pair a request with the reply that answers it. A wrong pair could still
// compile, but good replies would then be judged kUnexpected.
bool OXJobClient::getBkpAttrs(uint64_t& backupAttributes, long long queryKey, int querySelector) {
  ExchangeTexts texts{};
  texts.noResponse =
      "OXJobClient::getBkpAttrs(), No response from JobManager. Disconnecting the connection "
      "jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::getBkpAttrs(), ReceiveMessage from JobManager Failed.SessionError[%ld] "
      "ErrorString [%s]";
  texts.invalidMessage = "Invalid message received when getting Backup Attributes";
  return queryByKey<JMNWGetBkpAttrReq, JMNWGetBkpAttrResp>(
      queryKey, querySelector, texts,
      [&](const JMNWGetBkpAttrResp& r) { backupAttributes = r.backupAttributes; });
}

bool OXJobClient::getBkpLevel(int& backupLevel, long long queryKey, int querySelector) {
  ExchangeTexts texts{};
  texts.noResponse =
      "OXJobClient::getBkpLevel(), No response from JobManager. Disconnecting the connection "
      "jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::getBkpLevel(), ReceiveMessage from JobManager Failed.SessionError[%ld], "
      "ErrorString[%s]";
  texts.invalidMessage = "Invalid message received when getting Backup Level";
  return queryByKey<JMNWGetBkpLevelReq, JMNWGetBkpLevelResp>(
      queryKey, querySelector, texts,
      [&](const JMNWGetBkpLevelResp& r) { backupLevel = r.backupLevel; });
}

// ---- Indexing checkpoints --------------------------------------------------

namespace {

// Cuts a token at its colons and keeps empty fields, so that positions stay fixed: "a::7" gives
// "a", "" and "7", and an empty token gives one empty field. The caller must rule out null.
std::vector<std::string> splitFields(const char* token) {
  std::vector<std::string> fields;
  const char* start = token;
  for (const char* p = token;; ++p) {
    if (*p == ':' || *p == '\0') {
      // The terminating zero closes a field just as a colon does, so the last field is stored
      // before the loop ends.
      fields.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return fields;
}

// The sequence field: its leading decimal number, 0 when it does not start
// with one.
long long sequenceNumber(const std::string& field) {
  // strtoll skips leading blanks, accepts a sign and stops at the first character that does not
  // fit, so "42x" gives 42. A number out of range comes back as LLONG_MAX or LLONG_MIN.
  char* end = nullptr;
  long long value = std::strtoll(field.c_str(), &end, 10);
  if (end == field.c_str()) return 0;
  return value;
}

// The third field is the checkpoint's sequence: a successor repeats it or
// moves on by exactly one. Zero means the token carries no sequence.
bool sequenceFollows(const std::string& first, const std::string& second) {
  // The order of the arguments matters: 5 then 5 and 5 then 6 follow, while 5 then 7 and 6 then 5
  // do not.
  const long long a = sequenceNumber(first);
  const long long b = sequenceNumber(second);
  if (a == 0 || b == 0) return false;
  // LLONG_MAX is ruled out first because a + 1 would overflow there, which is undefined for a
  // signed type.
  return b == a || (a < LLONG_MAX && b == a + 1);
}

// Counted from 0, so this is the third field. kFieldsNeeded must stay above it, or different
// tokens could match without their sequence being compared.
constexpr size_t kSequenceField = 2;
constexpr size_t kFieldsNeeded = 3;

}  // namespace

// Tells whether the second token repeats the first or is its direct successor. A null token does
// not match, and identical texts match at once, even with too few fields or a zero sequence.
// Otherwise "a:b:5" and "a:b:6:x" match: three pairs are compared, the third by sequence, and the
// surplus field is ignored.
bool OXJobClient::verifyIndexingCheckpoint(const char* firstToken, const char* secondToken) {
  bool match = false;
  if (firstToken != nullptr && secondToken != nullptr) {
    if (std::strcmp(firstToken, secondToken) == 0) {
      match = true;
    } else {
      const std::vector<std::string> first = splitFields(firstToken);
      const std::vector<std::string> second = splitFields(secondToken);
      const size_t pairs = first.size() < second.size() ? first.size() : second.size();
      // Different tokens that share fewer than three field positions have no sequence to compare,
      // so they fail before the loop.
      match = pairs >= kFieldsNeeded;
      for (size_t i = 0; match && i < pairs; ++i) {
        match = i == kSequenceField ? sequenceFollows(first[i], second[i]) : first[i] == second[i];
      }
    }
  }
  debugEvent.DebugJob(kTag, jobId, "%s",
                      match ? "OXJobClient::verifyIndexingCheckpoint(), Token matches."
                            : "OXJobClient::verifyIndexingCheckpoint(), Token don't match.");
  return match;
}
