// Session layer figures, each beside its raw baseline in the same run:
//   - one-way throughput of 560-byte backup progress records on a session
//     against raw TCP with one write per message of the same wire size;
//   - a request and its 16-byte reply against a raw TCP ping-pong of the same
//     sizes;
//   - taking and giving back a pooled session that is already open against a
//     plain mutex-guarded map lookup.
// The ratios are printed after the run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/OxSessionPoolServer.h"
#include "platform/net/OxSessionServer.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"

namespace {

// Answers JMNWIsJobRunningToJM61 with a JMNWAck (a 16-byte frame); takes
// everything else without a word.
class BenchHandler : public oxnet::SessionHandler {
 public:
  // Only the running check is answered. A progress record draws no reply, so in the one-way
  // benchmark no answer travels back on the session.
  void onMessage(oxnet::ServerSession& s, const oxnet::ReceivedMessage& m) override {
    if (m.type == JMNWIsJobRunningToJM61::kType) {
      JMNWAck ack{0};
      s.sendRecord(JMNWAck::kType, &ack, sizeof(ack));
    }
  }
};

// The handler is declared first because the server's initializer takes a reference to it, and
// members are built in declaration order. The lambda lets the options be filled in within that
// initializer. Its service name is the one that attach() and the pool benchmark ask for.
struct SessionPeer {
  BenchHandler handler;
  oxnet::OxSessionServer server{handler, [] {
                                  oxnet::OxSessionServer::Options o;
                                  o.services = {"JobManager"};
                                  return o;
                                }()};
  SessionPeer() { server.start(); }
};

// Built and started on first use and never deleted, so no destructor runs for it at exit. For that
// reason main stops the server itself.
SessionPeer& peer() {
  static SessionPeer* p = new SessionPeer;
  return *p;
}

// A raw TCP peer: either drains everything, or answers every `request`
// bytes with `reply` bytes.
class RawPeer {
 public:
  // The address is zeroed, so bind sees port 0 and the kernel picks a free port, which getsockname
  // reads back for connect(). The thread starts last, once the listening socket and the port are
  // set.
  RawPeer(size_t request, size_t reply) : request_(request), reply_(reply) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown wakes a thread blocked in accept, which then returns an error and ends run(), so
  // the join can finish. Clients must have closed their connections by then, because run() gets
  // back to accept only after recv reports the end of the current one.
  ~RawPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  // The caller owns the returned descriptor. Closing it is what lets run() leave this connection
  // and accept the next.
  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and the raw figure would include that wait.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }

 private:
  // Connections are served one after another on this single thread; a second one waits in the
  // listen backlog until the first is closed.
  void run() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::vector<char> buf(64 * 1024);
      std::vector<char> reply(reply_ ? reply_ : 1, 0);
      // TCP keeps no message boundaries, so bytes are counted across reads. With 100-byte
      // requests, a read of 250 gives two replies and leaves 50 pending for the next read.
      size_t pending = 0;
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // Drain mode. Skipping the loop below also matters for RawPeer(0, 0), where pending >=
        // request_ would hold forever.
        if (reply_ == 0) continue;
        pending += static_cast<size_t>(n);
        while (pending >= request_) {
          pending -= request_;
          // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise
          // SIGPIPE would end the whole benchmark process.
          if (::send(fd, reply.data(), reply_, MSG_NOSIGNAL) < 0) break;
        }
      }
      ::close(fd);
    }
  }
  // Bytes that make up one request; it has no effect when reply_ is 0.
  size_t request_;
  size_t reply_;
  int listen_;
  uint16_t port_;
  std::thread thread_;
};

// Encodes the record only to learn its length, then adds 12 bytes to the encoded size. The raw
// benchmarks size their messages with it. The lookup result is dereferenced directly, so the type
// must be one that findRecord knows.
size_t frameSize(uint32_t type, const void* record, size_t len) {
  std::vector<uint8_t> p;
  oxwire::encodeRecord(*oxwire::findRecord(type), record, len, p, nullptr);
  return 12 + p.size();
}

// Fields not set here stay zero. The session and the raw benchmark both start from this record, so
// they compare messages of the same content size.
JMNWBkpJobUpdate111 progressRecord() {
  JMNWBkpJobUpdate111 r{};
  r.jobId = 123456;
  r.streamNumber = 2;
  r.flags = 0x3f;
  return r;
}

// The first call of peer() starts the server, so it is running before the session attaches. Both
// benchmarks call this ahead of their timed loop.
void attach(COxNetwork& s) {
  bool failed = false;
  s.Attach_RemoteService(peer().server.mangledAddress().c_str(), "JobManager", "bench", 10, failed);
}

// The record and its buffer are prepared once, so the loop times the send call alone. Nothing
// waits for the peer: the figure is the rate at which the sender can hand messages over.
void BM_Session_OneWay560(benchmark::State& state) {
  COxNetwork s;
  attach(s);
  JMNWBkpJobUpdate111 r = progressRecord();
  oxsDatabuf_v2 buf(&r, sizeof(r));
  bool failed = false;
  for (auto _ : state) {
    s.SendXDRMessage(JMNWBkpJobUpdate111::kType, buf, 0, 300, failed);
    if (failed) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Session_OneWay560);

void BM_Raw_OneWay560(benchmark::State& state) {
  JMNWBkpJobUpdate111 r = progressRecord();
  // Static because the library may call this function several times while it looks for a suitable
  // iteration count. The peer and its thread are kept, and each call opens its own connection.
  static RawPeer raw(0, 0);
  int fd = raw.connect();
  // Only the length matters here, as the raw peer never looks at the bytes.
  std::vector<char> msg(frameSize(JMNWBkpJobUpdate111::kType, &r, sizeof(r)), 1);
  for (auto _ : state) {
    // A short count is an error too, since the iteration would otherwise be counted as a whole
    // message.
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
      state.SkipWithError("send failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_OneWay560);

void BM_Session_RoundTrip(benchmark::State& state) {
  COxNetwork s;
  attach(s);
  JMNWIsJobRunningToJM61 req{};
  req.jobId = 99;
  std::strcpy(req.jobToken, "token");
  oxsDatabuf_v2 out(&req, sizeof(req));
  unsigned char area[kAckReplyAreaSize];
  oxsDatabuf_v2 in(area, sizeof(area));
  bool failed = false;
  bool timedOut = false;
  unsigned long type = 0;
  for (auto _ : state) {
    s.SendXDRMessage(JMNWIsJobRunningToJM61::kType, out, 0, 300, failed);
    // The reply is taken before the next request goes out, so one exchange is in flight at a time
    // and an iteration is one round trip.
    CZuError e = s.ReceiveXDRMessage(type, in, nullptr, 0, 10, timedOut);
    if (failed || e.IsError()) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_Session_RoundTrip);

void BM_Raw_RoundTrip(benchmark::State& state) {
  JMNWIsJobRunningToJM61 req{};
  size_t request = frameSize(JMNWIsJobRunningToJM61::kType, &req, sizeof(req));
  // The peer keeps the request size from the first call, which holds for later calls because the
  // same record is encoded each time. The reply size must equal that of the reply array below.
  static RawPeer raw(request, 16);
  int fd = raw.connect();
  std::vector<char> msg(request, 1);
  char reply[16];
  for (auto _ : state) {
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    size_t got = 0;
    // The 16 bytes may arrive in pieces. Reading until all are in keeps the rest of this reply
    // from being taken for the start of the next one.
    while (got < sizeof(reply)) {
      ssize_t n = ::recv(fd, reply + got, sizeof(reply) - got, 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_Raw_RoundTrip);

void BM_Pool_GetRelease(benchmark::State& state) {
  std::string address = peer().server.mangledAddress();
  COxNetwork* s = nullptr;
  // One get and release ahead of the loop leaves an open session in the pool, so the connection
  // setup is not timed.
  OxSessionPoolServer::getSession(s, "JobManager", address.c_str(), "bench");
  OxSessionPoolServer::releaseSession(s, "JobManager");
  for (auto _ : state) {
    OxSessionPoolServer::getSession(s, "JobManager", address.c_str(), "bench");
    OxSessionPoolServer::releaseSession(s, "JobManager");
  }
}
BENCHMARK(BM_Pool_GetRelease);

void BM_MapLookup_GetRelease(benchmark::State& state) {
  // The baseline: the same two lock-guarded steps with no session behind them.
  std::string address = peer().server.mangledAddress();
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::vector<int>> map;
  // This single idle entry is what lets the loop use find() and back() unchecked: each iteration
  // puts back what it took.
  map[{"JobManager", address}].push_back(1);
  for (auto _ : state) {
    int v;
    {
      std::lock_guard<std::mutex> lock(m);
      // The key and its two strings are built anew for each lookup, so their cost is part of the
      // baseline.
      auto& idle = map.find({"JobManager", address})->second;
      v = idle.back();
      idle.pop_back();
    }
    benchmark::DoNotOptimize(v);
    {
      std::lock_guard<std::mutex> lock(m);
      map.find({"JobManager", address})->second.push_back(v);
    }
  }
}
BENCHMARK(BM_MapLookup_GetRelease);

void printSummary(const oxbench::RatioReporter& r) {
  // Throughput is the inverse of time, so the raw time comes first here: 2 us raw against 2.5 us
  // on a session gives 0.8. The round trip below compares times and has the session first.
  oxbench::RatioReporter::printRatio("one-way 560-byte throughput, session/raw",
                                     r.time("BM_Raw_OneWay560"), r.time("BM_Session_OneWay560"),
                                     "aim >= 0.7x");
  oxbench::RatioReporter::printRatio("round trip time, session/raw", r.time("BM_Session_RoundTrip"),
                                     r.time("BM_Raw_RoundTrip"), "aim <= 1.3x");
  oxbench::RatioReporter::printRatio("pooled session get+release, pool/map",
                                     r.time("BM_Pool_GetRelease"),
                                     r.time("BM_MapLookup_GetRelease"), "time ratio");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The pooled sessions are connections to the server of peer(), so they are ended before that
  // server stops.
  OxSessionPoolServer::terminateAllSessions("JobManager");
  peer().server.stop();
  return 0;
}
