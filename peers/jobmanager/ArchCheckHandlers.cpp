// The archive-check job client's records: its fixed progress record, and the
// JobUpdateXMLRequest that carries either a batch of update entries
// (JMArchCheckJobUpdateBulk, checked against the job's token) or stream
// notices (StreamMessage). The view decodes both into per-copy and per-stream
// totals.

#include <cstring>
#include <memory>

#include "peers/common/PeerCounters.h"
#include "peers/jobmanager/JobTypeRecords.h"
#include "peers/jobmanager/JobTypeViews.h"
#include "platform/wire/records/ArchCheckRecords.h"
#include "platform/xml/JobManagerMessages.h"

namespace oxpeers {

namespace {

using JobManager::JMArchCheckJobUpdate;
using JobManager::JMArchCheckJobUpdateBulk;
using JobManager::StreamBeginInfo;
using JobManager::StreamCompleteInfo;
using JobManager::StreamMessage;

using namespace ::arch_check_flags;

// Field keys of the classes, by index.
constexpr uint32_t kEntryKeys[17] = {0,
                                     JobManager::key::kUpdateFlags,
                                     JobManager::key::kJobId,
                                     JobManager::key::kRestartString,
                                     JobManager::key::kPercentDone,
                                     JobManager::key::kSrcMediaAgent,
                                     JobManager::key::kCopyId,
                                     JobManager::key::kExtraAmount,
                                     JobManager::key::kDataProcessed,
                                     JobManager::key::kTotalDataToProcess,
                                     JobManager::key::kMediaUsageTime,
                                     JobManager::key::kJobToken,
                                     JobManager::key::kSourceStream,
                                     JobManager::key::kSourceRcid,
                                     JobManager::key::kTotalToCopy,
                                     JobManager::key::kStreamDataProcessed,
                                     JobManager::key::kStreamMediaUsageTime};

// Returns null for a null text as well as for one that gives no message, so callers need a single
// test. The caller owns the result. The text must end in a zero, as its length is measured here.
std::unique_ptr<CNMessageBase> parse(const char* text) {
  if (!text) return nullptr;
  return std::unique_ptr<CNMessageBase>(CNMessageBase::createFromXml(text, std::strlen(text)));
}

// The token is checked before anything is stored. The sender gets no answer either way; a refusal
// is only marked on the context.
void onArchCheckUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWArchCheckJobUpdate>();
  if (!r) return;
  if (jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken) != TokenCheck::kOk) {
    context.markRefused();
    return;
  }
  storeJobTypeRecord(jm, r->jobId, context, false);
}

// Parses the text only to decide whether to accept it: the class tag chooses which checks apply.
// What is kept is the record as received, which archCheckView decodes and parses again.
void onXmlUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JobUpdateXMLRequest>();
  if (!r) return;
  std::unique_ptr<CNMessageBase> message = parse(r->xmlMessage);
  if (!message) {
    jm.log.write("JobManager: XML update for job %lld is not a message I know, refused",
                 static_cast<long long>(r->jobId));
    context.markRefused();
    return;
  }
  const uint32_t tag = message->getTagID();
  if (tag == JMArchCheckJobUpdateBulk::kTagId) {
    const std::string token = message->getstring(3, tag, JobManager::key::kJobToken);
    // The job is named in the record and again in the XML, and the two must agree, because the
    // token is checked and the record filed under the record's id. With 7 outside and 8 inside, it
    // is refused before the token is looked at.
    if (message->getint64(1, tag, JobManager::key::kJobId) != r->jobId ||
        jm.checkToken(context.type(), r->jobId, token.c_str(), token.size()) != TokenCheck::kOk) {
      context.markRefused();
      return;
    }
  } else if (tag == StreamMessage::kTagId) {
    // The same agreement of ids is required here, but with no token the second check is only that
    // the job is known.
    if (message->getint64(1, tag, JobManager::key::kStreamJobId) != r->jobId ||
        !acceptKnownJob(jm, context, r->jobId)) {
      context.markRefused();
      return;
    }
    // It carries no token: any local client can send it for a known job, so
    // a large one is not kept.
    if (context.message().payloadSize > kMaxStreamXmlBytes) {
      jm.log.write("JobManager: stream XML update of job %lld not kept: %zu bytes, more than %zu",
                   static_cast<long long>(r->jobId), context.message().payloadSize,
                   kMaxStreamXmlBytes);
      context.markRefused();
      return;
    }
  } else {
    // Refusing every other class is what lets archCheckView take any stored message that is not a
    // StreamMessage for a bulk.
    jm.log.write("JobManager: XML update of class 0x%08x for job %lld refused", tag,
                 static_cast<long long>(r->jobId));
    context.markRefused();
    return;
  }
  storeJobTypeRecord(jm, r->jobId, context, false);
}

// Null becomes nullopt and an empty text stays an empty string, so a view can tell the two apart.
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Reads one entry of a bulk. The members are filled whether or not the field was sent, so ask
// has(), not the value, whether it was there.
ArchCheckEntryView entryOf(const CNMessageBase& m) {
  const uint32_t tag = JMArchCheckJobUpdate::kTagId;
  ArchCheckEntryView e;
  // Field indexes start at 1, and slot 0 of kEntryKeys is a filler so that i serves for both. An
  // entry with only fields 1, 2 and 4 set gives fields {1, 2, 4}.
  for (int i = 1; i <= 16; ++i)
    if (m.isSet(i, tag, kEntryKeys[i])) e.fields.push_back(i);
  auto num = [&](int i) { return m.getint64(i, tag, kEntryKeys[i]); };
  auto str = [&](int i) { return m.getstring(i, tag, kEntryKeys[i]); };
  e.updateFlags = num(1);
  e.jobId = num(2);
  e.restartString = str(3);
  e.percentDone = num(4);
  e.srcMediaAgent = str(5);
  e.copyId = num(6);
  e.extraAmount = num(7);
  e.dataProcessed = num(8);
  e.totalDataToProcess = num(9);
  e.mediaUsageTime = num(10);
  e.jobToken = str(11);
  e.sourceStream = num(12);
  e.sourceRcid = num(13);
  e.totalToCopy = num(14);
  e.streamDataProcessed = num(15);
  e.streamMediaUsageTime = num(16);
  return e;
}

// One report, from a fixed record or an entry, applied to the totals.
void apply(ArchCheckJobView& v, const ArchCheckEntryView& e, bool percentCarried) {
  const uint64_t f = static_cast<uint64_t>(e.updateFlags);
  // The percentage is not governed by a flag here, so the caller says whether it came. Otherwise
  // an entry without one would replace, say, 60 with whatever an unset field reads as.
  if (percentCarried) v.percentDone = e.percentDone;
  if (f & kRestartString) v.restartString = e.restartString;
  if (f & kSrcMediaAgent) v.srcMediaAgent = e.srcMediaAgent;
  if (f & kTotalDataToProcess) v.totalDataToProcess = e.totalDataToProcess;
  // One bit governs all three amounts, and they are increments: reports of 100 and then 50 for a
  // copy make 150. Applying the same report twice would count it twice.
  if (f & kDataProcessed) {
    ArchCheckCopyTotals& c = v.copies[e.copyId];
    addTo(c.dataProcessed, e.dataProcessed);
    addTo(c.mediaUsageTime, e.mediaUsageTime);
    addTo(c.extraAmount, e.extraAmount);
  }
  if (f & (kTotalToCopy | kStreamDataProcessed)) {
    // Keyed by copy and stream together, so stream 1 of copy 2 and stream 1 of copy 3 have
    // separate totals.
    ArchCheckStreamTotals& s = v.streams[{e.copyId, e.sourceStream}];
    s.rcid = static_cast<int32_t>(e.sourceRcid);
    if (f & kTotalToCopy) s.totalToCopy = e.totalToCopy;
    // Running totals only grow: a report that arrived late on a session of
    // its own does not take the stream back.
    if ((f & kStreamDataProcessed) && e.streamDataProcessed >= s.dataProcessed) {
      // Unlike the copy's amounts, these replace what is held. With 500 held, a late 300 changes
      // neither value, while another 500 passes the test and refreshes the usage time that goes
      // with it.
      s.dataProcessed = e.streamDataProcessed;
      s.mediaUsageTime = e.streamMediaUsageTime;
    }
  }
}

// Gives the fixed record the shape of an entry so that apply serves both. The fields list stays
// empty, so has() is false for every index and the caller must state that the percentage was
// carried.
ArchCheckEntryView entryOfRecord(const JMNWArchCheckJobUpdate& r) {
  ArchCheckEntryView e;
  e.updateFlags = r.updateFlags;
  e.jobId = r.jobId;
  // A std::string cannot be built from a null pointer, so null becomes empty here. The difference
  // is kept in ArchCheckRecordView, through optionalText.
  e.restartString = r.restartString ? r.restartString : "";
  e.percentDone = r.percentDone;
  e.srcMediaAgent = r.srcMediaAgent ? r.srcMediaAgent : "";
  e.copyId = static_cast<int64_t>(r.copyId);
  e.dataProcessed = r.dataProcessed;
  e.totalDataToProcess = r.totalDataToProcess;
  e.mediaUsageTime = static_cast<int64_t>(r.mediaUsageTime);
  e.sourceStream = r.sourceStream;
  e.sourceRcid = r.sourceRcid;
  e.totalToCopy = r.totalToCopy;
  e.streamDataProcessed = r.streamDataProcessed;
  e.streamMediaUsageTime = static_cast<int64_t>(r.streamMediaUsageTime);
  return e;
}

// Appends a message's begins and then its completes, so the order of notices within one message
// says nothing about which came first. A list that is absent adds nothing.
void addNotices(ArchCheckJobView& v, const CNMessageBase& message) {
  const uint32_t tag = StreamMessage::kTagId;
  if (const CNMessageList* begins = message.getlistobject(2, tag, JobManager::key::kStreamBegins)) {
    for (const CNMessageBase& b : *begins) {
      const uint32_t t = StreamBeginInfo::kTagId;
      StreamNoticeView n;
      n.begin = true;
      n.status = b.getint64(1, t, JobManager::key::kStreamStatus);
      n.rcid = b.getint64(2, t, JobManager::key::kRcid);
      n.stream = b.getint64(3, t, JobManager::key::kStream);
      n.fourthValue = b.getint64(4, t, JobManager::key::kExtraValue);
      v.notices.push_back(n);
    }
  }
  if (const CNMessageList* completes =
          message.getlistobject(4, tag, JobManager::key::kStreamCompletes)) {
    for (const CNMessageBase& c : *completes) {
      const uint32_t t = StreamCompleteInfo::kTagId;
      StreamNoticeView n;
      n.begin = false;
      n.status = c.getint64(1, t, JobManager::key::kStreamStatus);
      n.rcid = c.getint64(2, t, JobManager::key::kRcid);
      // A complete sets no stream number, and a begin sets no flag; the rcid is the value both
      // kinds carry, besides the status.
      n.flag = c.getint64(3, t, JobManager::key::kCompleteFlag);
      v.notices.push_back(n);
    }
  }
}

}  // namespace

// A linear search is enough: entryOf lists at most 16 indexes.
bool ArchCheckEntryView::has(int index) const {
  for (int i : fields)
    if (i == index) return true;
  return false;
}

// Both types are registered with handle, not handleRequest: neither handler sends an answer.
void registerArchCheckHandlers(JobManagerPeer::Impl& jm) {
  addJobTypeRecordSchema(jm);
  jm.service.handle(JMNWArchCheckJobUpdate::kType,
                    [&jm](MessageContext& context) { onArchCheckUpdate(jm, context); });
  jm.service.handle(JobUpdateXMLRequest::kType,
                    [&jm](MessageContext& context) { onXmlUpdate(jm, context); });
}

// Rebuilds the totals from the stored records on each call. Both types are fetched together so
// that fixed records and bulks go through apply in one sequence; where a field is replaced rather
// than added, the last one applied wins.
std::optional<ArchCheckJobView> archCheckView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  ArchCheckJobView v;
  for (const StoredRecord& stored :
       jobTypeRecords(jm, jobId, {JMNWArchCheckJobUpdate::kType, JobUpdateXMLRequest::kType})) {
    if (stored.type == JMNWArchCheckJobUpdate::kType) {
      DecodedRecord<JMNWArchCheckJobUpdate> d(stored.payload);
      const JMNWArchCheckJobUpdate* r = d.get();
      if (!r) continue;
      // The fixed record always has a percentage member, hence true.
      apply(v, entryOfRecord(*r), true);
      ArchCheckRecordView u;
      u.record = *r;
      // The view outlives d, so both text pointers are cleared in the copy and the texts are
      // copied from r.
      u.record.restartString = u.record.srcMediaAgent = nullptr;
      u.restartString = optionalText(r->restartString);
      u.srcMediaAgent = optionalText(r->srcMediaAgent);
      v.records.push_back(std::move(u));
      continue;
    }
    DecodedRecord<JobUpdateXMLRequest> d(stored.payload);
    if (!d.get()) continue;
    std::unique_ptr<CNMessageBase> message = parse(d.get()->xmlMessage);
    if (!message) continue;
    const uint32_t tag = message->getTagID();
    if (tag == StreamMessage::kTagId) {
      ++v.streamMessages;
      addNotices(v, *message);
      continue;
    }
    ArchCheckBulkView bulk;
    bulk.jobId = message->getint64(1, tag, JobManager::key::kJobId);
    bulk.reserved = message->getint64(2, tag, JobManager::key::kReserved);
    // Asks isSet first, so that a bulk without a token field leaves jobToken as it was made
    // instead of looking like one that sent an empty token.
    if (message->isSet(3, tag, JobManager::key::kJobToken))
      bulk.jobToken = message->getstring(3, tag, JobManager::key::kJobToken);
    if (const CNMessageList* list = message->getlistobject(4, tag, JobManager::key::kUpdates)) {
      for (const CNMessageBase& entry : *list) {
        ArchCheckEntryView e = entryOf(entry);
        // Must come before the move below, which empties e. Field 4 is the percentage, so an entry
        // that left it out keeps the job's earlier figure.
        apply(v, e, e.has(4));
        bulk.entries.push_back(std::move(e));
      }
    }
    v.bulks.push_back(std::move(bulk));
  }
  return v;
}

}  // namespace oxpeers
