#include "platform/net/OxSessionServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net/SessionHello.h"
#include "platform/wire/RecordDesc.h"
#include "platform/xml/CNMessageBase.h"

namespace oxnet {
namespace {

// A record of a type without a layout is handed over zeroed, in the size of
// the largest reply area a client reads.
constexpr size_t kUnknownRecordArea = 1040;
// How often the reading thread looks at the deadlines, and how long it stops
// accepting once out of descriptors.
constexpr int kTickMs = 100;
constexpr int kAcceptPauseMs = 100;
// Accepts per wake-up, so a storm of connections does not keep the reading
// thread from the ones it has.
constexpr int kAcceptBurst = 64;
// Of this many picks, one goes to a one-way frame when both kinds wait, so
// the one-way ones are slowed by answered requests but never stopped.
constexpr unsigned kOneWayTurn = 8;
// How long an established session must have been silent to give way to a
// new one when the server is full.
constexpr int64_t kIdleGivesWayMs = 1000;
// A receive buffer this large holds a large frame in progress, which counts
// against Options::receiveBudgetBytes.
constexpr size_t kLargeBuffer = 1 << 20;
// Bytes read from one connection per turn: a large frame arrives in slices,
// taking turns with the others, so the budget is checked between them.
constexpr size_t kReadSlice = 1 << 20;
constexpr int kSocketReceiveBuffer = 256 * 1024;
// Bytes of one-way frames a backlogged connection drops per turn (on a
// worker, after one of its frames); the frame after them is served as usual,
// so the connection takes turns with the others and nothing read is left
// unseen in its buffer.
constexpr size_t kDropSlice = 4u << 20;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client's address without its port, and whether it is this machine's
// loopback.
std::string clientAddress(const sockaddr_storage& ss, bool* loopback) {
  char host[NI_MAXHOST] = {};
  *loopback = false;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    *loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    *loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) != 0;
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  }
  return host;
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + serv;
}

// The uid column of the /proc/net/tcp line of the socket with local address
// `local` and remote address `remote` (both as the kernel prints them).
bool tcpSocketOwner(const std::string& local, const std::string& remote, uid_t* uid) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char l[64], r[64];
    unsigned long owner = 0;
    if (std::sscanf(line, " %*u: %63s %63s %*x %*s %*s %*s %lu", l, r, &owner) == 3 && local == l &&
        remote == r) {
      *uid = static_cast<uid_t>(owner);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

std::string procNetAddress(const sockaddr_in& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

}  // namespace

bool ServerSession::localPeerUid(uid_t* uid) const {
  const int fd = channel_.fd();
  sockaddr_storage peer{}, self{};
  socklen_t peerLen = sizeof peer, selfLen = sizeof self;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      peer.ss_family != AF_INET || self.ss_family != AF_INET)
    return false;
  // The client's socket is the one whose local end is our peer's address.
  return tcpSocketOwner(procNetAddress(reinterpret_cast<const sockaddr_in&>(peer)),
                        procNetAddress(reinterpret_cast<const sockaddr_in&>(self)), uid);
}

struct OxSessionServer::Connection {
  ServerSession session;
  std::string address;  // without the port, for the per-address bound
  bool loopback = false;
  bool helloDone = false;
  bool busy = false;   // a worker owns it (or it waits in a queue)
  bool waits = false;  // its frame's sender waits for the answer (set once, outside the lock)
  // The frame the reading thread found whole, for the worker.
  oxwire::FrameHeader header{};
  const uint8_t* payload = nullptr;
  int64_t acceptedAt = 0;
  int64_t lastActivity = 0;
  int64_t frameStartedAt = 0;  // 0: no frame begun
  // Since when each frame has found the next one already whole (0: it
  // caught up last time), and what was dropped while it was behind.
  int64_t behindSince = 0;
  bool dropping = false;
  uint64_t droppedFrames = 0;
  uint64_t droppedBytes = 0;
};

// Encodes into payload_, which is reused from call to call. A missing layout or a failed encode
// sends nothing, so the connection stays usable.
bool ServerSession::sendRecord(uint32_t type, const void* record, size_t length) {
  const oxwire::RecordDesc* desc = oxwire::findRecord(type);
  if (desc == nullptr) {
    lastError_ = "no record layout for type " + std::to_string(type);
    return false;
  }
  payload_.clear();
  std::string why;
  if (!oxwire::encodeRecord(*desc, record, length, payload_, &why)) {
    lastError_ = "cannot encode record: " + why;
    return false;
  }
  return sendFrame(oxwire::kFrameRecord, type, payload_.data(), payload_.size());
}

bool ServerSession::sendXml(CNMessageBase& message) {
  std::string text;
  if (!message.serialize(text)) {
    lastError_ = "cannot serialize the message";
    return false;
  }
  return sendFrame(oxwire::kFrameXml, message.getTagID(), text.data(), text.size());
}

bool ServerSession::sendFrame(uint32_t kind, uint32_t type, const void* payload, size_t size) {
  IoResult r =
      channel_.sendFrame(kind, type, static_cast<const uint8_t*>(payload), size, sendTimeoutMs_);
  if (!r.ok()) lastError_ = r.why;
  return r.ok();
}

bool ServerSession::sendRaw(const void* data, size_t size) {
  IoResult r = channel_.sendRaw(data, size, sendTimeoutMs_);
  if (!r.ok()) lastError_ = r.why;
  return r.ok();
}

OxSessionServer::OxSessionServer(SessionHandler& handler, Options options)
    : handler_(handler), options_(std::move(options)) {
  if (options_.workerThreads == 0) options_.workerThreads = 1;
}

OxSessionServer::~OxSessionServer() { stop(); }

// Names host and port twice: host alpha on port 9000 gives alpha*alpha*9000*9000. port_ is the
// bound port, so call this after start.
std::string OxSessionServer::mangledAddress() const {
  std::string p = std::to_string(port_);
  return options_.host + "*" + options_.host + "*" + p + "*" + p;
}

size_t OxSessionServer::openConnections() const { return open_.load(); }
size_t OxSessionServer::pendingHellos() const { return pending_.load(); }

void OxSessionServer::log(const std::string& line) {
  if (options_.log) options_.log(line);
}

bool OxSessionServer::start(std::string* why) {
  auto failWith = [&](const std::string& text) {
    if (why) *why = text;
    for (int* fd : {&listenFd_, &wakeFd_, &epollFd_, &reserveFd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return false;
  };
  if (listenFd_ >= 0) return failWith("already started");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(options_.port);
  int gai = ::getaddrinfo(options_.host.c_str(), portText.c_str(), &hints, &list);
  if (gai != 0)
    return failWith(std::string("cannot resolve ") + options_.host + ": " + ::gai_strerror(gai));
  std::string lastWhy = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 512) == 0) {
      listenFd_ = fd;
      break;
    }
    lastWhy = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (listenFd_ < 0)
    return failWith("cannot listen on " + options_.host + ":" + portText + ": " + lastWhy);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return failWith(std::string("eventfd: ") + std::strerror(errno));
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return failWith(std::string("epoll: ") + std::strerror(errno));
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listener; connections count from 1
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  listening_ = true;
  ev.data.u64 = UINT64_MAX;  // the wake descriptor
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  stopping_ = false;
  outOfDescriptors_ = false;
  acceptPausedUntil_ = 0;
  lastSweep_ = nowMs();
  readerTaken_ = false;
  idle_.clear();
  // One more than may run handlers: the reading thread keeps a frame only
  // when another thread is idle to read on, so one is always reading.
  idleSlots_.clear();
  for (size_t i = 0; i < options_.workerThreads + 1; ++i) {
    idleSlots_.push_back(std::make_unique<Idle>());
    Idle* slot = idleSlots_.back().get();
    workers_.emplace_back([this, slot] { workerLoop(*slot); });
  }
  return true;
}

void OxSessionServer::stop() {
  if (listenFd_ < 0 && workers_.empty()) return;
  stopping_ = true;
  // The wake descriptor, now readable, ends the reading thread's wait and
  // every wait of a handler's sends. Notified under the lock, so that no
  // worker between its check and its wait misses it.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
    (void)ignored;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty()) wake(takeIdle());
  }
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  std::vector<Connection*> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.clear();
    oneWay_.clear();
    for (auto& kv : connections_) all.push_back(kv.second.get());
  }
  for (Connection* c : all) closeConnection(c, "");
  for (int* fd : {&listenFd_, &wakeFd_, &epollFd_, &reserveFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void OxSessionServer::readEvents(Connection** mine) {
  epoll_event events[256];
  const int n = ::epoll_wait(epollFd_, events, 256, kTickMs);
  if (stopping_) return;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == 0) {
      acceptReady();
      continue;
    }
    if (id == UINT64_MAX) continue;
    readIfIdle(id, mine);
  }
  if (!deferred_.empty()) {
    std::vector<uint64_t> again;
    again.swap(deferred_);
    for (uint64_t id : again) readIfIdle(id, mine);
  }
  const int64_t now = nowMs();
  if (!listening_ && now >= acceptPausedUntil_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    listening_ = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  }
  if (now - lastSweep_ >= kTickMs) {
    sweepDeadlines();
    lastSweep_ = now;
  }
}

void OxSessionServer::readIfIdle(uint64_t id, Connection** mine) {
  Connection* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end() && !it->second->busy) c = it->second.get();
  }
  if (c) readReady(c, mine);
}

void OxSessionServer::acceptReady() {
  for (int i = 0; i < kAcceptBurst && !stopping_; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
      // Out of descriptors: the waiting connection would wake this loop for
      // ever. The reserve descriptor makes room to take it and close it, and
      // the listener rests a while.
      if (!outOfDescriptors_)
        log(std::string("out of descriptors (") + std::strerror(errno) +
            "): new connections are closed at once until some are free");
      outOfDescriptors_ = true;
      if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        const int excess = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (excess >= 0) {
          ::close(excess);
          dropped_++;
        }
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
      listening_ = false;
      acceptPausedUntil_ = nowMs() + kAcceptPauseMs;
      return;
    }
    if (outOfDescriptors_) {
      outOfDescriptors_ = false;
      log("descriptors are free again: accepting connections");
    }
    accepted_++;
    auto conn = std::make_unique<Connection>();
    conn->address = clientAddress(ss, &conn->loopback);
    Connection* evict = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!(conn->loopback && options_.loopbackExempt) && options_.maxPerAddress > 0 &&
          perAddress_[conn->address] >= options_.maxPerAddress) {
        ::close(fd);
        dropped_++;
        continue;
      }
      // The oldest connection still without a hello gives way: a client that
      // means to talk says hello at once.
      if (pending_.load() >= options_.maxPendingHellos) {
        for (auto& kv : connections_) {
          Connection* p = kv.second.get();
          if (!p->helloDone && !p->busy && (!evict || p->acceptedAt < evict->acceptedAt)) evict = p;
        }
      }
      ++perAddress_[conn->address];
      pending_++;
      conn->session.id_ = nextId_++;
    }
    if (evict) closeConnection(evict, "");
    // What the kernel takes on a connection's behalf before its sender is
    // held back: with the default autotuning a flooding client leaves
    // megabytes of records per connection to be served after it has gone.
    const int receiveBuffer = kSocketReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    conn->session.channel_.adopt(fd);
    conn->session.channel_.setWakeFd(wakeFd_);
    conn->session.peerAddress_ = peerName(fd);
    conn->session.sendTimeoutMs_ = options_.sendTimeoutMs;
    conn->acceptedAt = conn->lastActivity = nowMs();
    Connection* raw = conn.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_[raw->session.id_] = std::move(conn);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = raw->session.id_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) closeConnection(raw, "");
  }
}

// Reads what has arrived: a whole frame is dispatched to a worker, a broken
// connection is closed, and otherwise the connection waits for more input.
void OxSessionServer::takeNextFrame(Connection* c, size_t dropAtMost, Connection** mine) {
  size_t droppedNow = 0;
  for (;;) {
    oxwire::FrameHeader h{};
    const uint8_t* payload = nullptr;
    const size_t before = c->session.channel_.bufferSize();
    IoResult r = c->session.channel_.receiveFrame(0, &h, &payload, kReadSlice);
    buffered_ += c->session.channel_.bufferSize() - before;
    if (r.ok()) {
      const int64_t now = nowMs();
      if (c->behindSince == 0) {
        c->behindSince = now;
      } else if (options_.oneWayBacklogMs > 0 && now - c->behindSince >= options_.oneWayBacklogMs) {
        c->dropping = true;
      }
      if (c->dropping && droppedNow < dropAtMost && isOneWay(c, h)) {
        ++c->droppedFrames;
        c->droppedBytes += 4 + static_cast<uint64_t>(h.length);
        droppedNow += 4 + static_cast<size_t>(h.length);
        continue;
      }
      c->payload = payload;
      dispatch(c, h, mine);
      return;
    }
    if (r.status != IoResult::kTimeout) {
      if (c->dropping) reportDropped(c, "before it closed");
      c->session.lastError_ = r.why;
      closeConnection(c, "");
      return;
    }
    // Caught up: nothing whole waits.
    if (c->dropping) reportDropped(c, "until it caught up");
    c->behindSince = 0;
    rearm(c);
    return;
  }
}

bool OxSessionServer::isOneWay(const Connection* c, const oxwire::FrameHeader& h) const {
  return c->helloDone && h.kind != oxwire::kFrameHello && h.length < kLargeBuffer &&
         !handler_.awaitsAnswer(h.kind, h.type);
}

void OxSessionServer::reportDropped(Connection* c, const char* when) {
  log("connection " + c->session.peerAddress_ + " ('" + c->session.clientName_ +
      "'): one-way records arrived faster than they were served for " +
      std::to_string(options_.oneWayBacklogMs) + " ms: " + std::to_string(c->droppedFrames) +
      " of them (" + std::to_string(c->droppedBytes) + " bytes) dropped " + when);
  c->dropping = false;
  c->droppedFrames = c->droppedBytes = 0;
}

void OxSessionServer::readReady(Connection* c, Connection** mine) {
  // Large frames arriving side by side share a budget: past it, one that
  // has a large buffer already waits (unread, so TCP holds its sender) until
  // others are done, instead of the server holding them all at once.
  if (c->session.channel_.bufferSize() >= kLargeBuffer &&
      buffered_.load() > options_.receiveBudgetBytes) {
    deferred_.push_back(c->session.id_);
    return;
  }
  // Nothing is dropped here: that work is the workers', so that the reading
  // thread stays free for everyone's frames.
  takeNextFrame(c, 0, mine);
}

void OxSessionServer::dispatch(Connection* c, const oxwire::FrameHeader& h, Connection** mine) {
  c->header = h;
  const int64_t now = nowMs();
  // A large frame is served at once whatever its kind: its buffer is the
  // memory the receive budget counts, and it goes only once the frame is done.
  const bool waits = !isOneWay(c, h);
  Idle* idle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The times under the lock: a worker giving a full server's slot away
    // reads them for other connections.
    c->frameStartedAt = 0;
    c->lastActivity = now;
    c->busy = true;
    c->waits = waits;
    // The reading thread's first frame: whether it runs it itself is
    // decided once its wait's events are all read (workerLoop).
    if (mine != nullptr && *mine == nullptr) {
      *mine = c;
      return;
    }
    idle = queueFrame(c);
  }
  wake(idle);
}

OxSessionServer::Idle* OxSessionServer::queueFrame(Connection* c) {
  (c->waits ? answered_ : oneWay_).push_back(c);
  // A one-way frame past the bound is taken by the thread that ends one of
  // those running (serve); waking another for it would be in vain.
  return c->waits || oneWayRunning_ < options_.maxOneWayInFlight ? takeIdle() : nullptr;
}

OxSessionServer::Idle* OxSessionServer::takeIdle() {
  if (idle_.empty()) return nullptr;
  Idle* idle = idle_.back();
  idle_.pop_back();
  idle->woken = true;
  return idle;
}

void OxSessionServer::rearm(Connection* c) {
  bool armed = false;
  {
    // Under the lock: once it is not busy the deadline sweep may end it.
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = nowMs();
    c->lastActivity = now;
    if (c->frameStartedAt == 0 && c->session.channel_.bufferedBytes() > 0) c->frameStartedAt = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->session.id_;
    armed = ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c->session.channel_.fd(), &ev) == 0;
    if (armed) c->busy = false;
  }
  if (!armed) closeConnection(c, "");
}

void OxSessionServer::workerLoop(Idle& me) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto oneWayMayRun = [&] {
    return !oneWay_.empty() && oneWayRunning_ < options_.maxOneWayInFlight;
  };
  for (;;) {
    if (stopping_) return;
    if (!readerTaken_) {
      // This thread reads until it finds a frame it may run itself: one
      // with nothing queued before it, within the one-way bound, and with
      // another thread idle to read on meanwhile. Others go to the queues.
      readerTaken_ = true;
      Connection* mine = nullptr;
      Idle* idle = nullptr;
      for (;;) {
        lock.unlock();
        wake(idle);
        idle = nullptr;
        readEvents(&mine);
        lock.lock();
        if (stopping_) return;  // a kept connection is closed by stop()
        if (mine == nullptr) continue;
        const bool oneWay = !mine->waits;
        if (!idle_.empty() && answered_.empty() &&
            (!oneWay || (oneWay_.empty() && oneWayRunning_ < options_.maxOneWayInFlight)))
          break;
        idle = queueFrame(mine);
        mine = nullptr;
      }
      const bool oneWay = !mine->waits;
      if (oneWay) ++oneWayRunning_;
      // An idle thread wakes to read on; it takes the reading before any
      // queued frame, so one thread is always reading.
      readerTaken_ = false;
      idle = takeIdle();
      lock.unlock();
      wake(idle);
      serve(mine, oneWay);
      lock.lock();
      continue;
    }
    if (!answered_.empty() || oneWayMayRun()) {
      const bool oneWayTurn = ++picks_ % kOneWayTurn == 0;
      const bool oneWay = oneWayMayRun() && (answered_.empty() || oneWayTurn);
      std::deque<Connection*>& from = oneWay ? oneWay_ : answered_;
      Connection* c = from.front();
      from.pop_front();
      if (oneWay) ++oneWayRunning_;
      lock.unlock();
      serve(c, oneWay);
      lock.lock();
      continue;
    }
    me.woken = false;
    idle_.push_back(&me);
    me.wake.wait(lock, [&] { return me.woken || stopping_; });
    // Stopping, it may not have been woken (it came after stop() woke the
    // others): it leaves the list, so that nobody takes it for idle.
    if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
  }
}

void OxSessionServer::serve(Connection* c, bool oneWay) {
  afterFrame(c, serveFrame(c));
  if (oneWay) {
    Idle* idle = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --oneWayRunning_;
      // This thread takes the next queued frame itself once back in its
      // loop, unless it goes reading there or takes an answered frame first:
      // then another takes it.
      if (!oneWay_.empty() && (!readerTaken_ || !answered_.empty())) idle = takeIdle();
    }
    wake(idle);
  }
}

void OxSessionServer::afterFrame(Connection* c, bool keep) {
  if (!keep || stopping_ || c->session.closeRequested_) {
    closeConnection(c, "");
    return;
  }
  // Another frame already here goes to the back of the queue, so that one
  // connection's burst takes turns with the others.
  takeNextFrame(c, kDropSlice);
}

bool OxSessionServer::serveFrame(Connection* c) {
  if (!c->helloDone) {
    if (!hello(c)) return false;
    handler_.onOpen(c->session);
    return true;
  }
  return message(c);
}

bool OxSessionServer::hello(Connection* c) {
  ServerSession& s = c->session;
  const oxwire::FrameHeader& h = c->header;
  Hello hello;
  std::string why;
  HelloReply reply;
  if (h.kind != oxwire::kFrameHello || !decodeHello(c->payload, h.length - 8, &hello, &why)) {
    reply = {1, "the first message must be a valid hello"};
  } else if (hello.version != kProtocolVersion) {
    reply = {2, "protocol version " + std::to_string(hello.version) + " is not spoken here (1 is)"};
  } else if (std::find(options_.services.begin(), options_.services.end(), hello.service) ==
             options_.services.end()) {
    reply = {3, "service '" + hello.service + "' is not offered here"};
  } else {
    // Counted before the reply goes out, so that a client that has its reply
    // sees itself among the open connections.
    std::lock_guard<std::mutex> lock(mutex_);
    // Full: a session that has said nothing for a while gives way to one
    // that is saying hello (the reading thread ends it within a tick), so
    // idle sessions cannot lock clients out until their own time-out.
    bool room = open_.load() < options_.maxConnections;
    if (!room && options_.maxConnections > 0) {
      const int64_t now = nowMs();
      size_t idle = 0;
      for (auto& kv : connections_) {
        const Connection* o = kv.second.get();
        if (o->helloDone && !o->busy && o->frameStartedAt == 0 &&
            now - o->lastActivity >= kIdleGivesWayMs)
          ++idle;
      }
      if (idle > evictions_) {
        ++evictions_;
        room = true;
      }
    }
    if (!room) {
      reply = {1, "too many connections"};
    } else {
      reply = {0, "accepted"};
      s.service_ = hello.service;
      s.clientName_ = hello.clientName;
      c->helloDone = true;
      pending_--;
      open_++;
    }
  }
  std::vector<uint8_t> out;
  encodeHelloReply(reply, out);
  IoResult w = s.channel_.sendFrame(oxwire::kFrameHelloReply, 0, out.data(), out.size(),
                                    options_.sendTimeoutMs);
  if (reply.status != 0) {
    dropped_++;
    return false;
  }
  return w.ok();
}

bool OxSessionServer::message(Connection* c) {
  ServerSession& s = c->session;
  const oxwire::FrameHeader& h = c->header;
  ReceivedMessage m;
  m.kind = h.kind;
  m.type = h.type;
  m.payload = c->payload;
  m.payloadSize = h.length - 8;
  std::unique_ptr<CNMessageBase> xml;
  // Decoded records live here; 8-byte words keep every layout aligned.
  std::vector<uint64_t> area;
  bool decoded = false;
  if (h.kind == oxwire::kFrameRecord) {
    m.desc = oxwire::findRecord(h.type);
    size_t size = m.desc ? m.desc->size : kUnknownRecordArea;
    area.assign((size + 7) / 8, 0);
    m.record = area.data();
    m.recordSize = m.desc ? m.desc->size : 0;
    if (m.desc) {
      std::string why;
      if (!oxwire::decodeRecord(*m.desc, m.payload, m.payloadSize, m.record, m.desc->size, &why)) {
        s.lastError_ =
            "broken, because record " + std::to_string(h.type) + " does not decode: " + why;
        return false;
      }
      decoded = true;
    }
  } else if (h.kind == oxwire::kFrameXml) {
    xml.reset(CNMessageBase::createFromTagId(h.type));
    if (xml && !xml->unserialize(reinterpret_cast<const char*>(m.payload), m.payloadSize)) {
      s.lastError_ =
          "broken, because the XML message " + std::to_string(h.type) + " does not parse";
      return false;
    }
    m.xml = xml.get();
  } else {
    s.lastError_ = "broken, because frame kind " + std::to_string(h.kind) + " is not expected here";
    return false;
  }
  try {
    handler_.onMessage(s, m);
  } catch (...) {
    s.closeRequested_ = true;
  }
  if (decoded) oxwire::freeRecordMembers(*m.desc, m.record);
  return true;
}

void OxSessionServer::sweepDeadlines() {
  const int64_t now = nowMs();
  std::vector<std::pair<Connection*, std::string>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (; evictions_ > 0; --evictions_) {
      Connection* longest = nullptr;
      for (auto& kv : connections_) {
        Connection* o = kv.second.get();
        if (o->helloDone && !o->busy && o->frameStartedAt == 0 &&
            (!longest || o->lastActivity < longest->lastActivity))
          longest = o;
      }
      if (!longest) break;
      longest->frameStartedAt = -1;  // taken: not picked twice
      expired.emplace_back(longest, "idle, given way to a new session");
    }
    for (auto& kv : connections_) {
      Connection* c = kv.second.get();
      if (c->busy || c->frameStartedAt < 0) continue;
      if (!c->helloDone && now - c->acceptedAt >= options_.helloTimeoutMs) {
        expired.emplace_back(c, "");  // never a session: nothing to tell
      } else if (c->frameStartedAt != 0 && now - c->frameStartedAt >= options_.frameTimeoutMs) {
        expired.emplace_back(c, "a frame begun " + std::to_string(options_.frameTimeoutMs) +
                                    " ms ago did not arrive whole");
      } else if (c->helloDone && c->frameStartedAt == 0 && options_.idleTimeoutMs > 0 &&
                 now - c->lastActivity >= options_.idleTimeoutMs) {
        expired.emplace_back(
            c, "nothing arrived for " + std::to_string(options_.idleTimeoutMs) + " ms");
      }
    }
  }
  for (auto& e : expired) {
    dropped_++;
    closeConnection(e.first, e.second);
  }
}

void OxSessionServer::closeConnection(Connection* c, const std::string& why) {
  if (!why.empty()) c->session.lastError_ = "closed by the server: " + why;
  if (c->helloDone) handler_.onClose(c->session);
  std::unique_ptr<Connection> doomed;
  std::lock_guard<std::mutex> lock(mutex_);
  buffered_ -= c->session.channel_.bufferSize();
  c->session.channel_.close();  // also leaves the epoll set
  if (c->helloDone)
    open_--;
  else
    pending_--;
  auto a = perAddress_.find(c->address);
  if (a != perAddress_.end() && --a->second == 0) perAddress_.erase(a);
  auto it = connections_.find(c->session.id_);
  if (it != connections_.end()) {
    doomed = std::move(it->second);
    connections_.erase(it);
  }
}

}  // namespace oxnet
