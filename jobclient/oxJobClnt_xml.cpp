// OXJobClient: XML requests to the Job Manager on the own session, and the
// two foreign-job queries built on them.

#include "jobclient/oxJobClnt_xml.h"

#include <memory>
#include <string>

#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt.h"
#include "platform/CZuError.h"
#include "platform/EvEvent.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/xml/CNMessageBase.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// The job-information query and its first QueryInfo's subclient id.
constexpr uint32_t kQueryInfoTag = JobManager::QueryInfo::kTagId;
constexpr int kQueryListIndex = 2;
constexpr int kSubclientIndex = 3;

// The cache's result code that asks the caller to fall back to the Job
// Manager (the cache holds nothing for the subclient).
constexpr uint32_t kCacheFallBack = 2;

const char* flagText(bool flag) { return flag ? "TRUE" : "FALSE"; }

}  // namespace

namespace oxjob {

int xmlRequestTimeout(uint32_t tagId, int configuredSeconds) {
  if (tagId == kLongXmlRequestTagId && configuredSeconds < kLongXmlRequestMinTimeout) {
    return kLongXmlRequestMinTimeout;
  }
  return configuredSeconds;
}

}  // namespace oxjob

bool OXJobClient::processXmlReq(CNMessageBase& request, CNMessageBase** response) {
  if (response != nullptr) *response = nullptr;
  JobManager::RegisterSubsystem();
  const int timeout = oxjob::xmlRequestTimeout(request.getTagID(), getDefaultTimeout());

  // Hands a message to the caller, who may not want it.
  auto deliver = [response](CNMessageBase* message) {
    if (response != nullptr) {
      *response = message;
    } else {
      delete message;
    }
  };

  if (ShouldSendMsgToJM(0, false) == 0) {
    if (request.getTagID() != JobManager::JobInfoReq::kTagId) {
      debugEvent.DebugLvl(kTag, 3, jobId, "Ignoring unsupported xml tag [%s] for cloud laptop.",
                          request.getTagName());
      return true;
    }
    const CNMessageList* queries = request.getlistobject(
        kQueryListIndex, JobManager::JobInfoReq::kTagId, JobManager::key::kQueryInfo);
    const bool forSubclient = queries != nullptr && !queries->empty() &&
                              queries->front().getTagID() == kQueryInfoTag &&
                              queries->front().getint64(kSubclientIndex, kQueryInfoTag,
                                                        JobManager::key::kSubclientId) >= 1;
    if (forSubclient) {
      JobManager::JobInfoReq jobInfoRequest(request);
      CNMessageBase* cached = nullptr;
      CZuError error = getJobInfoXMLResponseFromCache(&jobInfoRequest, &cached);
      if (error.IsSuccess()) {
        deliver(cached);
        return true;
      }
      delete cached;
      if (FXErrorUtil::GetOXResult(error) == kCacheFallBack) {
        debugEvent.DebugJob(kTag, jobId, " %s Falling back to querying JobManager for job status.",
                            error.AsString().c_str());
      } else {
        debugEvent.DebugJob(kTag, jobId, "ErrorCode [%d] Error [%s].",
                            static_cast<int>(FXErrorUtil::GetOXResult(error)),
                            error.AsString().c_str());
        return true;
      }
    } else if (g_ptrLogWriter != nullptr && g_ptrLogWriter->GetLevel() > 2) {
      g_ptrLogWriter->Write(3, FX_CODE_LOCATION,
                            "Subclient ID set to 0 in JobInfoReq. Falling back to querying "
                            "JobManager for job status.");
    }
  }

  std::lock_guard<OxCriticalSection> lock(sessionLock);
  if (!connectToJM(nullptr)) return false;

  bool result = false;
  bool failed = false;
  CZuError sent = jmSession->SendXMLMessage(&request, 0, timeout, failed);
  if (sent.IsError() || failed) {
    long code = 0;
    std::string text;
    jmSession->GetLastErrorGenericText(code, text, 0);
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::processXmlReq(), SendXMLMessage() failed. "
                        "SessionError[%ld], ErrorString[%s], timedOut[%s]",
                        code, text.c_str(), flagText(failed));
  } else {
    oxsHostProtocolHeader header;
    unsigned long type = 0;
    CNMessageBase* received = nullptr;
    bool timedOut = false;
    CZuError got = jmSession->ReceiveXMLMessage(type, received, &header, 0, timeout, timedOut);
    std::unique_ptr<CNMessageBase> owned(received);
    if (got.IsError() || timedOut) {
      long code = 0;
      std::string text;
      jmSession->GetLastErrorGenericText(code, text, 0);
      debugEvent.DebugJob(kTag, jobId,
                          "OXJobClient::processXmlReq(), ReceiveXMLMessage() failed. "
                          "SessionError[%ld], ErrorString[%s], timedOut[%s]",
                          code, text.c_str(), flagText(timedOut));
      // An answer that comes after we stopped waiting must not be read as
      // the answer to the next request on this session.
      bool disconnectFailed = false;
      jmSession->Disconnect(kSessionWaitSeconds, disconnectFailed);
    } else if (!owned) {
      debugEvent.DebugJob(kTag, jobId, "OXJobClient::processXmlReq(), response is null.");
    } else {
      deliver(owned.release());
      debugEvent.DebugLvl(kTag, 5, jobId, "OXJobClient::processXmlReq(), got response.");
      result = true;
    }
  }
  disconnectFromJM();
  return result;
}

namespace {

// The foreign-job queries share their handling of the answer. A response of
// another class than the one asked for is not taken: assigning it would turn
// the caller's response object into a message of that class.
bool takeForeignResponse(OXJobClient& client, EvEvent& log, long long jobId, CNMessageBase& request,
                         CNMessageBase& response) {
  CNMessageBase* received = nullptr;
  if (!client.processXmlReq(request, &received)) {
    log.DebugJob(kTag, jobId, "processXmlReq() failed");
    return false;
  }
  std::unique_ptr<CNMessageBase> owned(received);
  if (!owned) return true;
  if (owned->getTagID() != response.getTagID()) {
    log.DebugJob(kTag, jobId, "processXmlReq() failed: response [%s] where [%s] was expected",
                 owned->getTagName(), response.getTagName());
    return false;
  }
  response = *owned;
  return true;
}

}  // namespace

bool OXJobClient::getForegingJobs(JobManager::ForeginJobsReq& request,
                                  JobManager::ForeginJobsResp& response) {
  return takeForeignResponse(*this, debugEvent, jobId, request, response);
}

bool OXJobClient::getPreparedJobFromForeignJob(JobManager::PreparedJobsFromForeignReq& request,
                                               JobManager::PreparedJobsFromForeignResp& response) {
  return takeForeignResponse(*this, debugEvent, jobId, request, response);
}
