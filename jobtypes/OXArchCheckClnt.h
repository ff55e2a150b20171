#pragma once
// OXArchCheckClient: the job client of an archive-check job, which reads back
// one or more copies through several streams and verifies them. It reports
// three kinds of progress:
//   - job-wide values (restart string, source media agent, totals, data
//     processed) in one JMNWArchCheckJobUpdate, and also queued as XML
//     update entries for the next batch report;
//   - per-copy and per-stream amounts, accumulated in two tables and reported
//     one stream at a time (updateInfo) or all at once as a batch of XML
//     update entries (sendUpdateInfoMessage);
//   - stream begin and completion notices, sent as one XML stream message.
//
// Threads: `lock` guards the two tables and the three lists, so the
// accumulators, the notices and the reports may be called from several
// threads. The scalar fields and `updateFlags` are not guarded: the job-wide
// setters and updateInfo belong to one thread. The reports hold `lock` across
// their sends.

#include <cstdint>
#include <map>
#include <string>

#include "jobtypes/OXBaseAdminJobClnt.h"
#include "platform/OxCriticalSection.h"
#include "platform/xml/CNMessageBase.h"

// Key of a stream's running totals: copy first, stream second.
struct StreamUpdateSrcInfo {
  int32_t copy = 0;
  int32_t stream = 0;
  bool operator<(const StreamUpdateSrcInfo& other) const {
    return copy != other.copy ? copy < other.copy : stream < other.stream;
  }
};

class OXJOB_API OXArchCheckClient : public OXBaseAdminJobClient {
 public:
  struct StreamTotals {
    long long dataProcessed = 0;
    unsigned long long mediaUsageTime = 0;
    int32_t rcid = 0;  // 0 once the stream has been invalidated
  };
  struct CopyTotals {
    long long dataProcessed = 0;
    long long mediaUsageTime = 0;
    long long extraAmount = 0;
  };

  OXArchCheckClient();
  ~OXArchCheckClient() override;

  // ---- Job-wide values: each also queues an update entry -------------------
  // At most 1,023 characters; a refused text queues nothing.
  bool setRestartString(const char* restartString);
  void setSrcMediaAgent(const char* mediaAgent);
  void setTotalDataToProcess(long long total);
  void setTotalToCopy(int stream, int rcid, long long total);
  void setStreamDataProcessed(int stream, int rcid, long long dataProcessed,
                              unsigned long long mediaUsageTime);
  void addDataProcessed(unsigned long long copy, long long dataProcessed,
                        unsigned long long mediaUsageTime, long long extraAmount);

  // ---- Accumulators --------------------------------------------------------
  // Stream totals run for the life of the client; copy totals hold what came
  // since the copy was last reported.
  void setStreamDataProcessed2(int copy, int stream, int rcid, long long dataProcessed,
                               unsigned long long mediaUsageTime);
  void addDataProcessed2(unsigned long long copy, long long dataProcessed, long long mediaUsageTime,
                         long long extraAmount);

  // ---- Reports -------------------------------------------------------------
  // Reports the stream (copy, stream) in one record when both are above 0
  // and the stream is still valid, then the job-wide record when any bit is
  // raised. True only when the job-wide record went out. With `invalidate`
  // the reported stream is never reported again.
  bool updateInfo(int copy, int stream, bool invalidate);
  // Every valid stream, after the queued job-wide entries, in one XML batch.
  // A batch that could not be sent leaves the queue, the copy amounts and
  // the streams as they were, for the next batch.
  bool sendUpdateInfoMessage(bool invalidate);

  // ---- Stream notices ------------------------------------------------------
  void initStreams();
  void addBeginStream(int rcid, OXStreamStatus status);
  void addBeginStreamNumber(int stream, int rcid, OXStreamStatus status, int fourthValue);
  void addCompleteStream(int rcid, OXStreamStatus status, bool flag);
  // True without traffic when nothing is queued; the lists are emptied once
  // sent, and kept for the next call when the send failed.
  bool sendStreamMessage();

  // Written by the agent directly.
  int percentDone;

 protected:
  // An update entry with the job id, to be filled by a job-wide setter.
  CNMessageBase newEntry() const;
  void queueEntry(CNMessageBase&& entry, uint32_t bit);
  // Serialises `message` and sends it wrapped in a JobUpdateXMLRequest.
  bool sendXml(const CNMessageBase& message);
  // The smallest copy still holding amounts, which the report line names.
  static int smallestCopy(const std::map<int32_t, CopyTotals>& copies);
  // The two ends of a stream's report, under `lock`: the line before it goes
  // out, and once it went out with `invalidate`, the stream is never
  // reported again.
  void logStreamReportLocked(const char* label, int stream, const StreamTotals& row,
                             const CopyTotals& copyRow, int namedCopy);
  void invalidateStreamLocked(const char* label, int stream, StreamTotals& row);

  char restartString[1024];
  std::string srcMediaAgent;
  long long totalDataToProcess;
  unsigned long long copyId;
  long long extraAmount;
  long long dataProcessed;
  unsigned long long mediaUsageTime;
  int sourceStream;
  int sourceRcid;
  long long totalToCopy;
  long long streamDataProcessed;
  unsigned long long streamMediaUsageTime;
  uint32_t updateFlags;
  std::map<StreamUpdateSrcInfo, StreamTotals> streamTotals;
  std::map<int32_t, CopyTotals> copyTotals;
  CNMessageList streamBegins;
  CNMessageList streamCompletes;
  CNMessageList pendingUpdates;
  // Guards streamBegins, streamCompletes and pendingUpdates.
  OxCriticalSection lock;
};
