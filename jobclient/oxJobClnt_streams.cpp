// OXJobClient: asking the Job Manager for streams. The direct request is
// answered on the own session; the generic request is only accepted there,
// and its grant arrives later through a semaphore and a shared-memory area
// that this process creates and names in the request.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wire/RecordText.h"
#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt.h"
#include "platform/ClientCache.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/OXSemaphorUtil.h"
#include "platform/OXSharedMemUtil.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/StreamRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// The one error on which both creation loops draw again; any other code ends them at once, since a
// new name would not cure it.
constexpr int kErrAlreadyExists = 17;

// A name or key that is taken is drawn again. The draws mix the time and the
// C library's generator, so a clash is rare; the bound only keeps a broken
// semaphore or shared-memory service from spinning the caller for ever.
constexpr int kMaxNameDraws = 1000;

// The narrower set, for the direct request: snapshot metadata is refused here and passes only
// through additionalDataTypeValid.
bool directDataTypeValid(int dataType) {
  return dataType == OXA_DATATYPE_DATA || dataType == OXA_DATATYPE_INDEX ||
         dataType == OXA_DATATYPE_LOGS || dataType == OXA_DATATYPE_DMSQLLITE;
}

bool additionalDataTypeValid(int dataType) {
  return directDataTypeValid(dataType) || dataType == OXA_DATATYPE_SNAPMETADATA;
}

// One draw of the semaphore number and of the shared-memory key: the current
// second plus one value of the C library's generator.
uint32_t drawNumber() {
  // Adding in 64 bits and then keeping the low 32 avoids signed overflow. For example, second
  // 2000000000 plus draw 2147483647 gives 4147483647, which fits uint32_t but not int.
  return static_cast<uint32_t>(static_cast<uint64_t>(oxplat::nowSeconds()) +
                               static_cast<uint64_t>(std::rand()));
}

key_t drawKey() {
  for (;;) {
    // Clearing the top bit keeps the key from turning negative in a signed key_t: 3847483647
    // becomes 1699999999. Zero is drawn again because it equals IPC_PRIVATE on Linux, a key by
    // which no other process could find the area.
    const uint32_t key = drawNumber() & 0x7FFFFFFFu;
    if (key != 0) return static_cast<key_t>(key);
  }
}

}  // namespace

// ---- Direct path -------------------------------------------------------------

bool OXJobClient::allocateStreams(int numStreams, int dataType) {
  lastError = 0;
  const int timeout = getDefaultTimeout();
  if (ShouldSendMsgToJM(JMNWAllocateStreams_31GSP::kType, false) == 0) return true;

  if (!directDataTypeValid(dataType)) {
    debugEvent.Debug(kTag,
                     "::allocateStreams() - please, provide a valid datatype, either "
                     "OXA_DATATYPE_DATA, OXA_DATATYPE_INDEX, OXA_DATATYPE_LOGS or "
                     "OXA_DATATYPE_DMSQLLITE");
    return false;
  }
  debugEvent.DebugJob(kTag, jobId, "Allocating [%d] stream(s)", numStreams);

  JMNWAllocateStreams_31GSP request;
  std::memset(&request, 0, sizeof(request));
  request.jobId = jobId;
  request.numStreams = numStreams;
  request.dataType = dataType;

  ExchangeTexts texts{};
  texts.couldNotSend = "OXJobClient::alocateStreams() - could not send the allocation request.";
  texts.noResponse =
      "JobClient: No response from JobManager. Disconnecting the session to jobmanager. Err[%s]";
  texts.receiveFailed = "JobClient: ReceiveMessage from JobManager Failed. SessionError[%ld]::[%s]";
  texts.invalidMessage = nullptr;
  texts.recordLastError = true;

  JMNWAllocateStreamsAnswer_420 answer;
  return exchangeOnOwnSession(
      JMNWAllocateStreams_31GSP::kType, &request, sizeof(request), &answer, sizeof(answer), timeout,
      texts, [this](unsigned long type, void* reply) {
        if (type != JMNWAllocateStreamsAnswer_420::kType &&
            type != JMNWAllocateStreamsAnswer_420::kTypeWithText) {
          return ReplyVerdict::kUnexpected;
        }
        const auto* a = static_cast<const JMNWAllocateStreamsAnswer_420*>(reply);
        lastError = a->status;
        if (type == JMNWAllocateStreamsAnswer_420::kTypeWithText && a->errorText != nullptr) {
          lastErrorStr = a->errorText;
        }
        switch (a->status) {
          case 0:
            return ReplyVerdict::kAccepted;
          case 1:
            debugEvent.DebugJob(kTag, jobId, "::allocateStreams() - no resource available");
            break;
          case 2:
            debugEvent.DebugJob(kTag, jobId, "::allocateStreams() - could not allocate resource");
            break;
          default:
            debugEvent.DebugJob(kTag, jobId, "::allocateStreams() - invalid response received");
            break;
        }
        return ReplyVerdict::kRefused;
      });
}

// ---- Front ends of the generic request ---------------------------------------

bool OXJobClient::allocateAdditionalStreams(int numStreams, int dataType, bool callerFlag,
                                            unsigned long callerValue, int callerNumber) {
  // Zero flags make this a plain request; the checks and the sending are shared with the variant
  // that takes flags.
  return allocateAdditionalStreamsWithFlag(numStreams, dataType, 0, callerFlag, callerValue,
                                           callerNumber);
}

bool OXJobClient::allocateAdditionalStreamsWithFlag(int numStreams, int dataType, int requestFlags,
                                                    bool callerFlag, unsigned long callerValue,
                                                    int callerNumber) {
  if (!additionalDataTypeValid(dataType)) {
    debugEvent.Debug(kTag,
                     "OXJobClient::allocateAdditionalStreamsNew() - please, provide a valid "
                     "datatype, either OXA_DATATYPE_DATA, OXA_DATATYPE_INDEX, OXA_DATATYPE_LOGS, "
                     "OXA_DATATYPE_SNAPMETADATA or datatype != ");
    return false;
  }
  JMNWAllocateAdditionalStreams80 request;
  std::memset(&request, 0, sizeof(request));
  request.numStreams = numStreams;
  request.dataType = dataType;
  request.callerFlag = callerFlag ? 1 : 0;
  request.callerValue = callerValue;
  request.callerNumber = callerNumber;
  // The flags are a bit set the caller owns; keep its bits as they are.
  request.requestFlags = static_cast<uint64_t>(static_cast<uint32_t>(requestFlags));
  debugEvent.DebugJob(kTag, jobId, "Allocating [%d] stream(s)", numStreams);
  return allocateGenericResource(request);
}

bool OXJobClient::reserveReaderStreams(const char* mediaAgent, int first, int second,
                                       bool oneAttempt) {
  // Refused before the copy below, which needs a real string; no handle has been touched yet, so
  // an earlier pending request survives this failure.
  if (mediaAgent == nullptr) {
    debugEvent.Debug(kTag, "OXJobClient::reserveStreams() - please, provide a valid media agent");
    return false;
  }
  JMNWAllocateAdditionalStreams80 request;
  std::memset(&request, 0, sizeof(request));
  oxjob::copyTextField(request.mediaAgent, mediaAgent);
  request.resourceArg1 = first;
  request.resourceArg2 = second;
  // The one-attempt bit is added to the reserve bit, never sent in its place, so both variants
  // remain reader reservations.
  request.requestFlags =
      oneAttempt ? (JM_ALLOC_RESERVE_READER | JM_ALLOC_ONE_ATTEMPT) : JM_ALLOC_RESERVE_READER;
  debugEvent.DebugJob(kTag, jobId, "%s",
                      oneAttempt ? "reserveStreams one attempt" : "reserveStreams");
  return allocateGenericResource(request);
}

bool OXJobClient::exchangeReserveStreams(int first, int second, int third) {
  JMNWAllocateAdditionalStreams80 request;
  std::memset(&request, 0, sizeof(request));
  // The argument slots do not follow parameter order. A call with (7, 8, 9) sends resourceArg3 =
  // 7, resourceArg1 = 8 and resourceArg4 = 9, while resourceArg2 stays 0.
  request.resourceArg3 = first;
  request.resourceArg1 = second;
  request.resourceArg4 = third;
  request.requestFlags = JM_ALLOC_EXCHANGE_RESERVE;
  debugEvent.DebugJob(kTag, jobId, "exchangeReserveStreams");
  return allocateGenericResource(request);
}

bool OXJobClient::dravoCopyReserveStreams(int numStreams, bool noRunningStreams) {
  JMNWAllocateAdditionalStreams80 request;
  std::memset(&request, 0, sizeof(request));
  request.numStreams = numStreams;
  request.requestFlags =
      noRunningStreams ? (JM_ALLOC_DRAVO_COPY | JM_ALLOC_NO_RUNNING_STREAMS) : JM_ALLOC_DRAVO_COPY;
  debugEvent.DebugJob(kTag, jobId,
                      "Request to allocate additiona streams [%d], noRunningStreams[%s]",
                      numStreams, noRunningStreams ? "TRUE" : "FALSE");
  return allocateGenericResource(request);
}

// ---- The generic request -----------------------------------------------------

namespace {

// Draws until `tryOnce` makes its object under a free name or key: it
// returns 0 when it did, kErrAlreadyExists when the draw is taken (then
// `onTaken` says so), or another error, which ends the draws. The last
// error comes back.
template <typename TryOnce, typename OnTaken>
int drawUntilFree(TryOnce tryOnce, OnTaken onTaken) {
  int error = 0;
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    error = tryOnce();
    if (error != kErrAlreadyExists) return error;
    onTaken();
  }
  return error;
}

}  // namespace

void OXJobClient::fillGenericRequest(JMNWAllocateAdditionalStreams80& request) {
  request.jobId = jobId;
  OXS_PLATFORMTYPE platformType = OXS_PLATFORMTYPE_NONE;
  fetchMyLocalPlatType(platformType);
  request.platformType = static_cast<uint64_t>(platformType);
  fillToken(request.jobToken);

  const std::string shortName = processWideMachineName(shortClientName);
  if (shortName.empty()) {
    const std::string hostName =
        OXPlatformInfo(OXPI_Focus::getFocus()).getClientHostNameMangled(nullptr);
    oxjob::copyTextField(request.clientName, hostName.c_str());
    debugEvent.DebugJob(kTag, jobId,
                        "allocateGenericResource. shortClientName not set, defaulting to <%s>",
                        request.clientName);
  } else {
    oxjob::copyTextField(request.clientName, shortName.c_str());
  }
}

bool OXJobClient::createGrantSemaphore(JMNWAllocateAdditionalStreams80& request) {
  // The semaphore, taken at creation, is what the granting side releases.
  char semaphoreName[sizeof(request.requestId)];
  const int error = drawUntilFree(
      [&] {
        std::snprintf(semaphoreName, sizeof(semaphoreName), "%lld_%d_%u_WAIT", jobId,
                      static_cast<int>(getpid()), drawNumber());
        OXSemaphoreHandle handle = nullptr;
        int err = 0;
        if (!OXSemaphorUtil::createSemaphor(handle, semaphoreName, err, 1)) return err;
        resourceSemaphore = handle;
        return 0;
      },
      [&] {
        debugEvent.DebugJob(kTag, jobId,
                            "OXJobClient::allocateGenericResource() - A semaphore with the name "
                            "[%s] already exists. Will try and create a new semaphore",
                            semaphoreName);
        resourceSemaphore = nullptr;
      });
  if (error != 0) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::allocateGenericResource() - Failed to create semaphore. "
                        "Error Code = %d",
                        error);
    return false;
  }
  oxjob::copyTextField(request.requestId, semaphoreName);
  return true;
}

bool OXJobClient::createGrantArea(JMNWAllocateAdditionalStreams80& request) {
  key_t key = 0;
  const int error = drawUntilFree(
      [&] {
        key = drawKey();
        int handle = 0;
        int err = 0;
        void* area = OXSharedMemUtil::createSharedMemory(
            key, handle, sizeof(JMNWAllocateStreamsResponse80), err);
        if (area == nullptr) return err;
        resourceShm = area;
        resourceShmId = handle;
        return 0;
      },
      [&] {
        debugEvent.DebugJob(kTag, jobId,
                            "OXJobClient::allocateGenericResource() - A shared memory for key "
                            "[%lu] already exists. Will try and create a new shared memory",
                            static_cast<unsigned long>(key));
        resourceShmId = 0;
        resourceShm = nullptr;
      });
  if (error != 0) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::allocateGenericResource() - Failed to create shared "
                        "memory. Error code = %d",
                        error);
    return false;
  }
  const size_t used = strnlen(request.requestId, sizeof(request.requestId));
  std::snprintf(request.requestId + used, sizeof(request.requestId) - used, "$%lu",
                static_cast<unsigned long>(key));
  debugEvent.DebugJob(kTag, jobId,
                      "OXJobClient::allocateGenericResource(), The resource request identifier "
                      "is [%s]\n",
                      request.requestId);
  return true;
}

bool OXJobClient::sendGenericRequest(JMNWAllocateAdditionalStreams80& request, int timeout) {
  COxNetwork* session = getJMSessionFromPool();
  if (session == nullptr) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::allocateGenericResource() - Failed to connect to "
                        "jobmanager service.");
    return false;
  }

  ExchangeTexts texts{};
  texts.sendFailed =
      "OXJobClient::allocateGenericResource() - Failed to send allocation request to "
      "jobmanager. Session Error = [%ld]::[%s]";
  texts.noResponse =
      "OXJobClient::allocateGenericResource(): No response from JobManager. Disconnecting the "
      "session to jobmanager. Err[%s]";
  texts.receiveFailed =
      "OXJobClient::allocateGenericResource(), ReceiveMessage from JobManager Failed. Session "
      "Error = [%ld]::[%s]";
  texts.invalidMessage = nullptr;
  texts.recordLastError = true;

  // A dravo copy is told at once why its streams may come late; the other
  // requests learn that only from the grant.
  const bool dravoCopy = (request.requestFlags & JM_ALLOC_DRAVO_COPY) != 0;
  JMNWAllocateStreamsInitialResponse answer;
  const bool accepted = exchangeOnSession(
      session, JMNWAllocateAdditionalStreams80::kType, &request, sizeof(request), &answer,
      sizeof(answer), timeout, texts, [this, dravoCopy](unsigned long type, void* reply) {
        if (type != JMNWAllocateStreamsInitialResponse::kType) return ReplyVerdict::kUnexpected;
        const auto* a = static_cast<const JMNWAllocateStreamsInitialResponse*>(reply);
        const std::string errorText(a->errorText, strnlen(a->errorText, sizeof(a->errorText)));
        if (a->accepted == 0) {
          lastError = a->errorCode;
          lastErrorStr = errorText;
          debugEvent.DebugJob(kTag, jobId,
                              "OXJobClient::allocateGenericResource() - The resource allocation "
                              "request for job %lld was not accepted by jobmanager. Error [%d] "
                              "%s",
                              jobId, a->errorCode, errorText.c_str());
          return ReplyVerdict::kRefused;
        }
        if (dravoCopy) {
          lastError = a->errorCode;
          lastErrorStr = errorText;
          debugEvent.DebugJob(kTag, jobId,
                              "OXJobClient::allocateGenericResource() - The resource allocation "
                              "request for job returned ErrorCode[%d], ErrorMessage[%s]",
                              a->errorCode, errorText.c_str());
        }
        return ReplyVerdict::kAccepted;
      });
  releaseJMSessionToPool(session);
  return accepted;
}

bool OXJobClient::allocateGenericResource(JMNWAllocateAdditionalStreams80& request) {
  lastError = 0;
  const int timeout = getDefaultTimeout();
  if (ShouldSendMsgToJM(JMNWAllocateAdditionalStreams80::kType, false) == 0) return true;

  freeOpenHandles();
  fillGenericRequest(request);
  const bool result = createGrantSemaphore(request) && createGrantArea(request) &&
                      sendGenericRequest(request, timeout);
  if (!result) freeOpenHandles();
  return result;
}

// ---- Waiting for the grant ---------------------------------------------------

bool OXJobClient::allocateGenericResourceResponse(JMNWAllocateStreamsResponse80& grant,
                                                  bool& timedOut, char* errorText,
                                                  int errorTextSize, int waitTime) {
  // Callers must check timedOut as well as the result. True with timedOut false means the grant
  // was filled in; true with timedOut set means nothing has arrived yet and grant is untouched;
  // false means the wait or the lookup failed.
  timedOut = false;
  // Any negative waitTime waits without limit; zero and above are passed on as milliseconds.
  const uint32_t timeoutMs =
      waitTime < 0 ? OXSemaphorUtil::kInfinite : static_cast<uint32_t>(waitTime);

  if (ShouldSendMsgToJM(0, false) == 0) {
    // Without a Job Manager the stream number is the one the job cache keeps.
    grant.jobId = jobId;
    CCacheManager* manager = getCacheManager();
    if (manager == nullptr) return false;
    boost::shared_ptr<ICache> cache;
    CZuError error = manager->getJobCache(jobId, cache);
    if (error.IsError() || !cache) {
      debugEvent.DebugLvl(kTag, 1, jobId, "Failed to get Job Cache [%s]", error.AsString().c_str());
      return false;
    }
    long long streamNumber = 0;
    // A failed read is not an error here: rcId keeps the value the caller put in, which is 0 for
    // the callers below, and the method still returns true.
    if (!cache->getInt64(JOBCACHE_ID_STREAMNUM, streamNumber).IsError()) grant.rcId = streamNumber;
    return true;
  }

  int error = 0;
  // The area is read only after the semaphore has been obtained; before that the granting side may
  // not have written it.
  if (OXSemaphorUtil::waitForResource(resourceSemaphore, timeoutMs, error)) {
    if (resourceShm == nullptr) {
      debugEvent.DebugJob(kTag, jobId,
                          "OXJobClient::allocateGenericResourceResponse(), The shared memory "
                          "pointer is NULL.");
      return false;
    }
    // Copied out first because freeOpenHandles below gives up the area; after that only the copy
    // may be used.
    std::memcpy(&grant, resourceShm, sizeof(grant));
    if (errorText != nullptr && errorTextSize >= 1) {
      // The area is written by another process: never read past its field.
      const size_t length = strnlen(grant.errorText, sizeof(grant.errorText));
      const size_t limit = static_cast<size_t>(errorTextSize);
      // One byte is kept for the terminator. With errorTextSize 10, a text of 25 characters is cut
      // to 9 and ended at index 9, while one of 4 is copied whole; size 1 yields an empty string.
      const size_t n = length < limit ? length : limit - 1;
      std::memcpy(errorText, grant.errorText, n);
      errorText[n] = '\0';
    }
    // The grant is delivered once: both handles go here, so the next wait needs a new request
    // first.
    freeOpenHandles();
    return true;
  }
  if (OXSemaphorUtil::IsTimeout(error)) {
    // The handles stay open on a timeout, so the caller can call again and still receive the same
    // grant.
    timedOut = true;
    return true;
  }
  debugEvent.DebugJob(kTag, jobId,
                      "OXJobClient::allocateGenericResourceResponse(), Failed to wait on "
                      "semaphore. Error Code = %d",
                      error);
  return false;
}

// rcId is written only when a grant arrived and its errorCode is 0; on a timeout or failure it
// keeps the caller's value. A grant carrying an error returns false, with its text already in
// errorText if a buffer was given.
bool OXJobClient::getStreamAllocationResponse(int& rcId, bool& timedOut, char* errorText,
                                              int errorTextSize, int waitTime) {
  JMNWAllocateStreamsResponse80 grant;
  std::memset(&grant, 0, sizeof(grant));
  const bool result =
      allocateGenericResourceResponse(grant, timedOut, errorText, errorTextSize, waitTime);
  if (!result || timedOut) return result;
  if (grant.errorCode != 0) return false;
  // Keeps the low 32 bits of the number, so 4294967301 would come back as 5.
  rcId = static_cast<int>(static_cast<uint32_t>(grant.rcId));
  return true;
}

bool OXJobClient::getReserveReaderStreamsResponse(int& reservationId, bool& timedOut,
                                                  char* errorText, int errorTextSize,
                                                  int waitTime) {
  JMNWAllocateStreamsResponse80 grant;
  std::memset(&grant, 0, sizeof(grant));
  const bool result =
      allocateGenericResourceResponse(grant, timedOut, errorText, errorTextSize, waitTime);
  if (!result || timedOut) return result;
  // A refused reservation has no id: the 0 it carries would, released,
  // free every stream of the job.
  if (grant.errorCode != 0) return false;
  reservationId = static_cast<int>(static_cast<uint32_t>(grant.reservationId));
  return true;
}

// The grant record is dropped after the wait, so the caller learns only whether it arrived,
// whether the wait timed out, and the text copied to errorText.
bool OXJobClient::getExchangeReserveStreamsResponse(bool& timedOut, char* errorText,
                                                    int errorTextSize, int waitTime) {
  JMNWAllocateStreamsResponse80 grant;
  std::memset(&grant, 0, sizeof(grant));
  return allocateGenericResourceResponse(grant, timedOut, errorText, errorTextSize, waitTime);
}
