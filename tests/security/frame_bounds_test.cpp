// What one frame from outside may cost its receiver: a length above the bound
// ends the session on the header alone, and no decode allocates more than a
// frame may carry, however its element records expand in memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/COxNetwork.h"
#include "platform/net/SessionHello.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/XdrBytes.h"
#include "platform/wire/records/BackupRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

using Clock = std::chrono::steady_clock;

// A payload of JMNWUpdateAssociationReq with `count` elements of 32 wire
// bytes each (empty text); in memory each takes 288.
std::vector<uint8_t> associations(uint32_t count) {
  std::vector<uint8_t> p(4 + size_t{count} * 32, 0);
  oxwire::putBig32(p.data(), count);
  return p;
}

TEST(DecodeBudget, ElementRecordsMayNotExpandBeyondAFrame) {
  const oxwire::RecordDesc* d = oxwire::findRecord(JMNWUpdateAssociationReq::kType);
  ASSERT_NE(d, nullptr);
  const size_t limit = oxwire::kMaxFrameLength - 8;
  struct Case {
    uint32_t count;
    bool decodes;
  } cases[] = {
      {static_cast<uint32_t>(limit / sizeof(JMNWUpdateAssociation)), true},       // just fits
      {static_cast<uint32_t>(limit / sizeof(JMNWUpdateAssociation)) + 1, false},  // one more
      {500000, false},  // ~16 MiB on the wire, ~144 MiB in memory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::vector<uint8_t> payload = associations(c.count);
    ASSERT_LE(payload.size(), limit) << "the payload itself fits in a frame";
    JMNWUpdateAssociationReq r;
    std::string why;
    const bool ok = oxwire::decodeRecord(*d, payload.data(), payload.size(), &r, sizeof r, &why);
    EXPECT_EQ(ok, c.decodes) << why;
    if (ok) {
      EXPECT_EQ(r.itemCount, c.count);
      oxwire::freeRecordMembers(*d, &r);
    } else {
      EXPECT_NE(why.find("larger than a frame"), std::string::npos) << why;
      EXPECT_EQ(r.items, nullptr);
    }
  }
}

// Reads one frame (length first) from a blocking socket; false at its end.
bool readFrame(int fd, std::vector<uint8_t>& frame) {
  uint8_t len[4];
  if (::recv(fd, len, 4, MSG_WAITALL) != 4) return false;
  frame.assign(oxwire::getBig32(len), 0);
  return ::recv(fd, frame.data(), frame.size(), MSG_WAITALL) == static_cast<ssize_t>(frame.size());
}

// Whether the other side has ended the connection within `ms`.
bool endedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  uint8_t b[64];
  ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> header(uint32_t length, uint32_t kind, uint32_t type) {
  std::vector<uint8_t> h(12);
  oxwire::putBig32(h.data(), length);
  oxwire::putBig32(h.data() + 4, kind);
  oxwire::putBig32(h.data() + 8, type);
  return h;
}

class FrameBoundsTest : public PeerFixture {
 protected:
  int connectRaw(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// The peers' receive side: the header of a frame that is too long (or too
// short) ends the connection at once, without waiting for what it announces;
// a length within the bound waits for its bytes.
TEST_F(FrameBoundsTest, APeerEndsTheSessionOnALengthOutOfBoundsAlone) {
  struct Case {
    uint32_t length;
    bool refused;
  } cases[] = {
      {oxwire::kMaxFrameLength + 1, true}, {0xFFFFFFFFu, true}, {0x80000000u, true},
      {oxwire::kMinFrameLength - 1, true}, {0, true},           {oxwire::kMaxFrameLength, false},
  };
  for (uint16_t port : {jobManager().port(), oxd().port()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(port) + " length " + std::to_string(c.length));
      int fd = connectRaw(port);
      ASSERT_GE(fd, 0);
      const std::vector<uint8_t> h = header(c.length, oxwire::kFrameHello, 0);
      ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
      EXPECT_EQ(endedWithin(fd, c.refused ? 2000 : 300), c.refused);
      ::close(fd);
    }
  }
}

// The client's receive side: a reply whose length is out of bounds is a
// receive error at once, not a wait for 4 GiB that never come.
TEST_F(FrameBoundsTest, AClientEndsTheSessionOnAReplyLengthOutOfBounds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  for (uint32_t bad : {oxwire::kMaxFrameLength + 1, 0xFFFFFFFFu, 4u}) {
    SCOPED_TRACE(bad);
    std::thread server([&] {
      int fd = ::accept(listener, nullptr, nullptr);
      std::vector<uint8_t> hello;
      if (fd < 0 || !readFrame(fd, hello)) return;
      std::vector<uint8_t> reply;
      oxnet::encodeHelloReply(oxnet::HelloReply{}, reply);
      std::vector<uint8_t> frame =
          header(static_cast<uint32_t>(reply.size() + 8), oxwire::kFrameHelloReply, 0);
      frame.insert(frame.end(), reply.begin(), reply.end());
      const std::vector<uint8_t> hostile = header(bad, oxwire::kFrameRecord, JMNWAck::kType);
      frame.insert(frame.end(), hostile.begin(), hostile.end());
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      // Held open: the client must not be waiting for an end of the stream.
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 5000);
      ::close(fd);
    });
    COxNetwork session;
    bool failed = true;
    const std::string address = "127.0.0.1*peer*" + std::to_string(port) + "*0";
    ASSERT_FALSE(session.Attach_RemoteService(address.c_str(), "JobManager", "client1", 5, failed)
                     .IsError());
    JMNWAck ack{};
    oxsDatabuf_v2 buf;
    buf.setExternalBuffer(&ack, sizeof ack);
    unsigned long type = 0;
    bool timedOut = true;
    const auto start = Clock::now();
    EXPECT_TRUE(session.ReceiveXDRMessage(type, buf, nullptr, 0, 5, timedOut).IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(session.IsConnected());
    session.Disconnect(1, failed);  // ends the server's wait
    server.join();
  }
  ::close(listener);
}

}  // namespace
}  // namespace oxtest
