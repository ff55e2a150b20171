#pragma once
// A TCP proxy for tests that sits between a client and a real peer on
// loopback and breaks the peer's side of the conversation in one chosen way:
// the frames the peer sends (after the first few, normally the hello reply)
// are delayed, cut, reset or trickled byte by byte. The client's bytes always
// go through unchanged. One thread per proxied connection; stop() ends them
// all and closes every descriptor the proxy opened.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxtest {

enum class Fault {
  kNone,               // pass everything
  kDelay,              // hold each faulted frame `delayMs` before passing it
  kSilent,             // drop every faulted frame: the answer never comes
  kResetBefore,        // reset the client's connection instead of the frame
  kResetInside,        // pass half of the frame, then reset
  kCloseInsideLength,  // pass two bytes of the frame's length, then close
  kSplitEveryByte,     // pass the frame one byte per send
};

class FaultProxy {
 public:
  FaultProxy(std::string peerHost, uint16_t peerPort);
  ~FaultProxy();  // stop()
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on an ephemeral loopback port. False with the reason.
  bool start(std::string* why = nullptr);
  // Closes the listener and every proxied connection, joins all threads.
  void stop();
  uint16_t port() const { return port_; }

  // Applies to frames of connections accepted from now on. Frames are
  // counted per connection from the peer's side; the first `skipFrames` pass
  // untouched (1: the hello reply).
  void setFault(Fault fault, int skipFrames = 1, int delayMs = 0);
  // Connections accepted so far, and how many frames of the peer were faulted.
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t faulted() const { return faulted_.load(); }

 private:
  struct Link;
  void acceptLoop();
  void serve(Link* link);

  const std::string peerHost_;
  const uint16_t peerPort_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> faulted_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  Fault fault_ = Fault::kNone;
  int skipFrames_ = 1;
  int delayMs_ = 0;
  std::vector<std::unique_ptr<Link>> links_;
};

// What a process holds that a leak would show: open descriptors, threads,
// and POSIX semaphore files of the instance's prefix in /dev/shm.
struct ProcessResources {
  size_t descriptors = 0;
  size_t threads = 0;
  size_t semaphores = 0;
  bool operator==(const ProcessResources& o) const {
    return descriptors == o.descriptors && threads == o.threads && semaphores == o.semaphores;
  }
  std::string describe() const;
};
ProcessResources countResources(const std::string& ipcPrefix);
// Counts until they come back to `expected` (connection threads of in-process
// peers end a moment after their client has gone) or `settleMs` passes;
// returns the last count.
// Counts once nothing has changed for `quietMs` (connections that just ended
// are gone), or after `settleMs` at most: the figures to compare against.
ProcessResources quietResources(const std::string& ipcPrefix, int quietMs = 300,
                                int settleMs = 3000);
ProcessResources settleResources(const std::string& ipcPrefix, const ProcessResources& expected,
                                 int settleMs = 3000);

}  // namespace oxtest
