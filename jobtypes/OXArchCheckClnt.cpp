// OXArchCheckClient: job-wide values, the per-copy and per-stream tables, the
// fixed record, the XML batch of update entries and the stream notices.

#include "jobtypes/OXArchCheckClnt.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "jobtypes/JobTypeUpdate.h"
#include "platform/wire/RecordText.h"
#include "platform/wire/records/ArchCheckRecords.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr size_t kRestartStringLimit = 1024;  // with the terminating zero
constexpr int kReportLevel = 2;

using namespace arch_check_flags;

// A field of an update entry: index, schema number and key.
struct EntryField {
  // index and number are separate arguments of the setters and drift apart after the third field:
  // kPercent has index 4 but number 7. Changing one does not imply changing the other.
  int index;
  int number;
  uint32_t key;
};
constexpr EntryField kFlags{1, 1, JobManager::key::kUpdateFlags};
constexpr EntryField kJobId{2, 2, JobManager::key::kJobId};
constexpr EntryField kRestart{3, 3, JobManager::key::kRestartString};
constexpr EntryField kPercent{4, 7, JobManager::key::kPercentDone};
constexpr EntryField kMediaAgent{5, 8, JobManager::key::kSrcMediaAgent};
constexpr EntryField kCopy{6, 12, JobManager::key::kCopyId};
constexpr EntryField kExtra{7, 13, JobManager::key::kExtraAmount};
constexpr EntryField kData{8, 14, JobManager::key::kDataProcessed};
constexpr EntryField kTotalData{9, 15, JobManager::key::kTotalDataToProcess};
constexpr EntryField kMedia{10, 16, JobManager::key::kMediaUsageTime};
constexpr EntryField kToken{11, 17, JobManager::key::kJobToken};
constexpr EntryField kStream{12, 21, JobManager::key::kSourceStream};
constexpr EntryField kRcid{13, 22, JobManager::key::kSourceRcid};
constexpr EntryField kToCopy{14, 23, JobManager::key::kTotalToCopy};
constexpr EntryField kStreamData{15, 24, JobManager::key::kStreamDataProcessed};
constexpr EntryField kStreamMedia{16, 25, JobManager::key::kStreamMediaUsageTime};

// Both overloads use the tag of JMArchCheckJobUpdate, so they suit update entries alone; the
// stream notices and the bulk message pass their own tags.
void put(CNMessageBase& entry, const EntryField& f, int64_t value) {
  entry.setint64(f.index, f.number, JobManager::JMArchCheckJobUpdate::kTagId, f.key, value);
}
void put(CNMessageBase& entry, const EntryField& f, const std::string& value) {
  entry.setstring(f.index, f.number, JobManager::JMArchCheckJobUpdate::kTagId, f.key, value);
}

}  // namespace

OXArchCheckClient::OXArchCheckClient()
    : percentDone(0),
      totalDataToProcess(0),
      copyId(0),
      extraAmount(0),
      dataProcessed(0),
      mediaUsageTime(0),
      sourceStream(0),
      sourceRcid(0),
      totalToCopy(0),
      streamDataProcessed(0),
      streamMediaUsageTime(0),
      updateFlags(0) {
  // updateInfo hands this buffer to the job-wide record whether or not a restart string was set,
  // so it has to start as a valid empty text.
  std::memset(restartString, 0, sizeof(restartString));
}

OXArchCheckClient::~OXArchCheckClient() {
  std::lock_guard<OxCriticalSection> guard(lock);
  streamBegins.clear();
  streamCompletes.clear();
  pendingUpdates.clear();
}

// ---- Job-wide values ---------------------------------------------------------

CNMessageBase OXArchCheckClient::newEntry() const {
  JobManager::JMArchCheckJobUpdate entry;
  put(entry, kJobId, jobId);
  // The typed entry is moved into a plain CNMessageBase, the form in which the setters fill it and
  // the queue stores it.
  return std::move(entry);
}

// Last step of each job-wide setter. updateFlags gathers the bits of all setters for the next
// job-wide record, while the entry carries just its own bit, since it describes one change. The
// entry must be complete by now, because it is moved into the queue.
void OXArchCheckClient::queueEntry(CNMessageBase&& entry, uint32_t bit) {
  updateFlags |= bit;
  put(entry, kFlags, bit);
  std::lock_guard<OxCriticalSection> guard(lock);
  pendingUpdates.push_back(std::move(entry));
}

bool OXArchCheckClient::setRestartString(const char* text) {
  size_t length = 0;
  // The check runs before anything is touched: a null or too long text leaves the stored string,
  // the flags and the queue as they were.
  if (!oxjobtypes::restartStringFits(debugEvent, jobId, text, "OXArchCheckClient:setRestartString",
                                     "Restart String can't be NULL", kRestartStringLimit, length))
    return false;
  CNMessageBase entry = newEntry();
  oxjob::copyTextField(restartString, text);
  put(entry, kRestart, std::string(text, length));
  queueEntry(std::move(entry), kRestartString);
  return true;
}

void OXArchCheckClient::setSrcMediaAgent(const char* mediaAgent) {
  CNMessageBase entry = newEntry();
  // A null name becomes an empty string, which is still stored, queued and flagged like any other
  // value.
  srcMediaAgent = mediaAgent != nullptr ? mediaAgent : "";
  put(entry, kMediaAgent, srcMediaAgent);
  queueEntry(std::move(entry), kSrcMediaAgent);
}

void OXArchCheckClient::setTotalDataToProcess(long long total) {
  CNMessageBase entry = newEntry();
  totalDataToProcess = total;
  put(entry, kTotalData, total);
  queueEntry(std::move(entry), kTotalDataToProcess);
}

void OXArchCheckClient::setTotalToCopy(int stream, int rcid, long long total) {
  CNMessageBase entry = newEntry();
  // The stream and rcid fields are shared with setStreamDataProcessed, so they hold the values of
  // whichever setter ran last. The queued entry keeps its own pair.
  sourceStream = stream;
  sourceRcid = rcid;
  totalToCopy = total;
  put(entry, kStream, stream);
  put(entry, kRcid, rcid);
  put(entry, kToCopy, total);
  queueEntry(std::move(entry), kTotalToCopy);
}

void OXArchCheckClient::setStreamDataProcessed(int stream, int rcid, long long data,
                                               unsigned long long media) {
  CNMessageBase entry = newEntry();
  sourceStream = stream;
  sourceRcid = rcid;
  // These amounts replace the previous ones and do not touch streamTotals; setStreamDataProcessed2
  // is the variant that sums.
  streamDataProcessed = data;
  streamMediaUsageTime = media;
  put(entry, kStream, stream);
  put(entry, kRcid, rcid);
  put(entry, kStreamData, data);
  put(entry, kStreamMedia, static_cast<int64_t>(media));
  queueEntry(std::move(entry), kStreamDataProcessed);
}

void OXArchCheckClient::addDataProcessed(unsigned long long copy, long long data,
                                         unsigned long long media, long long extra) {
  CNMessageBase entry = newEntry();
  // The fields take the latest call's values without summing: calls with data 100 and then 50
  // leave 50 in dataProcessed, but two entries in the queue. Running sums per copy are kept by
  // addDataProcessed2 instead.
  copyId = copy;
  dataProcessed = data;
  mediaUsageTime = media;
  extraAmount = extra;
  put(entry, kCopy, static_cast<int64_t>(copy));
  put(entry, kData, data);
  put(entry, kMedia, static_cast<int64_t>(media));
  put(entry, kExtra, extra);
  queueEntry(std::move(entry), kDataProcessed);
}

// ---- Accumulators ------------------------------------------------------------

void OXArchCheckClient::setStreamDataProcessed2(int copy, int stream, int rcid, long long data,
                                                unsigned long long media) {
  long long total = 0;
  {
    std::lock_guard<OxCriticalSection> guard(lock);
    // The first call for a pair creates a row of zeros. Amounts add up while rcid is overwritten,
    // so data of 100 and then 50 gives 150 under the latest rcid. A positive rcid also makes a
    // previously invalidated row reportable again, with its old totals still in it.
    StreamTotals& row = streamTotals[StreamUpdateSrcInfo{copy, stream}];
    row.dataProcessed += data;
    row.mediaUsageTime += media;
    row.rcid = rcid;
    // The sum is copied out so that the log line below can be written after the lock is released.
    total = row.dataProcessed;
  }
  debugEvent.DebugLvl("OXArchCheckClient::setStreamDataProcessed2", kReportLevel, jobId,
                      "Copy [%d] Stream [%d] TotalDataProcessed [%lld]", copy, stream, total);
}

void OXArchCheckClient::addDataProcessed2(unsigned long long copy, long long data, long long media,
                                          long long extra) {
  std::lock_guard<OxCriticalSection> guard(lock);
  // The key is narrowed to 32 bits to match the copy number in StreamUpdateSrcInfo, through which
  // the reports look up this row. Unlike the stream totals, the row is erased once a report
  // carrying it went out.
  CopyTotals& row = copyTotals[static_cast<int32_t>(copy)];
  row.dataProcessed += data;
  row.mediaUsageTime += media;
  row.extraAmount += extra;
}

int OXArchCheckClient::smallestCopy(const std::map<int32_t, CopyTotals>& copies) {
  // The map is ordered by copy number, so its first key is the smallest: rows for copies 3 and 5
  // give 3. An empty map gives 0.
  return copies.empty() ? 0 : copies.begin()->first;
}

// ---- Reports -----------------------------------------------------------------

void OXArchCheckClient::logStreamReportLocked(const char* label, int stream,
                                              const StreamTotals& row, const CopyTotals& copyRow,
                                              int namedCopy) {
  // The copy named is the smallest one still holding amounts, which need not
  // be the one reported.
  debugEvent.DebugLvl(label, kReportLevel, jobId,
                      "JMARCHCHECKJOBUPDATE1 to JM Copy [%d] Stream [%d]  RCID [%d] "
                      "StreamDataProcessed [%lld] Total Data Processed [%lld] MediaUsageTime "
                      "[%ld] Percent [%d] Flags [%d]",
                      namedCopy, stream, row.rcid, row.dataProcessed, copyRow.dataProcessed,
                      static_cast<long>(copyRow.mediaUsageTime), percentDone,
                      static_cast<int>(kStreamReport));
}

// Called after a successful send. The line is logged first because it prints the rcid that is then
// cleared. The row and its totals stay in the table; rcid 0 is what makes both reports pass over
// it.
void OXArchCheckClient::invalidateStreamLocked(const char* label, int stream, StreamTotals& row) {
  debugEvent.DebugLvl(label, kReportLevel, jobId, "Invalidating stream [%d] rdID [%d] context",
                      stream, row.rcid);
  row.rcid = 0;
}

bool OXArchCheckClient::updateInfo(int copy, int stream, bool invalidate) {
  // A copy or stream of 0 or less skips the stream report and goes straight to the job-wide
  // record.
  if (copy > 0 && stream > 0) {
    std::lock_guard<OxCriticalSection> guard(lock);
    // find is used so that asking about an unknown stream adds no row. An unknown or invalidated
    // stream is no error: the call carries on with the job-wide record.
    auto found = streamTotals.find(StreamUpdateSrcInfo{copy, stream});
    if (found != streamTotals.end() && found->second.rcid > 0) {
      StreamTotals& row = found->second;
      // A copy without new amounts gets a row of zeros here, so the stream's own totals can still
      // be reported. The reference dies with the erase below and must not be used after it.
      const CopyTotals& copyRow = copyTotals[copy];
      JMNWArchCheckJobUpdate r;
      // Fields that are not filled in must reach the Job Manager as zero, the absent token
      // included.
      std::memset(&r, 0, sizeof(r));
      r.updateFlags = kStreamReport;
      r.jobId = jobId;
      r.percentDone = percentDone;
      r.copyId = static_cast<uint64_t>(copy);
      if (!jobToken.empty()) fillToken(r.jobToken);
      r.sourceStream = stream;
      r.sourceRcid = row.rcid;
      r.streamDataProcessed = row.dataProcessed;
      r.streamMediaUsageTime = row.mediaUsageTime;
      r.dataProcessed = copyRow.dataProcessed;
      r.mediaUsageTime = static_cast<uint64_t>(copyRow.mediaUsageTime);
      logStreamReportLocked("OXArchCheckClient::updateInfo", stream, row, copyRow,
                            smallestCopy(copyTotals));
      // Nothing is spent before the record went out, and a failed stream
      // report ends the call: the job-wide record waits for the next one.
      if (!oxjobtypes::sendRecord(*this, r)) return false;
      // The copy's amounts are now spent, whereas the stream row keeps its running total. If copy
      // 1 held 300 and stream 1 has just reported it, a report of stream 2 carries 0 for the copy
      // unless more was added in between.
      copyTotals.erase(copy);
      if (invalidate) invalidateStreamLocked("OXArchCheckClient::updateInfo", stream, row);
    }
  }
  // With no bit raised the result is false even if the stream record above went out, so false
  // alone does not tell the caller that a send failed.
  if (updateFlags == 0) return false;

  JMNWArchCheckJobUpdate r;
  std::memset(&r, 0, sizeof(r));
  r.updateFlags = updateFlags;
  r.jobId = jobId;
  r.percentDone = percentDone;
  r.copyId = copyId;
  r.dataProcessed = dataProcessed;
  r.mediaUsageTime = mediaUsageTime;
  if (!jobToken.empty()) fillToken(r.jobToken);
  // This and the media agent below are pointers into the client's own fields, not copies, so those
  // fields must not change until the send has returned.
  r.restartString = restartString;
  if (updateFlags & kTotalDataToProcess) r.totalDataToProcess = totalDataToProcess;
  if (updateFlags & kSrcMediaAgent) r.srcMediaAgent = const_cast<char*>(srcMediaAgent.c_str());
  // Either bit needs the stream and rcid to say whose amounts these are. Without both bits the two
  // stay 0 from the memset.
  if (updateFlags & (kTotalToCopy | kStreamDataProcessed)) {
    r.sourceStream = sourceStream;
    r.sourceRcid = sourceRcid;
  }
  if (updateFlags & kTotalToCopy) r.totalToCopy = totalToCopy;
  if (updateFlags & kStreamDataProcessed) {
    r.streamDataProcessed = streamDataProcessed;
    r.streamMediaUsageTime = streamMediaUsageTime;
  }
  debugEvent.DebugLvl(
      "OXArchCheckClient::updateInfo", kReportLevel, jobId,
      "JMARCHCHECKJOBUPDATE3 to JM Flags [%d] SourceStream [%d] TotalToCopy "
      "[%lld] Data Processed [%lld] MediaUsageTime [%ld] PercentDone [%d] ",
      static_cast<int>(r.updateFlags), r.sourceStream, static_cast<long long>(r.totalToCopy),
      static_cast<long long>(r.dataProcessed), static_cast<long>(r.mediaUsageTime), r.percentDone);
  const bool sent = oxjobtypes::sendRecord(*this, r);
  // The bits are cleared only on success, so a failed send is repeated with the values current at
  // the next call. The queued XML entries are left alone: they belong to sendUpdateInfoMessage,
  // which in turn does not clear these bits.
  if (sent) updateFlags = 0;
  return sent;
}

bool OXArchCheckClient::sendXml(const CNMessageBase& message) {
  std::string text;
  // A message that cannot be serialised is reported like a failed send, so the callers keep their
  // queued data.
  if (!message.serialize(text)) return false;
  JobUpdateXMLRequest request;
  std::memset(&request, 0, sizeof(request));
  request.jobId = jobId;
  // The request points into text, which therefore has to live until sendRecord returns.
  request.xmlMessage = const_cast<char*>(text.c_str());
  return oxjobtypes::sendRecord(*this, request);
}

bool OXArchCheckClient::sendUpdateInfoMessage(bool invalidate) {
  // Held to the end of the function: reported keeps pointers to rows of streamTotals, and amounts
  // added between building the batch and the swap below would be lost.
  std::lock_guard<OxCriticalSection> guard(lock);
  // The batch is built on a copy of the copy totals: only a batch that went
  // out spends the copies' amounts and invalidates its streams. A failed
  // one-way send reached nobody, so the next batch carries it all again and
  // nothing is counted twice.
  std::map<int32_t, CopyTotals> copiesLeft = copyTotals;
  // A copy as well, so the queue survives a failed send although the batch itself is moved into
  // the bulk message. The queued entries come first, then the streams in order of copy and stream.
  CNMessageList batch = pendingUpdates;
  std::vector<std::pair<int, StreamTotals*>> reported;
  for (auto& [key, row] : streamTotals) {
    if (row.rcid <= 0) continue;
    // Taken by value, because the row is erased from copiesLeft further down. A copy that an
    // earlier stream has already reported is created again with zeros. With 300 on copy 1 and
    // valid streams 1 and 2, stream 1's entry carries 300 and stream 2's carries 0.
    const CopyTotals copyRow = copiesLeft[key.copy];
    JobManager::JMArchCheckJobUpdate entry;
    put(entry, kJobId, jobId);
    put(entry, kFlags, kStreamReport);
    put(entry, kPercent, percentDone);
    put(entry, kCopy, key.copy);
    if (!jobToken.empty()) put(entry, kToken, jobToken);
    put(entry, kStream, key.stream);
    put(entry, kRcid, row.rcid);
    put(entry, kStreamData, row.dataProcessed);
    put(entry, kStreamMedia, static_cast<int64_t>(row.mediaUsageTime));
    put(entry, kData, copyRow.dataProcessed);
    put(entry, kMedia, copyRow.mediaUsageTime);
    logStreamReportLocked("OXArchCheckClient::sendUpdateInfoMessage", key.stream, row, copyRow,
                          smallestCopy(copiesLeft));
    batch.push_back(std::move(entry));
    // The copy's amounts go out once: a later stream of the copy carries 0.
    copiesLeft.erase(key.copy);
    reported.emplace_back(key.stream, &row);
  }
  // Nothing queued and no valid stream counts as success without a send. Copy amounts that have no
  // valid stream stay in copyTotals.
  if (batch.empty()) return true;

  JobManager::JMArchCheckJobUpdateBulk bulk;
  const uint32_t tag = JobManager::JMArchCheckJobUpdateBulk::kTagId;
  bulk.setint64(1, 1, tag, JobManager::key::kJobId, jobId);
  if (!jobToken.empty()) bulk.setstring(3, 3, tag, JobManager::key::kJobToken, jobToken);
  bulk.setint64(2, 2, tag, JobManager::key::kReserved, 0);
  bulk.setlistobject(4, 7, tag, JobManager::key::kUpdates, std::move(batch));
  if (!sendXml(bulk)) return false;

  pendingUpdates.clear();
  // After the swap the table holds just the copies that no entry of this batch reported, with
  // their amounts intact.
  copyTotals.swap(copiesLeft);
  if (invalidate)
    for (auto& [stream, row] : reported)
      invalidateStreamLocked("OXArchCheckClient::sendUpdateInfoMessage", stream, *row);
  return true;
}

// ---- Stream notices ----------------------------------------------------------

void OXArchCheckClient::initStreams() {
  std::lock_guard<OxCriticalSection> guard(lock);
  // Notices not yet sent are dropped, including those kept after a failed send.
  streamBegins.clear();
  streamCompletes.clear();
}

void OXArchCheckClient::addBeginStream(int rcid, OXStreamStatus status) {
  // For callers without a stream number: the notice carries 0 for the stream and for the fourth
  // value.
  addBeginStreamNumber(0, rcid, status, 0);
}

void OXArchCheckClient::addBeginStreamNumber(int stream, int rcid, OXStreamStatus status,
                                             int fourthValue) {
  JobManager::StreamBeginInfo notice;
  const uint32_t tag = JobManager::StreamBeginInfo::kTagId;
  notice.setint64(1, tag, JobManager::key::kStreamStatus, status);
  notice.setint64(2, tag, JobManager::key::kRcid, rcid);
  notice.setint64(3, tag, JobManager::key::kStream, stream);
  notice.setint64(4, tag, JobManager::key::kExtraValue, fourthValue);
  // The notice is built first, so the lock covers just the append. It then waits in the list until
  // sendStreamMessage sends it or initStreams drops it.
  std::lock_guard<OxCriticalSection> guard(lock);
  streamBegins.push_back(std::move(notice));
}

void OXArchCheckClient::addCompleteStream(int rcid, OXStreamStatus status, bool flag) {
  JobManager::StreamCompleteInfo notice;
  const uint32_t tag = JobManager::StreamCompleteInfo::kTagId;
  notice.setint64(1, tag, JobManager::key::kStreamStatus, status);
  notice.setint64(2, tag, JobManager::key::kRcid, rcid);
  notice.setint64(3, tag, JobManager::key::kCompleteFlag, flag ? 1 : 0);
  std::lock_guard<OxCriticalSection> guard(lock);
  // Completions have a list of their own, so the message groups begins and completions separately
  // and does not keep the order in which the two kinds were added.
  streamCompletes.push_back(std::move(notice));
}

bool OXArchCheckClient::sendStreamMessage() {
  std::lock_guard<OxCriticalSection> guard(lock);
  // One non-empty list is enough to send; the other then goes out empty in the same message.
  if (streamBegins.empty() && streamCompletes.empty()) return true;
  JobManager::StreamMessage message;
  const uint32_t tag = JobManager::StreamMessage::kTagId;
  message.setint64(1, 1, tag, JobManager::key::kStreamJobId, jobId);
  message.setlistobject(2, 2, tag, JobManager::key::kStreamBegins, streamBegins);
  message.setlistobject(4, 4, tag, JobManager::key::kStreamCompletes, streamCompletes);
  // Kept until they went out: a failed one-way send reached nobody.
  if (!sendXml(message)) return false;
  streamBegins.clear();
  streamCompletes.clear();
  return true;
}
