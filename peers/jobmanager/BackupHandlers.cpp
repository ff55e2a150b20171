// The records of the backup job client: the progress update (read field by
// field as its bits say), and the requests of some agents (database
// instances, mail node, document-server streams, virtual machines, web
// folders).

#include <cstring>
#include <string>

#include "peers/common/PeerCounters.h"
#include "peers/jobmanager/BackupView.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/records/BackupRecords.h"

namespace oxpeers {

namespace {

constexpr const char* kBackupSchema = R"sql(
CREATE TABLE IF NOT EXISTS backup_jobs (
  job_id INTEGER PRIMARY KEY,
  updates INTEGER NOT NULL DEFAULT 0, critical_updates INTEGER NOT NULL DEFAULT 0,
  flags_seen INTEGER NOT NULL DEFAULT 0, flags_ex_seen INTEGER NOT NULL DEFAULT 0,
  flags_ex2_seen INTEGER NOT NULL DEFAULT 0,
  phase_params TEXT NOT NULL DEFAULT '', phase_params_action INTEGER NOT NULL DEFAULT 0,
  restart_string TEXT NOT NULL DEFAULT '', active_file TEXT NOT NULL DEFAULT '',
  shadow_copy_id TEXT NOT NULL DEFAULT '', ora_backup_parameters TEXT NOT NULL DEFAULT '',
  reference_time_blob TEXT NOT NULL DEFAULT '', indexing_info TEXT NOT NULL DEFAULT '',
  proxy_host_name TEXT NOT NULL DEFAULT '', media_agent_name TEXT NOT NULL DEFAULT '',
  media_name TEXT NOT NULL DEFAULT '', media_number INTEGER NOT NULL DEFAULT 0,
  bkp_level INTEGER NOT NULL DEFAULT 0, sub_phase INTEGER NOT NULL DEFAULT 0,
  scan_type INTEGER NOT NULL DEFAULT 0, reference_time INTEGER NOT NULL DEFAULT 0,
  bkp_attributes INTEGER NOT NULL DEFAULT 0, vss_backup INTEGER NOT NULL DEFAULT 0,
  mysql_proxy_status INTEGER NOT NULL DEFAULT 0, converted_to_full INTEGER NOT NULL DEFAULT 0,
  num_streams INTEGER NOT NULL DEFAULT 0,
  db_node TEXT NOT NULL DEFAULT '',
  last_record BLOB);
CREATE TABLE IF NOT EXISTS backup_streams (
  job_id INTEGER NOT NULL, stream_number INTEGER NOT NULL,
  reservation INTEGER NOT NULL DEFAULT 0, updates INTEGER NOT NULL DEFAULT 0,
  counters BLOB NOT NULL,
  PRIMARY KEY (job_id, stream_number));
CREATE TABLE IF NOT EXISTS backup_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, type INTEGER NOT NULL,
  value1 INTEGER, value2 INTEGER, value3 INTEGER, text TEXT);
CREATE INDEX IF NOT EXISTS backup_requests_job ON backup_requests(job_id);
)sql";

// The progress record's change bits, declared beside the record.
namespace bit {
using namespace ::bkp_flags;
using namespace ::bkp_flags_ex;
using namespace ::bkp_flags_ex2;
}  // namespace bit

// The counters travel between the store and the view as one blob of
// little-endian 64-bit values in the order of BackupTotals, so that adding a
// counter needs no schema change.
constexpr size_t kTotalsCount = sizeof(BackupTotals) / sizeof(int64_t);
static_assert(sizeof(BackupTotals) == kTotalsCount * sizeof(int64_t), "BackupTotals is int64s");

std::vector<uint8_t> packTotals(const BackupTotals& totals) {
  int64_t values[kTotalsCount];
  std::memcpy(values, &totals, sizeof(values));
  std::vector<uint8_t> out(sizeof(values));
  for (size_t i = 0; i < kTotalsCount; ++i) {
    const uint64_t v = static_cast<uint64_t>(values[i]);
    for (size_t b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return out;
}

BackupTotals unpackTotals(const std::vector<uint8_t>& blob) {
  int64_t values[kTotalsCount] = {};
  for (size_t i = 0; i < kTotalsCount && (i + 1) * 8 <= blob.size(); ++i) {
    uint64_t v = 0;
    for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(blob[i * 8 + b]) << (8 * b);
    values[i] = static_cast<int64_t>(v);
  }
  BackupTotals totals;
  std::memcpy(&totals, values, sizeof(values));
  return totals;
}

void addTotals(BackupTotals& sum, const BackupTotals& more) {
  int64_t a[kTotalsCount], b[kTotalsCount];
  std::memcpy(a, &sum, sizeof(a));
  std::memcpy(b, &more, sizeof(b));
  for (size_t i = 0; i < kTotalsCount; ++i) a[i] += b[i];
  std::memcpy(&sum, a, sizeof(a));
}

BackupTotals recordValues(const JMNWBkpJobUpdate111& r) {
  BackupTotals t;
  t.filesToXfer = r.filesToXfer;
  t.filesXferred = r.filesXferred;
  t.foldersXferred = r.foldersXferred;
  t.uncompBytesToXfer = r.uncompBytesToXfer;
  t.uncompBytes = r.uncompBytes;
  t.compBytes = r.compBytes;
  t.mediaUsageTime = r.mediaUsageTime;
  t.scanFileFailures = r.scanFileFailures;
  t.scanFolderFailures = r.scanFolderFailures;
  t.backupFileFailures = r.backupFileFailures;
  t.backupFolderFailures = r.backupFolderFailures;
  t.embeddedObjects = r.embeddedObjects;
  t.skippedItems = r.skippedItems;
  t.searchedItems = r.searchedItems;
  t.nwTransBytes = r.nwTransBytes;
  t.stubSize = r.stubSize;
  t.uncompAppDataSize = r.uncompAppDataSize;
  t.compAppDataSize = r.compAppDataSize;
  t.committedFiles = r.committedFiles;
  t.committedFolders = r.committedFolders;
  t.readBytes = r.readBytes;
  t.readTime = r.readTime;
  t.physicalWriteBytes = r.physicalWriteBytes;
  t.physicalWriteTime = r.physicalWriteTime;
  t.nwTransTime = r.nwTransTime;
  t.sidbLookups = r.sidbLookups;
  t.sidbLookupTime = r.sidbLookupTime;
  return t;
}

// Applies one record to the stream's counters. A field that two setters
// share is a running total when its "so far" bit came with it and an amount
// to add otherwise.
void applyCounters(BackupTotals& t, const JMNWBkpJobUpdate111& r) {
  const uint64_t f = r.flags, fx = r.flagsEx, fx2 = r.flagsEx2;
  // The client keeps these as running totals and sends them whole.
  if (f & bit::kFilesToXfer) t.filesToXfer = r.filesToXfer;
  if (f & bit::kUncompBytesToXfer) t.uncompBytesToXfer = r.uncompBytesToXfer;
  if (fx & (bit::kFoldersXferred | bit::kFoldersSoFar)) t.foldersXferred = r.foldersXferred;
  if (f & (bit::kScanFileFailures | bit::kContentIdxFileFailures))
    t.scanFileFailures = r.scanFileFailures;
  if (f & (bit::kScanFolderFailures | bit::kContentIdxFilesSkipped))
    t.scanFolderFailures = r.scanFolderFailures;
  if (f & bit::kBackupFileFailures) t.backupFileFailures = r.backupFileFailures;
  if (f & bit::kBackupFolderFailures) t.backupFolderFailures = r.backupFolderFailures;
  t.searchedItems = r.searchedItems;

  setOrAdd(t.filesXferred, r.filesXferred, f & (bit::kFilesSoFar | bit::kFilesIndexed),
           f & bit::kFilesXferred);
  setOrAdd(t.uncompBytes, r.uncompBytes, f & bit::kUnCompBytesSoFar,
           f & (bit::kUnCompBytesToAdd | bit::kContentIdxDBSize));
  setOrAdd(t.compBytes, r.compBytes, f & bit::kCompBytesSoFar, f & bit::kCompBytesToAdd);
  setOrAdd(t.mediaUsageTime, r.mediaUsageTime, fx & bit::kMediaUsageTime,
           f & bit::kMediaUsageTimeToAdd);
  setOrAdd(t.nwTransBytes, r.nwTransBytes, fx & bit::kNwTransBytesSoFar,
           fx & bit::kNwTransBytesToAdd);
  setOrAdd(t.committedFiles, r.committedFiles, fx2 & bit::kCommittedFilesSoFar,
           fx2 & bit::kCommittedFilesXferred);

  if (fx & bit::kStubSize) addTo(t.stubSize, r.stubSize);
  if (fx & bit::kEmbeddedObjectsToAdd) addTo(t.embeddedObjects, r.embeddedObjects);
  if (fx & bit::kSkippedItemsToAdd) addTo(t.skippedItems, r.skippedItems);
  if (fx & bit::kUncompAppDataSize) addTo(t.uncompAppDataSize, r.uncompAppDataSize);
  if (fx & bit::kCompAppDataSize) addTo(t.compAppDataSize, r.compAppDataSize);
  if (fx2 & bit::kCommittedFoldersXferred) addTo(t.committedFolders, r.committedFolders);
  if (fx2 & bit::kReadBytesToAdd) addTo(t.readBytes, r.readBytes);
  if (fx2 & bit::kReadTimeToAdd) addTo(t.readTime, r.readTime);
  if (fx2 & bit::kWriteBytesToAdd) addTo(t.physicalWriteBytes, r.physicalWriteBytes);
  if (fx2 & bit::kWriteTimeToAdd) addTo(t.physicalWriteTime, r.physicalWriteTime);
  if (fx2 & bit::kNwTransTimeToAdd) addTo(t.nwTransTime, r.nwTransTime);
  if (fx2 & bit::kSidbLookupsToAdd) addTo(t.sidbLookups, r.sidbLookups);
  if (fx2 & bit::kSidbLookupTimeToAdd) addTo(t.sidbLookupTime, r.sidbLookupTime);
}

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Sets `column` from the record when `raised`; the SQL texts are fixed, only
// values are bound.
struct JobUpdate {
  JobManagerPeer::Impl& jm;
  int64_t jobId;
  void text(bool raised, const char* sql, const char* value) {
    if (raised) jm.store.prepare(sql).bind(1, textOf(value)).bind(2, jobId).run();
  }
  void number(bool raised, const char* sql, int64_t value) {
    if (raised) jm.store.prepare(sql).bind(1, value).bind(2, jobId).run();
  }
};

void ensureJobRow(JobManagerPeer::Impl& jm, int64_t jobId) {
  jm.store.prepare("INSERT OR IGNORE INTO backup_jobs (job_id) VALUES (?)").bind(1, jobId).run();
}

void onBackupUpdate(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWBkpJobUpdate111>();
  if (!r) return;
  const bool critical = (r->flagsEx & bit::kCriticalUpdate) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  const uint64_t f = r->flags, fx = r->flagsEx, fx2 = r->flagsEx2;
  jm.store.run([&] {
    ensureJobRow(jm, r->jobId);
    BackupTotals totals;
    {
      Statement s = jm.store.prepare(
          "SELECT counters FROM backup_streams WHERE job_id = ? AND stream_number = ?");
      s.bind(1, r->jobId).bind(2, static_cast<int64_t>(r->streamNumber));
      if (s.step()) totals = unpackTotals(s.blob(0));
    }
    applyCounters(totals, *r);
    const std::vector<uint8_t> packed = packTotals(totals);
    jm.store
        .prepare(
            "INSERT INTO backup_streams (job_id, stream_number, reservation, updates, counters)"
            " VALUES (?, ?, ?, 1, ?) ON CONFLICT (job_id, stream_number) DO UPDATE SET"
            " reservation = excluded.reservation, updates = updates + 1,"
            " counters = excluded.counters")
        .bind(1, r->jobId)
        .bind(2, static_cast<int64_t>(r->streamNumber))
        .bind(3, static_cast<int64_t>((fx & bit::kRcidIsReservation) ? 1 : 0))
        .bindBlob(4, packed.data(), packed.size())
        .run();

    jm.store
        .prepare(
            "UPDATE backup_jobs SET updates = updates + 1, critical_updates = critical_updates + ?,"
            " flags_seen = flags_seen | ?, flags_ex_seen = flags_ex_seen | ?,"
            " flags_ex2_seen = flags_ex2_seen | ?, num_streams = ?, last_record = ?"
            " WHERE job_id = ?")
        .bind(1, static_cast<int64_t>(critical ? 1 : 0))
        .bind(2, static_cast<int64_t>(f))
        .bind(3, static_cast<int64_t>(fx))
        .bind(4, static_cast<int64_t>(fx2))
        .bind(5, static_cast<int64_t>(r->numStreams))
        .bindBlob(6, context.message().payload, context.message().payloadSize)
        .bind(7, r->jobId)
        .run();

    JobUpdate u{jm, r->jobId};
    u.text(f & bit::kPhaseParams, "UPDATE backup_jobs SET phase_params = ? WHERE job_id = ?",
           r->phaseParams);
    u.number(f & bit::kPhaseParams,
             "UPDATE backup_jobs SET phase_params_action = ? WHERE job_id = ?",
             r->phaseParamsAction);
    // The restart string is the job's checkpoint: a stopped job resumes from
    // the last one that arrived.
    u.text((f & bit::kRestartString) && r->restartString,
           "UPDATE backup_jobs SET restart_string = ? WHERE job_id = ?", r->restartString);
    u.text(fx & bit::kActiveFile, "UPDATE backup_jobs SET active_file = ? WHERE job_id = ?",
           r->activeFile);
    u.text((f & bit::kShadowCopyId) || (fx & bit::kOverwriteShadowCopyId),
           "UPDATE backup_jobs SET shadow_copy_id = ? WHERE job_id = ?", r->shadowCopyId);
    u.text(f & bit::kOraBackupParameters,
           "UPDATE backup_jobs SET ora_backup_parameters = ? WHERE job_id = ?",
           r->oraBackupParameters);
    u.text(fx & bit::kReferenceTimeBlob,
           "UPDATE backup_jobs SET reference_time_blob = ? WHERE job_id = ?", r->referenceTimeBlob);
    u.text(fx & bit::kIndexingInfo, "UPDATE backup_jobs SET indexing_info = ? WHERE job_id = ?",
           r->indexingInfo);
    u.text(fx2 & bit::kProxyHostName, "UPDATE backup_jobs SET proxy_host_name = ? WHERE job_id = ?",
           r->proxyHostName);
    const bool media = (f & bit::kMediaInfo) || (fx2 & bit::kMediaInfo2);
    u.text(media || (fx & bit::kSrcMediaAgent),
           "UPDATE backup_jobs SET media_agent_name = ? WHERE job_id = ?", r->mediaAgentName);
    u.text(media, "UPDATE backup_jobs SET media_name = ? WHERE job_id = ?", r->mediaName);
    u.number(media, "UPDATE backup_jobs SET media_number = ? WHERE job_id = ?", r->mediaNumber);
    u.number(f & bit::kBkpLevel, "UPDATE backup_jobs SET bkp_level = ? WHERE job_id = ?",
             r->bkpLevel);
    u.number(f & bit::kConvertToFull,
             "UPDATE backup_jobs SET converted_to_full = ? WHERE job_id = ?", 1);
    u.number(f & bit::kSubPhase, "UPDATE backup_jobs SET sub_phase = ? WHERE job_id = ?",
             r->subPhase);
    u.number(fx & bit::kScanType, "UPDATE backup_jobs SET scan_type = ? WHERE job_id = ?",
             r->scanType);
    u.number(f & bit::kReferenceTime, "UPDATE backup_jobs SET reference_time = ? WHERE job_id = ?",
             r->referenceTime);
    u.number(f & bit::kVssBackup, "UPDATE backup_jobs SET vss_backup = ? WHERE job_id = ?",
             r->vssBackup ? 1 : 0);
    u.number(fx & bit::kMysqlProxyStatus,
             "UPDATE backup_jobs SET mysql_proxy_status = ? WHERE job_id = ?",
             r->mysqlProxyStatus ? 1 : 0);
    // A set adds attribute bits, a reset takes them away.
    u.number(f & bit::kSetBkpAttributes,
             "UPDATE backup_jobs SET bkp_attributes = bkp_attributes | ? WHERE job_id = ?",
             r->bkpAttributes);
    u.number(fx & bit::kResetBkpAttributes,
             "UPDATE backup_jobs SET bkp_attributes = bkp_attributes & ~? WHERE job_id = ?",
             r->bkpAttributes);
    jm.noteReceived(r->jobId, context.type());
  });
  if (critical) context.replyAck(0);
}

// Records without a token can only name an existing job.
bool knownJob(JobManagerPeer::Impl& jm, MessageContext& context, int64_t jobId) {
  if (jm.store.tokenOf(jobId)) return true;
  jm.log.write("JobManager: message 0x%08x for unknown job %lld refused", context.type(),
               static_cast<long long>(jobId));
  context.markRefused();
  return false;
}

void recordRequest(JobManagerPeer::Impl& jm, int64_t jobId, uint32_t type, int64_t v1, int64_t v2,
                   int64_t v3, const std::string& text) {
  jm.store
      .prepare(
          "INSERT INTO backup_requests (job_id, type, value1, value2, value3, text)"
          " VALUES (?, ?, ?, ?, ?, ?)")
      .bind(1, jobId)
      .bind(2, static_cast<int64_t>(type))
      .bind(3, v1)
      .bind(4, v2)
      .bind(5, v3)
      .bind(6, text)
      .run();
}

// One row per message: value1 the count; the text holds the instances, each
// "status\x1fname\x1fdetail", separated by \x1e.
void onMultiOracle(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetMultiOracleStatus61>();
  if (!r) return;
  if (jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken) != TokenCheck::kOk) {
    context.markRefused();
    return;
  }
  std::string text;
  for (uint32_t i = 0; r->items && i < r->itemCount; ++i) {
    if (i) text.push_back('\x1e');
    text += std::to_string(r->items[i].instanceStatus) + '\x1f' + textOf(r->items[i].instanceName) +
            '\x1f' + textOf(r->items[i].instanceDetail);
  }
  jm.store.run([&] {
    recordRequest(jm, r->jobId, context.type(), r->itemCount, 0, 0, text);
    jm.noteReceived(r->jobId, context.type());
  });
}

void onNodeSet(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWExchangeNodeDiscoverSet>();
  if (!r) return;
  if (!knownJob(jm, context, r->jobId)) {
    if (r->waitForAck) context.replyAck(kJmErrUnknownJob);
    return;
  }
  const std::string node(r->dbNode, strnlen(r->dbNode, sizeof r->dbNode));
  jm.store.run([&] {
    ensureJobRow(jm, r->jobId);
    jm.store.prepare("UPDATE backup_jobs SET db_node = ? WHERE job_id = ?")
        .bind(1, node)
        .bind(2, r->jobId)
        .run();
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->waitForAck), 0, 0, node);
    jm.noteReceived(r->jobId, context.type());
  });
  if (r->waitForAck) context.replyAck(0);
}

// Answers with the node last set for the job (empty when none or unknown).
void onNodeGet(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWExchangeNodeDiscoverGet>();
  if (!r) return;
  JMNWExchangeNodeDiscoverGet reply;
  std::memset(&reply, 0, sizeof reply);
  reply.jobId = r->jobId;
  if (knownJob(jm, context, r->jobId)) {
    jm.store.run([&] {
      Statement s = jm.store.prepare("SELECT db_node FROM backup_jobs WHERE job_id = ?");
      s.bind(1, r->jobId);
      if (s.step()) {
        const std::string node = s.text(0);
        std::memcpy(reply.dbNode, node.data(), std::min(node.size(), sizeof reply.dbNode - 1));
      }
      jm.noteReceived(r->jobId, context.type());
    });
  }
  context.reply(JMNWExchangeNodeDiscoverGet::kType, &reply, sizeof reply);
}

// The document-server reply: the stream values the agent set (first), their
// order of arrival from 1 (second), and the statuses it reported (third). The
// Job Manager reports what it holds, so the counts differ whenever the agent
// reported more or fewer statuses than it set streams.
void onDctmGet(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWGetDCTMStreamForSAClient>();
  if (!r) return;
  std::vector<uint64_t> first, second;
  std::vector<int32_t> third;
  if (knownJob(jm, context, r->jobId)) {
    jm.store.run([&] {
      Statement s = jm.store.prepare(
          "SELECT type, value1, value2 FROM backup_requests WHERE job_id = ? AND type IN (?, ?)"
          " ORDER BY seq");
      s.bind(1, r->jobId)
          .bind(2, static_cast<int64_t>(JMNWSetDCTMStreamForSAClient::kType))
          .bind(3, static_cast<int64_t>(JMNWSetDCTMStatusForClient::kType));
      while (s.step()) {
        if (static_cast<uint32_t>(s.int64(0)) == JMNWSetDCTMStreamForSAClient::kType) {
          first.push_back(static_cast<uint64_t>(s.int64(1)));
          second.push_back(first.size());
        } else {
          third.push_back(static_cast<int32_t>(s.int64(2)));
        }
      }
      jm.noteReceived(r->jobId, context.type());
    });
  }
  JMNWGetDCTMStreamForSAClient reply;
  std::memset(&reply, 0, sizeof reply);
  reply.jobId = r->jobId;
  reply.firstCount = static_cast<uint32_t>(first.size());
  reply.firstValues = first.empty() ? nullptr : first.data();
  reply.secondCount = static_cast<uint32_t>(second.size());
  reply.secondValues = second.empty() ? nullptr : second.data();
  reply.thirdCount = static_cast<uint32_t>(third.size());
  reply.thirdValues = third.empty() ? nullptr : third.data();
  context.reply(JMNWGetDCTMStreamForSAClient::kType, &reply, sizeof reply);
}

// value1: the stream value.
void onDctmStreamSet(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetDCTMStreamForSAClient>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  jm.store.run([&] {
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->streamValue), 0, 0, "");
    jm.noteReceived(r->jobId, context.type());
  });
}

// value1: the stream value; value2: the status.
void onDctmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetDCTMStatusForClient>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  jm.store.run([&] {
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->streamValue), r->dctmStatus,
                  0, "");
    jm.noteReceived(r->jobId, context.type());
  });
}

// value1: the item id; value2: the item value; value3: the status; text: the
// item text (up to its 256-byte field).
void storeAssociation(JobManagerPeer::Impl& jm, uint32_t type, const JMNWUpdateAssociation& a) {
  recordRequest(jm, a.jobId, type, a.itemId, a.itemValue, a.itemStatus,
                std::string(a.itemText, strnlen(a.itemText, sizeof a.itemText)));
  jm.noteReceived(a.jobId, type);
}

void onVmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateAssociation>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  jm.store.run([&] { storeAssociation(jm, context.type(), *r); });
}

// One row per item, each under its own job.
void onBulkVmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateAssociationReq>();
  if (!r) return;
  for (uint32_t i = 0; r->items && i < r->itemCount; ++i) {
    if (!knownJob(jm, context, r->items[i].jobId)) continue;
    jm.store.run([&] { storeAssociation(jm, context.type(), r->items[i]); });
  }
}

// value1: the count; text: the folder ids, comma-separated.
void onWebFolders(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetWebFoldersForsyncUpdate>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  std::string ids;
  for (uint32_t i = 0; r->folderIds && i < r->folderCount; ++i) {
    if (i) ids.push_back(',');
    ids += std::to_string(r->folderIds[i]);
  }
  jm.store.run([&] {
    recordRequest(jm, r->jobId, context.type(), r->folderCount, 0, 0, ids);
    jm.noteReceived(r->jobId, context.type());
  });
}

std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<BackupUpdateView> decodeLast(const std::vector<uint8_t>& payload) {
  const oxwire::RecordDesc* desc = oxwire::findRecord(JMNWBkpJobUpdate111::kType);
  if (!desc || payload.empty()) return std::nullopt;
  JMNWBkpJobUpdate111 r;
  std::memset(&r, 0, sizeof r);
  if (!oxwire::decodeRecord(*desc, payload.data(), payload.size(), &r, sizeof r, nullptr))
    return std::nullopt;
  BackupUpdateView v;
  v.reserved0 = r.reserved0;
  v.jobId = r.jobId;
  v.streamNumber = r.streamNumber;
  v.flags = r.flags;
  v.flagsEx = r.flagsEx;
  v.flagsEx2 = r.flagsEx2;
  std::memcpy(v.startTime, r.startTime, sizeof v.startTime);
  std::memcpy(v.endTime, r.endTime, sizeof v.endTime);
  v.phaseParams = optionalText(r.phaseParams);
  v.restartString = optionalText(r.restartString);
  v.mediaAgentName = optionalText(r.mediaAgentName);
  v.mediaName = optionalText(r.mediaName);
  v.shadowCopyId = optionalText(r.shadowCopyId);
  v.oraBackupParameters = optionalText(r.oraBackupParameters);
  v.activeFile = optionalText(r.activeFile);
  v.referenceTimeBlob = optionalText(r.referenceTimeBlob);
  v.indexingInfo = optionalText(r.indexingInfo);
  v.proxyHostName = optionalText(r.proxyHostName);
  v.phaseParamsAction = r.phaseParamsAction;
  v.bkpLevel = r.bkpLevel;
  v.mediaNumber = r.mediaNumber;
  v.subPhase = r.subPhase;
  v.scanType = r.scanType;
  v.referenceTime = r.referenceTime;
  v.bkpAttributes = r.bkpAttributes;
  v.vssBackup = r.vssBackup;
  v.mysqlProxyStatus = r.mysqlProxyStatus;
  v.reserved376 = r.reserved376;
  v.numStreams = r.numStreams;
  v.reserved384 = r.reserved384;
  v.jobToken.assign(r.jobToken, strnlen(r.jobToken, sizeof r.jobToken));
  v.values = recordValues(r);
  oxwire::freeRecordMembers(*desc, &r);
  return v;
}

}  // namespace

void registerBackupHandlers(JobManagerPeer::Impl& jm) {
  jm.store.addSchemaOnOpen(kBackupSchema);
  // Only a critical update waits for its acknowledgement; a periodic one
  // must get no answer that the session's next request would take for its own.
  addRequestHandler(jm, JMNWBkpJobUpdate111::kType, onBackupUpdate,
                    [](const MessageContext& context) {
                      const auto* r = context.record<JMNWBkpJobUpdate111>();
                      return r != nullptr && (r->flagsEx & bit::kCriticalUpdate) != 0;
                    });
  addRequestHandler(jm, JMNWExchangeNodeDiscoverSet::kType, onNodeSet,
                    [](const MessageContext& context) {
                      const auto* r = context.record<JMNWExchangeNodeDiscoverSet>();
                      return r != nullptr && r->waitForAck != 0;
                    });
  addRequestHandler(jm, JMNWExchangeNodeDiscoverGet::kType, onNodeGet);
  addRequestHandler(jm, JMNWGetDCTMStreamForSAClient::kType, onDctmGet);
  addHandler(jm, JMNWSetMultiOracleStatus61::kType, onMultiOracle);
  addHandler(jm, JMNWSetDCTMStreamForSAClient::kType, onDctmStreamSet);
  addHandler(jm, JMNWSetDCTMStatusForClient::kType, onDctmStatus);
  addHandler(jm, JMNWUpdateAssociation::kType, onVmStatus);
  addHandler(jm, JMNWUpdateAssociationReq::kType, onBulkVmStatus);
  addHandler(jm, JMNWSetWebFoldersForsyncUpdate::kType, onWebFolders);
}

std::optional<BackupJobView> backupView(JobManagerPeer& peer, int64_t jobId) {
  JobManagerPeer::Impl& jm = peer.impl();
  if (!jm.store.tokenOf(jobId)) return std::nullopt;
  BackupJobView v;
  jm.store.run([&] {
    Statement j = jm.store.prepare(
        "SELECT updates, critical_updates, flags_seen, flags_ex_seen, flags_ex2_seen,"
        " phase_params, phase_params_action, restart_string, active_file, shadow_copy_id,"
        " ora_backup_parameters, reference_time_blob, indexing_info, proxy_host_name,"
        " media_agent_name, media_name, media_number, bkp_level, sub_phase, scan_type,"
        " reference_time, bkp_attributes, vss_backup, mysql_proxy_status, converted_to_full,"
        " num_streams, db_node, last_record FROM backup_jobs WHERE job_id = ?");
    j.bind(1, jobId);
    if (j.step()) {
      v.updates = static_cast<uint64_t>(j.int64(0));
      v.criticalUpdates = static_cast<uint64_t>(j.int64(1));
      v.flagsSeen = static_cast<uint64_t>(j.int64(2));
      v.flagsExSeen = static_cast<uint64_t>(j.int64(3));
      v.flagsEx2Seen = static_cast<uint64_t>(j.int64(4));
      v.phaseParams = j.text(5);
      v.phaseParamsAction = static_cast<int32_t>(j.int64(6));
      v.restartString = j.text(7);
      v.activeFile = j.text(8);
      v.shadowCopyId = j.text(9);
      v.oraBackupParameters = j.text(10);
      v.referenceTimeBlob = j.text(11);
      v.indexingInfo = j.text(12);
      v.proxyHostName = j.text(13);
      v.mediaAgentName = j.text(14);
      v.mediaName = j.text(15);
      v.mediaNumber = static_cast<int32_t>(j.int64(16));
      v.bkpLevel = static_cast<int32_t>(j.int64(17));
      v.subPhase = static_cast<int32_t>(j.int64(18));
      v.scanType = static_cast<int32_t>(j.int64(19));
      v.referenceTime = j.int64(20);
      v.bkpAttributes = j.int64(21);
      v.vssBackup = j.int64(22) != 0;
      v.mysqlProxyStatus = j.int64(23) != 0;
      v.convertedToFull = j.int64(24) != 0;
      v.numStreams = static_cast<uint64_t>(j.int64(25));
      v.dbNode = j.text(26);
      v.lastUpdate = decodeLast(j.blob(27));
    }
    Statement s = jm.store.prepare(
        "SELECT stream_number, reservation, updates, counters FROM backup_streams"
        " WHERE job_id = ? ORDER BY stream_number");
    s.bind(1, jobId);
    while (s.step()) {
      BackupStreamView stream;
      stream.streamNumber = static_cast<int32_t>(s.int64(0));
      stream.reservation = s.int64(1) != 0;
      stream.updates = static_cast<uint64_t>(s.int64(2));
      stream.totals = unpackTotals(s.blob(3));
      addTotals(v.totals, stream.totals);
      v.streams.push_back(stream);
    }
    Statement q = jm.store.prepare(
        "SELECT type, value1, value2, value3, text FROM backup_requests WHERE job_id = ?"
        " ORDER BY seq");
    q.bind(1, jobId);
    while (q.step()) {
      BackupRequestView request;
      request.type = static_cast<uint32_t>(q.int64(0));
      request.value1 = q.int64(1);
      request.value2 = q.int64(2);
      request.value3 = q.int64(3);
      request.text = q.text(4);
      v.requests.push_back(std::move(request));
    }
  });
  return v;
}

}  // namespace oxpeers
