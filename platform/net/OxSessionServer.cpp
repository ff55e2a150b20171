#include "platform/net/OxSessionServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  std::thread thread;
  std::atomic<bool> done{false};
  bool helloDone = false;
};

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
    : handler_(handler), options_(std::move(options)) {}

OxSessionServer::~OxSessionServer() { stop(); }

std::string OxSessionServer::mangledAddress() const {
  std::string p = std::to_string(port_);
  return options_.host + "*" + options_.host + "*" + p + "*" + p;
}

size_t OxSessionServer::openConnections() const { return open_.load(); }

bool OxSessionServer::start(std::string* why) {
  auto failWith = [&](const std::string& text) {
    if (why) *why = text;
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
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
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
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
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void OxSessionServer::stop() {
  if (listenFd_ < 0 && !acceptThread_.joinable()) return;
  stopping_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
    (void)ignored;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // The wake descriptor, now readable, ends every connection thread's wait.
  std::vector<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(connections_);
  }
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void OxSessionServer::reapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [](const std::unique_ptr<Connection>& c) { return !c->done; });
    for (auto f = it; f != connections_.end(); ++f) finished.push_back(std::move(*f));
    connections_.erase(it, connections_.end());
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void OxSessionServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    reapFinished();
    if (r < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t live = 0;
    for (auto& c : connections_)
      if (!c->done) ++live;
    if (live >= options_.maxConnections) {
      // Over the bound: the client reads this reply after its hello.
      FrameChannel ch;
      ch.adopt(fd);
      std::vector<uint8_t> payload;
      encodeHelloReply(HelloReply{1, "too many connections"}, payload);
      ch.sendFrame(oxwire::kFrameHelloReply, 0, payload.data(), payload.size(), 100);
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->session.channel_.adopt(fd);
    conn->session.channel_.setWakeFd(wakeFd_);
    conn->session.peerAddress_ = peerName(fd);
    conn->session.id_ = nextId_++;
    conn->session.sendTimeoutMs_ = options_.sendTimeoutMs;
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

bool OxSessionServer::hello(Connection* c) {
  ServerSession& s = c->session;
  oxwire::FrameHeader h{};
  const uint8_t* payload = nullptr;
  IoResult r = s.channel_.receiveFrame(options_.helloTimeoutMs, &h, &payload);
  if (!r.ok()) return false;
  Hello hello;
  std::string why;
  HelloReply reply;
  if (h.kind != oxwire::kFrameHello || !decodeHello(payload, h.length - 8, &hello, &why)) {
    reply = {1, "the first message must be a valid hello"};
  } else if (hello.version != kProtocolVersion) {
    reply = {2, "protocol version " + std::to_string(hello.version) + " is not spoken here (1 is)"};
  } else if (std::find(options_.services.begin(), options_.services.end(), hello.service) ==
             options_.services.end()) {
    reply = {3, "service '" + hello.service + "' is not offered here"};
  } else {
    reply = {0, "accepted"};
    s.service_ = hello.service;
    s.clientName_ = hello.clientName;
  }
  // Counted before the reply goes out, so that a client that has its reply
  // sees itself among the open connections.
  if (reply.status == 0) open_++;
  std::vector<uint8_t> out;
  encodeHelloReply(reply, out);
  IoResult w = s.channel_.sendFrame(oxwire::kFrameHelloReply, 0, out.data(), out.size(),
                                    options_.sendTimeoutMs);
  if (reply.status == 0 && !w.ok()) open_--;
  return reply.status == 0 && w.ok();
}

void OxSessionServer::serve(Connection* c) {
  ServerSession& s = c->session;
  bool opened = false;
  if (!stopping_ && hello(c)) {
    opened = true;
    handler_.onOpen(s);
    // Decoded records live here; 8-byte words keep every layout aligned.
    std::vector<uint64_t> area;
    while (!stopping_ && !s.closeRequested_) {
      oxwire::FrameHeader h{};
      const uint8_t* payload = nullptr;
      IoResult r = s.channel_.receiveFrame(-1, &h, &payload);
      if (!r.ok()) {
        s.lastError_ = r.why;
        break;
      }
      ReceivedMessage m;
      m.kind = h.kind;
      m.type = h.type;
      m.payload = payload;
      m.payloadSize = h.length - 8;
      std::unique_ptr<CNMessageBase> xml;
      bool decoded = false;
      if (h.kind == oxwire::kFrameRecord) {
        m.desc = oxwire::findRecord(h.type);
        size_t size = m.desc ? m.desc->size : kUnknownRecordArea;
        area.assign((size + 7) / 8, 0);
        m.record = area.data();
        m.recordSize = m.desc ? m.desc->size : 0;
        if (m.desc) {
          std::string why;
          if (!oxwire::decodeRecord(*m.desc, payload, m.payloadSize, m.record, m.desc->size,
                                    &why)) {
            s.lastError_ =
                "broken, because record " + std::to_string(h.type) + " does not decode: " + why;
            break;
          }
          decoded = true;
        }
      } else if (h.kind == oxwire::kFrameXml) {
        xml.reset(CNMessageBase::createFromTagId(h.type));
        if (xml && !xml->unserialize(reinterpret_cast<const char*>(payload), m.payloadSize)) {
          s.lastError_ =
              "broken, because the XML message " + std::to_string(h.type) + " does not parse";
          break;
        }
        m.xml = xml.get();
      } else {
        s.lastError_ =
            "broken, because frame kind " + std::to_string(h.kind) + " is not expected here";
        break;
      }
      try {
        handler_.onMessage(s, m);
      } catch (...) {
        s.closeRequested_ = true;
      }
      if (decoded) oxwire::freeRecordMembers(*m.desc, m.record);
    }
    handler_.onClose(s);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  s.channel_.close();
  if (opened) open_--;
  c->done = true;
}

}  // namespace oxnet
