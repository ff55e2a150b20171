#pragma once
// The Job Manager's streams. Each job type has a pool of streams (2 unless
// set with setStreamCount, or with StreamPool/nStreamsJobType<type> in the
// Job Manager's settings); a job holds streams between its request and its
// release. Direct requests are answered from the pool at once; generic
// requests are accepted, queued, and granted in arrival order as streams
// come free, each grant delivered to the agent through the OXD of the job's
// client machine (JMNWPeerStreamGrant). A grant OXD cannot deliver gives its
// streams back.
//
// Thread-safety: every operation may be called from any thread. Grants are
// delivered one at a time in the order they were made: a grant made while a
// request is answered is delivered by the thread that handled the request,
// right after its answer (deliverHeld), so the common case crosses no other
// thread; the rest by a thread of the pool.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/records/PeerStreamRecords.h"
#include "platform/wire/records/StreamRecords.h"

class COxNetwork;

namespace oxpeers {

// Answer codes of stream requests and releases (besides the token codes of
// JobManagerPeer.h).
constexpr int32_t kStreamQueued = 1;       // accepted; waits for a free stream
constexpr int32_t kStreamErrTooMany = 7;   // more streams than the job type has
constexpr int32_t kStreamErrNoneFree = 8;  // one attempt only, and nothing free
constexpr int32_t kStreamErrBadRequest = 22;

constexpr int kDefaultStreamsPerJobType = 2;

struct StreamReleaseView {
  JMNWFreeStreams61 record;  // as decoded
  bool pseudo = false;
  int32_t status = 0;  // the answer sent
};

struct StreamGrantView {
  JMNWPeerStreamGrant grant;  // as sent to OXD
  int32_t deliveryCode = -1;  // OXD's answer; -1 while not delivered, -2 OXD not reached
};

// What the Job Manager keeps of one job's streams, each record as decoded.
struct StreamJobView {
  std::vector<int64_t> heldStreams;  // rcIds the job holds now
  std::vector<JMNWAllocateStreams_31GSP> directRequests;
  std::vector<JMNWAllocateAdditionalStreams80> requests;
  std::vector<StreamGrantView> grants;
  std::vector<StreamReleaseView> releases;
  std::vector<JMNWStreamBeginToJM> begins;
  std::vector<JMNWStreamNumberBeginToJM70> numberBegins;
  std::vector<JMNWStreamCompleteToJM61> completions;
  std::vector<JMNWRegisterNotificationPipe70> pipelines;
  std::vector<JMNWUnRegNotificationPipe70> pipelineRemovals;
};

// What the job table shows of a job's streams (counted as a view counts them).
struct StreamCounts {
  uint32_t requests = 0;  // generic and direct requests
  uint32_t grants = 0;
  uint32_t releases = 0;
  bool holds = false;
};

struct DirectAnswer {
  int32_t status = 2;  // 0 allocated, 1 no resource now, 2 cannot allocate
  std::string text;    // empty: answered without a text
};

struct InitialAnswer {
  bool accepted = false;
  int32_t errorCode = 0;
  std::string text;
};

class StreamPool {
 public:
  explicit StreamPool(JobManagerPeer::Impl& jm);
  ~StreamPool();  // stops the delivery thread; undelivered grants are dropped
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // The number of streams of a job type. Lowering it takes free streams away
  // at once and held ones when they are released.
  void setStreamCount(int32_t jobType, int count);
  int streamCount(int32_t jobType);
  int freeStreamCount(int32_t jobType);
  size_t queuedRequests();
  // A text sent with every successful direct answer (then of type
  // 0x13000081), as an installation that notes where the streams come from.
  void setDirectAnswerText(const std::string& text);

  // The handlers' operations; `client` is the job's client name.
  DirectAnswer allocateDirect(const JMNWAllocateStreams_31GSP& request);
  // Grants it can make at once are held for the caller's thread: call
  // deliverHeld() on it once the answer is sent.
  InitialAnswer request(const JMNWAllocateAdditionalStreams80& request);
  // Delivers the grants at the head of the order that request() held, when
  // no other delivery is under way; otherwise leaves them to the pool's
  // thread, which delivers them after the one under way.
  void deliverHeld();
  int32_t release(const JMNWFreeStreams61& record, bool pseudo);
  // A job that has ended holds nothing: its streams go back to the pool and
  // its waiting requests are dropped, so an agent that ends without releasing
  // cannot starve the jobs after it.
  void releaseJob(int64_t jobId);

  // Recording of the notices, for the job's view.
  void noteBegin(const JMNWStreamBeginToJM& r);
  void noteNumberBegin(const JMNWStreamNumberBeginToJM70& r);
  void noteComplete(const JMNWStreamCompleteToJM61& r);
  void notePipeline(const JMNWRegisterNotificationPipe70& r);
  void notePipelineRemoval(const JMNWUnRegNotificationPipe70& r);

  StreamJobView view(int64_t jobId);
  // The counts of every job that has stream records or holds a stream, under
  // one lock and without copying the records.
  std::map<int64_t, StreamCounts> counts();
  // Blocks until `count` grants have had their delivery tried (delivered or
  // not), or `timeoutMs` passes.
  bool waitForDeliveries(uint64_t count, uint32_t timeoutMs);
  uint64_t deliveriesTried();

 private:
  struct Stream {
    int64_t rcId = 0;
    int64_t holder = 0;   // job id, 0 free
    int64_t grantId = 0;  // rcId of the grant it came with
    int64_t reservationId = 0;
    bool retired = false;  // taken away by a lower count, goes on release
  };
  struct Pool {
    int capacity = 0;
    std::vector<Stream> streams;
  };
  struct Pending {
    JMNWAllocateAdditionalStreams80 request;
    int32_t jobType = 0;
    std::string client;  // the job's client, whose OXD delivers the grant
    int64_t wanted = 1;
  };
  struct Delivery {
    JMNWPeerStreamGrant grant;
    std::string client;
    size_t grantIndex = 0;  // into the job's grants
    bool tookStreams = false;
    bool held = false;  // for the handler's thread that made it (deliverHeld)
  };
  struct JobFacts {
    int32_t jobType = -1;  // -1: no such job
    std::string client;
  };

  Pool& pool(int32_t jobType);  // with mutex_ held
  int freeCount(const Pool& p) const;
  // Grants queued requests while the oldest fits; `held` as for
  // queueGrant. With mutex_ held.
  void pump(bool held = false);
  // Queues the grant's delivery; a `held` one waits for deliverHeld().
  void queueGrant(const Pending& pending, int64_t rcId, int64_t reservationId, int64_t errorCode,
                  const std::string& errorText, bool held);
  void giveBack(int64_t jobId, int64_t grantId);
  void deliveryLoop();
  // Delivers the head of the order, which the caller took (delivering_
  // set); with `lock` held on entry and exit, released while OXD is asked.
  void deliverFront(std::unique_lock<std::mutex>& lock);
  int32_t deliver(Delivery& delivery);
  JobFacts jobFacts(int64_t jobId);

  JobManagerPeer::Impl& jm_;
  // Guards everything below (changed_ waits on it) except oxdSessions_, which only the
  // delivering thread uses, and worker_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, Pool> pools_;
  std::map<int32_t, int> counts_;  // set explicitly
  std::deque<Pending> queue_;
  std::deque<Delivery> deliveries_;
  std::map<int64_t, StreamJobView> views_;
  std::string directAnswerText_;
  int64_t nextRcId_ = 1;
  int64_t nextReservationId_ = 1;
  uint64_t deliveriesTried_ = 0;
  bool delivering_ = false;  // a grant is being delivered (one at a time, in order)
  bool stopping_ = false;
  // The sessions to OXD that deliver grants, by address; used only by the
  // thread that has delivering_ set.
  std::map<std::string, std::unique_ptr<COxNetwork>> oxdSessions_;
  std::thread worker_;
};

// The pool of a Job Manager peer (a part it owns).
StreamPool& streamPool(JobManagerPeer& jm);

}  // namespace oxpeers
