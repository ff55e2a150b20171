/*
 * Runs one background thread that has the control object drop ended processes at each interval and
 * sends the queued notices to the Job Manager. notify() puts a notice in the queue and wakes
 * loop(), which calls sendPending(); that takes the whole queue, passes each notice to send() and
 * puts back what was not answered. The queue, the flags and the address are shared under mutex_,
 * which is released during process checks and network calls so that callers of notify() don't wait
 * for them.
 */
#include "peers/oxd/OxdAgentCheck.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "peers/common/PeerAuth.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/FXString.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/CoreRecords.h"
#include "peers/records/PeerControlRecords.h"

namespace oxpeers {

namespace {

// Also the limit for proving the session, sending and disconnecting; the wait for the answer has
// its own, longer one.
constexpr long kConnectSeconds = 10;
constexpr long kAnswerSeconds = 30;
// The thread looks at the clock this often in real time; with the real
// clock a check is at most this late.
constexpr uint32_t kWakeSliceMs = 100;

// Cuts text that is too long and always terminates it: "abcdef" in a field of 4 becomes "abc". The
// size must be at least 1.
void copyField(char* field, size_t size, const std::string& text) {
  std::strncpy(field, text.c_str(), size - 1);
  field[size - 1] = '\0';
}

}  // namespace

uint32_t oxdAgentCheckInterval(uint32_t optionMs) {
  long long ms = optionMs;
  if (ms == 0) {
    const OXPlatformInfo info;
    if (!info.getNumber("Base", "nOxdAgentCheckIntervalMs", ms) || ms <= 0)
      ms = kOxdAgentCheckDefaultMs;
  }
  // Limited while still 64 bits wide, so that a huge setting is not cut by the cast first. An
  // option of 10 gives 50, and anything above a day gives 86400000.
  return static_cast<uint32_t>(
      std::min<long long>(std::max<long long>(ms, kOxdAgentCheckMinimumMs), 24LL * 3600 * 1000));
}

OxdAgentCheck::OxdAgentCheck(OxdControl& control, PeerService& service,
                             std::string jobManagerAddress, uint32_t intervalMs)
    : control_(control),
      service_(service),
      log_(service.log()),
      intervalMs_(intervalMs),
      address_(std::move(jobManagerAddress)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// at the latest.
OxdAgentCheck::~OxdAgentCheck() { stop(); }

void OxdAgentCheck::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start while the thread exists does nothing. After stop() has joined it, the thread
  // can be started again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void OxdAgentCheck::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The mutex is free again by now: loop() needs it to come out of its wait, and joining with it
  // held would never end.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OxdAgentCheck::setJobManagerAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = address;
}

size_t OxdAgentCheck::pendingNotices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

uint64_t OxdAgentCheck::checks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

void OxdAgentCheck::notify(const OxdGoneAgent& agent) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kOxdMaxPendingNotices) {
      log_.error("OXD: notice of job %lld dropped: %zu notices wait for the Job Manager",
                 static_cast<long long>(pending_.front().jobId), pending_.size());
      pending_.pop_front();
    }
    pending_.push_back(agent);
    sendNow_ = true;
  }
  wake_.notify_all();
}

void OxdAgentCheck::loop() {
  // The first check comes one full interval after the start, not at once.
  int64_t due = oxplat::monotonicMs() + intervalMs_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // There is no predicate: a wake without cause does no harm, since the flags and the clock are
    // looked at again below.
    wake_.wait_for(lock, std::chrono::milliseconds(std::min(intervalMs_, kWakeSliceMs)));
    if (stopping_) break;
    const int64_t now = oxplat::monotonicMs();
    // A clock that went back (a test replaced it) starts the interval again.
    if (due - now > static_cast<int64_t>(intervalMs_)) due = now + intervalMs_;
    const bool checkDue = now >= due;
    if (!checkDue && !sendNow_) continue;
    // Cleared before the lock is let go, so a notice that arrives during the sending sets it again
    // and gets its own round.
    sendNow_ = false;
    lock.unlock();
    // Checked before sending, so that notices queued by this very check go out in the same round.
    if (checkDue) control_.dropGoneProcesses();
    sendPending();
    lock.lock();
    if (checkDue) {
      ++checks_;
      // Counted from the end of the work, so a slow send does not lead to checks back to back.
      due = oxplat::monotonicMs() + intervalMs_;
    }
  }
}

void OxdAgentCheck::sendPending() {
  std::vector<OxdGoneAgent> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  std::vector<OxdGoneAgent> unanswered;
  // After the first failure the rest are kept without being tried, so a Job Manager that is down
  // costs one timeout and not one for each notice. Of three notices with the second failing, the
  // first is done and the other two go back.
  for (const OxdGoneAgent& agent : batch) {
    std::string why;
    if (!unanswered.empty() || !send(agent, &why)) {
      // Kept in order; tried again at the next check.
      if (unanswered.empty())
        log_.warning("OXD: the Job Manager did not take the notice of job %lld: %s",
                     static_cast<long long>(agent.jobId), why.c_str());
      unanswered.push_back(agent);
    }
  }
  if (unanswered.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Put in front, because notices queued during the sending are newer.
  pending_.insert(pending_.begin(), unanswered.begin(), unanswered.end());
  while (pending_.size() > kOxdMaxPendingNotices) pending_.pop_back();
}

std::string OxdAgentCheck::jobManagerAddress() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!address_.empty()) return address_;
  }
  const OXPlatformInfo info;
  std::string host = info.getHubmasterHostName();
  std::string name, h;
  int port1 = 0, port2 = 0;
  // A host name that already carries a port is used as it is; a plain one gets the default port
  // below.
  if (DemangleHostName(host.c_str(), h, name, port1, port2) && port1 > 0) return host;
  if (host.empty()) return std::string();
  return MangleHostName(host.c_str(), host.c_str(), kJobManagerDefaultPort, kJobManagerDefaultPort);
}

bool OxdAgentCheck::send(const OxdGoneAgent& agent, std::string* why) {
  const std::string address = jobManagerAddress();
  if (address.empty()) {
    *why = "no central server is known (no Hubmaster host name in the settings)";
    return false;
  }
  JMNWPeerAgentGone notice{};
  notice.jobId = agent.jobId;
  notice.processId = agent.processId;
  copyField(notice.jobToken, sizeof notice.jobToken, agent.token);
  copyField(notice.processName, sizeof notice.processName, agent.processName);
  oxsDatabuf_v2 buffer(&notice, sizeof notice);

  COxNetwork network;
  bool failed = false;
  CZuError error =
      network.Attach_RemoteService(address.c_str(), "JobManager", "OXD", kConnectSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    network.GetLastErrorGenericText(code, *why, 0);
    *why = address + ": " + *why;
    return false;
  }
  if (!provePeerSession(network, service_.peerKey(), kConnectSeconds, why)) {
    *why = address + ": " + *why;
    return false;
  }
  error = network.SendXDRMessage(JMNWPeerAgentGone::kType, buffer, 0, kConnectSeconds, failed);
  if (error.IsError() || failed) {
    long code = 0;
    network.GetLastErrorGenericText(code, *why, 0);
    *why = address + ": " + *why;
    return false;
  }
  JMNWAck ack{};
  oxsDatabuf_v2 replyBuffer(&ack, sizeof ack);
  unsigned long type = 0;
  bool timedOut = false;
  error = network.ReceiveXDRMessage(type, replyBuffer, nullptr, 0, kAnswerSeconds, timedOut);
  bool ignored = false;
  // An answer of another type counts as none, so the notice stays queued.
  if (error.IsError() || timedOut || type != JMNWAck::kType) {
    *why = timedOut ? "no answer in time" : "no acknowledgement";
    network.Disconnect(kConnectSeconds, ignored);
    return false;
  }
  network.FreeReceivedMessage(type, replyBuffer);
  network.Disconnect(kConnectSeconds, ignored);
  // Any answer is final: a refusal (unknown job, another token) will not
  // change by asking again.
  log_.write(
      "OXD: told the Job Manager that the agent of job %lld is gone (process %lld, "
      "token [%s]): code %d",
      static_cast<long long>(agent.jobId), static_cast<long long>(agent.processId),
      maskToken(agent.token.c_str()).c_str(), ack.errorCode);
  return true;
}

}  // namespace oxpeers
