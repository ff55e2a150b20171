// The server core under load and misuse: deadlines at every stage of a
// connection, connections without a hello kept apart, one frame in a handler
// per connection with answered requests first, waits that overlap, and a
// receive buffer that gives back what a large frame took.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/COxNetwork.h"
#include "platform/net/FrameChannel.h"
#include "platform/net/OxSessionServer.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/SingleThread.h"

namespace {

using oxnet::FrameChannel;
using oxnet::OxSessionServer;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// One-way frames are JMNWJobIdReset (no payload); requests are JMNWAck and
// are answered with the same record. `gate`, while closed, holds every
// request's handler until `gateOpensAt` of them are in handlers at once.
class CoreHandler : public oxnet::SessionHandler {
 public:
  void onMessage(oxnet::ServerSession& s, const oxnet::ReceivedMessage& m) override {
    if (m.type == JMNWJobIdReset::kType) {
      std::this_thread::sleep_for(std::chrono::milliseconds(oneWayMs));
      ++oneWay;
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++inHandlers;
      if (inHandlers > mostAtOnce) mostAtOnce = inHandlers;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return gateOpensAt == 0 || mostAtOnce >= gateOpensAt; });
      --inHandlers;
    }
    oneWayBeforeAnswer = oneWay.load();
    s.sendRecord(JMNWAck::kType, m.record, sizeof(JMNWAck));
  }
  bool awaitsAnswer(uint32_t, uint32_t type) const override { return type == JMNWAck::kType; }

  std::mutex mutex;
  std::condition_variable changed;
  int inHandlers = 0;
  int mostAtOnce = 0;
  int gateOpensAt = 0;
  int oneWayMs = 0;
  std::atomic<int> oneWay{0};
  std::atomic<int> oneWayBeforeAnswer{0};
};

class ServerCoreTest : public ::testing::Test {
 protected:
  void start(const std::function<void(OxSessionServer::Options&)>& adjust = nullptr) {
    OxSessionServer::Options o;
    o.services = {"JobManager"};
    if (adjust) adjust(o);
    server = std::make_unique<OxSessionServer>(handler, o);
    std::string why;
    ASSERT_TRUE(server->start(&why)) << why;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      handler.gateOpensAt = 0;
    }
    handler.changed.notify_all();
    if (server) server->stop();
  }
  // A raw connection that has said hello and read its reply.
  bool helloOn(FrameChannel& raw) {
    if (!raw.connectTo("127.0.0.1", server->port(), 2000).ok()) return false;
    std::vector<uint8_t> hello;
    oxnet::encodeHello(oxnet::Hello{1, "JobManager", "raw"}, hello);
    if (!raw.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 2000).ok()) return false;
    oxwire::FrameHeader h{};
    const uint8_t* p = nullptr;
    return raw.receiveFrame(2000, &h, &p).ok() && h.kind == oxwire::kFrameHelloReply;
  }
  static bool closedByServer(FrameChannel& raw, int ms = 5000) {
    oxwire::FrameHeader h{};
    const uint8_t* p = nullptr;
    return raw.receiveFrame(ms, &h, &p).status == oxnet::IoResult::kBroken;
  }
  static bool request(COxNetwork& s, int32_t value) {
    JMNWAck ack{value};
    oxsDatabuf_v2 out(&ack, sizeof ack);
    bool failed = true;
    if (s.SendXDRMessage(JMNWAck::kType, out, 0, 5, failed).IsError() || failed) return false;
    JMNWAck reply{};
    oxsDatabuf_v2 in(&reply, sizeof reply);
    unsigned long type = 0;
    bool timedOut = true;
    return !s.ReceiveXDRMessage(type, in, nullptr, 0, 20, timedOut).IsError() &&
           reply.errorCode == value;
  }

  CoreHandler handler;
  std::unique_ptr<OxSessionServer> server;
};

// Each stage has its deadline: a connection silent before its hello, one
// that begins a frame and never ends it, and one idle after its hello all
// go; a session that keeps talking stays.
TEST_F(ServerCoreTest, EveryStageOfAConnectionHasItsDeadline) {
  start([](OxSessionServer::Options& o) {
    o.helloTimeoutMs = 300;
    o.frameTimeoutMs = 300;
    o.idleTimeoutMs = 600;
  });
  FrameChannel silent, halfFrame, idle;
  ASSERT_TRUE(silent.connectTo("127.0.0.1", server->port(), 2000).ok());
  ASSERT_TRUE(helloOn(halfFrame));
  ASSERT_TRUE(helloOn(idle));
  const uint8_t firstBytes[6] = {0, 0, 0, 20, 0, 0};  // a 24-byte frame, 6 bytes of it
  ASSERT_TRUE(halfFrame.sendRaw(firstBytes, sizeof firstBytes, 1000).ok());
  COxNetwork talking;
  bool failed = true;
  ASSERT_FALSE(
      talking.Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "c", 5, failed)
          .IsError());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread talker([&] {
    for (int i = 0; !done; ++i) {
      if (request(talking, i)) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto begun = Clock::now();
  // The half frame's deadline runs out though the connection has sent.
  EXPECT_TRUE(closedByServer(halfFrame));
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(idle));
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  done = true;
  talker.join();
  EXPECT_GE(answered.load(), 10);
  EXPECT_EQ(server->openConnections(), 1u);
  EXPECT_EQ(server->droppedConnections(), 3u);
}

// Connections that never say hello cannot take the places of sessions: past
// their own bound the oldest of them goes, and a client that says hello gets
// in whatever the number of silent ones.
TEST_F(ServerCoreTest, SilentConnectionsDoNotCrowdOutClientsThatSayHello) {
  start([](OxSessionServer::Options& o) {
    o.maxConnections = 4;
    o.maxPendingHellos = 8;
  });
  std::vector<std::unique_ptr<FrameChannel>> silent;
  for (int i = 0; i < 60; ++i) {
    silent.push_back(std::make_unique<FrameChannel>());
    ASSERT_TRUE(silent.back()->connectTo("127.0.0.1", server->port(), 2000).ok());
  }
  ASSERT_TRUE(eventually([&] { return server->acceptedConnections() == 60; }));
  EXPECT_TRUE(eventually([&] { return server->pendingHellos() <= 8u; }));
  std::vector<std::unique_ptr<COxNetwork>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<COxNetwork>());
    bool failed = true;
    EXPECT_FALSE(
        clients.back()
            ->Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "c", 5, failed)
            .IsError());
    EXPECT_TRUE(request(*clients.back(), i));
  }
  EXPECT_EQ(server->openConnections(), 4u);
}

// A hundred clients each waiting for the answer to a request whose handler
// waits (as on a store commit shared by all of them): they are all in their
// handlers at once, none queued behind another.
TEST_F(ServerCoreTest, AHundredWaitingRequestsAreServedSideBySide) {
  start();
  constexpr int kClients = 100;
  handler.gateOpensAt = kClients;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      COxNetwork s;
      bool failed = true;
      if (!s.Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "c", 5, failed)
               .IsError() &&
          request(s, i))
        ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(handler.mostAtOnce, kClients);
}

// One worker, twenty connections each with a backlog of one-way frames: a
// request that arrives after them is answered within a few turns, not after
// the whole backlog.
TEST_F(ServerCoreTest, AnAnsweredRequestIsNotQueuedBehindAOneWayFlood) {
  start([](OxSessionServer::Options& o) { o.workerThreads = 1; });
  handler.oneWayMs = 2;
  constexpr int kFlooders = 20, kEach = 50;
  std::vector<std::unique_ptr<COxNetwork>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<COxNetwork>());
    bool failed = true;
    ASSERT_FALSE(
        flooders.back()
            ->Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "f", 5, failed)
            .IsError());
    for (int k = 0; k < kEach; ++k) {
      oxsDatabuf_v2 none;
      ASSERT_FALSE(
          flooders.back()->SendXDRMessage(JMNWJobIdReset::kType, none, 0, 5, failed).IsError());
    }
  }
  COxNetwork client;
  bool failed = true;
  ASSERT_FALSE(
      client.Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "c", 5, failed)
          .IsError());
  EXPECT_TRUE(request(client, 7));
  EXPECT_LT(handler.oneWayBeforeAnswer.load(), kFlooders * kEach / 2);
  EXPECT_TRUE(eventually([&] { return handler.oneWay.load() == kFlooders * kEach; }, 20000));
}

// A connection whose one-way records come faster than they are served, for
// longer than the bound, has the rest of its backlog dropped as it is read,
// said in the log with their number, and its answered request behind them is
// served at once; every record is either handled or counted as dropped. One
// that the server keeps up with loses nothing however long it sends.
TEST_F(ServerCoreTest, AConnectionFarBehindDropsItsOneWayBacklogUntilItCatchesUp) {
  std::mutex logMutex;
  std::vector<std::string> lines;
  start([&](OxSessionServer::Options& o) {
    o.oneWayBacklogMs = 300;
    o.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      lines.push_back(line);
    };
  });
  const auto droppedSoFar = [&] {
    std::lock_guard<std::mutex> lock(logMutex);
    long n = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find("ms: ");
      if (line.find("dropped") != std::string::npos && at != std::string::npos)
        n += std::atol(line.c_str() + at + 4);
    }
    return n;
  };
  handler.oneWayMs = 5;
  constexpr int kSent = 2000;  // 10 s of handlers
  COxNetwork flooder;
  bool failed = true;
  ASSERT_FALSE(
      flooder.Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "f", 5, failed)
          .IsError());
  const auto begun = Clock::now();
  for (int k = 0; k < kSent; ++k) {
    oxsDatabuf_v2 none;
    ASSERT_FALSE(flooder.SendXDRMessage(JMNWJobIdReset::kType, none, 0, 5, failed).IsError());
  }
  EXPECT_TRUE(request(flooder, 11));
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(4));
  EXPECT_TRUE(eventually([&] { return handler.oneWay.load() + droppedSoFar() == kSent; }));
  EXPECT_GT(droppedSoFar(), 0);
  EXPECT_LT(handler.oneWay.load(), kSent);
  EXPECT_TRUE(request(flooder, 12));  // the session goes on

  {
    std::lock_guard<std::mutex> lock(logMutex);
    lines.clear();
  }
  handler.oneWay = 0;
  handler.oneWayMs = 0;
  COxNetwork steady;
  ASSERT_FALSE(
      steady.Attach_RemoteService(server->mangledAddress().c_str(), "JobManager", "s", 5, failed)
          .IsError());
  constexpr int kSteady = 30;  // one every 50 ms: 1.5 s, well past the bound
  for (int k = 0; k < kSteady; ++k) {
    oxsDatabuf_v2 none;
    ASSERT_FALSE(steady.SendXDRMessage(JMNWJobIdReset::kType, none, 0, 5, failed).IsError());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(request(steady, 13));
  EXPECT_EQ(handler.oneWay.load(), kSteady);
  EXPECT_EQ(droppedSoFar(), 0);
}

// After a large frame the buffer goes back to its first size, whatever the
// frames that follow.
TEST(FrameChannelBuffer, ALargeFrameDoesNotKeepItsBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FrameChannel writer, reader;
  writer.adopt(fds[0]);
  reader.adopt(fds[1]);
  std::vector<uint8_t> large(4 << 20, 0x5a);
  std::thread send([&] {
    writer.sendFrame(oxwire::kFrameRecord, 1, large.data(), large.size(), 5000);
    const uint8_t small[4] = {1, 2, 3, 4};
    writer.sendFrame(oxwire::kFrameRecord, 2, small, sizeof small, 5000);
  });
  oxwire::FrameHeader h{};
  const uint8_t* p = nullptr;
  ASSERT_TRUE(reader.receiveFrame(5000, &h, &p).ok());
  EXPECT_EQ(h.length - 8, large.size());
  EXPECT_GE(reader.bufferSize(), large.size());
  ASSERT_TRUE(reader.receiveFrame(5000, &h, &p).ok());
  EXPECT_EQ(h.type, 2u);
  EXPECT_LE(reader.bufferSize(), 64u * 1024);
  send.join();
}

}  // namespace

namespace {

// A full server takes a new session in place of one that has been silent
// for a while, so idle sessions cannot lock clients out; sessions that are
// all busy talking still refuse the newcomer.
TEST_F(ServerCoreTest, AFullServerTakesANewSessionInPlaceOfTheLongestIdle) {
  start([](OxSessionServer::Options& o) { o.maxConnections = 2; });
  const std::string address = server->mangledAddress();
  FrameChannel oldest, newer;
  ASSERT_TRUE(helloOn(oldest));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(helloOn(newer));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  COxNetwork fresh;
  bool failed = true;
  EXPECT_FALSE(fresh.Attach_RemoteService(address.c_str(), "JobManager", "c", 5, failed).IsError());
  EXPECT_TRUE(request(fresh, 3));
  EXPECT_TRUE(closedByServer(oldest));
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 2; }));
  EXPECT_TRUE(newer.isIdleAndAlive());
}

// A connection from `source` (any of 127/8 reaches this machine's loopback).
bool connectFrom(FrameChannel& raw, const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  raw.adopt(fd);
  return true;
}

// The bound on connections from one address: with loopback counted like any
// other address, the 257th connection from 127.0.0.1 is closed at once while
// 127.0.0.2 still gets a session, and a place given back is taken again. By
// default loopback is left out of the bound and the 257th stays.
TEST_F(ServerCoreTest, OneAddressHasAtMostItsBoundOfConnections) {
  for (const bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "loopback exempt" : "loopback counted");
    start([exempt](OxSessionServer::Options& o) {
      o.maxPendingHellos = 1024;
      if (!exempt) o.loopbackExempt = false;
    });
    const size_t bound = OxSessionServer::Options{}.maxPerAddress;
    std::vector<std::unique_ptr<FrameChannel>> held;
    for (size_t i = 0; i < bound; ++i) {
      held.push_back(std::make_unique<FrameChannel>());
      ASSERT_TRUE(connectFrom(*held.back(), "127.0.0.1", server->port()));
    }
    ASSERT_TRUE(eventually([&] { return server->pendingHellos() == bound; }));
    FrameChannel over;
    ASSERT_TRUE(connectFrom(over, "127.0.0.1", server->port()));
    if (exempt) {
      EXPECT_TRUE(eventually([&] { return server->pendingHellos() == bound + 1; }));
      EXPECT_EQ(server->droppedConnections(), 0u);
    } else {
      EXPECT_TRUE(closedByServer(over));
      // Counted just after its close.
      EXPECT_TRUE(eventually([&] { return server->droppedConnections() == 1u; }));
      EXPECT_EQ(server->pendingHellos(), bound);
    }
    // Another address is counted on its own: it says hello and is answered.
    FrameChannel other;
    ASSERT_TRUE(connectFrom(other, "127.0.0.2", server->port()));
    std::vector<uint8_t> hello;
    oxnet::encodeHello(oxnet::Hello{1, "JobManager", "other"}, hello);
    ASSERT_TRUE(other.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 2000).ok());
    oxwire::FrameHeader h{};
    const uint8_t* p = nullptr;
    ASSERT_TRUE(other.receiveFrame(2000, &h, &p).ok());
    EXPECT_EQ(h.kind, oxwire::kFrameHelloReply);
    EXPECT_TRUE(eventually([&] { return server->openConnections() == 1u; }));
    if (!exempt) {
      // A place given back is free for the same address again.
      held.front().reset();
      const size_t pendingAfterClose = bound - 1;
      ASSERT_TRUE(eventually([&] { return server->pendingHellos() == pendingAfterClose; }));
      FrameChannel again;
      ASSERT_TRUE(connectFrom(again, "127.0.0.1", server->port()));
      EXPECT_TRUE(eventually([&] { return server->pendingHellos() == bound; }));
      EXPECT_EQ(server->droppedConnections(), 1u);
    }
    server->stop();
    server.reset();
  }
}

}  // namespace

namespace {

// Out of descriptors, the listener takes the waiting connections into its
// reserve descriptor and closes them, says so once, and accepts again once
// descriptors are free. Run in a child process of its own: the limit is the
// whole process's.
TEST(ServerCoreDescriptors, OutOfDescriptorsTheExcessIsClosedAndSaidOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would use up";
#endif
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(0u, oxtest::otherThreads()) << "the child below runs a server";
  const pid_t child = fork();
  if (child == 0) {
    CoreHandler handler;
    std::mutex mutex;
    std::vector<std::string> lines;
    OxSessionServer::Options o;
    o.services = {"JobManager"};
    o.workerThreads = 2;
    o.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
    OxSessionServer server(handler, o);
    if (!server.start()) _exit(10);
    const uint16_t port = server.port();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const int probe = ::dup(0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);  // no descriptor left
    ::close(probe);
    // The limit holds before the parent may connect: a connection accepted
    // just before it would wait out the hello deadline instead.
    setrlimit(RLIMIT_NOFILE, &tight);
    if (::write(toParent[1], &port, sizeof port) != sizeof port) _exit(11);
    char go = 0;
    if (::read(toChild[0], &go, 1) != 1) _exit(12);  // the parent's connections were refused
    setrlimit(RLIMIT_NOFILE, &saved);
    if (::read(toChild[0], &go, 1) != 1) _exit(13);  // the parent's session worked
    server.stop();
    int outOf = 0, freeAgain = 0;
    for (const std::string& l : lines) {
      outOf += l.find("out of descriptors") != std::string::npos;
      freeAgain += l.find("free again") != std::string::npos;
    }
    _exit(outOf == 1 && freeAgain == 1 ? 0 : 20 + outOf);
  }
  ASSERT_GT(child, 0);
  uint16_t port = 0;
  ASSERT_EQ(::read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<FrameChannel>> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(std::make_unique<FrameChannel>());
    ASSERT_TRUE(refused.back()->connectTo("127.0.0.1", port, 2000).ok());
  }
  for (auto& c : refused) EXPECT_TRUE(eventually([&] { return c->peerHasGone(); }));
  ASSERT_EQ(::write(toChild[1], "1", 1), 1);
  const std::string address = "127.0.0.1*x*" + std::to_string(port) + "*0";
  COxNetwork s;
  bool failed = true;
  bool attached = false;
  for (int i = 0; i < 50 && !attached; ++i) {
    attached = !s.Attach_RemoteService(address.c_str(), "JobManager", "c", 5, failed).IsError();
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(attached);
  ASSERT_EQ(::write(toChild[1], "2", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// Reads every member of the record it is handed, so a frame decoded from a
// buffer that changed under it, or a record freed twice, shows.
class ReadingHandler : public oxnet::SessionHandler {
 public:
  void onMessage(oxnet::ServerSession&, const oxnet::ReceivedMessage& m) override {
    const auto* blob = static_cast<const JMNWSetXmlBlob*>(m.record);
    if (m.desc != nullptr && blob->xmlBlob != nullptr && blob->xmlBlob[0] == 'x') ++seen;
  }
  std::atomic<uint64_t> seen{0};
};

// A server stopped while clients flood it with one-way records: the frames
// still in handlers or queued are finished or dropped, and the server goes
// without touching a connection or a record after it is gone.
TEST(ServerCoreStop, StoppingUnderAOneWayFloodIsClean) {
  JMNWSetXmlBlob record{};
  std::string text(3000, 'x');
  record.xmlBlob = &text[0];
  std::vector<uint8_t> payload;
  std::string why;
  ASSERT_TRUE(oxwire::encodeRecord(*oxwire::findRecord(JMNWSetXmlBlob::kType), &record,
                                   sizeof record, payload, &why))
      << why;
  for (int round = 0; round < 40; ++round) {
    ReadingHandler handler;
    OxSessionServer::Options o;
    o.services = {"JobManager"};
    o.workerThreads = 8;
    OxSessionServer server(handler, o);
    ASSERT_TRUE(server.start(&why)) << why;
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 6; ++k) {
      clients.emplace_back([&] {
        FrameChannel raw;
        if (!raw.connectTo("127.0.0.1", server.port(), 2000).ok()) return;
        std::vector<uint8_t> hello;
        oxnet::encodeHello(oxnet::Hello{1, "JobManager", "flood"}, hello);
        if (!raw.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 2000).ok()) return;
        oxwire::FrameHeader h{};
        const uint8_t* p = nullptr;
        if (!raw.receiveFrame(2000, &h, &p).ok()) return;
        while (!done && raw.sendFrame(oxwire::kFrameRecord, JMNWSetXmlBlob::kType, payload.data(),
                                      payload.size(), 2000)
                            .ok()) {
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return handler.seen.load() >= 50; }));
    server.stop();
    EXPECT_EQ(server.openConnections(), 0u);
    done = true;
    for (auto& t : clients) t.join();
  }
}

}  // namespace
