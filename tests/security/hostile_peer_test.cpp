// The client library against a peer that does not play its part: one that
// accepts connections and never answers the hello holds a caller no longer
// than the configured response time-out, and a refused hello leaves the
// peer's own reason in the job's log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "jobclient/oxJobClnt.h"
#include "platform/MDTime.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/OxSessionServer.h"
#include "support/PeerFixture.h"

namespace oxtest {
namespace {

class NoHandler : public oxnet::SessionHandler {
 public:
  void onMessage(oxnet::ServerSession&, const oxnet::ReceivedMessage&) override {}
};

// A socket that listens and never accepts: the kernel completes the
// connection, nobody ever answers.
class DeafListener {
 public:
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DeafListener() { ::close(fd_); }
  std::string address() const {
    return "127.0.0.1*deaf*" + std::to_string(port_) + "*" + std::to_string(port_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class HostilePeerTest : public PeerFixture {};

TEST_F(HostilePeerTest, AHelloNeverAnsweredWaitsOnlyTheResponseTimeOut) {
  setSetting("Session", "nJobManagerResponseTimeout", "1");
  DeafListener deaf;
  ASSERT_NE(deaf.port(), 0);
  COxNetwork session;
  bool failed = false;
  const auto begun = std::chrono::steady_clock::now();
  // The caller's own bound (300 s, as the library passes) is not what holds.
  EXPECT_TRUE(session.Attach_RemoteService(deaf.address().c_str(), "JobManager", "c", 300, failed)
                  .IsError());
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(failed);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  long code = 0;
  std::string text;
  session.GetLastErrorGenericText(code, text, 0);
  EXPECT_EQ(code, ETIMEDOUT) << text;
}

TEST_F(HostilePeerTest, ARefusedHelloIsLoggedWithThePeersReason) {
  NoHandler handler;
  oxnet::OxSessionServer::Options o;
  o.services = {"JobManager"};
  o.maxConnections = 0;  // every hello is refused: "too many connections"
  oxnet::OxSessionServer full(handler, o);
  ASSERT_TRUE(full.start());
  const oxpeers::CreatedJob job = createJob();
  // The library's retry schedule runs on the replaceable clock, in no time.
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  OXJobClient client;
  ASSERT_TRUE(client.initialize(full.mangledAddress().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                                job.token.c_str()));
  EXPECT_FALSE(client.isJobRunningToJM(job.jobId, job.token.c_str()));
  EXPECT_TRUE(debugLogContains("Failed to get session to Job Manager: "));
  EXPECT_TRUE(debugLogContains("too many connections"));
  OXJobClient::terminateAllSessions();
}

}  // namespace
}  // namespace oxtest
