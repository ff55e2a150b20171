#pragma once
// OXD's watch over the agent processes registered with it. An agent that is
// killed or ends without unregistering would otherwise keep its job running
// for ever at the Job Manager, its registration, control area and
// semaphores at OXD, and make every stop wait out its time.
//
// A thread looks at the registered processes every check interval (on the
// process clock, so tests move it with theirs) and drops those that are gone
// (OxdControl::dropGoneProcesses); a stop looks at the job's processes first
// as well. For each job whose last process went, the Job Manager is told
// with JMNWPeerAgentGone; a notice it did not answer is sent again at the
// next check, so a Job Manager that was down hears of it when it is back.
//
// Thread-safety: every operation may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "peers/common/PeerLog.h"
#include "peers/common/PeerService.h"
#include "peers/oxd/OxdControl.h"

namespace oxpeers {

// The check interval when neither the options nor the settings name one
// (Base/nOxdAgentCheckIntervalMs), and the shortest accepted.
constexpr uint32_t kOxdAgentCheckDefaultMs = 5000;
constexpr uint32_t kOxdAgentCheckMinimumMs = 50;
// Notices kept for a Job Manager that does not answer; older ones go first.
constexpr size_t kOxdMaxPendingNotices = 4096;

class OxdAgentCheck {
 public:
  // `jobManagerAddress` is the mangled address the notices go to; empty:
  // the instance's central server (its Hubmaster host name, with the Job
  // Manager's default port when that names none), read at each send.
  // The notices go on sessions proved with `service`'s peer key, as every
  // record between the peers.
  OxdAgentCheck(OxdControl& control, PeerService& service, std::string jobManagerAddress,
                uint32_t intervalMs);
  ~OxdAgentCheck();  // stops
  OxdAgentCheck(const OxdAgentCheck&) = delete;
  OxdAgentCheck& operator=(const OxdAgentCheck&) = delete;

  void start();
  void stop();

  uint32_t intervalMs() const { return intervalMs_; }
  void setJobManagerAddress(const std::string& address);
  // Notices not yet answered by the Job Manager.
  size_t pendingNotices() const;
  // Checks done by the thread so far.
  uint64_t checks() const;

  // Queues a notice and wakes the thread to send it.
  void notify(const OxdGoneAgent& agent);

 private:
  void loop();
  void sendPending();
  // Sends one notice; false when the Job Manager did not answer it.
  bool send(const OxdGoneAgent& agent, std::string* why);
  std::string jobManagerAddress() const;

  OxdControl& control_;
  PeerService& service_;
  PeerLog& log_;
  const uint32_t intervalMs_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::string address_;
  std::deque<OxdGoneAgent> pending_;
  bool sendNow_ = false;
  bool stopping_ = false;
  uint64_t checks_ = 0;
  std::thread thread_;
};

// The check interval for an OXD: `optionMs` when not 0, else the instance's
// setting, else the default; never below the minimum.
uint32_t oxdAgentCheckInterval(uint32_t optionMs);

}  // namespace oxpeers
