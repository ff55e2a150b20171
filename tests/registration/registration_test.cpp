// The command-line front end against the real Job Manager and OXD on
// loopback: what it reads, what it registers, and the error chains an agent
// stops with.

#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "peers/oxd/OxdControl.h"
#include "peers/oxd/OxdImpl.h"
#include "platform/OXPlatformInfo.h"
#include "platform/wire/records/ControlRecords.h"
#include "platform/wire/records/CoreRecords.h"
#include "registration/JobManagerRegistration.h"
#include "registration/RegistrationGuard.h"
#include "support/ErrorChain.h"
#include "support/PeerFixture.h"

using oxtest::chainTexts;

namespace {

// Drives CJobManagerRegistration from two sides: what it takes from a command line, and what the
// Job Manager and OXD see once it registers. The first tests build an argument list, configure a
// registration and compare its getters, its printed output and its error chain, with no peer
// involved. The fixture tests create a job, hand its id and token to a registration, call Register
// and compare the two clients it then holds with what OXD recorded. Configuring comes before
// Register, and UnRegister closes the successful runs. The focus client name outlives a
// registration object, so the fixture clears it after each test.
CCommandLineArgumentsPtr commandLine(const std::vector<std::string>& words) {
  // Entry 0 takes the place of the program name, so the options begin at index 1. The pointers
  // added below borrow the strings of words.
  std::vector<const char*> argv{"backup_agent"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return boost::make_shared<CCommandLineArguments>(static_cast<int>(argv.size()), argv.data());
}

// The last texts of the chain, innermost first.
std::vector<std::string> lastTexts(const CZuError& err, size_t count) {
  std::vector<std::string> texts = chainTexts(err);
  // Erases from the front, so the outermost entries remain: three texts with a count of 2 lose
  // one. The size check keeps the iterator arithmetic inside the vector, and a shorter chain comes
  // back whole.
  if (texts.size() > count) texts.erase(texts.begin(), texts.end() - static_cast<long>(count));
  return texts;
}

}  // namespace

// ---- the command line, without peers -------------------------------------------

struct JobIdCase {
  const char* text;
  long long jobId;
};

class JobIdFromCommandLine : public ::testing::TestWithParam<JobIdCase> {};

// The value is read the way C reads an integer literal: 0x means hexadecimal, a leading 0 octal,
// anything else decimal. Text without a usable digit is not an error but gives job id 0.
TEST_P(JobIdFromCommandLine, TakesTheBaseFromTheTextAndStopsAtTheFirstForeignCharacter) {
  CJobManagerRegistration registration;
  // Configuring prints the client name, so stdout is captured to keep it out of the test output.
  testing::internal::CaptureStdout();
  CZuError err = registration.ConfigureFromCommandLine(
      commandLine({"-j", GetParam().text, "-jt", "tok", "-cn", "client1"}));
  // The capture ends before the first ASSERT, because a failing ASSERT leaves the function at once
  // and googletest allows only one stdout capture at a time.
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(GetParam().jobId, registration.GetJobId());
}

INSTANTIATE_TEST_SUITE_P(Bases, JobIdFromCommandLine,
                         ::testing::Values(JobIdCase{"0x1F", 31}, JobIdCase{"012", 10},
                                           JobIdCase{"abc", 0},
                                           JobIdCase{"1234567890123", 1234567890123LL},
                                           JobIdCase{"77z", 77}, JobIdCase{"08", 0}));

TEST(RegistrationCommandLine, ClientNameLosesTrailingSeparatorsAndIsPrinted) {
  CJobManagerRegistration registration;
  testing::internal::CaptureStdout();
  CZuError err = registration.ConfigureFromCommandLine(
      commandLine({"-j", "5", "-jt", "secret-token", "-cn", "client/one\\//\\"}));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ("client/one", registration.GetClientName());
  // Compares the whole output, so printing the token or the job id as well would fail here.
  EXPECT_EQ("ClientName=client/one\n", printed);
  EXPECT_EQ("secret-token", registration.GetJobManagerToken());
  EXPECT_EQ(5, registration.GetJobId());
}

// One incomplete command line with the error expected from it. The two kept values record how far
// reading got: the id is read first, then the token, then the client name, and an option read
// before the failure keeps its value.
struct MissingOptionCase {
  std::vector<std::string> words;
  int systemError;
  std::vector<std::string> texts;  // the front end's, innermost first
  long long jobIdKept;
  std::string tokenKept;
};

class MissingOption : public ::testing::TestWithParam<MissingOptionCase> {};

TEST_P(MissingOption, NamesTheOptionInTheChainAndKeepsWhatWasRead) {
  const MissingOptionCase& c = GetParam();
  CJobManagerRegistration registration;
  testing::internal::CaptureStdout();
  CZuError err = registration.ConfigureFromCommandLine(commandLine(c.words));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(c.systemError, err.GetSystemError());
  const std::vector<std::string> texts = chainTexts(err);
  ASSERT_EQ(c.texts.size() + 1, texts.size())
      << err.AsString();  // the parser's own entry comes first
  EXPECT_EQ(c.texts, lastTexts(err, c.texts.size()));
  EXPECT_EQ(c.jobIdKept, registration.GetJobId());
  EXPECT_EQ(c.tokenKept, registration.GetJobManagerToken());
  EXPECT_EQ("", printed) << "nothing is printed before the client name is known";
}

INSTANTIATE_TEST_SUITE_P(
    Options, MissingOption,
    ::testing::Values(MissingOptionCase{{"-jt", "tok", "-cn", "c1"},
                                        2,
                                        {"GetOption failed, Option=j",
                                         "Failed to obtain JobId from command line"},
                                        0,
                                        ""},
                      MissingOptionCase{{"-j", "9", "-cn", "c1"},
                                        2,
                                        {"GetOption failed, Option=jt",
                                         "Failed to obtain JobManagerToken from command line"},
                                        9,
                                        ""},
                      MissingOptionCase{{"-j", "9", "-jt", "tok"},
                                        2,
                                        {"GetOption failed, Option=cn",
                                         "Failed to obtain ClientName from command line"},
                                        9,
                                        "tok"},
                      // An option given without its value is the parser's error 22.
                      MissingOptionCase{{"-j", "9", "-jt", "-cn", "c1"},
                                        22,
                                        {"GetOption failed, Option=jt",
                                         "Failed to obtain JobManagerToken from command line"},
                                        9,
                                        ""}));

// The copy is made before the job information is set, so it can only show the new values if both
// objects refer to the same state.
TEST(RegistrationCommandLine, CopiesShareOneState) {
  CJobManagerRegistration registration;
  CJobManagerRegistration copy = registration;
  registration.SetJobInformation(12, "tok", "client9");
  EXPECT_EQ(12, copy.GetJobId());
  EXPECT_EQ("client9", copy.GetClientName());
  EXPECT_EQ("tok", copy.GetJobManagerToken());
}

TEST(RegistrationCommandLine, UnRegisterBeforeRegisterDoesNothing) {
  CJobManagerRegistration registration;
  EXPECT_FALSE(registration.UnRegister().IsError());
  EXPECT_FALSE(registration.GetJobControlClient());
  EXPECT_FALSE(registration.GetBackupJobClient());
}

// ---- registering against the peers ------------------------------------------------

class RegistrationTest : public oxtest::PeerFixture {
 protected:
  // Every test that registers needs the server setting and a job the Job Manager knows, since
  // Register looks up the server name itself and the token belongs to that job.
  void SetUp() override {
    PeerFixture::SetUp();
    // The client installation names the Job Manager with its port.
    setSetting("CommClient", "sHubmasterHostName", hubmasterName());
    job_ = createJob();
  }

  void TearDown() override {
    OXPI_Focus::setFocusClientName(nullptr);
    const std::string prefix = "sem." + oxplat::ipcNamePrefix();
    PeerFixture::TearDown();
    // Dropped and unregistered clients leave no semaphore of the instance behind.
    std::vector<std::string> left;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
          left.push_back(e->d_name);
      closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>(), left);
  }

  std::vector<oxpeers::OxdRegistration> registrations() {
    return oxd().impl().control->registrations();
  }
  std::vector<oxpeers::OxdRegistration> unregistrations() {
    return oxd().impl().control->unregistrations();
  }

  // Hands over the fixture's job directly, for tests in which the command line plays no part.
  void configure(CJobManagerRegistration& registration, const std::string& clientName = "client1") {
    registration.SetJobInformation(job_.jobId, job_.token.c_str(), clientName.c_str());
  }

  oxpeers::CreatedJob job_;
};

// Follows one registration through its whole life: command line, Register, a progress report
// through the backup client, the entry at OXD, the log, then UnRegister.
TEST_F(RegistrationTest, RegisterCreatesBothClientsThatReachThePeers) {
  CJobManagerRegistration registration;
  testing::internal::CaptureStdout();
  CZuError err = registration.ConfigureFromCommandLine(
      commandLine({"-j", std::to_string(job_.jobId), "-jt", job_.token, "-cn", "agentclient/"}));
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.IsError()) << err.AsString();

  err = registration.Register();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(hubmasterName(), registration.GetHubmasterHostName());
  // The trailing slash given on the command line is gone here too, so the focus name is the
  // trimmed client name.
  EXPECT_EQ("agentclient", OXPI_Focus::getFocusClientName(false));

  boost::shared_ptr<OXBkpJobClient> backup = registration.GetBackupJobClient();
  boost::shared_ptr<OXJobCtrlClient> control = registration.GetJobControlClient();
  ASSERT_TRUE(backup);
  ASSERT_TRUE(control);
  EXPECT_EQ(job_.jobId, backup->GetJobID());
  EXPECT_EQ(0, backup->getStreamNumber());
  EXPECT_EQ(CONTROL_FLAG_CONTROL, control->getRegistrationType());
  EXPECT_STREQ("agentclient", control->getCN());

  // The backup client was given the server, job and token: the Job Manager accepts its report.
  ASSERT_TRUE(backup->updateJobProgress(40));
  // The report travels to another receiver, so the test waits for its arrival before it reads the
  // refusal count and the stored progress.
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 1));
  EXPECT_EQ(0u, jobManager().refusedCount(JMNWJobProgressUpdate::kType));
  EXPECT_EQ(40, readJob(job_.jobId)->progress);
  // No wait is needed here, unlike for a monitor: a control registration is answered by OXD, and
  // Register returns only once it has that answer.
  std::vector<oxpeers::OxdRegistration> regs = registrations();
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ(job_.jobId, regs[0].jobId);
  EXPECT_EQ(1, regs[0].registrationType);
  EXPECT_EQ("agentclient", regs[0].clientName);

  EXPECT_TRUE(debugLogContains("PlatformType=4"));
  EXPECT_TRUE(debugLogContains("JobManagerToken=" + maskToken(job_.token.c_str())));
  EXPECT_FALSE(debugLogContains(job_.token)) << "the token is logged masked only";

  err = registration.UnRegister();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Register waits for OXD but the unregistration is only sent, so its arrival has to be awaited
  // before the list is read.
  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  ASSERT_EQ(1u, unregistrations().size());
  EXPECT_EQ(job_.jobId, unregistrations()[0].jobId);
  EXPECT_TRUE(registration.GetBackupJobClient()) << "the clients stay held after UnRegister";
  // UnRegister finishes the control client without releasing it, so the pointer taken earlier and
  // the one still held show the same finished client.
  EXPECT_TRUE(control->isFinished());
}

// The registration's destructor does not unregister; the guard does, on
// every way out of its scope.
TEST_F(RegistrationTest, TheGuardUnregistersWhenAnExceptionLeavesItsScope) {
  CJobManagerRegistration registration;
  configure(registration);
  ASSERT_FALSE(registration.Register().IsError());
  try {
    CRegistrationGuard guard(registration);
    throw std::runtime_error("the agent's work failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(oxd().waitForReceived(JMNWUnRegisterToOXD70::kType, 1));
  EXPECT_EQ(1u, unregistrations().size());
  EXPECT_TRUE(registration.GetJobControlClient()->isFinished());
}

// The monitor choice is part of the registration's state. RegisterAsNonCtrlMonitor sets it, and a
// later plain Register on the same object does not go back to control.
TEST_F(RegistrationTest, MonitorRegistrationStaysChosenForLaterRegisters) {
  CJobManagerRegistration registration;
  configure(registration);
  CZuError err = registration.RegisterAsNonCtrlMonitor();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(CONTROL_FLAG_MONITOR, registration.GetJobControlClient()->getRegistrationType());
  // A monitor registration is not acknowledged.
  ASSERT_TRUE(oxd().waitForReceived(JMNWRegisterToOXD70::kType, 1));
  ASSERT_EQ(1u, registrations().size());
  EXPECT_EQ(7, registrations()[0].registrationType);
  ASSERT_FALSE(registration.UnRegister().IsError());

  ASSERT_FALSE(registration.Register().IsError());
  EXPECT_EQ(CONTROL_FLAG_MONITOR, registration.GetJobControlClient()->getRegistrationType());
  ASSERT_FALSE(registration.UnRegister().IsError());
}

TEST_F(RegistrationTest, SecondRegisterDropsTheFirstClients) {
  CJobManagerRegistration registration;
  configure(registration);
  ASSERT_FALSE(registration.Register().IsError());
  // Weak pointers watch the clients without owning them. A shared pointer here would keep them
  // alive, and expired() below could never become true.
  boost::weak_ptr<OXBkpJobClient> firstBackup = registration.GetBackupJobClient();
  boost::weak_ptr<OXJobCtrlClient> firstControl = registration.GetJobControlClient();

  // Called without an UnRegister in between, so Register itself has to let go of the clients it
  // held.
  CZuError err = registration.Register();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_TRUE(firstBackup.expired());
  EXPECT_TRUE(firstControl.expired());
  ASSERT_TRUE(registration.GetBackupJobClient());
  ASSERT_TRUE(registration.GetJobControlClient());
  EXPECT_EQ(job_.jobId, registration.GetBackupJobClient()->GetJobID());
  ASSERT_FALSE(registration.UnRegister().IsError());
}

// On a central server the machine is known to OXD by its central-server
// client name, so that name must reach the loopback peers.
class BothInstallationsTest : public RegistrationTest {
 protected:
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.hubmasterClientName = "127.0.0.1";
    return options;
  }
};

TEST_F(BothInstallationsTest, TheClientInstallationWins) {
  // The two settings name different servers, so the host name read back tells which one was used.
  // The client installation's entry was set in SetUp.
  setSetting("Hubmaster", "sHubmasterHostName", "central.elsewhere*hm*9000*9002");
  CJobManagerRegistration registration;
  configure(registration);
  CZuError err = registration.Register();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(hubmasterName(), registration.GetHubmasterHostName());
  EXPECT_TRUE(debugLogContains("PlatformType=4"));
  ASSERT_FALSE(registration.UnRegister().IsError());
}

// Only the server name falls back to the central-server setting. The platform type follows the
// installation that is present, so it remains 4 although the name came from the other one.
TEST_F(BothInstallationsTest, CentralServerInstallationNamesTheServerWhenTheClientOneDoesNot) {
  installation().removeSetting("CommClient", "sHubmasterHostName");
  setSetting("Hubmaster", "sHubmasterHostName", hubmasterName());
  CJobManagerRegistration registration;
  configure(registration);
  ASSERT_FALSE(registration.Register().IsError());
  EXPECT_EQ(hubmasterName(), registration.GetHubmasterHostName());
  // The client installation is still there (without a server name): type 4.
  EXPECT_TRUE(debugLogContains("PlatformType=4"));
  ASSERT_FALSE(registration.UnRegister().IsError());
}

TEST_F(RegistrationTest, NoCentralServerKnown) {
  installation().removeSetting("CommClient", "sHubmasterHostName");
  CJobManagerRegistration registration;
  configure(registration);
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(774, err.GetSystemError());
  EXPECT_EQ((std::vector<std::string>{"Error obtaining Hubmaster name",
                                      "Failed to identify Hubmaster Host Name"}),
            chainTexts(err));
  EXPECT_EQ("", registration.GetHubmasterHostName());
  EXPECT_FALSE(registration.GetBackupJobClient());
  EXPECT_FALSE(registration.GetJobControlClient());

  // The monitor form adds its own location, without a text.
  err = registration.RegisterAsNonCtrlMonitor();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(774, err.GetSystemError());
  EXPECT_EQ((std::vector<std::string>{"Error obtaining Hubmaster name",
                                      "Failed to identify Hubmaster Host Name", ""}),
            chainTexts(err));
  EXPECT_TRUE(registrations().empty());
}

TEST_F(RegistrationTest, JobClientThatCannotInitialiseLeavesNothingHeld) {
  CJobManagerRegistration registration;
  testing::internal::CaptureStdout();
  // A job id without digits reads as 0, which no job client accepts.
  ASSERT_FALSE(
      registration.ConfigureFromCommandLine(commandLine({"-j", "none", "-jt", "t", "-cn", "c1"}))
          .IsError());
  testing::internal::GetCapturedStdout();
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(1627, err.GetSystemError());
  EXPECT_EQ((std::vector<std::string>{"Failed to initialize job object"}), chainTexts(err));
  EXPECT_FALSE(registration.GetBackupJobClient());
  EXPECT_FALSE(registration.GetJobControlClient());
  EXPECT_TRUE(registrations().empty());
}

// Starts from a working registration, so the failing second attempt has to drop the earlier
// clients as well as the new backup client, which was already initialised when OXD refused.
TEST_F(RegistrationTest, RefusedControlRegistrationDropsBothClients) {
  CJobManagerRegistration registration;
  configure(registration);
  ASSERT_FALSE(registration.Register().IsError());
  boost::weak_ptr<OXBkpJobClient> earlier = registration.GetBackupJobClient();

  // Switched on only after the first Register has succeeded. Neither the code 13 nor this text
  // reaches the chain: the caller sees 1627 and the front end's own text.
  oxd().impl().control->refuseRegistrations(13, "token not accepted");
  CZuError err = registration.Register();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(1627, err.GetSystemError());
  EXPECT_EQ((std::vector<std::string>{"Failed to initialize job control object"}), chainTexts(err));
  EXPECT_FALSE(registration.GetBackupJobClient());
  EXPECT_FALSE(registration.GetJobControlClient());
  EXPECT_TRUE(earlier.expired());
  EXPECT_FALSE(registration.UnRegister().IsError()) << "nothing held, nothing to report";
}
