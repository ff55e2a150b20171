#pragma once
// What the job client tests share: a client that lets a test look at the
// fields job-type clients use, and a fixture with one job at the Job Manager
// peer and a client initialised for it.

#include <gtest/gtest.h>

#include <string>

#include "jobclient/oxJobClnt.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/PeerFixture.h"

namespace oxtest {

class TestClient : public OXJobClient {
 public:
  using OXJobClient::debugEvent;
  using OXJobClient::exchangeOnOwnSession;
  using OXJobClient::exchangeOnSession;
  using OXJobClient::ExchangeTexts;
  using OXJobClient::jmSession;
  using OXJobClient::jobId;
  using OXJobClient::ReplyVerdict;
  using OXJobClient::serverName;
};

// A scripted reply of the Job Manager or OXD peer.
inline oxpeers::PeerScript script(oxpeers::ScriptAction action, int64_t code = 0,
                                  const std::string& text = std::string(), int64_t jobId = 0,
                                  uint32_t otherType = 0) {
  oxpeers::PeerScript s;
  s.action = action;
  s.code = code;
  s.text = text;
  s.jobId = jobId;
  s.otherType = otherType;
  return s;
}

class JobClientTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    job_ = createJob();
    ASSERT_TRUE(client_.initialize(hubmasterName().c_str(), job_.jobId, OXS_PLATFORMTYPE_CLIENT,
                                   job_.token.c_str()))
        << logsOf(job_.jobId);
  }

  void TearDown() override {
    OXJobClient::terminateAllSessions();
    PeerFixture::TearDown();
  }

  // The stored job, which must exist.
  oxpeers::JobView stored(int64_t id) {
    std::optional<oxpeers::JobView> view = readJob(id);
    EXPECT_TRUE(view.has_value()) << "job " << id;
    return view.value_or(oxpeers::JobView{});
  }

  oxpeers::CreatedJob job_;
  TestClient client_;
};

}  // namespace oxtest
