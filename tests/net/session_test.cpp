// The session layer against a real server on loopback: the client session,
// the pool and the server side speak to each other over TCP; malformed input
// comes from raw sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/COxNetwork.h"
#include "platform/net/FrameChannel.h"
#include "platform/net/OxSessionPoolServer.h"
#include "platform/net/OxSessionServer.h"
#include "platform/net/SessionHello.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

using oxnet::OxSessionServer;
using oxnet::ReceivedMessage;
using oxnet::ServerSession;
using Clock = std::chrono::steady_clock;

// Waits for another thread's state; the bound only keeps a broken test from
// hanging.
bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  // The clock is the steady one, so a change of the system time neither cuts the wait short nor
  // stretches it.
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more look after the deadline: a condition that came true during the last 2 ms sleep still
  // counts, and with ms at 0 the predicate still runs once.
  return pred();
}

// Commands a test sends as the errorCode of a JMNWAck.
enum Command : int32_t {
  kEcho = 0,        // any other record: echoed back as it came
  kCloseNow = 1,    // the server closes the connection
  kNoAnswer = 2,    // nothing is sent back
  kRawReply = 3,    // the server writes the test's raw bytes, then maybe closes
  kStopReading = 4  // the handler blocks until released
};

// The server side of the tests. The client picks what it does by the command in a JMNWAck, so a
// test steers the server through the very connection it is testing. One instance serves all
// connections and outlives a server that a test replaces, so its counts run on across a restart
// and its members are atomic or read and written under the mutex while handlers run.
class ScriptedHandler : public oxnet::SessionHandler {
 public:
  void onMessage(ServerSession& s, const ReceivedMessage& m) override {
    {
      // Held for the push alone, so a handler that blocks or sends further down does not hold up
      // the handlers of other connections.
      std::lock_guard<std::mutex> lock(mutex);
      types.push_back(m.type);
    }
    // Counted before the command is carried out, so a test can see that a record has reached its
    // handler while that handler is still blocked in kStopReading.
    received++;
    // XML comes back as the parsed message written out again. A frame without a parsed message
    // gets no answer at all.
    if (m.kind == oxwire::kFrameXml) {
      if (m.xml) s.sendXml(*m.xml);
      return;
    }
    if (m.type == JMNWAck::kType) {
      int32_t cmd = static_cast<const JMNWAck*>(m.record)->errorCode;
      switch (cmd) {
        case kCloseNow:
          s.close();
          return;
        case kNoAnswer:
          return;
        case kRawReply: {
          std::vector<uint8_t> bytes;
          bool closeAfter;
          {
            // The bytes and the flag are copied as a pair under the lock and sent after it is let
            // go. A later setRaw cannot change them during the write, and a slow write does not
            // block the other handlers.
            std::lock_guard<std::mutex> lock(mutex);
            bytes = raw;
            closeAfter = closeAfterRaw;
          }
          // The bytes go out as they are, so a test that wants a well-formed frame has to put the
          // header into them itself.
          s.sendRaw(bytes.data(), bytes.size());
          if (closeAfter) s.close();
          return;
        }
        // Polls with no limit of its own: release has to be set by the test or by TearDown, or
        // this handler does not return.
        case kStopReading:
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ++released;
          return;
        // kEcho and whatever lies outside 1 to 4 end up here and are echoed below. A test can thus
        // send a number such as 9 or 21 and know its own reply by it.
        default:
          break;
      }
    }
    // A record with a known layout goes back from its decoded struct, so the echo exercises
    // decoding and encoding on the server. Without a layout there is no struct to encode, and the
    // payload bytes are returned unchanged.
    if (m.desc) {
      s.sendRecord(m.type, m.record, m.recordSize);
    } else {
      s.sendFrame(oxwire::kFrameRecord, m.type, m.payload, m.payloadSize);
    }
  }
  std::mutex mutex;
  std::vector<uint32_t> types;
  std::atomic<int> received{0};
  // To be called before the kRawReply command is sent, since the handler takes whatever is stored
  // when it runs. Both values change under one lock, so a handler cannot pair new bytes with an
  // old flag.
  void setRaw(std::vector<uint8_t> bytes, bool closeAfter) {
    std::lock_guard<std::mutex> lock(mutex);
    raw = std::move(bytes);
    closeAfterRaw = closeAfter;
  }
  std::vector<uint8_t> raw;
  bool closeAfterRaw = false;
  // Once true it stays true for the rest of the test, so a later kStopReading would return at
  // once.
  std::atomic<bool> release{false};
  std::atomic<int> released{0};  // handlers that waited for release and returned
};

// Gives each test a handler and a running server of its own. The session pool is reached through
// static calls and is not part of the fixture, so what a test leaves in it has to be cleared in
// TearDown, or the next test could find sessions to a server that is gone.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override {
    // The order matters. A handler held in kStopReading is let go first, because ending the pool's
    // sessions waits for the server to serve what was sent on them. The pool is emptied while the
    // server can still answer, and the server stops last.
    handler.release = true;
    OxSessionPoolServer::terminateAllSessions("JobManager");
    server->stop();
  }
  // Also called by a test to replace the server with one of another bound; the caller stops the
  // old server first. The address is read anew, so sessions attached afterwards reach the new
  // server.
  void startServer(size_t maxConnections = 64) {
    OxSessionServer::Options o;
    o.services = {"JobManager", "JobControlOXD"};
    o.maxConnections = maxConnections;
    o.sendTimeoutMs = 2000;
    server = std::make_unique<OxSessionServer>(handler, o);
    std::string why;
    // In SetUp a failure here keeps the test body from running. Called from a test body it ends
    // this function alone, and the test goes on.
    ASSERT_TRUE(server->start(&why)) << why;
    address = server->mangledAddress();
  }
  void attach(COxNetwork& s, const char* service = "JobManager") {
    // Preset to the opposite of what is expected, here and in the tests below, so the check passes
    // only if the call really writes the flag.
    bool failed = true;
    CZuError e = s.Attach_RemoteService(address.c_str(), service, "client1", 5, failed);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    ASSERT_FALSE(failed);
  }
  // True means that the send reported no error, not that the server has read the command; a test
  // that needs the effect waits for it. With retry, a session whose connection is gone is attached
  // again before the command is given up.
  static bool sendCommand(COxNetwork& s, int32_t cmd, bool retry = false) {
    JMNWAck ack{cmd};
    oxsDatabuf_v2 buf;
    // The buffer points at the local ack, which is enough because it is used for this one call and
    // not kept by the test.
    buf.setExternalBuffer(&ack, sizeof(ack));
    bool failed = true;
    CZuError e = retry ? s.SendMessageWithRetry(JMNWAck::kType, buf, 0, 5, failed)
                       : s.SendXDRMessage(JMNWAck::kType, buf, 0, 5, failed);
    return !e.IsError() && !failed;
  }
  static std::string lastText(const COxNetwork& s) {
    long code = 0;
    std::string text;
    s.GetLastErrorGenericText(code, text, 0);
    return text;
  }

  // Declared before the server, so it is destroyed after it: the server is given this handler by
  // its constructor and must not outlive it.
  ScriptedHandler handler;
  std::unique_ptr<OxSessionServer> server;
  std::string address;
};

// ---- hello ---------------------------------------------------------------

TEST_F(SessionTest, HelloAcceptedOpensTheSessionAndNamesTheClient) {
  COxNetwork s;
  attach(s);
  EXPECT_NE(s.IsConnected(), 0);
  // The server counts sessions on its own threads, so the count may lag behind what the client
  // already knows. That is why such counts are polled throughout these tests.
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 1; }));
  bool failed = true;
  EXPECT_FALSE(s.Disconnect(300, failed).IsError());
  EXPECT_FALSE(failed);
  EXPECT_EQ(s.IsConnected(), 0);
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 0; }));
}

TEST_F(SessionTest, HelloForAServiceNotOfferedIsRefusedWithTheServersText) {
  COxNetwork s;
  bool failed = false;
  CZuError e = s.Attach_RemoteService(address.c_str(), "NoSuchService", "c", 5, failed);
  EXPECT_TRUE(e.IsError());
  EXPECT_TRUE(failed);
  EXPECT_EQ(s.IsConnected(), 0);
  EXPECT_NE(lastText(s).find("not offered"), std::string::npos) << lastText(s);
  // Read without polling: once the client has its refusal, the connection must not count as an
  // open session.
  EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(SessionTest, HelloWithAnotherVersionIsRefusedAndClosed) {
  oxnet::FrameChannel raw;
  ASSERT_TRUE(raw.connectTo("127.0.0.1", server->port(), 2000).ok());
  std::vector<uint8_t> hello;
  // The first field is the version. The other raw connections send 1 and are accepted; 2 is what
  // gets this one refused.
  oxnet::encodeHello(oxnet::Hello{2, "JobManager", "c"}, hello);
  ASSERT_TRUE(raw.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 2000).ok());
  oxwire::FrameHeader h{};
  const uint8_t* p = nullptr;
  ASSERT_TRUE(raw.receiveFrame(2000, &h, &p).ok());
  ASSERT_EQ(h.kind, oxwire::kFrameHelloReply);
  oxnet::HelloReply reply;
  // The length in the header includes the 8 bytes of kind and type, so the payload is 8 bytes
  // shorter: a length of 20 leaves 12.
  ASSERT_TRUE(oxnet::decodeHelloReply(p, h.length - 8, &reply, nullptr));
  EXPECT_NE(reply.status, 0);
  EXPECT_EQ(raw.receiveFrame(2000, &h, &p).status,
            oxnet::IoResult::kBroken);  // closed by the server
}

TEST_F(SessionTest, AttachErrorsNameTheCause) {
  struct Case {
    std::string address;
    const char* expect;
  } cases[] = {
      {"", "no address"},
      {"not*a*valid*address*text", "is not host*name*port1*port2"},
      {"127.0.0.1*x*0*0", "no usable port"},
  };
  for (const Case& c : cases) {
    COxNetwork s;
    bool failed = false;
    EXPECT_TRUE(s.Attach_RemoteService(c.address.c_str(), "JobManager", "c", 1, failed).IsError())
        << c.address;
    EXPECT_TRUE(failed);
    EXPECT_NE(lastText(s).find(c.expect), std::string::npos) << c.address << ": " << lastText(s);
  }
  // Nobody listening: connection refused, reported with its errno.
  uint16_t port = server->port();
  server->stop();
  COxNetwork s;
  bool failed = false;
  std::string a = "127.0.0.1*127.0.0.1*" + std::to_string(port) + "*0";
  EXPECT_TRUE(s.Attach_RemoteService(a.c_str(), "JobManager", "c", 2, failed).IsError());
  long code = 0;
  std::string text;
  s.GetLastErrorGenericText(code, text, 0);
  EXPECT_EQ(code, ECONNREFUSED) << text;
}

TEST_F(SessionTest, ServerRefusesConnectionsOverItsBound) {
  server->stop();
  startServer(2);
  COxNetwork a, b, c;
  attach(a);
  attach(b);
  // Both sessions must be counted before the third client says hello, or the bound of 2 might not
  // be reached yet when it arrives.
  ASSERT_TRUE(eventually([&] { return server->openConnections() == 2; }));
  bool failed = false;
  // Both sessions have only just spoken, so neither has been silent long enough to give up its
  // place to a newcomer.
  EXPECT_TRUE(c.Attach_RemoteService(address.c_str(), "JobManager", "c", 5, failed).IsError());
  EXPECT_NE(lastText(c).find("too many connections"), std::string::npos) << lastText(c);
}

// ---- records ---------------------------------------------------------------

TEST_F(SessionTest, RecordsRoundTripWithFixedTextsAndAllocatedMembers) {
  COxNetwork s;
  attach(s);

  // Zeroed first, so the bytes behind the end of the copied texts are known and the whole struct
  // can be compared after the round trip.
  JMNWJobCompleteToJM61 done{};
  done.jobId = -42;
  done.opType = 4;
  done.jobStatus = 3;
  done.completionMode = 1;
  std::strcpy(done.applicationName, "backupAgent");
  std::strcpy(done.jobToken, "tok-123");
  oxsDatabuf_v2 buf(&done, sizeof(done));
  bool failed = true;
  ASSERT_FALSE(s.SendXDRMessage(JMNWJobCompleteToJM61::kType, buf, 0, 300, failed).IsError());
  JMNWJobCompleteToJM61 back;
  // Filled with a pattern that the sent record does not have, so a byte the receive fails to write
  // shows in the comparison.
  std::memset(&back, 0xAB, sizeof(back));
  oxsDatabuf_v2 in(&back, sizeof(back));
  unsigned long type = 0;
  bool timedOut = true;
  oxsHostProtocolHeader header;
  ASSERT_FALSE(s.ReceiveXDRMessage(type, in, &header, 0, 5, timedOut).IsError()) << lastText(s);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(type, JMNWJobCompleteToJM61::kType);
  EXPECT_EQ(header.word[1], JMNWJobCompleteToJM61::kType);
  EXPECT_EQ(0, std::memcmp(&done, &back, sizeof(done)));

  // Counted array plus blob: the receive allocates, FreeReceivedMessage frees.
  int64_t ids[3] = {7, 8, 9};
  char blob[] = "event text";
  JMNWUpdatePendingCauseLoc70 pc{};
  pc.jobCount = 3;
  pc.jobIds = ids;
  // The size of the array takes in the terminating zero, 11 bytes for these 10 characters, so the
  // blob arrives as a terminated string and can be compared as one.
  pc.eventLength = sizeof(blob);
  pc.eventBlob = blob;
  pc.customMessageId = -5;
  oxsDatabuf_v2 pcBuf(&pc, sizeof(pc));
  ASSERT_FALSE(
      s.SendMessageWithRetry(JMNWUpdatePendingCauseLoc70::kType, pcBuf, 0, 300, failed).IsError());
  JMNWUpdatePendingCauseLoc70 pcBack{};
  oxsDatabuf_v2 pcIn(&pcBack, sizeof(pcBack));
  ASSERT_FALSE(s.ReceiveXDRMessage(type, pcIn, nullptr, 0, 5, timedOut).IsError()) << lastText(s);
  ASSERT_EQ(pcBack.jobCount, 3u);
  // A pointer equal to the sender's array would mean that the address had travelled rather than
  // the elements. The receive must have allocated an array of its own.
  ASSERT_NE(pcBack.jobIds, ids);
  EXPECT_EQ(pcBack.jobIds[2], 9);
  ASSERT_EQ(pcBack.eventLength, sizeof(blob));
  EXPECT_STREQ(pcBack.eventBlob, "event text");
  EXPECT_EQ(pcBack.customMessageId, -5);
  // Takes the same type and buffer as the receive that filled them. It frees the allocated members
  // and sets them to null, while the struct itself remains the caller's.
  s.FreeReceivedMessage(type, pcIn);
  EXPECT_EQ(pcBack.jobIds, nullptr);
  EXPECT_EQ(pcBack.eventBlob, nullptr);
}

TEST_F(SessionTest, EmptyRecordAndReplyAreaLargerThanTheRecord) {
  COxNetwork s;
  attach(s);
  JMNWJobIdReset reset;
  // A record without fields has nothing to read, so a buffer of size 0 is valid here.
  oxsDatabuf_v2 buf(&reset, 0);
  bool failed = true;
  ASSERT_FALSE(s.SendXDRMessage(JMNWJobIdReset::kType, buf, 0, 300, failed).IsError())
      << lastText(s);
  // The acknowledged send reads every reply into a zeroed 1040-byte area.
  unsigned char area[kAckReplyAreaSize];
  // Not zero, so the zeros checked below can only come from the receive, which has to clear the
  // whole area and not just the part a record fills.
  std::memset(area, 0x5A, sizeof(area));
  oxsDatabuf_v2 in(area, sizeof(area));
  unsigned long type = 0;
  bool timedOut = true;
  ASSERT_FALSE(s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError()) << lastText(s);
  EXPECT_EQ(type, JMNWJobIdReset::kType);
  for (unsigned char c : area) ASSERT_EQ(c, 0);
}

TEST_F(SessionTest, UnknownTypeOrOversizedRecordArrivesAsTypeWithZeroedBuffer) {
  COxNetwork s;
  attach(s);
  struct Case {
    uint32_t type;
    std::vector<uint8_t> payload;
  } cases[] = {
      {0x13FFFF01u, {1, 2, 3, 4, 5, 6, 7, 8}},  // no layout known
      {JMNWJobCompleteToJM61::kType, {}},       // known, larger than the caller's 8 bytes
  };
  for (Case& c : cases) {
    // The payload is made here because it needs the encoder. It is a valid record, so what is
    // tested is the caller's 8-byte buffer being too small for it, not a decoding error.
    if (c.type == JMNWJobCompleteToJM61::kType) {
      JMNWJobCompleteToJM61 r{};
      r.jobId = 5;
      std::vector<uint8_t> p;
      std::string why;
      ASSERT_TRUE(oxwire::encodeRecord(*oxwire::findRecord(c.type), &r, sizeof(r), p, &why)) << why;
      c.payload = p;
    }
    std::vector<uint8_t> bytes;
    oxwire::appendFrameHeader(bytes, oxwire::kFrameRecord, c.type, c.payload.size());
    bytes.insert(bytes.end(), c.payload.begin(), c.payload.end());
    handler.setRaw(bytes, false);
    ASSERT_TRUE(sendCommand(s, kRawReply));
    // All bits set, so a zero afterwards proves that the buffer was cleared and not merely left
    // alone.
    uint64_t small = 0xFFFFFFFFFFFFFFFFull;
    oxsDatabuf_v2 in(&small, sizeof(small));
    unsigned long type = 0;
    bool timedOut = true;
    ASSERT_FALSE(s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError()) << lastText(s);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(small, 0u);
    // The frame itself was whole and has been read to its end, so the next one starts where it
    // should and the session can go on.
    EXPECT_NE(s.IsConnected(), 0);
  }
}

TEST_F(SessionTest, SendOfATypeWithoutLayoutFailsWithoutTouchingTheSession) {
  COxNetwork s;
  attach(s);
  uint32_t word = 1;
  oxsDatabuf_v2 buf(&word, sizeof(word));
  bool failed = false;
  EXPECT_TRUE(s.SendXDRMessage(0x13FFFF02u, buf, 0, 300, failed).IsError());
  EXPECT_TRUE(failed);
  EXPECT_NE(s.IsConnected(), 0);
  // A record shorter than its layout is refused as well.
  JMNWJobCompleteToJM61 r{};
  // The buffer claims 8 bytes although the struct is larger. The send must go by the stated size
  // and refuse before a byte is written, or the stream would be cut off inside a frame.
  oxsDatabuf_v2 shortBuf(&r, 8);
  EXPECT_TRUE(s.SendXDRMessage(JMNWJobCompleteToJM61::kType, shortBuf, 0, 300, failed).IsError());
  EXPECT_NE(s.IsConnected(), 0);
  EXPECT_TRUE(sendCommand(s, 77));  // the session is still usable
}

// ---- time-outs -------------------------------------------------------------

TEST_F(SessionTest, ReceiveTimesOutWithinItsBoundAndKeepsTheSession) {
  COxNetwork s;
  attach(s);
  // The connection stays open and silent, so the receive below can end by its time-out alone.
  ASSERT_TRUE(sendCommand(s, kNoAnswer));
  JMNWAck reply{};
  oxsDatabuf_v2 in(&reply, sizeof(reply));
  unsigned long type = 0;
  bool timedOut = false;
  auto t0 = Clock::now();
  CZuError e = s.ReceiveXDRMessage(type, in, nullptr, 0, 1, timedOut);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(e.IsTimeout()) << e.AsString();
  // The time-out is 1 s. The lower bound shows that the receive really waited, the upper one that
  // it did not wait much longer.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_NE(s.IsConnected(), 0);
  // Time-out 0 only looks at what is there.
  EXPECT_TRUE(s.ReceiveXDRMessage(type, in, nullptr, 0, 0, timedOut).IsError());
  EXPECT_TRUE(timedOut);
  // The reply to a command sent after the time-outs is the next thing read, which shows that
  // giving up did not leave the stream out of step.
  ASSERT_TRUE(sendCommand(s, 9));
  EXPECT_FALSE(s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
  EXPECT_EQ(reply.errorCode, 9);
}

TEST_F(SessionTest, SendToAPeerThatStopsReadingGivesUpWithinItsTimeOut) {
  COxNetwork s;
  attach(s);
  // While its handler blocks, the server takes no further frame from this connection, so the bytes
  // of the next send pile up in the socket buffers.
  ASSERT_TRUE(sendCommand(s, kStopReading));
  // One record far larger than what the socket buffers of both ends hold.
  std::vector<char> blob(12u * 1024u * 1024u, 'x');
  JMNWSetXmlBlob big{};
  // The record member is a C string, so the last of the 12582912 bytes has to be its terminator.
  blob.back() = '\0';
  big.xmlBlob = blob.data();
  oxsDatabuf_v2 buf(&big, sizeof(big));
  bool failed = false;
  auto t0 = Clock::now();
  CZuError e = s.SendXDRMessage(JMNWSetXmlBlob::kType, buf, 0, 1, failed);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(e.IsError());
  EXPECT_TRUE(failed);
  EXPECT_LT(took, std::chrono::seconds(4));
  long code = 0;
  std::string text;
  s.GetLastErrorGenericText(code, text, 0);
  // The code reported is the errno value, which tells a peer that stopped reading from one that
  // closed the connection.
  EXPECT_EQ(code, ETIMEDOUT) << text;
  EXPECT_EQ(s.IsConnected(), 0);  // a frame cut off part way cannot be resumed
}

// ---- malformed input -------------------------------------------------------

std::vector<uint8_t> frame(uint32_t n, uint32_t kind, uint32_t type, size_t payload) {
  std::vector<uint8_t> out;
  // Highest byte first: with n at 100 the shifts 24, 16, 8 and 0 give the bytes 0, 0, 0, 100.
  for (uint32_t v : {n, kind, type})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  out.insert(out.end(), payload, 0);
  return out;
}

TEST_F(SessionTest, MalformedFramesBreakTheSessionWithTheReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Needed where the frame stops short. With the connection left open, the client would wait for
    // the rest and report a time-out instead of a broken session.
    bool close;
    // The decoding cases rest on the one 4-byte field of a JMNWAck: a payload of 3 bytes is too
    // short for it, and one of 8 leaves 4 over.
    const char* expect;  // part of the last error text
  } cases[] = {
      {"length below 8", frame(4, 1, JMNWAck::kType, 0), false, "broken, because"},
      {"length above the limit", frame(oxwire::kMaxFrameLength + 1, 1, JMNWAck::kType, 0), false,
       "broken, because"},
      {"closed in the middle of a frame", frame(100, 1, JMNWAck::kType, 20), true,
       "in the middle of a frame"},
      {"closed inside the header", {0, 0, 0}, true, "in the middle of a frame"},
      {"payload does not decode", frame(8 + 3, 1, JMNWAck::kType, 3), false, "does not decode"},
      {"bytes left after the last field", frame(8 + 8, 1, JMNWAck::kType, 8), false,
       "does not decode"},
      {"unknown frame kind", frame(8, 9, 0, 0), false, "broken, because"},
      {"hello in an open session", frame(8, oxwire::kFrameHello, 0, 0), false, "broken, because"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COxNetwork s;
    attach(s);
    handler.setRaw(c.bytes, c.close);
    ASSERT_TRUE(sendCommand(s, kRawReply));
    JMNWAck reply{};
    oxsDatabuf_v2 in(&reply, sizeof(reply));
    unsigned long type = 0;
    bool timedOut = true;
    CZuError e = s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut);
    EXPECT_TRUE(e.IsError());
    // A break must be told apart from a time-out, because after a time-out the session can still
    // be used and after a break it cannot.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(s.IsConnected(), 0);
    EXPECT_NE(lastText(s).find(c.expect), std::string::npos) << lastText(s);
    // A broken session stays broken.
    bool failed = false;
    EXPECT_TRUE(s.SendXDRMessage(JMNWAck::kType, in, 0, 1, failed).IsError());
  }
}

TEST_F(SessionTest, ServerDropsAConnectionThatSendsMalformedFrames) {
  const std::vector<std::vector<uint8_t>> inputs = {
      frame(4, 1, JMNWAck::kType, 0),
      frame(oxwire::kMaxFrameLength + 1, 1, JMNWAck::kType, 0),
      frame(8 + 2, 1, JMNWAck::kType, 2),
      frame(8, 7, 0, 0),
  };
  for (const auto& bytes : inputs) {
    COxNetwork s;
    attach(s);
    // Waits for two things: the sessions of the round before are gone, and this round's session is
    // counted. The counts of 2 and 1 below build on that.
    ASSERT_TRUE(eventually([&] { return server->openConnections() == 1; }));
    oxnet::FrameChannel raw;
    // Write the bad bytes on the session's own connection through a dup of
    // nothing: simplest is a fresh raw connection with a valid hello.
    ASSERT_TRUE(raw.connectTo("127.0.0.1", server->port(), 2000).ok());
    std::vector<uint8_t> hello;
    oxnet::encodeHello(oxnet::Hello{1, "JobManager", "raw"}, hello);
    ASSERT_TRUE(raw.sendFrame(oxwire::kFrameHello, 0, hello.data(), hello.size(), 2000).ok());
    oxwire::FrameHeader h{};
    const uint8_t* p = nullptr;
    ASSERT_TRUE(raw.receiveFrame(2000, &h, &p).ok());
    ASSERT_TRUE(eventually([&] { return server->openConnections() == 2; }));
    ASSERT_TRUE(raw.sendRaw(bytes.data(), bytes.size(), 2000).ok());
    // The wait of 5 s ends early because the server closes the connection; kBroken is that close,
    // as opposed to the wait running out.
    EXPECT_EQ(raw.receiveFrame(5000, &h, &p).status, oxnet::IoResult::kBroken);
    EXPECT_TRUE(eventually([&] { return server->openConnections() == 1; }));
    // The other connection is unharmed.
    ASSERT_TRUE(sendCommand(s, 11));
    JMNWAck reply{};
    oxsDatabuf_v2 in(&reply, sizeof(reply));
    unsigned long type = 0;
    bool timedOut = true;
    EXPECT_FALSE(s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(reply.errorCode, 11);
  }
}

TEST_F(SessionTest, ServerDropsAClientThatSendsNoHello) {
  server->stop();
  OxSessionServer::Options o;
  o.services = {"JobManager"};
  // Far below the 5 s the client waits, so the connection ends by the server's deadline and not by
  // the client's.
  o.helloTimeoutMs = 200;
  server = std::make_unique<OxSessionServer>(handler, o);
  ASSERT_TRUE(server->start());
  oxnet::FrameChannel raw;
  ASSERT_TRUE(raw.connectTo("127.0.0.1", server->port(), 2000).ok());
  oxwire::FrameHeader h{};
  const uint8_t* p = nullptr;
  EXPECT_EQ(raw.receiveFrame(5000, &h, &p).status, oxnet::IoResult::kBroken);
}

// ---- retry -----------------------------------------------------------------

TEST_F(SessionTest, SendWithRetryReconnectsWhenThePeerHasClosed) {
  COxNetwork s;
  attach(s);
  ASSERT_TRUE(sendCommand(s, kCloseNow));
  // The server must have closed its end before the next send, or that send could still go out on
  // the old connection.
  ASSERT_TRUE(eventually([&] { return server->openConnections() == 0; }));
  int before = handler.received;
  ASSERT_TRUE(sendCommand(s, 21, /*retry=*/true)) << lastText(s);
  // One connection from the attach and one from the retry; a third would mean that it reconnected
  // more often than needed.
  EXPECT_EQ(server->acceptedConnections(), 2u);
  JMNWAck reply{};
  oxsDatabuf_v2 in(&reply, sizeof(reply));
  unsigned long type = 0;
  bool timedOut = true;
  ASSERT_FALSE(s.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError()) << lastText(s);
  EXPECT_EQ(reply.errorCode, 21);
  // Exactly one more record: the retry must not deliver the command twice.
  EXPECT_EQ(handler.received, before + 1);

  // Without retry the same situation is not mended: the record goes nowhere
  // or the send fails, but no new connection is made.
  ASSERT_TRUE(sendCommand(s, kCloseNow));
  ASSERT_TRUE(eventually([&] { return server->openConnections() == 0; }));
  // The result is left unchecked because a write to a connection the peer has closed can still
  // succeed locally. What counts is that no further connection appears.
  sendCommand(s, 22);
  EXPECT_EQ(server->acceptedConnections(), 2u);
}

TEST_F(SessionTest, SendWithRetryAfterDisconnectReattaches) {
  COxNetwork s;
  attach(s);
  bool failed = false;
  s.Disconnect(300, failed);
  EXPECT_FALSE(sendCommand(s, 5));
  // No address is passed, so the session has to attach again with what it kept from its first
  // attach.
  EXPECT_TRUE(sendCommand(s, 5, true)) << lastText(s);
  EXPECT_NE(s.IsConnected(), 0);
}

// ---- XML ---------------------------------------------------------------------

TEST_F(SessionTest, XmlMessageRoundTrip) {
  // The message classes must be registered before XML is received, since the receive has to turn a
  // tag into an object of the matching class.
  JobManager::RegisterSubsystem();
  COxNetwork s;
  attach(s);
  JobManager::JobInfoReq req;
  ASSERT_TRUE(req.setint64(1, JobManager::JobInfoReq::kTagId, JobManager::key::kRequestKind, 2));
  JobManager::QueryInfo q;
  // The value does not fit into 32 bits, so a job id cut down on the way would fail the comparison
  // at the end.
  ASSERT_TRUE(
      q.setint64(2, JobManager::QueryInfo::kTagId, JobManager::key::kJobId, 123456789012LL));
  ASSERT_TRUE(req.setlistobject(2, JobManager::JobInfoReq::kTagId, JobManager::key::kQueryInfo,
                                CNMessageList{q}));
  bool failed = true;
  ASSERT_FALSE(s.SendXMLMessage(&req, 0, 300, failed).IsError()) << lastText(s);
  unsigned long type = 0;
  CNMessageBase* back = nullptr;
  oxsHostProtocolHeader header;
  bool timedOut = true;
  ASSERT_FALSE(s.ReceiveXMLMessage(type, back, &header, 0, 5, timedOut).IsError()) << lastText(s);
  // The receive hands the object over to the caller. It is taken into the pointer before the
  // checks, so a failing assertion does not leak it.
  std::unique_ptr<CNMessageBase> owned(back);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(type, JobManager::JobInfoReq::kTagId);
  EXPECT_TRUE(*back == req);
}

TEST_F(SessionTest, XmlReceiveRefusesRecordsUnknownTagsAndBadText) {
  JobManager::RegisterSubsystem();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Whether the session is expected to be unusable afterwards: text that does not parse breaks
    // it, while a whole frame of the wrong kind or with an unknown tag is refused and the session
    // goes on.
    bool broken;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> rec;
    JMNWAck a{3};
    std::vector<uint8_t> p;
    oxwire::encodeRecord(*oxwire::findRecord(JMNWAck::kType), &a, sizeof(a), p, nullptr);
    oxwire::appendFrameHeader(rec, oxwire::kFrameRecord, JMNWAck::kType, p.size());
    rec.insert(rec.end(), p.begin(), p.end());
    cases.push_back({"a record", rec, false});
  }
  {
    std::string text = "<x/>";
    std::vector<uint8_t> f;
    oxwire::appendFrameHeader(f, oxwire::kFrameXml, 0x15FFFFFFu, text.size());
    f.insert(f.end(), text.begin(), text.end());
    cases.push_back({"unknown tag", f, false});
  }
  {
    std::string text = "<not closed";
    std::vector<uint8_t> f;
    oxwire::appendFrameHeader(f, oxwire::kFrameXml, JobManager::JobInfoReq::kTagId, text.size());
    f.insert(f.end(), text.begin(), text.end());
    cases.push_back({"text that does not parse", f, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COxNetwork s;
    attach(s);
    handler.setRaw(c.bytes, false);
    ASSERT_TRUE(sendCommand(s, kRawReply));
    unsigned long type = 0;
    CNMessageBase* m = reinterpret_cast<CNMessageBase*>(&type);  // must be overwritten
    bool timedOut = true;
    EXPECT_TRUE(s.ReceiveXMLMessage(type, m, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(s.IsConnected() == 0, c.broken);
  }
}

// ---- pool --------------------------------------------------------------------

TEST_F(SessionTest, PoolHandsTheReleasedSessionOutAgain) {
  COxNetwork* a = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "client1"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobManager"), 1u);
  COxNetwork* b = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(b, "JobManager", address.c_str(), "client1"));
  // The same object and still one accepted connection: the session was reused, not closed and
  // opened again.
  EXPECT_EQ(a, b);
  EXPECT_EQ(server->acceptedConnections(), 1u);
  // A second caller at the same time gets a connection of its own.
  COxNetwork* c = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(c, "JobManager", address.c_str(), "client1"));
  EXPECT_NE(c, b);
  EXPECT_EQ(server->acceptedConnections(), 2u);
  EXPECT_TRUE(OxSessionPoolServer::releaseSession(b, "JobManager"));
  EXPECT_TRUE(OxSessionPoolServer::releaseSession(c, "JobManager"));
  // Releasing what the pool did not give out is refused and leaves it alone.
  COxNetwork own;
  // Attached directly and not lent by the pool, so the pool has to refuse it without closing it.
  attach(own);
  EXPECT_FALSE(OxSessionPoolServer::releaseSession(&own, "JobManager"));
  EXPECT_FALSE(OxSessionPoolServer::releaseSession(nullptr, "JobManager"));
  EXPECT_NE(own.IsConnected(), 0);
}

TEST_F(SessionTest, PoolReplacesASessionWhosePeerHasGoneOrThatHasUnreadInput) {
  // The second value is 30, which is no command of its own, so the server echoes it and the reply
  // stays unread in the session.
  for (int32_t cmd : {static_cast<int32_t>(kCloseNow), static_cast<int32_t>(kEcho + 30)}) {
    SCOPED_TRACE(cmd);
    // Drops what the round before gave back, so the first getSession has to make a connection and
    // the count below starts from a known state.
    OxSessionPoolServer::terminateAllSessions("JobManager");
    uint64_t acceptedBefore = server->acceptedConnections();
    COxNetwork* a = nullptr;
    ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "client1"));
    ASSERT_TRUE(sendCommand(*a, cmd));  // the peer closes, or sends a reply nobody reads
    // The close or the reply must have reached this end before the release, or the pool would see
    // a session that still looks reusable.
    ASSERT_TRUE(eventually([&] { return !a->isReusable(); }));
    EXPECT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
    COxNetwork* b = nullptr;
    ASSERT_TRUE(OxSessionPoolServer::getSession(b, "JobManager", address.c_str(), "client1"));
    // One connection for the first session and one for its replacement. Just one would mean that
    // the spoiled session was lent again, and its next user would read a stale reply or a closed
    // connection.
    EXPECT_EQ(server->acceptedConnections(), acceptedBefore + 2);
    ASSERT_TRUE(sendCommand(*b, 31));
    JMNWAck reply{};
    oxsDatabuf_v2 in(&reply, sizeof(reply));
    unsigned long type = 0;
    bool timedOut = true;
    ASSERT_FALSE(b->ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(reply.errorCode, 31);
    OxSessionPoolServer::releaseSession(b, "JobManager");
  }
}

// A session ended by terminateAllSessions is closed once the server has
// served what was sent on it, so what the caller sends next on a new
// session (a job's completion after its phase's) cannot overtake it.
TEST_F(SessionTest, TerminateClosesAnIdleSessionOnceThePeerHasServedItsRecords) {
  COxNetwork* a = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "client1"));
  ASSERT_TRUE(sendCommand(*a, kStopReading));  // its handler waits for release
  ASSERT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
  // The handler must be running before the sessions are ended, so that there is a record being
  // served to wait for.
  ASSERT_TRUE(eventually([&] { return handler.received == 1; }));
  // Runs beside the call below, which is expected to block until this thread lets the handler go
  // after 100 ms.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handler.release = true;
  });
  OxSessionPoolServer::terminateAllSessions("JobManager");
  // Read with no polling right after the call returns: it is 1 only if the call waited for the
  // handler to finish.
  EXPECT_EQ(handler.released, 1);
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobManager"), 0u);
  releaser.join();
}

TEST_F(SessionTest, PoolNoticesAPeerThatWentWhileTheSessionWasIdle) {
  COxNetwork* a = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "client1"));
  ASSERT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
  uint16_t port = server->port();
  server->stop();  // the peer goes away while the session sits in the pool
  OxSessionServer::Options o;
  o.services = {"JobManager"};
  // The same port as before, so the address the pool knows leads to the new server.
  o.port = port;
  server = std::make_unique<OxSessionServer>(handler, o);
  ASSERT_TRUE(server->start());
  COxNetwork* b = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(b, "JobManager", address.c_str(), "client1"));
  ASSERT_TRUE(sendCommand(*b, 41));
  JMNWAck reply{};
  oxsDatabuf_v2 in(&reply, sizeof(reply));
  unsigned long type = 0;
  bool timedOut = true;
  ASSERT_FALSE(b->ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
  EXPECT_EQ(reply.errorCode, 41);
  // The new server counts from zero, so 1 means that the pool gave up the dead session and
  // connected once.
  EXPECT_EQ(server->acceptedConnections(), 1u);
  OxSessionPoolServer::releaseSession(b, "JobManager");
}

TEST_F(SessionTest, PoolClosesBrokenSessionsOnRelease) {
  COxNetwork* a = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "client1"));
  bool failed = false;
  a->Disconnect(300, failed);  // what a caller does after a receive time-out
  // True because the pool did lend this session, although it is then closed and not kept, as the
  // idle count shows.
  EXPECT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobManager"), 0u);
}

TEST_F(SessionTest, PoolFailsWhenNoConnectionCanBeMade) {
  // A value that is not null, so the null checked below has to be written by the failing call.
  COxNetwork* a = reinterpret_cast<COxNetwork*>(&a);
  EXPECT_FALSE(OxSessionPoolServer::getSession(a, "JobManager", "127.0.0.1*x*1*1", "c"));
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(OxSessionPoolServer::getSession(a, "JobManager", "", "c"));
  // The server does not offer this service, so the connection is made but its hello is refused;
  // the pool has to treat that as a failure too.
  EXPECT_FALSE(OxSessionPoolServer::getSession(a, "Refused", address.c_str(), "c"));
  EXPECT_EQ(a, nullptr);
}

TEST_F(SessionTest, TerminateAllSessionsClosesIdleNowAndLentOnRelease) {
  COxNetwork* a = nullptr;
  COxNetwork* b = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(a, "JobManager", address.c_str(), "c"));
  ASSERT_TRUE(OxSessionPoolServer::getSession(b, "JobManager", address.c_str(), "c"));
  // Another service keeps its sessions.
  COxNetwork* oxd = nullptr;
  ASSERT_TRUE(OxSessionPoolServer::getSession(oxd, "JobControlOXD", address.c_str(), "c"));
  ASSERT_TRUE(OxSessionPoolServer::releaseSession(oxd, "JobControlOXD"));
  ASSERT_TRUE(OxSessionPoolServer::releaseSession(a, "JobManager"));
  // Two sessions of JobManager, one of them idle and one still lent, and the idle one of
  // JobControlOXD. The counts below fall from 3 to 2, then 1 and 0, as these go one by one.
  ASSERT_TRUE(eventually([&] { return server->openConnections() == 3; }));

  OxSessionPoolServer::terminateAllSessions("JobManager");
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobManager"), 0u);
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 2; }));
  EXPECT_NE(b->IsConnected(), 0);  // still in use: closed when it comes back
  ASSERT_TRUE(OxSessionPoolServer::releaseSession(b, "JobManager"));
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobManager"), 0u);
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 1; }));
  EXPECT_EQ(OxSessionPoolServer::idleCount("JobControlOXD"), 1u);
  OxSessionPoolServer::terminateAllSessions("JobControlOXD");
  EXPECT_TRUE(eventually([&] { return server->openConnections() == 0; }));
}

// ---- concurrency -------------------------------------------------------------

TEST_F(SessionTest, ManyClientsAtOnceThroughThePool) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        COxNetwork* s = nullptr;
        if (!OxSessionPoolServer::getSession(s, "JobManager", address.c_str(), "c")) continue;
        // Different for each thread and round: thread 2 in round 5 sends 1000 + 100 + 5 = 1105. A
        // reply that reached the wrong session is thus noticed, and as the values start at 1000
        // none is taken for a command.
        int32_t value = 1000 + t * kRounds + i;
        JMNWAck ack{value};
        oxsDatabuf_v2 buf(&ack, sizeof(ack));
        bool failed = true;
        JMNWAck reply{};
        oxsDatabuf_v2 in(&reply, sizeof(reply));
        unsigned long type = 0;
        bool timedOut = true;
        if (!s->SendXDRMessage(JMNWAck::kType, buf, 0, 5, failed).IsError() &&
            !s->ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError() &&
            reply.errorCode == value)
          good++;
        // Reached after a failed exchange as well, so a session is not left on loan; the failure
        // shows in the count of good rounds.
        OxSessionPoolServer::releaseSession(s, "JobManager");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRounds);
  // A thread holds at most one session at a time and the pool connects when none is idle, so 8
  // threads need no more than 8 connections for their 400 rounds.
  EXPECT_LE(server->acceptedConnections(), static_cast<uint64_t>(kThreads));
}

TEST_F(SessionTest, StopEndsOpenConnectionsAndJoins) {
  COxNetwork a, b;
  attach(a);
  attach(b);
  ASSERT_TRUE(eventually([&] { return server->openConnections() == 2; }));
  server->stop();
  // Read without polling: when stop returns, the connections must already be gone.
  EXPECT_EQ(server->openConnections(), 0u);
  JMNWAck reply{};
  oxsDatabuf_v2 in(&reply, sizeof(reply));
  unsigned long type = 0;
  bool timedOut = true;
  EXPECT_TRUE(a.ReceiveXDRMessage(type, in, nullptr, 0, 5, timedOut).IsError());
  // The client must learn of the stop as a closed connection at once, not by waiting out its 5 s.
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(a.IsConnected(), 0);
}

}  // namespace
