#pragma once
// The server side of sessions: listens on a TCP address, answers the hello,
// and hands every record or XML message of each connection to a handler that
// may answer on the same connection. Used by the reference peers and tests.
//
// How it holds its service under load: one thread at a time waits on every
// socket (epoll) and reads what arrives; a connection with a whole frame goes
// to a bounded pool of workers, which run the handler. The reading thread is
// one of the pool: when it finds a frame that may run at once and another
// thread is idle, it hands the reading to that thread and runs the handler
// itself, so a request costs no wake-up between reading and serving it.
// A connection has at most one frame in a handler at a time and is read
// again only after it, so a client that floods gets one turn per frame like
// everyone else, and TCP holds back the rest. Frames whose sender waits for
// an answer (the hello, and what SessionHandler::awaitsAnswer names) go
// before one-way frames.
// Every connection has a deadline at each stage: the hello, the rest of a
// frame once it has begun, and the time it may stay idle after the hello.
// Connections that have not said hello yet are counted apart, so they
// cannot take the established ones' places; past their bound the oldest is
// dropped. Out of descriptors, the listener accepts with a descriptor kept
// in reserve and closes the excess at once, logs it once, and pauses.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/FrameChannel.h"
#include "platform/wire/RecordCodec.h"

class CNMessageBase;

namespace oxwire {
struct RecordDesc;
}

namespace oxnet {

class OxSessionServer;

// One accepted connection, as seen by the handler. Its send operations may be
// called only inside the handler, on the worker running it.
class ServerSession {
 public:
  const std::string& service() const { return service_; }
  const std::string& clientName() const { return clientName_; }
  const std::string& peerAddress() const { return peerAddress_; }
  uint64_t id() const { return id_; }
  // The user owning the client's socket, when the client runs on this
  // machine and connected over IPv4 (looked up in /proc/net/tcp); false when
  // that cannot be known.
  bool localPeerUid(uid_t* uid) const;

  // Encodes and sends a record of `type` (the record as its C struct).
  bool sendRecord(uint32_t type, const void* record, size_t length);
  // Sends the message's XML text under its tag id.
  bool sendXml(CNMessageBase& message);
  // Sends a frame with the payload as given, or bytes with no framing at all
  // (for peers scripted to misbehave).
  bool sendFrame(uint32_t kind, uint32_t type, const void* payload, size_t size);
  bool sendRaw(const void* data, size_t size);
  // Ends the connection once the handler returns.
  void close() { closeRequested_ = true; }

  // Free slot for the handler's per-connection state.
  std::shared_ptr<void> userData;

  const std::string& lastError() const { return lastError_; }

 private:
  friend class OxSessionServer;
  FrameChannel channel_;
  std::string service_;
  std::string clientName_;
  std::string peerAddress_;
  uint64_t id_ = 0;
  int sendTimeoutMs_ = 30000;
  bool closeRequested_ = false;
  std::vector<uint8_t> payload_;
  std::string lastError_;
};

// One message received on a connection.
struct ReceivedMessage {
  uint32_t kind = 0;  // oxwire::kFrameRecord or oxwire::kFrameXml
  uint32_t type = 0;  // message type code or XML tag id
  // Records: the layout of the type (null when there is none: then `record`
  // is a zeroed buffer) and the decoded record. Its members are freed after
  // the handler returns.
  const oxwire::RecordDesc* desc = nullptr;
  void* record = nullptr;
  size_t recordSize = 0;
  // XML: the parsed message (null when no class is registered for the tag or
  // the text does not parse), deleted after the handler returns.
  CNMessageBase* xml = nullptr;
  // The payload as it arrived.
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // After an accepted hello.
  virtual void onOpen(ServerSession& session) { (void)session; }
  virtual void onMessage(ServerSession& session, const ReceivedMessage& message) = 0;
  // When the connection ends, whatever the reason.
  virtual void onClose(ServerSession& session) { (void)session; }
  // Whether the sender of a frame of this kind and type waits for its answer:
  // such frames are served before one-way ones. Called on the reading
  // thread; must not block.
  virtual bool awaitsAnswer(uint32_t kind, uint32_t type) const {
    (void)kind;
    (void)type;
    return false;
  }
};

class OxSessionServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;                  // 0: an ephemeral port, see port()
    std::vector<std::string> services;  // hello service names accepted
    size_t maxConnections = 256;        // established; more are refused in the hello reply
    // Connections that have not said hello yet; past it the oldest goes.
    size_t maxPendingHellos = 256;
    // Connections from one address (0: no bound).
    size_t maxPerAddress = 256;
    // Whether loopback addresses (127/8, ::1) are left out of that bound:
    // every local client has the same one there, and the bounds above hold.
    bool loopbackExempt = true;
    // Handlers that may run at once. A handler that waits (a store commit
    // shared by many requests, OXD waiting for a process to stop) holds its
    // worker, so this is how many such waits can overlap.
    size_t workerThreads = 128;
    // One-way frames in handlers at once. Their senders wait for nothing,
    // and their handlers mostly take the same store lock as everyone's: a
    // few at a time keep a flood of them from filling every worker and
    // queueing the answered requests behind them at that lock.
    size_t maxOneWayInFlight = 4;
    int helloTimeoutMs = 10000;  // from accept to a whole hello
    int frameTimeoutMs = 30000;  // from a frame's first byte to its last
    int idleTimeoutMs = 600000;  // after the hello, with nothing arriving
    int sendTimeoutMs = 30000;   // a reply the client does not read in time ends it
    // A connection whose frames have found the next one already waiting,
    // without a break, for this long sends one-way records faster than they
    // are served (in normal service a connection catches up within
    // milliseconds): its one-way frames are then dropped as they are read
    // (answered ones are still served) until it has caught up, with one log
    // line of how many. What TCP has taken from a sender, the server's and
    // the sender's buffers, is otherwise served at the handlers' pace long
    // after a flooding client has gone. 0: never.
    int oneWayBacklogMs = 10000;
    // Bytes all receive buffers may hold before a connection with a large
    // frame in progress waits for the others to finish theirs.
    size_t receiveBudgetBytes = 128u << 20;
    // Where the server's own lines go (refusals, descriptors); null: nowhere.
    std::function<void(const std::string&)> log;
  };

  OxSessionServer(SessionHandler& handler, Options options);
  ~OxSessionServer();  // stop()
  OxSessionServer(const OxSessionServer&) = delete;
  OxSessionServer& operator=(const OxSessionServer&) = delete;

  // Binds, listens and starts accepting. False with the reason.
  bool start(std::string* why = nullptr);
  // Closes the listener and every connection and joins all threads.
  void stop();

  uint16_t port() const { return port_; }
  // "host*host*port*port", what a client passes to Attach_RemoteService.
  std::string mangledAddress() const;
  // Connections that have passed the hello and not yet ended.
  size_t openConnections() const;
  // Connections accepted and not yet past their hello.
  size_t pendingHellos() const;
  // Connections accepted since start.
  uint64_t acceptedConnections() const { return accepted_.load(); }
  // Connections the server ended on a deadline or a bound since start.
  uint64_t droppedConnections() const { return dropped_.load(); }

 private:
  struct Connection;
  // One epoll wait of the reading thread and what it found. A whole frame
  // it may run itself is left in *mine (at most one), the rest queued.
  void readEvents(Connection** mine);
  // Runs the frame of a connection taken from a queue or kept by the reader.
  void serve(Connection* c, bool oneWay);
  void acceptReady();
  // Reads what has arrived on an idle connection (reading thread only).
  void readReady(Connection* c, Connection** mine);
  // readReady for the connection with this id, when it is open and idle.
  void readIfIdle(uint64_t id, Connection** mine);
  // Up to `dropAtMost` bytes of one-way frames are dropped first from a
  // connection that is far behind. `mine`: the reading thread's slot for a
  // frame it may keep (null: queue).
  void takeNextFrame(Connection* c, size_t dropAtMost, Connection** mine = nullptr);
  // Whether a frame's sender waits for nothing: the frames that may queue
  // behind answered ones and that are dropped from a backlogged connection.
  bool isOneWay(const Connection* c, const oxwire::FrameHeader& h) const;
  // Logs and clears what was dropped from a backlogged connection.
  void reportDropped(Connection* c, const char* when);
  // Hands a connection with a whole frame to the workers.
  void dispatch(Connection* c, const oxwire::FrameHeader& h, Connection** mine);
  // Runs one frame; false when the connection is to end.
  bool serveFrame(Connection* c);
  bool hello(Connection* c);
  bool message(Connection* c);
  // After a frame: queue it again, watch it again, or end it.
  void afterFrame(Connection* c, bool keep);
  void rearm(Connection* c);
  void closeConnection(Connection* c, const std::string& why);
  void sweepDeadlines();
  void log(const std::string& line);

  SessionHandler& handler_;
  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // stop() writes here: it ends every wait of the server
  int epollFd_ = -1;
  int reserveFd_ = -1;  // given up to accept and close one connection when out of descriptors
  bool listening_ = false;
  int64_t acceptPausedUntil_ = 0;
  int64_t lastSweep_ = 0;  // reading thread only
  bool outOfDescriptors_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> pending_{0};
  std::vector<std::thread> workers_;  // one of them reads at a time

  // A thread with nothing to do, waiting on a condition variable of its own
  // until it is handed the reading or a frame. One variable shared by every
  // idle thread made a wake-up wait until the threads woken before it had
  // run (the C library's condition variable does), and under a flood of
  // one-way frames the reading thread then stalled for milliseconds with the
  // lock held. One per thread, kept until stop() has joined them all, so a
  // thread may be signalled after the lock is released.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };
  // Takes the thread idle for the shortest time off the idle list, if any,
  // and marks it woken; with mutex_ held. Its signal (wake) goes after the
  // lock is released, so that it does not wake only to wait for the lock.
  Idle* takeIdle();
  // Queues a connection whose frame is whole and takes an idle thread to run
  // it when it may start now (the one to wake); with mutex_ held.
  Idle* queueFrame(Connection* c);
  static void wake(Idle* idle) {
    if (idle) idle->wake.notify_one();
  }
  void workerLoop(Idle& me);
  std::vector<std::unique_ptr<Idle>> idleSlots_;

  mutable std::mutex mutex_;  // guards everything below
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, size_t> perAddress_;
  std::deque<Connection*> answered_;  // whole frames whose senders wait
  std::deque<Connection*> oneWay_;
  unsigned picks_ = 0;
  bool readerTaken_ = false;  // a thread is the reading thread
  // Idle threads, the most recently idle last. A woken thread is taken off
  // at once, so each is woken once and the count is the threads free.
  std::vector<Idle*> idle_;
  size_t evictions_ = 0;
  size_t oneWayRunning_ = 0;
  std::atomic<size_t> buffered_{0};  // bytes held by every receive buffer
  std::vector<uint64_t> deferred_;  // large frames waiting for the budget (reading thread)  // idle
                                    // sessions to end for hellos taken over the bound
  uint64_t nextId_ = 1;
};

}  // namespace oxnet
