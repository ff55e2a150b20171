// The records of the backup job client: the progress update (read field by
// field as its bits say), and the requests of some agents (database
// instances, mail node, document-server streams, virtual machines, web
// folders).

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "peers/common/PeerCounters.h"
#include "peers/jobmanager/BackupView.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/records/BackupRecords.h"

namespace oxpeers {

namespace {

// Turns the messages of backup agents into rows of three SQLite tables and reads those rows back
// as a BackupJobView. registerBackupHandlers ties message types to the handlers; a handler checks
// the job token, or at least that the job is known, works on the tables inside jm.store.run, and
// then replies where the sender waits. A progress update loads its stream's counters, applies the
// record to them, writes them back, and then changes the job row column by column as the bits say.
// The other agents' messages mostly become backup_requests rows, whose seq order onDctmGet and
// backupView rely on.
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
// The memcpy calls below treat the struct as a plain int64_t array. A member that leaves the size
// no multiple of eight stops the build here; another 8-byte type, such as double, would pass and
// be added up as an integer.
static_assert(sizeof(BackupTotals) == kTotalsCount * sizeof(int64_t), "BackupTotals is int64s");

// Writes each counter lowest byte first, whatever the byte order of the host: 258 (0x0102) becomes
// 02 01 followed by six zero bytes. The 27 counters of BackupTotals make a blob of 216 bytes. A
// value's place is its only label, so a new counter belongs at the end of the struct; one put in
// the middle would shift the meaning of blobs already stored.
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

// Reads as many whole values as both the blob and the struct have room for. A blob stored with
// fewer counters leaves the rest zero, bytes beyond the last counter are ignored, and so is a
// cut-off value: 20 bytes give two counters, since the third would need 24.
BackupTotals unpackTotals(const std::vector<uint8_t>& blob) {
  int64_t values[kTotalsCount] = {};
  for (size_t i = 0; i < kTotalsCount && (i + 1) * 8 <= blob.size(); ++i) {
    uint64_t v = 0;
    for (size_t b = 0; b < 8; ++b) v |= static_cast<uint64_t>(blob[i * 8 + b]) << (8 * b);
    // The cast undoes the one in packTotals, so a negative counter comes back with its sign.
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
  // The streams' totals are the senders' numbers: a job's sum stops at the
  // limit rather than wrapping.
  for (size_t i = 0; i < kTotalsCount; ++i) addTo(a[i], b[i]);
  std::memcpy(&sum, a, sizeof(a));
}

// Copies the counters as they came, without looking at a single flag bit. The result is for
// showing the last record in decodeLast; it can't be added to stored totals, because only
// applyCounters knows which values are amounts and which are running totals. A counter added to
// BackupTotals needs its own line here.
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

// Turns a null text into an empty one for the NOT NULL text columns. Where null and empty must
// stay apart, optionalText is used instead.
std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Must run before the first UPDATE of backup_jobs for a job, because an UPDATE that matches no row
// changes nothing and reports no error. An existing row keeps its values; a new one starts with
// the defaults of the schema.
void ensureJobRow(JobManagerPeer::Impl& jm, int64_t jobId) {
  jm.store.prepare("INSERT OR IGNORE INTO backup_jobs (job_id) VALUES (?)").bind(1, jobId).run();
}

// What progress records change in a job's row: one record, or the one-way
// records of a job merged in memory, in arrival order, before they reach SQL.
// Each column a record's bits name takes the record's value; the counts add
// up and the seen bits gather.
struct RowChange {
  struct Text {
    bool raised = false;
    std::string value;
    void take(bool raise, const char* text) {
      if (!raise) return;
      raised = true;
      value.assign(text ? text : "");
    }
  };
  struct Number {
    bool raised = false;
    int64_t value = 0;
    void take(bool raise, int64_t v) {
      if (!raise) return;
      raised = true;
      value = v;
    }
  };
  int64_t updates = 0, criticalUpdates = 0;
  uint64_t flags = 0, flagsEx = 0, flagsEx2 = 0;
  int64_t numStreams = 0;
  std::vector<uint8_t> lastRecord;
  Text phaseParams, restartString, activeFile, shadowCopyId, oraBackupParameters;
  Text referenceTimeBlob, indexingInfo, proxyHostName, mediaAgentName, mediaName;
  int64_t phaseParamsAction = 0, mediaNumber = 0;
  Number bkpLevel, subPhase, scanType, referenceTime, vssBackup, mysqlProxyStatus;
  bool convertedToFull = false;
  // The attributes become (attributes & ~clear) | set: a set adds bits, a
  // reset takes them away, and one after the other is again of that form.
  uint64_t attributesClear = 0, attributesSet = 0;

  void add(const JMNWBkpJobUpdate111& r, const uint8_t* payload, size_t size, bool critical) {
    const uint64_t f = r.flags, fx = r.flagsEx, fx2 = r.flagsEx2;
    ++updates;
    criticalUpdates += critical ? 1 : 0;
    flags |= f;
    flagsEx |= fx;
    flagsEx2 |= fx2;
    numStreams = static_cast<int64_t>(r.numStreams);
    lastRecord.assign(payload, payload + size);
    const bool media = (f & bit::kMediaInfo) || (fx2 & bit::kMediaInfo2);
    phaseParams.take(f & bit::kPhaseParams, r.phaseParams);
    if (f & bit::kPhaseParams) phaseParamsAction = r.phaseParamsAction;
    // The restart string is the job's checkpoint: a stopped job resumes
    // from the last one that arrived.
    restartString.take((f & bit::kRestartString) && r.restartString, r.restartString);
    activeFile.take(fx & bit::kActiveFile, r.activeFile);
    shadowCopyId.take((f & bit::kShadowCopyId) || (fx & bit::kOverwriteShadowCopyId),
                      r.shadowCopyId);
    oraBackupParameters.take(f & bit::kOraBackupParameters, r.oraBackupParameters);
    referenceTimeBlob.take(fx & bit::kReferenceTimeBlob, r.referenceTimeBlob);
    indexingInfo.take(fx & bit::kIndexingInfo, r.indexingInfo);
    proxyHostName.take(fx2 & bit::kProxyHostName, r.proxyHostName);
    mediaAgentName.take(media || (fx & bit::kSrcMediaAgent), r.mediaAgentName);
    mediaName.take(media, r.mediaName);
    if (media) mediaNumber = r.mediaNumber;
    bkpLevel.take(f & bit::kBkpLevel, r.bkpLevel);
    convertedToFull = convertedToFull || (f & bit::kConvertToFull);
    subPhase.take(f & bit::kSubPhase, r.subPhase);
    scanType.take(fx & bit::kScanType, r.scanType);
    referenceTime.take(f & bit::kReferenceTime, r.referenceTime);
    vssBackup.take(f & bit::kVssBackup, r.vssBackup ? 1 : 0);
    mysqlProxyStatus.take(fx & bit::kMysqlProxyStatus, r.mysqlProxyStatus ? 1 : 0);
    const uint64_t attributes = static_cast<uint64_t>(r.bkpAttributes);
    const uint64_t set = (f & bit::kSetBkpAttributes) ? attributes : 0;
    const uint64_t clear = (fx & bit::kResetBkpAttributes) ? attributes : 0;
    attributesClear |= clear;
    attributesSet = (attributesSet | set) & ~clear;
  }
};

// Writes the change into the job's row, made by its first update. The SQL
// text is fixed; only values are bound.
bool writeRow(JobManagerPeer::Impl& jm, int64_t jobId, const RowChange& c) {
  auto update = [&] {
    Statement u = jm.store.prepare(
        "UPDATE backup_jobs SET updates = updates + ?1, critical_updates = critical_updates + ?2,"
        " flags_seen = flags_seen | ?3, flags_ex_seen = flags_ex_seen | ?4,"
        " flags_ex2_seen = flags_ex2_seen | ?5, num_streams = ?6, last_record = ?7,"
        " phase_params = CASE WHEN ?9 THEN ?10 ELSE phase_params END,"
        " phase_params_action = CASE WHEN ?9 THEN ?11 ELSE phase_params_action END,"
        " restart_string = CASE WHEN ?12 THEN ?13 ELSE restart_string END,"
        " active_file = CASE WHEN ?14 THEN ?15 ELSE active_file END,"
        " shadow_copy_id = CASE WHEN ?16 THEN ?17 ELSE shadow_copy_id END,"
        " ora_backup_parameters = CASE WHEN ?18 THEN ?19 ELSE ora_backup_parameters END,"
        " reference_time_blob = CASE WHEN ?20 THEN ?21 ELSE reference_time_blob END,"
        " indexing_info = CASE WHEN ?22 THEN ?23 ELSE indexing_info END,"
        " proxy_host_name = CASE WHEN ?24 THEN ?25 ELSE proxy_host_name END,"
        " media_agent_name = CASE WHEN ?26 THEN ?27 ELSE media_agent_name END,"
        " media_name = CASE WHEN ?28 THEN ?29 ELSE media_name END,"
        " media_number = CASE WHEN ?28 THEN ?30 ELSE media_number END,"
        " bkp_level = CASE WHEN ?31 THEN ?32 ELSE bkp_level END,"
        " converted_to_full = CASE WHEN ?33 THEN 1 ELSE converted_to_full END,"
        " sub_phase = CASE WHEN ?34 THEN ?35 ELSE sub_phase END,"
        " scan_type = CASE WHEN ?36 THEN ?37 ELSE scan_type END,"
        " reference_time = CASE WHEN ?38 THEN ?39 ELSE reference_time END,"
        " vss_backup = CASE WHEN ?40 THEN ?41 ELSE vss_backup END,"
        " mysql_proxy_status = CASE WHEN ?42 THEN ?43 ELSE mysql_proxy_status END,"
        " bkp_attributes = (bkp_attributes & ~?44) | ?45"
        " WHERE job_id = ?8");
    u.bind(1, c.updates)
        .bind(2, c.criticalUpdates)
        .bind(3, static_cast<int64_t>(c.flags))
        .bind(4, static_cast<int64_t>(c.flagsEx))
        .bind(5, static_cast<int64_t>(c.flagsEx2))
        .bind(6, c.numStreams)
        .bindBlob(7, c.lastRecord.data(), c.lastRecord.size())
        .bind(8, jobId);
    int next = 9;
    auto text = [&](const RowChange::Text& t) {
      u.bind(next++, static_cast<int64_t>(t.raised ? 1 : 0));
      if (t.raised)
        u.bind(next++, t.value);
      else
        u.bindNull(next++);
    };
    auto number = [&](const RowChange::Number& n) {
      u.bind(next++, static_cast<int64_t>(n.raised ? 1 : 0));
      u.bind(next++, n.value);
    };
    text(c.phaseParams);
    u.bind(next++, c.phaseParamsAction);
    text(c.restartString);
    text(c.activeFile);
    text(c.shadowCopyId);
    text(c.oraBackupParameters);
    text(c.referenceTimeBlob);
    text(c.indexingInfo);
    text(c.proxyHostName);
    text(c.mediaAgentName);
    text(c.mediaName);
    u.bind(next++, c.mediaNumber);
    number(c.bkpLevel);
    u.bind(next++, static_cast<int64_t>(c.convertedToFull ? 1 : 0));
    number(c.subPhase);
    number(c.scanType);
    number(c.referenceTime);
    number(c.vssBackup);
    number(c.mysqlProxyStatus);
    u.bind(next++, static_cast<int64_t>(c.attributesClear));
    u.bind(next++, static_cast<int64_t>(c.attributesSet));
    return u.run();
  };
  if (!update()) return false;
  if (jm.store.changes() != 0) return true;
  ensureJobRow(jm, jobId);
  return update();
}

// A stream's counters as stored; zero for a stream not seen yet.
BackupTotals storedTotals(JobManagerPeer::Impl& jm, int64_t jobId, int32_t stream) {
  Statement s = jm.store.prepare(
      "SELECT counters FROM backup_streams WHERE job_id = ? AND stream_number = ?");
  s.bind(1, jobId).bind(2, static_cast<int64_t>(stream));
  thread_local std::vector<uint8_t> blob;
  if (!s.step()) return BackupTotals{};
  s.blobInto(0, blob);
  return unpackTotals(blob);
}

bool writeStream(JobManagerPeer::Impl& jm, int64_t jobId, int32_t stream, bool reservation,
                 int64_t updates, const BackupTotals& totals) {
  const std::vector<uint8_t> packed = packTotals(totals);
  return jm.store
      .prepare(
          "INSERT INTO backup_streams (job_id, stream_number, reservation, updates, counters)"
          " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (job_id, stream_number) DO UPDATE SET"
          " reservation = excluded.reservation, updates = updates + excluded.updates,"
          " counters = excluded.counters")
      .bind(1, jobId)
      .bind(2, static_cast<int64_t>(stream))
      .bind(3, static_cast<int64_t>(reservation ? 1 : 0))
      .bind(4, updates)
      .bindBlob(5, packed.data(), packed.size())
      .run();
}

// The one-way progress records of every job since the store last applied
// them: per job its row change and the counters of each stream it named,
// the counters taken from the store when a stream first appears. A record
// costs its handler a merge under this lock, not a transaction of SQL
// statements under the store's; the store applies them (applyPendingBackups)
// before any other read or write and before each commit.
struct PendingBackups {
  struct Stream {
    int32_t number = 0;
    bool reservation = false;
    int64_t updates = 0;
    BackupTotals totals;
  };
  struct Job {
    RowChange row;
    std::vector<Stream> streams;
    Stream* stream(int32_t number) {
      for (Stream& s : streams)
        if (s.number == number) return &s;
      return nullptr;
    }
  };
  // A stream's counters as last written, kept once its records are applied
  // so that its next record needs no read of the store. While a write of the
  // stream is under way its entry is not done (a copy taken meanwhile would
  // miss what that write adds); an entry of an older epoch of the store (a
  // group rolled back, rows removed since) is not used.
  struct Written {
    BackupTotals totals;
    uint64_t write = 0;  // the write that made it, in the order writes began
    uint64_t epoch = 0;
    bool done = false;
  };
  static constexpr size_t kKeptStreams = 16384;

  std::mutex mutex;
  std::unordered_map<int64_t, Job> jobs;
  std::map<std::pair<int64_t, int32_t>, Written> written;
  uint64_t lastWrite = 0;
  uint64_t forgottenUpTo = 0;  // writes begun before the entries were last cleared

  // Takes out what one job holds (false when nothing) and begins its write,
  // which also writes `stream`; the write's number goes in *write. The
  // stream's counters, when it holds no records of it but knows them, go in
  // *known.
  bool take(int64_t jobId, int32_t stream, uint64_t epoch, Job* out, uint64_t* write,
            std::optional<BackupTotals>* known) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = jobs.find(jobId);
    const bool found = it != jobs.end();
    if (found) {
      *out = std::move(it->second);
      jobs.erase(it);
    }
    auto w = written.find({jobId, stream});
    if (!out->stream(stream) && w != written.end() && w->second.done && w->second.epoch == epoch)
      *known = w->second.totals;
    *write = beginWrite();
    markWriting(jobId, *out, *write, epoch);
    written[{jobId, stream}] = Written{BackupTotals{}, *write, epoch, false};
    return found;
  }

  // Takes out every job's records and begins their write.
  uint64_t takeAll(uint64_t epoch, std::unordered_map<int64_t, Job>* out) {
    std::lock_guard<std::mutex> lock(mutex);
    out->swap(jobs);
    const uint64_t write = beginWrite();
    for (const auto& entry : *out) markWriting(entry.first, entry.second, write, epoch);
    return write;
  }

  // After `write` stored the job's streams: their counters may be used
  // again, unless a later write of theirs has begun.
  void doneWriting(int64_t jobId, const Job& job, uint64_t write, uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex);
    if (write <= forgottenUpTo) return;
    for (const Stream& s : job.streams) {
      Written& w = written[{jobId, s.number}];
      if (w.write <= write) w = Written{s.totals, write, epoch, true};
    }
  }

  // Merges the record when its stream's counters are known here; false when
  // they are to be read from the store first (`loaded`).
  bool merge(const JMNWBkpJobUpdate111& r, const oxnet::ReceivedMessage& m,
             const BackupTotals* loaded, uint64_t epoch, bool* first) {
    std::lock_guard<std::mutex> lock(mutex);
    *first = jobs.empty();
    auto it = jobs.find(r.jobId);
    Stream* s = it != jobs.end() ? it->second.stream(r.streamNumber) : nullptr;
    if (!s && !loaded) {
      auto w = written.find({r.jobId, r.streamNumber});
      if (w == written.end() || !w->second.done || w->second.epoch != epoch) return false;
      loaded = &w->second.totals;
    }
    if (it == jobs.end()) it = jobs.emplace(r.jobId, Job{}).first;
    add(it->second, s, r, m, loaded, false);
    return true;
  }

  // Adds a record to a job's merged change; `s` is its stream's entry, or
  // null for a stream new here, whose stored counters are `loaded`.
  static void add(Job& job, Stream* s, const JMNWBkpJobUpdate111& r,
                  const oxnet::ReceivedMessage& m, const BackupTotals* loaded, bool critical) {
    if (!s) {
      s = &job.streams.emplace_back();
      s->number = r.streamNumber;
      s->totals = *loaded;
    }
    applyCounters(s->totals, r);
    s->reservation = (r.flagsEx & bit::kRcidIsReservation) != 0;
    ++s->updates;
    job.row.add(r, m.payload, m.payloadSize, critical);
  }

 private:
  // With mutex held. Past the bound every entry goes: the writes begun so
  // far leave none behind.
  uint64_t beginWrite() {
    if (written.size() > kKeptStreams) {
      written.clear();
      forgottenUpTo = lastWrite;
    }
    return ++lastWrite;
  }
  void markWriting(int64_t jobId, const Job& job, uint64_t write, uint64_t epoch) {
    for (const Stream& s : job.streams)
      written[{jobId, s.number}] = Written{BackupTotals{}, write, epoch, false};
  }
};

bool writePendingJob(JobManagerPeer::Impl& jm, int64_t jobId, const PendingBackups::Job& job) {
  for (const PendingBackups::Stream& s : job.streams)
    if (!writeStream(jm, jobId, s.number, s.reservation, s.updates, s.totals)) return false;
  if (!writeRow(jm, jobId, job.row)) return false;
  jm.store.countReceived(jobId, JMNWBkpJobUpdate111::kType, static_cast<uint64_t>(job.row.updates));
  return true;
}

void applyPendingBackups(JobManagerPeer::Impl& jm, PendingBackups& pending) {
  std::unordered_map<int64_t, PendingBackups::Job> jobs;
  const uint64_t epoch = jm.store.epoch();
  const uint64_t write = pending.takeAll(epoch, &jobs);
  if (jobs.empty()) return;
  // All jobs in one write (one savepoint, not one per job), each job's
  // records named for the error line should the group fail.
  const bool together = jm.store.write(
      [&] {
        for (const auto& entry : jobs) {
          if (!writePendingJob(jm, entry.first, entry.second)) return;
          jm.store.addOneWayTag(WriteTag{entry.first, JMNWBkpJobUpdate111::kType});
        }
      },
      Durability::kOneWay);
  if (together) {
    for (const auto& entry : jobs) pending.doneWriting(entry.first, entry.second, write, epoch);
    return;
  }
  // One of them could not be stored: each job on its own, so that only what
  // fails is lost, and logged with its job's id.
  for (const auto& entry : jobs)
    if (jm.store.write([&] { writePendingJob(jm, entry.first, entry.second); }, Durability::kOneWay,
                       WriteTag{entry.first, JMNWBkpJobUpdate111::kType}))
      pending.doneWriting(entry.first, entry.second, write, epoch);
}

void onBackupUpdate(JobManagerPeer::Impl& jm, PendingBackups& pending, MessageContext& context) {
  const auto* r = context.record<JMNWBkpJobUpdate111>();
  if (!r) return;
  const bool critical = (r->flagsEx & bit::kCriticalUpdate) != 0;
  const TokenCheck check = jm.checkToken(context.type(), r->jobId, r->jobToken, sizeof r->jobToken);
  if (check != TokenCheck::kOk) {
    context.markRefused();
    if (critical) context.replyAck(JobManagerPeer::Impl::ackCode(check));
    return;
  }
  if (!critical) {
    bool first = false;
    bool merged = pending.merge(*r, context.message(), nullptr, jm.store.epoch(), &first);
    if (!merged) {
      // The stream is new here: its stored counters are read under the
      // store's lock, which no apply holds meanwhile.
      std::string why;
      if (!jm.store.readStored(
              [&] {
                const BackupTotals totals = storedTotals(jm, r->jobId, r->streamNumber);
                merged = pending.merge(*r, context.message(), &totals, 0, &first);
              },
              &why) ||
          !merged) {
        jm.log.write("JobManager: error: record 0x%08x of job %lld could not be stored: %s",
                     context.type(), static_cast<long long>(r->jobId), why.c_str());
        context.markRefused();
        return;
      }
    }
    // Before the handler returns: a read after it applies the record.
    jm.store.markPending();
    if (first) jm.store.notePending();
    return;
  }
  // Adds this record to `job` and writes the whole; the stream's counters
  // are `known`, else those in `job`, else the stored ones.
  const auto writeWith = [&](PendingBackups::Job& job, const BackupTotals* known) {
    PendingBackups::Stream* s = job.stream(r->streamNumber);
    const BackupTotals loaded = s       ? BackupTotals{}
                                : known ? *known
                                        : storedTotals(jm, r->jobId, r->streamNumber);
    PendingBackups::add(job, s, *r, context.message(), &loaded, true);
    return writePendingJob(jm, r->jobId, job);
  };
  // An acknowledged record is a durable write of its own, together with its
  // job's one-way records that arrived before it, merged with it into one
  // change of the job's rows. Other jobs' records wait for the commit, which
  // writes them all at once, rather than for every answer. Under the store's
  // lock no apply runs, so the job's records are taken and written in order.
  PendingBackups::Job job, before;
  uint64_t write = 0, epoch = 0;
  bool hadOneWay = false, written = false;
  std::string why;
  bool stored = jm.store.write(
      [&] {
        epoch = jm.store.epoch();
        std::optional<BackupTotals> known;
        hadOneWay = pending.take(r->jobId, r->streamNumber, epoch, &job, &write, &known);
        if (hadOneWay) {
          jm.store.addOneWayTag(WriteTag{r->jobId, JMNWBkpJobUpdate111::kType});
          before = job;  // for the case below only
        }
        written = writeWith(job, known ? &*known : nullptr);
      },
      Durability::kDurable, WriteTag{r->jobId, context.type()}, &why, false);
  if (stored) {
    pending.doneWriting(r->jobId, job, write, epoch);
  } else if (hadOneWay && !written) {
    // Together they could not be stored: the one-way records go on their
    // own (logged should they fail) and this record alone, so that its
    // answer is about itself, not what came before it.
    jm.store.write([&] { writePendingJob(jm, r->jobId, before); }, Durability::kOneWay,
                   WriteTag{r->jobId, JMNWBkpJobUpdate111::kType}, nullptr, false);
    why.clear();
    PendingBackups::Job alone;
    stored = jm.store.write([&] { writeWith(alone, nullptr); }, Durability::kDurable,
                            WriteTag{r->jobId, context.type()}, &why, false);
  }
  if (!stored) jm.refuseNotStored(context, r->jobId, why);
  context.replyAck(stored ? 0 : kJmErrNotStored);
}

// Records without a token can only name an existing job.
bool knownJob(JobManagerPeer::Impl& jm, MessageContext& context, int64_t jobId) {
  // A job counts as known when the store has a token for it; a backup_jobs row is not needed,
  // which is why onNodeSet still calls ensureJobRow.
  if (jm.store.tokenOf(jobId)) return true;
  jm.log.write("JobManager: message 0x%08x for unknown job %lld refused", context.type(),
               static_cast<long long>(jobId));
  // Marks the refusal but sends nothing. A caller whose sender waits must reply itself, as
  // onNodeSet and onNodeGet do.
  context.markRefused();
  return false;
}

// The meaning of the three values depends on the type and is given at each handler; unused ones
// are passed as 0 and an unused text as empty. Rows are only ever added here, so a repeated
// message leaves a second row. Callers invoke it inside store.run, next to noteReceived.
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
  jm.storeRecord(context, r->jobId, false, [&] {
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
  const bool stored = jm.storeRecord(context, r->jobId, r->waitForAck != 0, [&] {
    ensureJobRow(jm, r->jobId);
    jm.store.prepare("UPDATE backup_jobs SET db_node = ? WHERE job_id = ?")
        .bind(1, node)
        .bind(2, r->jobId)
        .run();
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->waitForAck), 0, 0, node);
    jm.noteReceived(r->jobId, context.type());
  });
  if (r->waitForAck) context.replyAck(stored ? 0 : kJmErrNotStored);
}

// Answers with the node last set for the job (empty when none or unknown).
void onNodeGet(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWExchangeNodeDiscoverGet>();
  if (!r) return;
  JMNWExchangeNodeDiscoverGet reply;
  std::memset(&reply, 0, sizeof reply);
  reply.jobId = r->jobId;
  if (knownJob(jm, context, r->jobId)) {
    jm.store.write(
        [&] {
          Statement s = jm.store.prepare("SELECT db_node FROM backup_jobs WHERE job_id = ?");
          s.bind(1, r->jobId);
          if (s.step()) {
            const std::string node = s.text("db_node");
            std::memcpy(reply.dbNode, node.data(), std::min(node.size(), sizeof reply.dbNode - 1));
          }
          jm.noteReceived(r->jobId, context.type());
        },
        Durability::kOneWay);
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
    jm.store.write(
        [&] {
          Statement s = jm.store.prepare(
              "SELECT type, value1, value2 FROM backup_requests WHERE job_id = ? AND type IN (?, ?)"
              " ORDER BY seq");
          s.bind(1, r->jobId)
              .bind(2, static_cast<int64_t>(JMNWSetDCTMStreamForSAClient::kType))
              .bind(3, static_cast<int64_t>(JMNWSetDCTMStatusForClient::kType));
          while (s.step()) {
            if (static_cast<uint32_t>(s.int64("type")) == JMNWSetDCTMStreamForSAClient::kType) {
              first.push_back(static_cast<uint64_t>(s.int64("value1")));
              second.push_back(first.size());
            } else {
              third.push_back(static_cast<int32_t>(s.int64("value2")));
            }
          }
          jm.noteReceived(r->jobId, context.type());
        },
        Durability::kOneWay);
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
  jm.storeRecord(context, r->jobId, false, [&] {
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->streamValue), 0, 0, "");
    jm.noteReceived(r->jobId, context.type());
  });
}

// value1: the stream value; value2: the status.
void onDctmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWSetDCTMStatusForClient>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  jm.storeRecord(context, r->jobId, false, [&] {
    recordRequest(jm, r->jobId, context.type(), static_cast<int64_t>(r->streamValue), r->dctmStatus,
                  0, "");
    jm.noteReceived(r->jobId, context.type());
  });
}

// value1: the item id; value2: the item value; value3: the status; text: the
// item text (up to its 256-byte field).
void storeAssociation(JobManagerPeer::Impl& jm, uint32_t type, const JMNWUpdateAssociation& a) {
  // Shared by the single and the bulk message. The type passed in is that of the message that
  // came, so the rows show which of the two brought them. The job id is taken from the item
  // itself.
  recordRequest(jm, a.jobId, type, a.itemId, a.itemValue, a.itemStatus,
                std::string(a.itemText, strnlen(a.itemText, sizeof a.itemText)));
  jm.noteReceived(a.jobId, type);
}

void onVmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateAssociation>();
  if (!r || !knownJob(jm, context, r->jobId)) return;
  jm.storeRecord(context, r->jobId, false, [&] { storeAssociation(jm, context.type(), *r); });
}

// One row per item, each under its own job.
void onBulkVmStatus(JobManagerPeer::Impl& jm, MessageContext& context) {
  const auto* r = context.record<JMNWUpdateAssociationReq>();
  if (!r) return;
  for (uint32_t i = 0; r->items && i < r->itemCount; ++i) {
    if (!knownJob(jm, context, r->items[i].jobId)) continue;
    jm.storeRecord(context, r->items[i].jobId, false,
                   [&] { storeAssociation(jm, context.type(), r->items[i]); });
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
  jm.storeRecord(context, r->jobId, false, [&] {
    recordRequest(jm, r->jobId, context.type(), r->folderCount, 0, 0, ids);
    jm.noteReceived(r->jobId, context.type());
  });
}

// Keeps a text that was absent apart from one that was sent empty, a difference the job columns
// lose through textOf.
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Rebuilds the last progress record from its stored payload, regardless of which bits it raised.
// Gives nullopt when there is no payload, as for a job that only had its node set, or when the
// payload can't be decoded; the rest of the job's view is unaffected.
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
  // The token is a fixed-size field, so its length is bounded in case no terminating zero is
  // present.
  v.jobToken.assign(r.jobToken, strnlen(r.jobToken, sizeof r.jobToken));
  v.values = recordValues(r);
  // Must come after the copies above: the texts in `r` are pointers to memory that this call
  // releases, while the view holds strings of its own.
  oxwire::freeRecordMembers(*desc, &r);
  return v;
}

}  // namespace

void registerBackupHandlers(JobManagerPeer::Impl& jm) {
  jm.store.addSchemaOnOpen(kBackupSchema);
  // Only a critical update waits for its acknowledgement; a periodic one
  // must get no answer that the session's next request would take for its own.
  auto pending = std::make_shared<PendingBackups>();
  jm.store.addPendingApplier([&jm, pending] { applyPendingBackups(jm, *pending); });
  jm.service.handleRequest(
      JMNWBkpJobUpdate111::kType,
      [&jm, pending](MessageContext& context) { onBackupUpdate(jm, *pending, context); },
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

std::map<int64_t, BackupJobView> backupViews(JobManagerPeer& peer, int64_t onlyJob,
                                             bool withRecords) {
  JobManagerPeer::Impl& jm = peer.impl();
  std::map<int64_t, BackupJobView> views;
  const std::string where = onlyJob ? " WHERE job_id = ?" : "";
  jm.store.read([&] {
    if (!withRecords) {
      Statement j = jm.store.prepare(
          ("SELECT job_id, updates, sub_phase, active_file, restart_string, media_name"
           " FROM backup_jobs" +
           where)
              .c_str());
      if (onlyJob) j.bind(1, onlyJob);
      while (j.step()) {
        BackupJobView& v = views[j.int64("job_id")];
        v.updates = static_cast<uint64_t>(j.int64("updates"));
        v.subPhase = static_cast<int32_t>(j.int64("sub_phase"));
        v.activeFile = j.text("active_file");
        v.restartString = j.text("restart_string");
        v.mediaName = j.text("media_name");
      }
    }
    Statement j = jm.store.prepare(
        ("SELECT job_id, updates, critical_updates, flags_seen, flags_ex_seen, flags_ex2_seen,"
         " phase_params, phase_params_action, restart_string, active_file, shadow_copy_id,"
         " ora_backup_parameters, reference_time_blob, indexing_info, proxy_host_name,"
         " media_agent_name, media_name, media_number, bkp_level, sub_phase, scan_type,"
         " reference_time, bkp_attributes, vss_backup, mysql_proxy_status, converted_to_full,"
         " num_streams, db_node, last_record FROM backup_jobs" +
         where)
            .c_str());
    if (onlyJob) j.bind(1, onlyJob);
    while (withRecords && j.step()) {
      BackupJobView& v = views[j.int64("job_id")];
      v.updates = static_cast<uint64_t>(j.int64("updates"));
      v.criticalUpdates = static_cast<uint64_t>(j.int64("critical_updates"));
      v.flagsSeen = static_cast<uint64_t>(j.int64("flags_seen"));
      v.flagsExSeen = static_cast<uint64_t>(j.int64("flags_ex_seen"));
      v.flagsEx2Seen = static_cast<uint64_t>(j.int64("flags_ex2_seen"));
      v.phaseParams = j.text("phase_params");
      v.phaseParamsAction = static_cast<int32_t>(j.int64("phase_params_action"));
      v.restartString = j.text("restart_string");
      v.activeFile = j.text("active_file");
      v.shadowCopyId = j.text("shadow_copy_id");
      v.oraBackupParameters = j.text("ora_backup_parameters");
      v.referenceTimeBlob = j.text("reference_time_blob");
      v.indexingInfo = j.text("indexing_info");
      v.proxyHostName = j.text("proxy_host_name");
      v.mediaAgentName = j.text("media_agent_name");
      v.mediaName = j.text("media_name");
      v.mediaNumber = static_cast<int32_t>(j.int64("media_number"));
      v.bkpLevel = static_cast<int32_t>(j.int64("bkp_level"));
      v.subPhase = static_cast<int32_t>(j.int64("sub_phase"));
      v.scanType = static_cast<int32_t>(j.int64("scan_type"));
      v.referenceTime = j.int64("reference_time");
      v.bkpAttributes = j.int64("bkp_attributes");
      v.vssBackup = j.int64("vss_backup") != 0;
      v.mysqlProxyStatus = j.int64("mysql_proxy_status") != 0;
      v.convertedToFull = j.int64("converted_to_full") != 0;
      v.numStreams = static_cast<uint64_t>(j.int64("num_streams"));
      v.dbNode = j.text("db_node");
      v.lastUpdate = decodeLast(j.blob("last_record"));
    }
    Statement s = jm.store.prepare(
        ("SELECT job_id, stream_number, reservation, updates, counters FROM backup_streams" +
         where + " ORDER BY job_id, stream_number")
            .c_str());
    if (onlyJob) s.bind(1, onlyJob);
    while (s.step()) {
      BackupJobView& v = views[s.int64("job_id")];
      BackupStreamView stream;
      stream.streamNumber = static_cast<int32_t>(s.int64("stream_number"));
      stream.reservation = s.int64("reservation") != 0;
      stream.updates = static_cast<uint64_t>(s.int64("updates"));
      stream.totals = unpackTotals(s.blob("counters"));
      addTotals(v.totals, stream.totals);
      v.streams.push_back(stream);
    }
    if (!withRecords) return;
    Statement q =
        jm.store.prepare(("SELECT job_id, type, value1, value2, value3, text FROM backup_requests" +
                          where + " ORDER BY seq")
                             .c_str());
    if (onlyJob) q.bind(1, onlyJob);
    while (q.step()) {
      BackupRequestView request;
      request.type = static_cast<uint32_t>(q.int64("type"));
      request.value1 = q.int64("value1");
      request.value2 = q.int64("value2");
      request.value3 = q.int64("value3");
      request.text = q.text("text");
      views[q.int64("job_id")].requests.push_back(std::move(request));
    }
  });
  return views;
}

BackupTable backupTableFacts(JobManagerPeer& peer) {
  JobManagerPeer::Impl& jm = peer.impl();
  BackupTable table;
  std::vector<BackupTableFacts>& out = table.jobs;
  out.reserve(jm.store.jobCount());
  jm.store.read([&] {
    // The job id is the row id: the rows come in job order.
    Statement j = jm.store.prepare(
        "SELECT job_id, updates, sub_phase, restart_string FROM backup_jobs ORDER BY job_id");
    while (j.step()) {
      BackupTableFacts& f = out.emplace_back();
      f.jobId = j.int64(0);
      f.updates = static_cast<uint64_t>(j.int64(1));
      f.subPhase = static_cast<int32_t>(j.int64(2));
      const std::string_view restart = j.textView(3);
      f.restartAt = table.texts.size();
      f.restartSize = restart.size();
      table.texts += restart;
    }
    auto byJob = [](const BackupTableFacts& f, int64_t id) { return f.jobId < id; };
    Statement s = jm.store.prepare(
        "SELECT job_id, counters FROM backup_streams ORDER BY job_id, stream_number");
    std::vector<uint8_t> blob;
    while (s.step()) {
      const int64_t id = s.int64(0);
      auto it = std::lower_bound(out.begin(), out.end(), id, byJob);
      if (it == out.end() || it->jobId != id) {
        it = out.insert(it, BackupTableFacts{});
        it->jobId = id;
      }
      s.blobInto(1, blob);
      const BackupTotals t = unpackTotals(blob);
      // Summed as backupViews sums them: stopping at the limit.
      addTo(it->filesToXfer, t.filesToXfer);
      addTo(it->filesXferred, t.filesXferred);
      addTo(it->bytesToXfer, t.uncompBytesToXfer);
      addTo(it->bytesXferred, t.uncompBytes);
    }
  });
  return table;
}

std::optional<BackupJobView> backupView(JobManagerPeer& peer, int64_t jobId) {
  if (!peer.impl().store.tokenOf(jobId)) return std::nullopt;
  std::map<int64_t, BackupJobView> views = backupViews(peer, jobId, true);
  auto it = views.find(jobId);
  return it != views.end() ? std::move(it->second) : BackupJobView{};
}

}  // namespace oxpeers
