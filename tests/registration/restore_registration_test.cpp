// The restore front end against the real Job Manager and OXD on loopback:
// registration only, the restore client it hands out, and its errors.

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/oxRstJobClnt.h"
#include "peers/oxd/OxdControl.h"
#include "peers/oxd/OxdImpl.h"
#include "platform/FXString.h"
#include "platform/wire/records/ControlRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "registration/RestoreJobManagerRegistration.h"
#include "support/ErrorChain.h"
#include "support/PeerFixture.h"

using oxtest::chainTexts;

class RestoreRegistrationTest : public oxtest::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    job_ = createJob(oxpeers::NewJob{"client1", 5, 0, std::nullopt});
  }
  void TearDown() override {
    OXPI_Focus::setFocusClientName(nullptr);
    PeerFixture::TearDown();
  }

  void inform(CRestoreJobManagerRegistration& registration, const char* clientName = "client1") {
    registration.SetJobInformation(job_.jobId, hubmasterName().c_str(), clientName,
                                   job_.token.c_str(), OXS_PLATFORMTYPE_CLIENT);
  }
  std::vector<oxpeers::OxdRegistration> registrations() {
    return oxd().impl().control->registrations();
  }

  oxpeers::CreatedJob job_;
};

TEST_F(RestoreRegistrationTest, RegistersOnlyAndUnregistersAtTheEnd) {
  CRestoreJobManagerRegistration registration;
  inform(registration);
  CZuError err = registration.Register();
  ASSERT_FALSE(err.IsError()) << err.AsString();

  boost::shared_ptr<OXRstJobClient> restore = registration.GetRestoreJobClient();
  boost::shared_ptr<OXJobCtrlClient> control = registration.GetJobControlClient();
  ASSERT_TRUE(restore);
  ASSERT_TRUE(control);
  EXPECT_EQ(job_.jobId, restore->GetJobID());
  EXPECT_EQ(4, static_cast<int>(control->getRegistrationType()));

  ASSERT_TRUE(oxd().waitForReceived(JMNWRegisterToOXD70::kType, 1));
  std::vector<oxpeers::OxdRegistration> regs = registrations();
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ(4, regs[0].registrationType);
  EXPECT_EQ("client1", regs[0].clientName);
  EXPECT_EQ("", regs[0].waitSemaphore) << "nothing to wait on for a registration only";

  // The restore client carries the job's token: the Job Manager takes its report.
  ASSERT_TRUE(restore->updateJobProgress(25));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 1));
  EXPECT_EQ(25, readJob(job_.jobId)->progress);

  EXPECT_TRUE(debugLogContains("PlatformType=[4], JobManagerToken=[" +
                               maskToken(job_.token.c_str()) + "]"));
  EXPECT_FALSE(debugLogContains(job_.token));

  ASSERT_FALSE(registration.UnRegister().IsError());
  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  EXPECT_TRUE(registrations().empty());
  EXPECT_TRUE(registration.GetRestoreJobClient()) << "both clients stay held";
}

TEST_F(RestoreRegistrationTest, WithoutJobInformationTheRestoreClientCannotInitialise) {
  CRestoreJobManagerRegistration registration;
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(774, err.GetSystemError());
  EXPECT_EQ((std::vector<std::string>{"Failed to initialize restore job client, JobId=[0], "
                                      "Hubmaster=[], JobManagerToken=[(none)]",
                                      ""}),
            chainTexts(err));
  EXPECT_TRUE(registration.GetRestoreJobClient())
      << "the client that failed to initialise stays held";
  EXPECT_FALSE(registration.GetJobControlClient());
  EXPECT_EQ(0u, oxd().receivedCount(JMNWRegisterToOXD70::kType));
}

TEST_F(RestoreRegistrationTest, ErrorTextsShowTheTokenMasked) {
  CRestoreJobManagerRegistration registration;
  registration.SetJobInformation(0, hubmasterName().c_str(), "client1", "do-not-show-me",
                                 OXS_PLATFORMTYPE_CLIENT);
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(std::string::npos,
            err.AsString().find("JobManagerToken=[" + maskToken("do-not-show-me") + "]"));
  EXPECT_EQ(std::string::npos, err.AsString().find("do-not-show-me"));
}

TEST_F(RestoreRegistrationTest, EmptyClientNameTakesTheFocusClientName) {
  // Set before Register, which is where the empty name given below gets replaced.
  OXPI_Focus::setFocusClientName("focusclient");
  CRestoreJobManagerRegistration registration;
  inform(registration, "");
  ASSERT_FALSE(registration.Register().IsError());
  ASSERT_TRUE(oxd().waitForReceived(JMNWRegisterToOXD70::kType, 1));
  ASSERT_EQ(1u, registrations().size());
  EXPECT_EQ("focusclient", registrations()[0].clientName);
  ASSERT_FALSE(registration.UnRegister().IsError());
}

TEST_F(RestoreRegistrationTest, NoClientNameAnywhere) {
  installation().removeSetting("Base", "sClientName");
  CRestoreJobManagerRegistration registration;
  inform(registration, "");
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(774, err.GetSystemError());
  const std::vector<std::string> texts = chainTexts(err);
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("Failed to initialize job control client, JobId=[" + std::to_string(job_.jobId) +
                "], Hubmaster=[" + hubmasterName() + "], ClientName=[], JobManagerToken=[" +
                maskToken(job_.token.c_str()) + "]",
            texts[0]);
  EXPECT_TRUE(registration.GetRestoreJobClient());
  EXPECT_TRUE(registration.GetJobControlClient())
      << "the client that failed to initialise stays held";
  EXPECT_EQ(0u, oxd().receivedCount(JMNWRegisterToOXD70::kType));
}

TEST_F(RestoreRegistrationTest, UnRegisterBeforeRegisterSendsNothing) {
  CRestoreJobManagerRegistration registration;
  EXPECT_FALSE(registration.UnRegister().IsError());
  EXPECT_EQ(0u, oxd().receivedCount(JMNWUnRegisterToOXD70::kType));
}

TEST_F(RestoreRegistrationTest, SecondRegisterReplacesTheClients) {
  CRestoreJobManagerRegistration registration;
  inform(registration);
  ASSERT_FALSE(registration.Register().IsError());
  // Weak pointers, so that the test itself does not keep the first clients alive and expired()
  // shows that Register released them.
  boost::weak_ptr<OXRstJobClient> firstRestore = registration.GetRestoreJobClient();
  boost::weak_ptr<OXJobCtrlClient> firstControl = registration.GetJobControlClient();
  ASSERT_FALSE(registration.Register().IsError());
  EXPECT_TRUE(firstRestore.expired());
  EXPECT_TRUE(firstControl.expired());
  ASSERT_TRUE(registration.GetRestoreJobClient());
  // The job information was given once; the second Register builds its clients from what the
  // object kept.
  EXPECT_EQ(job_.jobId, registration.GetRestoreJobClient()->GetJobID());
  ASSERT_FALSE(registration.UnRegister().IsError());
}
