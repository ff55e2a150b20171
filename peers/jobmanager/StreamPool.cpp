/*
 * Shares out a numbered set of streams per job type and tells agents of generic grants through
 * OXD. Direct requests are answered on the spot, while generic ones enter one first-come queue
 * that pump works off whenever streams are freed or added. Each grant becomes a delivery, sent
 * either by the pool's own thread or, if held, by the thread that answered the request once its
 * reply is out. One mutex guards pools, queue, views and deliveries; it is released during network
 * traffic, when the delivering flag keeps deliveries one at a time. A grant that cannot be
 * delivered gives its streams back.
 */
#include "peers/jobmanager/StreamPool.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "peers/common/PeerAuth.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/StopJob.h"
#include "peers/oxd/OxdGrant.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordText.h"

namespace oxpeers {

namespace {

// Passed separately to connecting, proving the session, sending and receiving, so a single
// delivery can last longer than this one value.
constexpr long kOxdSeconds = 30;

// Fixed-width record fields may be filled to the last byte without a closing zero, so the length
// is bounded by the width.
std::string field(const char* text, size_t width) {
  return std::string(text, strnlen(text, width));
}

bool dataTypeKnown(int64_t dataType) {
  return dataType == 1 || dataType == 2 || dataType == 4 || dataType == 6 || dataType == 35;
}

}  // namespace

// The thread starts in the body, after all members have been initialised, because it uses the
// mutex and the delivery list at once.
StreamPool::StreamPool(JobManagerPeer::Impl& jm) : jm_(jm) {
  worker_ = std::thread([this] { deliveryLoop(); });
}

StreamPool::~StreamPool() {
  {
    // Set under the mutex so that the delivery thread cannot test the flag, find it unset and then
    // sleep through the wake-up that follows.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The join comes before the sessions are cleared, because the thread uses them without holding
  // the mutex. Grants still in the list at this point are not sent.
  if (worker_.joinable()) worker_.join();
  oxdSessions_.clear();
}

StreamPool& streamPool(JobManagerPeer& jm) { return *jm.impl().streams; }

// ---- Pools ---------------------------------------------------------------------

StreamPool::Pool& StreamPool::pool(int32_t jobType) {
  // Builds a job type's pool on first use; the caller must hold the mutex. A count set through
  // setStreamCount wins over the configured one, and the default applies when neither exists. For
  // job type 4 the setting read is nStreamsJobType4; a negative value there is ignored, while 0
  // gives an empty pool.
  auto it = pools_.find(jobType);
  if (it != pools_.end()) return it->second;
  int count = kDefaultStreamsPerJobType;
  auto set = counts_.find(jobType);
  if (set != counts_.end()) {
    count = set->second;
  } else {
    int configured = 0;
    const std::string key = "nStreamsJobType" + std::to_string(jobType);
    if (OXPlatformInfo().getNumber("StreamPool", key.c_str(), configured) && configured >= 0)
      count = configured;
  }
  Pool& p = pools_[jobType];
  p.capacity = count;
  // The stream ids come from one counter shared by all pools, so an id is unique across job types.
  // Releases depend on this, as they search every pool by id alone.
  for (int i = 0; i < count; ++i) p.streams.push_back(Stream{nextRcId_++});
  return p;
}

int StreamPool::freeCount(const Pool& p) const {
  return static_cast<int>(std::count_if(p.streams.begin(), p.streams.end(), [](const Stream& s) {
    return s.holder == 0 && !s.retired;
  }));
}

void StreamPool::setStreamCount(int32_t jobType, int count) {
  if (count < 0) count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the pool is looked up, so that a pool first made by this call already gets the
  // new size.
  counts_[jobType] = count;
  Pool& p = pool(jobType);
  p.capacity = count;
  // Keeps the first streams up to the new count and retires the rest, held or not. Going from 5 to
  // 3 with all held retires two, which stay with their job until released. Raising the count to 4
  // then adds one new stream; a retired one is not brought back.
  int live = 0;
  for (Stream& s : p.streams) {
    if (s.retired) continue;
    if (live < count) {
      ++live;
    } else {
      s.retired = true;
    }
  }
  // Retired free streams go at once; held ones when their job lets go.
  p.streams.erase(std::remove_if(p.streams.begin(), p.streams.end(),
                                 [](const Stream& s) { return s.retired && s.holder == 0; }),
                  p.streams.end());
  for (; live < count; ++live) p.streams.push_back(Stream{nextRcId_++});
  pump();
}

int StreamPool::streamCount(int32_t jobType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The capacity is reported and not the length of the list, which can be larger while retired
  // streams are still held.
  return pool(jobType).capacity;
}

int StreamPool::freeStreamCount(int32_t jobType) {
  std::lock_guard<std::mutex> lock(mutex_);
  return freeCount(pool(jobType));
}

size_t StreamPool::queuedRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void StreamPool::setDirectAnswerText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  directAnswerText_ = text;
}

// Reads the job store, and both callers do so before they take the pool's mutex. An unknown job
// leaves the fields at their initial values, which allocateDirect recognises by a negative job
// type.
StreamPool::JobFacts StreamPool::jobFacts(int64_t jobId) {
  JobFacts facts;
  if (std::optional<int32_t> type = jm_.store.jobTypeOf(jobId)) {
    facts.jobType = *type;
    facts.client = jm_.store.clientOf(jobId).value_or(std::string());
  }
  return facts;
}

// ---- Direct requests -------------------------------------------------------------

DirectAnswer StreamPool::allocateDirect(const JMNWAllocateStreams_31GSP& r) {
  DirectAnswer answer;
  const int32_t jobType = jobFacts(r.jobId).jobType;
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before any check, so the job's view shows refused requests as well.
  views_[r.jobId].directRequests.push_back(r);
  if (jobType < 0) {
    answer.text = "job " + std::to_string(r.jobId) + " is unknown";
    return answer;
  }
  if (!dataTypeKnown(r.dataType)) {
    answer.text = "data type " + std::to_string(r.dataType) + " is not supported";
    return answer;
  }
  Pool& p = pool(jobType);
  if (r.numStreams < 1 || r.numStreams > p.capacity) {
    answer.text = "cannot allocate " + std::to_string(r.numStreams) + " stream(s): job type " +
                  std::to_string(jobType) + " has " + std::to_string(p.capacity);
    return answer;
  }
  // Waiting generic requests come first: a direct request does not overtake them.
  const int free = freeCount(p);
  // The queue is shared by all job types, so a waiting request for another type holds this one
  // back too, even when enough streams of its own type are free.
  if (free < r.numStreams || !queue_.empty()) {
    answer.status = 1;
    answer.text = "no resource available: " + std::to_string(free) + " of " +
                  std::to_string(p.capacity) + " stream(s) free, " + std::to_string(queue_.size()) +
                  " request(s) waiting";
    return answer;
  }
  int left = r.numStreams;
  for (Stream& s : p.streams) {
    if (left == 0) break;
    if (s.holder != 0 || s.retired) continue;
    s.holder = r.jobId;
    // Each direct stream is a grant of its own, so it can be released singly by its id. A generic
    // grant differs: its streams all carry the id of the first.
    s.grantId = s.rcId;
    s.reservationId = 0;
    --left;
  }
  answer.status = 0;
  answer.text = directAnswerText_;
  return answer;
}

// ---- Generic requests ------------------------------------------------------------

InitialAnswer StreamPool::request(const JMNWAllocateAdditionalStreams80& r) {
  InitialAnswer answer;
  JobFacts job = jobFacts(r.jobId);
  StreamRequestId parsed;
  std::string why;
  // The id must parse and must name the same job as the record. The token was checked against the
  // record's job, so an id for another job would put a wrong id into the grant.
  const bool wellFormed = parseStreamRequestId(r.requestId, sizeof r.requestId, parsed, &why);

  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].requests.push_back(r);
  if (!wellFormed || parsed.jobId != r.jobId) {
    answer.errorCode = kStreamErrBadRequest;
    answer.text = wellFormed ? "the request id names another job" : why;
    return answer;
  }
  const bool reader = (r.requestFlags & 0x01) != 0;
  const bool exchange = (r.requestFlags & 0x02) != 0;
  const bool oneAttempt = (r.requestFlags & 0x04) != 0;
  Pending pending;
  pending.request = r;
  pending.jobType = job.jobType;
  pending.client = std::move(job.client);
  // Exchange wins over reader, and reader over the number asked for. Flags 0x01 with 4 streams
  // asked give 1; flags 0x03 give 0, because an exchange takes no new stream. The data type and
  // count are checked only when neither flag is set, and there a data type of 0 is let through.
  pending.wanted = exchange ? 0 : reader ? 1 : r.numStreams;
  if (!exchange && !reader) {
    if (r.dataType != 0 && !dataTypeKnown(r.dataType)) {
      answer.errorCode = kStreamErrBadRequest;
      answer.text = "data type " + std::to_string(r.dataType) + " is not supported";
      return answer;
    }
    if (r.numStreams < 1) {
      answer.errorCode = kStreamErrBadRequest;
      answer.text = "number of streams " + std::to_string(r.numStreams) + " is not valid";
      return answer;
    }
  }
  Pool& p = pool(pending.jobType);
  // More than the capacity could not be met even with every stream free, and such a request at the
  // head of the queue would block those behind it.
  if (pending.wanted > p.capacity) {
    answer.errorCode = kStreamErrTooMany;
    answer.text = "cannot allocate " + std::to_string(pending.wanted) + " stream(s): job type " +
                  std::to_string(pending.jobType) + " has " + std::to_string(p.capacity);
    return answer;
  }
  answer.accepted = true;
  const int free = freeCount(p);
  // An exchange wants 0 streams, so a shortage does not hold it up, but it still waits its turn
  // behind requests already in the queue.
  const bool waits = pending.wanted > free || !queue_.empty();
  if (waits && oneAttempt) {
    // Accepted, and answered at once through the grant: nothing to wait for.
    queueGrant(pending, 0, 0, kStreamErrNoneFree, "no reader stream free", true);
    return answer;
  }
  if (waits) {
    // The request stays accepted; the code only says that the grant comes later. The queue length
    // in the text is taken before this request is added, so it counts those ahead of it.
    answer.errorCode = kStreamQueued;
    answer.text = "queued: " + std::to_string(free) + " of " + std::to_string(p.capacity) +
                  " stream(s) free, " + std::to_string(queue_.size()) + " request(s) ahead";
  }
  queue_.push_back(std::move(pending));
  // With nothing ahead of it, only this request can be granted here.
  pump(true);
  return answer;
}

// Grants from the head in strict order and stops at the first request that does not fit. With 3
// free streams, a head wanting 4 and a next one wanting 1, nothing is granted. The caller holds
// the mutex, and every path that frees or adds streams must end here, or waiting requests would
// stay put.
void StreamPool::pump(bool held) {
  while (!queue_.empty()) {
    Pending& head = queue_.front();
    Pool& p = pool(head.jobType);
    if (head.wanted > freeCount(p)) return;
    const int64_t jobId = head.request.jobId;
    const bool reader = (head.request.requestFlags & 0x01) != 0;
    // Only reader requests get a reservation id. Others carry 0, which a release reads as no
    // reservation named.
    const int64_t reservation = reader ? nextReservationId_++ : 0;
    int64_t grantId = 0;
    int64_t left = head.wanted;
    for (Stream& s : p.streams) {
      if (left == 0) break;
      if (s.holder != 0 || s.retired) continue;
      // The first stream taken names the whole grant. If streams 5, 6 and 8 are taken, all three
      // carry grant id 5, and a release or a failed delivery can find them together by it.
      if (grantId == 0) grantId = s.rcId;
      s.holder = jobId;
      s.grantId = grantId;
      s.reservationId = reservation;
      --left;
    }
    int64_t rcId = grantId;
    // The id stays 0 when the job holds no stream in this pool.
    if (head.wanted == 0) {
      // An exchange moves what the job holds already; it names the first.
      for (const Stream& s : p.streams)
        if (s.holder == jobId) {
          rcId = s.grantId;
          break;
        }
    }
    // The grant is queued before the entry is removed, because head refers to the front of the
    // queue and would dangle after the pop.
    queueGrant(head, rcId, reservation, 0, std::string(), held);
    queue_.pop_front();
  }
}

void StreamPool::queueGrant(const Pending& pending, int64_t rcId, int64_t reservationId,
                            int64_t errorCode, const std::string& errorText, bool held) {
  const JMNWAllocateAdditionalStreams80& r = pending.request;
  Delivery d;
  // The record starts out as zeros, so a field not set below goes to OXD as zero and not as
  // leftover memory.
  std::memset(&d.grant, 0, sizeof d.grant);
  d.grant.jobId = r.jobId;
  std::memcpy(d.grant.requestId, r.requestId, sizeof d.grant.requestId);
  d.grant.requestId[sizeof d.grant.requestId - 1] = '\0';
  d.grant.grantValue = pending.wanted;
  d.grant.rcId = rcId;
  d.grant.errorCode = errorCode;
  d.grant.reservationId = reservationId;
  const std::string grantText =
      errorCode == 0 ? "granted " + std::to_string(pending.wanted) + " stream(s)" : "";
  oxjob::copyTextField(d.grant.grantText, grantText.c_str());
  oxjob::copyTextField(d.grant.errorText, errorText.c_str());
  StreamJobView& view = views_[r.jobId];
  // The index is kept and not a pointer, since later grants can make the vector move its elements
  // before this delivery is done.
  d.grantIndex = view.grants.size();
  // False for refusals and exchanges. An exchange carries the id of an earlier grant, so giving
  // back by that id after a failed delivery would free streams the job already held.
  d.tookStreams = errorCode == 0 && pending.wanted > 0;
  d.client = pending.client;
  d.held = held;
  // The delivery code stays -1 until the delivery has been tried.
  view.grants.push_back(StreamGrantView{d.grant, -1});
  deliveries_.push_back(std::move(d));
  // A held grant does not wake the delivery thread; deliverHeld sends it after the reply to the
  // request has gone out.
  if (!held) changed_.notify_all();
}

// Frees what is still held under this grant and drops retired streams among it. The caller holds
// the mutex and must call pump afterwards.
void StreamPool::giveBack(int64_t jobId, int64_t grantId) {
  for (auto& entry : pools_) {
    Pool& p = entry.second;
    for (Stream& s : p.streams)
      if (s.holder == jobId && s.grantId == grantId) s.holder = 0;
    p.streams.erase(std::remove_if(p.streams.begin(), p.streams.end(),
                                   [](const Stream& s) { return s.retired && s.holder == 0; }),
                    p.streams.end());
  }
}

// ---- Releases --------------------------------------------------------------------

int32_t StreamPool::release(const JMNWFreeStreams61& r, bool pseudo) {
  std::lock_guard<std::mutex> lock(mutex_);
  StreamJobView& view = views_[r.jobId];
  std::vector<Stream*> chosen;
  for (auto& entry : pools_)
    for (Stream& s : entry.second.streams) {
      if (s.holder != r.jobId) continue;
      // A reservation id takes precedence over a stream id, and with both 0 all streams of the job
      // match. For a grant of streams 5, 6 and 8, id 5 matches all three as the grant's id, while
      // id 6 matches stream 6 alone.
      if (r.reservationId != 0 ? s.reservationId == r.reservationId
                               : r.rcId == 0 || s.grantId == r.rcId || s.rcId == r.rcId)
        chosen.push_back(&s);
    }
  int32_t status = 0;
  const bool named = r.reservationId != 0 || r.rcId != 0;
  // A named grant or reservation that matches nothing is an error, but a release that names
  // nothing succeeds even when the job holds no stream. Counts of 0 and below -1 are refused.
  if ((named && chosen.empty()) || r.numStreams == 0 || r.numStreams < -1) {
    status = 1;
  } else {
    // A count of -1 releases everything chosen, and a larger count than the job holds is cut down
    // to it. With streams 5, 6 and 8 chosen and a count of 2, streams 8 and 6 go and 5 stays.
    size_t count = r.numStreams < 0 ? chosen.size()
                                    : std::min(chosen.size(), static_cast<size_t>(r.numStreams));
    // The most recently taken go first.
    for (size_t i = 0; i < count; ++i) chosen[chosen.size() - 1 - i]->holder = 0;
    for (auto& entry : pools_) {
      Pool& p = entry.second;
      p.streams.erase(std::remove_if(p.streams.begin(), p.streams.end(),
                                     [](const Stream& s) { return s.retired && s.holder == 0; }),
                      p.streams.end());
    }
    pump();
  }
  view.releases.push_back(StreamReleaseView{r, pseudo, status});
  return status;
}

void StreamPool::releaseJob(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The job's waiting requests are removed before its streams are freed, so that the pump at the
  // end cannot grant anything to a job that has ended.
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [jobId](const Pending& p) { return p.request.jobId == jobId; }),
               queue_.end());
  for (auto& entry : pools_) {
    Pool& p = entry.second;
    for (Stream& s : p.streams)
      if (s.holder == jobId) s.holder = 0;
    p.streams.erase(std::remove_if(p.streams.begin(), p.streams.end(),
                                   [](const Stream& s) { return s.retired && s.holder == 0; }),
                    p.streams.end());
  }
  pump();
}

// ---- Notices ---------------------------------------------------------------------

void StreamPool::noteBegin(const JMNWStreamBeginToJM& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].begins.push_back(r);
}

void StreamPool::noteNumberBegin(const JMNWStreamNumberBeginToJM70& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].numberBegins.push_back(r);
}

void StreamPool::noteComplete(const JMNWStreamCompleteToJM61& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].completions.push_back(r);
}

void StreamPool::notePipeline(const JMNWRegisterNotificationPipe70& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].pipelines.push_back(r);
}

void StreamPool::notePipelineRemoval(const JMNWUnRegNotificationPipe70& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  views_[r.jobId].pipelineRemovals.push_back(r);
}

StreamJobView StreamPool::view(int64_t jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  StreamJobView out = views_[jobId];
  // Held streams are worked out from the pools on each call, since the pools are the one place
  // where holders are kept.
  out.heldStreams.clear();
  for (const auto& entry : pools_)
    for (const Stream& s : entry.second.streams)
      if (s.holder == jobId) out.heldStreams.push_back(s.rcId);
  return out;
}

std::map<int64_t, StreamCounts> StreamPool::counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<int64_t, StreamCounts> out;
  for (const auto& entry : views_) {
    const StreamJobView& v = entry.second;
    // A job can have an entry with none of these, for example after view was called for it or when
    // it sent only notices, and is then left out.
    if (v.requests.empty() && v.directRequests.empty() && v.grants.empty() && v.releases.empty())
      continue;
    StreamCounts& c = out[entry.first];
    c.requests = static_cast<uint32_t>(v.requests.size() + v.directRequests.size());
    // A direct request is answered in its own reply and has no grant entry, so it counts on both
    // sides. Two generic requests with one grant so far plus one direct request give 3 requests
    // and 2 grants.
    c.grants = static_cast<uint32_t>(v.grants.size() + v.directRequests.size());
    c.releases = static_cast<uint32_t>(v.releases.size());
  }
  for (const auto& entry : pools_)
    for (const Stream& s : entry.second.streams)
      if (s.holder != 0) out[s.holder].holds = true;
  return out;
}

// The count is a total since the pool was made, and failed deliveries count too. A caller waiting
// for one more delivery takes deliveriesTried() beforehand and passes that plus one; false means
// the time ran out.
bool StreamPool::waitForDeliveries(uint64_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return deliveriesTried_ >= count; });
}

uint64_t StreamPool::deliveriesTried() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveriesTried_;
}

// ---- Delivery through OXD --------------------------------------------------------

void StreamPool::deliveryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A held grant at the front also stops the thread from sending those behind it, which keeps
    // deliveries in the order they were granted.
    changed_.wait(lock, [&] {
      return stopping_ || (!delivering_ && !deliveries_.empty() && !deliveries_.front().held);
    });
    if (stopping_) return;
    delivering_ = true;
    deliverFront(lock);
  }
}

void StreamPool::deliverHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The delivering flag is set before the mutex is let go in deliverFront, so that the pool's
  // thread cannot start a second delivery at the same time.
  while (!stopping_ && !delivering_ && !deliveries_.empty() && deliveries_.front().held) {
    delivering_ = true;
    deliverFront(lock);
  }
  // Behind a delivery under way (or one of the pool's thread): the pool's
  // thread takes them in their turn.
  bool left = false;
  for (Delivery& d : deliveries_)
    if (d.held) {
      d.held = false;
      left = true;
    }
  if (left) changed_.notify_all();
}

// The caller holds the lock and has set the delivering flag. The lock is released while OXD is
// contacted, so requests and releases go on meanwhile; the view is therefore looked up only after
// locking again.
void StreamPool::deliverFront(std::unique_lock<std::mutex>& lock) {
  Delivery d = std::move(deliveries_.front());
  deliveries_.pop_front();
  lock.unlock();
  const int32_t code = deliver(d);
  lock.lock();
  StreamJobView& view = views_[d.grant.jobId];
  if (d.grantIndex < view.grants.size()) view.grants[d.grantIndex].deliveryCode = code;
  if (code != 0 && d.tookStreams) {
    jm_.log.write("JobManager: grant of stream %lld to job %lld not delivered (%d); taken back",
                  static_cast<long long>(d.grant.rcId), static_cast<long long>(d.grant.jobId),
                  code);
    giveBack(d.grant.jobId, d.grant.rcId);
    pump();
  }
  // Counted after streams have been given back and the queue pumped, so whoever waits for this
  // delivery sees the settled state. The wake-up below reaches both such waiters and the delivery
  // thread.
  ++deliveriesTried_;
  delivering_ = false;
  changed_.notify_all();
}

// Runs without the mutex; the delivering flag is what keeps the session map to one thread. Returns
// 0 when OXD took the grant, OXD's own code when it refused, and -2 when it was not reached or
// gave no usable answer.
int32_t StreamPool::deliver(Delivery& d) {
  const std::string address = clientOxdAddress(jm_, d.client);
  std::unique_ptr<COxNetwork>& session = oxdSessions_[address];
  // The session is kept for the next grant; one OXD restarted in between
  // shows as a broken session, which the send with retry connects again.
  bool failed = false;
  CZuError error;
  // A session made again inside a send would not have proved itself to OXD,
  // so one whose OXD has gone is replaced here, before the send.
  std::string proofWhy;
  if (!session || !session->isReusable()) {
    session = std::make_unique<COxNetwork>();
    error =
        session->Attach_RemoteService(address.c_str(), kOxdService, nullptr, kOxdSeconds, failed);
    // The proof is tried only on a session that connected. A failed connection skips the send as
    // well and is reported by the common error branch below.
    if (!error.IsError() && !failed &&
        !provePeerSession(*session, jm_.service.peerKey(), kOxdSeconds, &proofWhy)) {
      jm_.log.write("JobManager: OXD at %s not reached for a grant of job %lld: %s",
                    address.c_str(), static_cast<long long>(d.grant.jobId), proofWhy.c_str());
      session.reset();
      return -2;
    }
  }
  oxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(&d.grant, sizeof d.grant);
  if (!error.IsError() && !failed)
    error = session->SendXDRMessage(JMNWPeerStreamGrant::kType, buffer, 0, kOxdSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    std::string text;
    session->GetLastErrorGenericText(code, text, 0);
    jm_.log.write("JobManager: OXD at %s not reached for a grant of job %lld: %s", address.c_str(),
                  static_cast<long long>(d.grant.jobId), text.c_str());
    // Resetting leaves an empty entry under this address, which makes the next grant for it
    // connect and prove itself anew.
    session.reset();
    return -2;
  }
  JMNWPeerStreamGrantReply reply;
  std::memset(&reply, 0, sizeof reply);
  oxsDatabuf_v2 replyBuffer;
  replyBuffer.setExternalBuffer(&reply, sizeof reply);
  unsigned long type = 0;
  bool timedOut = false;
  error = session->ReceiveXDRMessage(type, replyBuffer, nullptr, 0, kOxdSeconds, timedOut);
  if (error.IsError() || timedOut || type != JMNWPeerStreamGrantReply::kType) {
    // Whatever OXD made of the grant, this session's next answer could be
    // this one's: start afresh.
    jm_.log.write("JobManager: no answer from OXD at %s to the grant for [%s]", address.c_str(),
                  field(d.grant.requestId, sizeof d.grant.requestId).c_str());
    if (!error.IsError()) session->FreeReceivedMessage(type, replyBuffer);
    session.reset();
    return -2;
  }
  session->FreeReceivedMessage(type, replyBuffer);
  if (reply.errorCode != 0)
    jm_.log.write("JobManager: OXD refused the grant for [%s]: %d %s",
                  field(d.grant.requestId, sizeof d.grant.requestId).c_str(), reply.errorCode,
                  field(reply.errorText, sizeof reply.errorText).c_str());
  // A refusal is a complete exchange, so the session is kept. The nonzero code still makes
  // deliverFront take back the streams of the grant.
  return reply.errorCode;
}

}  // namespace oxpeers
