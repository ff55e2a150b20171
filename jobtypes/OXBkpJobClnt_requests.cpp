// OXBkpJobClient: the requests only some backup agents make. A database agent
// reports the outcome of each instance; a mail agent records and looks up the
// database node of the job; a document-server agent asks which streams it was
// given and reports stream and status values; a virtual-machine agent reports
// machine status; a web-folder agent sends the folders to synchronise.

#include <algorithm>
#include <cstring>
#include <memory>

#include "jobtypes/JobTypeUpdate.h"
#include "jobclient/LogTag.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/RecordText.h"
#include "platform/wire/records/BackupRecords.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

}  // namespace

// Reports all instances in one message and then ends the client's session, whether or not the send
// succeeded. The result reflects the send alone, so trouble while disconnecting is not reported to
// the caller. An empty list is still sent, with count 0.
bool OXBkpJobClient::sendMultiOracleDone(const std::vector<oracleBkpInstance>& instances,
                                         long long givenJobId, const char* token) {
  std::vector<JMNWOracleItem> items(instances.size());
  for (size_t i = 0; i < instances.size(); ++i) {
    std::memset(&items[i], 0, sizeof(items[i]));
    items[i].instanceStatus = instances[i].instanceStatus;
    // The session layer only reads the texts; they stay with the caller.
    items[i].instanceName = const_cast<char*>(instances[i].instanceName.c_str());
    items[i].instanceDetail = const_cast<char*>(instances[i].instanceDetail.c_str());
  }
  JMNWSetMultiOracleStatus61 record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = givenJobId;
  // The id is picked in order: the caller's, then the event base's, then the client's own. With 0
  // given and 57 in the event base, 57 is sent; a nonzero argument skips both lookups.
  if (record.jobId == 0) record.jobId = getJobId();
  // An event base that was never given the job would send job 0, which the
  // Job Manager can only refuse; the client's own job is the one meant.
  if (record.jobId == 0) record.jobId = jobId;
  fillToken(record.jobToken, token);
  record.itemCount = static_cast<uint32_t>(items.size());
  // data() of an empty vector need not be null, so the empty case is spelled out.
  record.items = items.empty() ? nullptr : items.data();

  const bool sent = sendMsgToJM(JMNWSetMultiOracleStatus61::kType, &record, sizeof(record), false);
  if (!sent) {
    debugEvent.DebugJob(kTag, 0,
                        "OXBkpJobClient::sendMultiOracleDone(), Failed to send "
                        "sendMultiOracleDone message to JobManager");
  }
  // The lock spans both the null test and the teardown, so another thread taking the same lock
  // cannot drop the session in between. It is taken only once the send has returned.
  std::lock_guard<OxCriticalSection> lock(sessionLock);
  if (jmSession != nullptr) {
    bool failed = false;
    jmSession->Disconnect(kSessionWaitSeconds, failed);
    disconnectFromJM();
  }
  return sent;
}

// ---- Mail database node ------------------------------------------------------

bool OXBkpJobClient::setExchangeVururiziDBNode(const char* dbNode, bool wait) {
  JMNWExchangeNodeDiscoverSet record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.waitForAck = wait ? 1 : 0;
  oxjob::copyTextField(record.dbNode, dbNode);
  if (wait) {
    bool sendFailed = false;
    return sendMessageAndReceiveAck(JMNWExchangeNodeDiscoverSet::kType, &record, sizeof(record),
                                    false, &sendFailed);
  }
  return sendMsgToJM(JMNWExchangeNodeDiscoverSet::kType, &record, sizeof(record), false);
}

const char* OXBkpJobClient::getExchangeVururiziDBNode(bool query) {
  // Without a Job Manager to ask, the node last obtained is the answer.
  if (!query || ShouldSendMsgToJM(JMNWExchangeNodeDiscoverGet::kType) == 0)
    return exchangeDbNode.c_str();

  JMNWExchangeNodeDiscoverGet request;
  std::memset(&request, 0, sizeof(request));
  request.jobId = jobId;
  JMNWExchangeNodeDiscoverGet reply;

  ExchangeTexts texts{};
  texts.noResponse = oxjobtypes::kNoReplyInTimeLine;
  texts.receiveFailed = oxjobtypes::kReceiveFailedLine;
  const bool taken = exchangeOnOwnSession(
      JMNWExchangeNodeDiscoverGet::kType, &request, sizeof(request), &reply, sizeof(reply),
      getDefaultTimeout(), texts, [this](unsigned long type, void* area) {
        // The type is tested before the cast because it alone tells which layout the area has. A
        // reply of another type leaves the stored node unchanged.
        if (type != JMNWExchangeNodeDiscoverGet::kType) {
          debugEvent.DebugJob(kTag, jobId, oxjobtypes::kWrongReplyTypeLine,
                              static_cast<long>(type));
          return ReplyVerdict::kUnexpected;
        }
        const auto* r = static_cast<const JMNWExchangeNodeDiscoverGet*>(area);
        // The length is bounded by the field, so a node name that fills it without a terminator is
        // still read correctly. The copy lets the text outlive the reply area.
        exchangeDbNode.assign(r->dbNode, strnlen(r->dbNode, sizeof(r->dbNode)));
        return ReplyVerdict::kAccepted;
      });
  return taken ? exchangeDbNode.c_str() : nullptr;
}

// ---- Document-server streams ---------------------------------------------------

bool OXBkpJobClient::getAllocatedStreamsForDCTMClient(std::vector<uint64_t>& first,
                                                      std::vector<uint64_t>& second,
                                                      std::vector<int32_t>& third) {
  // Unlike the mail node lookup, there is no stored answer to fall back on, so this is a failure
  // and the three output vectors stay untouched.
  if (ShouldSendMsgToJM(JMNWGetDCTMStreamForSAClient::kType) == 0) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXBkpJobClient::getAllocatedStreamsForDCTMClient(), no Job Manager to "
                        "ask for the allocated streams");
    return false;
  }
  // The request carries three one-element arrays holding zero. These locals back its pointers and
  // must stay in scope until the exchange has returned.
  uint64_t zero64[2] = {0, 0};
  int32_t zero32 = 0;
  JMNWGetDCTMStreamForSAClient request;
  std::memset(&request, 0, sizeof(request));
  request.jobId = jobId;
  request.firstCount = 1;
  request.firstValues = &zero64[0];
  request.secondCount = 1;
  request.secondValues = &zero64[1];
  request.thirdCount = 1;
  request.thirdValues = &zero32;
  JMNWGetDCTMStreamForSAClient reply;

  ExchangeTexts texts{};
  texts.noResponse = oxjobtypes::kNoReplyInTimeLine;
  texts.receiveFailed = oxjobtypes::kReceiveFailedNotTimedOutLine;
  return exchangeOnOwnSession(
      JMNWGetDCTMStreamForSAClient::kType, &request, sizeof(request), &reply, sizeof(reply),
      getDefaultTimeout(), texts, [&](unsigned long type, void* area) {
        if (type != JMNWGetDCTMStreamForSAClient::kType) {
          debugEvent.DebugJob(kTag, jobId, oxjobtypes::kWrongReplyTypeLine,
                              static_cast<long>(type));
          return ReplyVerdict::kUnexpected;
        }
        const auto* r = static_cast<const JMNWGetDCTMStreamForSAClient*>(area);
        // Each array holds only as many entries as its own count says, so a
        // reply whose counts differ is read no further than its shortest array.
        const uint32_t firstCount = r->firstValues != nullptr ? r->firstCount : 0;
        // A null array counts as empty whatever its count field says, which brings n down to 0 and
        // keeps the loop from dereferencing it.
        const uint32_t secondCount = r->secondValues != nullptr ? r->secondCount : 0;
        const uint32_t thirdCount = r->thirdValues != nullptr ? r->thirdCount : 0;
        // Counts of 3, 2 and 3 give n = 2, so two complete triples are read and the leftover
        // entries are ignored.
        const uint32_t n = std::min({firstCount, secondCount, thirdCount});
        if (n != r->thirdCount) {
          debugEvent.DebugJob(kTag, jobId,
                              "OXBkpJobClient::getAllocatedStreamsForDCTMClient(), reply counts "
                              "differ [%u/%u/%u]; %u entries read",
                              r->firstCount, r->secondCount, r->thirdCount, n);
        }
        // Entries are appended, not replaced, so a caller reusing its vectors must clear them
        // first. Entries at one index belong together only if the three vectors started with equal
        // lengths.
        for (uint32_t i = 0; i < n; ++i) {
          second.push_back(r->secondValues[i]);
          first.push_back(r->firstValues[i]);
          third.push_back(r->thirdValues[i]);
        }
        return ReplyVerdict::kAccepted;
      });
}

bool OXBkpJobClient::setAllocatedStreamsForDCTMClient(uint64_t streamValue, int /*count*/) {
  JMNWSetDCTMStreamForSAClient record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.streamValue = streamValue;
  return sendMsgToJM(JMNWSetDCTMStreamForSAClient::kType, &record, sizeof(record), false);
}

// The status is passed on without a range check, and the message is one-way: true says it was
// sent, not that the Job Manager applied it.
bool OXBkpJobClient::setStatusForDCTMClient(uint64_t streamValue, int status) {
  JMNWSetDCTMStatusForClient record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.streamValue = streamValue;
  record.dctmStatus = status;
  return sendMsgToJM(JMNWSetDCTMStatusForClient::kType, &record, sizeof(record), false);
}

// ---- Virtual machines ----------------------------------------------------------

bool OXBkpJobClient::updateVMStatus(int itemId, int itemStatus, int itemValue,
                                    const char* itemText) {
  JMNWUpdateAssociation record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.itemId = itemId;
  record.itemValue = itemValue;
  // The VM association text fills its whole field when long enough; the Job
  // Manager reads it up to the field's end.
  oxjob::copyWholeTextField(record.itemText, itemText);
  record.itemStatus = itemStatus;
  if (!sendMsgToJM(JMNWUpdateAssociation::kType, &record, sizeof(record), false)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::updateVMStatus(), update progress information was not sent.");
    return false;
  }
  return true;
}

bool OXBkpJobClient::updateBulkVMStatus(const std::vector<int>& itemIds, int itemStatus,
                                        const std::vector<int>& itemValues,
                                        const std::vector<std::string>& itemTexts) {
  if (itemIds.size() != itemValues.size() || itemIds.size() != itemTexts.size()) return false;
  std::vector<JMNWUpdateAssociation> items(itemIds.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::memset(&items[i], 0, sizeof(items[i]));
    items[i].jobId = jobId;
    items[i].itemId = itemIds[i];
    items[i].itemValue = itemValues[i];
    oxjob::copyWholeTextField(items[i].itemText, itemTexts[i].c_str());
    items[i].itemStatus = itemStatus;
  }
  JMNWUpdateAssociationReq record;
  std::memset(&record, 0, sizeof(record));
  record.itemCount = static_cast<uint32_t>(items.size());
  record.items = items.empty() ? nullptr : items.data();
  if (!sendMsgToJM(JMNWUpdateAssociationReq::kType, &record, sizeof(record), false)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::updateVMStatus(), update progress information was not sent.");
    return false;
  }
  return true;
}

// ---- Web folders -----------------------------------------------------------------

bool OXBkpJobClient::setWebFoldersForSync(const std::vector<uint64_t>& folderIds) {
  if (folderIds.empty()) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setWebFoldersForSync(), web folder list is empty.");
    return false;
  }
  std::vector<uint64_t> ids(folderIds);
  JMNWSetWebFoldersForsyncUpdate record;
  std::memset(&record, 0, sizeof(record));
  record.jobId = jobId;
  record.folderCount = static_cast<uint32_t>(ids.size());
  record.folderIds = ids.data();
  if (!sendMsgToJM(JMNWSetWebFoldersForsyncUpdate::kType, &record, sizeof(record), false)) {
    debugEvent.DebugJob(kTag, jobId,
                        "OXJobClient::setWebFoldersForSync(), Failed to send sync web folder list "
                        "to Job Manager.");
    return false;
  }
  return true;
}
