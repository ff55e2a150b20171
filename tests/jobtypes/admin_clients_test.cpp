// The administrative job clients: their records as the Job Manager decodes
// them, what each update resets, and the completions.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "jobtypes/JobTypeTestSupport.h"
#include "jobtypes/OXBLROperationClnt.h"
#include "jobtypes/OXDROrchestrationClnt.h"
#include "jobtypes/OXFDCClnt.h"
#include "jobtypes/OXHMDRBkpClnt.h"
#include "jobtypes/OXLibaryOperationsClnt.h"
#include "jobtypes/OXPatchUpdateClnt.h"
#include "peers/jobmanager/JobTypeRecords.h"
#include "jobtypes/OXSelectiveDeleteClnt.h"
#include "jobtypes/OXSendLogFileClnt.h"
#include "jobtypes/OXVMManagementClnt.h"
#include "platform/MDTime.h"

namespace oxtest {
namespace {

// Checks the administrative job clients end to end: a test sets values on a client, sends them to
// the fixture's Job Manager peer and compares what the peer decoded. Updates are read back through
// viewAfter and completions through completionsAfter, and both wait until the peer has received
// the given number of messages before they read. The tests share the fixture's single job, so the
// counts passed to these helpers are running totals for the test, not new messages since the last
// call. Sending twice is the usual way here to show which values an update resets and which it
// keeps.
constexpr uint32_t kCompleteType = 0x130000af;

class AdminClientTest : public JobTypeTest {
 protected:
  const char* hub() {
    hub_ = hubmasterName();
    return hub_.c_str();
  }
  const char* token() const { return job_.token.c_str(); }
  oxpeers::AdminJobView viewAfter(uint32_t type, uint64_t records) {
    awaitRecords(type, records);
    auto v = oxpeers::adminView(jobManager(), job_.jobId);
    EXPECT_TRUE(v.has_value());
    return v.value_or(oxpeers::AdminJobView{});
  }
  std::vector<oxpeers::CompletionView> completionsAfter(uint64_t count) {
    EXPECT_TRUE(jobManager().waitForReceived(kCompleteType, count));
    return readJob(job_.jobId).value().completions;
  }
  std::string hub_;
};

TEST_F(AdminClientTest, CompletionCarriesTheClientsOperationType) {
  auto vm = std::make_unique<OXVMManagementClnt>();
  ASSERT_TRUE(vm->init(hub(), job_.jobId, token(), static_cast<OXOpType>(61)));
  auto hmdr = std::make_unique<OXHMDRBkpClient>();
  ASSERT_TRUE(hmdr->init(hub(), job_.jobId, token()));
  EXPECT_EQ(hmdr->getOpType(), 11);

  EXPECT_TRUE(vm->complete(OXJOB_STATUS_SUCCESS_WITH_WARNINGS, OXJOB_STATUS_FOR_JOB, true));
  EXPECT_TRUE(
      debugLogContains("COMPLETE CALLED (JOB Status::PARTIALSUCCESSWITHWARNINGS), Job ID = " +
                       std::to_string(job_.jobId)));
  // One-way completions on two sessions may be stored in either order: the
  // first is in before the second goes out, so the order below is the sent one.
  ASSERT_TRUE(jobManager().waitForReceived(kCompleteType, 1));
  EXPECT_TRUE(hmdr->complete(static_cast<OXJobStatus>(9), OXJOB_STATUS_FOR_PHASE, false));
  EXPECT_TRUE(debugLogContains("COMPLETE CALLED (PHASE Status::UNKNOWN)"));

  const auto completions = completionsAfter(2);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[0].opType, 61);
  EXPECT_EQ(completions[0].jobStatus, 14);
  EXPECT_EQ(completions[0].statusFor, 2);
  EXPECT_EQ(completions[0].completeFlag, 1);
  EXPECT_EQ(completions[0].completionMode, 0);
  EXPECT_EQ(completions[1].opType, 11);
  EXPECT_EQ(completions[1].jobStatus, 9);
}

TEST_F(AdminClientTest, LogCollectionMapsItsResultCodeToAStatus) {
  struct Case {
    int resultCode;
    int status;
    const char* line;  // null: none
  };
  // Every code of a collection that got some of the logs, the three with a
  // status of their own, and failures on both sides of each.
  const Case cases[] = {
      {0, 1, "SEND LOGS OPERATION COMPLETED, Job ID = "},
      {3, 3, nullptr},
      {8, 3, nullptr},
      {9, 3, nullptr},
      {10, 3, nullptr},
      {11, 3, nullptr},
      {12, 3, nullptr},
      {13, 3, nullptr},
      {15, 3, nullptr},
      {16, 3, nullptr},
      {18, 3, nullptr},
      {19, 3, nullptr},
      {21, 5, "SEND LOGS JOB SUSPENDED, Job ID = "},
      {22, 4, "SEND LOGS JOB KILLED, Job ID = "},
      {-1, 2, nullptr},
      {1, 2, nullptr},
      {2, 2, nullptr},
      {4, 2, nullptr},
      {7, 2, nullptr},
      {14, 2, nullptr},
      {17, 2, nullptr},
      {20, 2, nullptr},
      {23, 2, nullptr},
  };
  OXSendLogFileClnt client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, token(), static_cast<OXOpType>(92)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.resultCode);
    EXPECT_TRUE(client.complete(c.resultCode));
    if (c.line != nullptr) {
      EXPECT_TRUE(debugLogContains(c.line + std::to_string(job_.jobId)));
    }
    // Each completion goes on a session of its own: waiting for it to be
    // stored keeps the order, so each status is checked against its code.
    const auto completions = completionsAfter(i + 1);
    ASSERT_EQ(completions.size(), i + 1);
    EXPECT_EQ(completions[i].jobStatus, c.status);
    EXPECT_EQ(completions[i].opType, 92);
    EXPECT_EQ(completions[i].statusFor, 2);
  }
}

// The second update sets nothing but the name, and so shows what the first one left behind in the
// client.
TEST_F(AdminClientTest, VirtualMachineUpdateResetsPercentChildAndBitsOnly) {
  OXVMManagementClnt client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, token(), static_cast<OXOpType>(60)));
  client.setPercentComplete(40);
  client.setChildJobId(777);
  client.setPreemtablity(static_cast<OXVirtualizeMESubPhases>(3));
  client.setClientNameToDelete("vm-client-1");
  ASSERT_TRUE(client.updateInfo());
  // Setting a name and then resetting it must leave only the reset visible: the second record
  // carries 0x10 without the bit for a set name, and no name at all.
  client.setClientNameToDelete("vm-client-2");
  client.resetClientNameToDelete();
  ASSERT_TRUE(client.updateInfo());

  const auto v = viewAfter(JMNWVMProvisioningUpdate100::kType, 2);
  ASSERT_EQ(v.vmProvisioning.size(), 2u);
  const JMNWVMProvisioningUpdate100& first = v.vmProvisioning[0].record;
  EXPECT_EQ(first.jobId, job_.jobId);
  EXPECT_EQ(first.percentComplete, 40);
  EXPECT_EQ(first.opType, 60);
  EXPECT_EQ(first.childJobId, 777);
  // Four setters were called and four bits are set, 0xf together.
  EXPECT_EQ(first.updateFlags, 0x1u | 0x2 | 0x4 | 0x8);
  EXPECT_EQ(first.preemptability, 3);
  EXPECT_EQ(v.vmProvisioning[0].clientNameToDelete, "vm-client-1");
  const JMNWVMProvisioningUpdate100& second = v.vmProvisioning[1].record;
  EXPECT_EQ(second.percentComplete, 0);
  EXPECT_EQ(second.childJobId, 0);
  EXPECT_EQ(second.updateFlags, 0x10u);
  // The value 3 is still sent although its bit is gone from the flags, so a reader of the record
  // has to go by updateFlags to tell a new value from a kept one.
  EXPECT_EQ(second.preemptability, 3);
  EXPECT_EQ(v.vmProvisioning[1].clientNameToDelete, std::nullopt);
}

// The percentage is set once and sent twice. The second record tells the clients apart: two repeat
// their 10 and 30, the OXBLROperationClnt one drops from 20 to 0.
TEST_F(AdminClientTest, PercentageOnlyClientsDifferInWhatAnUpdateResets) {
  OXDROrchestrationClnt dr;
  OXBLROperationClnt blr;
  OXSendLogFileClnt logs;
  ASSERT_TRUE(dr.init(hub(), job_.jobId, token(), static_cast<OXOpType>(70)));
  ASSERT_TRUE(blr.init(hub(), job_.jobId, token(), static_cast<OXOpType>(71)));
  ASSERT_TRUE(logs.init(hub(), job_.jobId, token(), static_cast<OXOpType>(92)));
  dr.setPercentComplete(10);
  blr.setPercentComplete(20);
  logs.setPercentComplete(30);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(dr.updateInfo());
    ASSERT_TRUE(blr.updateInfo());
    ASSERT_TRUE(logs.updateInfo());
  }
  // The view is a single snapshot of the job, so the records of all three types must have arrived
  // before it is taken. The last wait is the one inside viewAfter.
  awaitRecords(JMNWDROrchestrationUpdate::kType, 2);
  awaitRecords(JMNWBLROperationUpdate::kType, 2);
  const auto v = viewAfter(JMNWSendLogFileUpdate::kType, 2);
  ASSERT_EQ(v.drOrchestration.size(), 2u);
  ASSERT_EQ(v.blrOperation.size(), 2u);
  ASSERT_EQ(v.sendLogFile.size(), 2u);
  EXPECT_EQ(v.drOrchestration[1].percentComplete, 10);
  EXPECT_EQ(v.blrOperation[0].percentComplete, 20);
  EXPECT_EQ(v.blrOperation[1].percentComplete, 0);
  EXPECT_EQ(v.sendLogFile[1].percentComplete, 30);
  EXPECT_EQ(v.sendLogFile[1].jobId, job_.jobId);
}

TEST_F(AdminClientTest, SoftwareUpdateReportsTheRemainderAndCarriesAnUnsentInterval) {
  OXPatchUpdateClnt client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, token()));
  EXPECT_EQ(client.getOpType(), 35);
  client.totalAmount = 100;
  client.intervalAmount = 30;
  client.intervalValue = 4;
  client.statusText = "downloading";
  ASSERT_TRUE(client.sendUpdate());
  EXPECT_EQ(client.intervalAmount, 0);
  EXPECT_EQ(client.intervalValue, 0);
  client.intervalAmount = 20;
  ASSERT_TRUE(client.sendUpdate());

  const auto v = viewAfter(JMNWTorvaneUpdateStatus100::kType, 2);
  ASSERT_EQ(v.patchUpdates.size(), 2u);
  EXPECT_EQ(v.patchUpdates[0].record.remainingAmount, 70);
  EXPECT_EQ(v.patchUpdates[0].record.intervalAmount, 30);
  EXPECT_EQ(v.patchUpdates[0].record.intervalValue, 4);
  EXPECT_EQ(v.patchUpdates[0].statusText, "downloading");
  EXPECT_EQ(v.patchUpdates[1].record.remainingAmount, 50);
  EXPECT_EQ(v.patchUpdates[1].record.intervalValue, 0);

  // A failed send reached nobody: its interval goes out with the next one,
  // counted as done once. The fields start from 0 as after any send, so an
  // agent that writes the next interval into them loses nothing.
  jobManager().stop();
  client.intervalAmount = 10;
  client.intervalValue = 3;
  EXPECT_FALSE(client.sendUpdate());
  EXPECT_EQ(client.intervalAmount, 0);
  EXPECT_EQ(client.intervalValue, 0);
  ASSERT_TRUE(jobManager().start());
  client.intervalAmount = 5;
  client.intervalValue = 1;
  ASSERT_TRUE(client.sendUpdate());
  ASSERT_TRUE(client.sendUpdate());
  const auto after = viewAfter(JMNWTorvaneUpdateStatus100::kType, 4);
  ASSERT_EQ(after.patchUpdates.size(), 4u);
  EXPECT_EQ(after.patchUpdates[2].record.remainingAmount, 35);
  EXPECT_EQ(after.patchUpdates[2].record.intervalAmount, 15);
  EXPECT_EQ(after.patchUpdates[2].record.intervalValue, 4);
  EXPECT_EQ(after.patchUpdates[3].record.remainingAmount, 35);
  EXPECT_EQ(after.patchUpdates[3].record.intervalAmount, 0);
  EXPECT_EQ(after.patchUpdates[3].record.intervalValue, 0);
}

// The software update record carries no token: what any local client sends
// for a known job is kept bounded, the newest records and none too large.
TEST_F(AdminClientTest, AnUpdateFloodKeepsTheNewestRecordsAndNoneTooLarge) {
  OXPatchUpdateClnt client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, token()));
  client.totalAmount = 1000000;
  const int sent = static_cast<int>(oxpeers::kKeptAdminRecords) + 50;
  for (int i = 1; i <= sent; ++i) {
    client.intervalAmount = i;
    ASSERT_TRUE(client.sendUpdate());
  }
  const std::string huge(oxpeers::kMaxAdminRecordBytes, 'x');
  client.statusText = huge.c_str();
  ASSERT_TRUE(client.sendUpdate());  // one-way: taken, not kept
  const auto v = viewAfter(JMNWTorvaneUpdateStatus100::kType, static_cast<uint64_t>(sent) + 1);
  ASSERT_EQ(v.patchUpdates.size(), static_cast<size_t>(oxpeers::kKeptAdminRecords));
  EXPECT_EQ(v.patchUpdates.front().record.intervalAmount, sent - oxpeers::kKeptAdminRecords + 1);
  EXPECT_EQ(v.patchUpdates.back().record.intervalAmount, sent);
  EXPECT_EQ(jobManager().refusedCount(JMNWTorvaneUpdateStatus100::kType), 1u);
}

TEST_F(AdminClientTest, LibraryOperationsSendTheirFourValues) {
  OXLibraryOperationsClient client;
  // This init takes the operation type first, unlike the other clients in these tests.
  ASSERT_TRUE(client.init(static_cast<OXOpType>(51), hub(), job_.jobId, token()));
  client.progressValue1 = 1;
  // A negative value shows that the sign survives the trip.
  client.progressValue2 = -2;
  client.progressValue3 = 3;
  client.progressValue4 = 4;
  ASSERT_TRUE(client.sendUpdate());
  const auto v = viewAfter(JMNWLibraryOperationsUpdate::kType, 1);
  ASSERT_EQ(v.libraryOperations.size(), 1u);
  const JMNWLibraryOperationsUpdate& r = v.libraryOperations[0];
  EXPECT_EQ(r.jobId, job_.jobId);
  EXPECT_EQ(r.progressValue1, 1);
  EXPECT_EQ(r.progressValue2, -2);
  EXPECT_EQ(r.progressValue3, 3);
  EXPECT_EQ(r.progressValue4, 4);
}

TEST_F(AdminClientTest, SelectiveDeleteSendsIndexListsOnlyWhenBothHoldEntries) {
  OXSelectiveDeleteClient client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, OXS_PLATFORMTYPE_CLIENT, token()));
  EXPECT_EQ(client.getOpType(), 38);
  client.setTotalNoOfObjects(50);
  // Two calls with 4 are expected to give 4 in the record, not 8: the calls do not sum.
  client.addObjectsDone(4);
  client.addObjectsDone(4);
  // Each call adds one entry to both lists, so the two stay equally long. First arguments end up
  // in one list (11, 12) and second arguments in the other (21, 22), in the order of the calls.
  client.addIndexCreationTime(11, 21);
  client.addIndexCreationTime(12, 22);
  ASSERT_TRUE(client.sendUpdate());
  ASSERT_TRUE(client.sendUpdate());  // lists emptied by the first

  const auto v = viewAfter(JMNWSelectiveDeleteUpdate::kType, 2);
  ASSERT_EQ(v.selectiveDelete.size(), 2u);
  const auto& first = v.selectiveDelete[0];
  EXPECT_EQ(first.record.totalNoOfObjects, 50);
  EXPECT_EQ(first.record.objectsDone, 4);
  EXPECT_EQ(first.record.indexFirstCount, 2u);
  EXPECT_EQ(first.record.indexSecondCount, 2u);
  EXPECT_EQ(first.indexFirstValues, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(first.indexSecondValues, (std::vector<uint64_t>{21, 22}));
  // The objects done and the lists start over after a send, while the total of 50 is kept and sent
  // again.
  EXPECT_EQ(v.selectiveDelete[1].record.objectsDone, 0);
  EXPECT_EQ(v.selectiveDelete[1].record.indexFirstCount, 0u);
  EXPECT_EQ(v.selectiveDelete[1].record.totalNoOfObjects, 50);
}

// An update that could not be sent reached nobody: the objects done and
// both index lists go out with the next one.
TEST_F(AdminClientTest, SelectiveDeleteKeepsItsListsWhenTheSendFails) {
  OXSelectiveDeleteClient client;
  ASSERT_TRUE(client.init(hub(), job_.jobId, OXS_PLATFORMTYPE_CLIENT, token()));
  client.setTotalNoOfObjects(50);
  client.addObjectsDone(4);
  client.addIndexCreationTime(11, 21);
  jobManager().stop();
  EXPECT_FALSE(client.sendUpdate());
  std::string why;
  ASSERT_TRUE(jobManager().start(&why)) << why;
  ASSERT_TRUE(client.sendUpdate());
  const auto v = viewAfter(JMNWSelectiveDeleteUpdate::kType, 1);
  ASSERT_EQ(v.selectiveDelete.size(), 1u);
  EXPECT_EQ(v.selectiveDelete[0].record.objectsDone, 4);
  EXPECT_EQ(v.selectiveDelete[0].indexFirstValues, (std::vector<uint64_t>{11}));
  EXPECT_EQ(v.selectiveDelete[0].indexSecondValues, (std::vector<uint64_t>{21}));
}

// Makes updateFlags public so that the test can read the change bits and clear them between steps.
class TestFdcClient : public OXFDCClient {
 public:
  using OXFDCClient::updateFlags;
};

TEST_F(AdminClientTest, FileDataCollectionClampsPercentAndReportsChunksWithBothBits) {
  TestFdcClient client;
  EXPECT_EQ(client.updateFlags, 0u);
  ASSERT_TRUE(client.init(hub(), job_.jobId, token()));
  EXPECT_EQ(client.getOpType(), 73);
  client.setPercentDone(150);
  EXPECT_EQ(client.getPercentDone(), 100u);
  client.setPercentDone(95);
  EXPECT_EQ(client.incrementPercentDone(10), 100u);
  EXPECT_EQ(client.incrementPercentDone(-200), 0u);
  EXPECT_EQ(client.updateFlags, 0x2u);
  client.updateFlags = 0;
  EXPECT_EQ(client.incrementChunksNumber(3), 3);
  EXPECT_EQ(client.updateFlags, 0x3u);

  const std::string fits(1023, 'r'), tooLong(1024, 'r');
  EXPECT_FALSE(client.setRestartString(nullptr));
  EXPECT_TRUE(debugLogContains("Restart String can't be NULL"));
  EXPECT_FALSE(client.setRestartString(tooLong.c_str()));
  EXPECT_TRUE(eventRaised(kEvRestartStringTooLong));
  EXPECT_EQ(client.getRestartString(), "");
  ASSERT_TRUE(client.updateInfo(false));  // empty restart string: absent
  ASSERT_TRUE(client.setRestartString(fits.c_str()));
  bool sendFailed = true;
  ASSERT_TRUE(client.updateInfo(true, &sendFailed));
  EXPECT_FALSE(sendFailed);
  EXPECT_EQ(client.updateFlags, 0u);

  const auto v = viewAfter(JMNWFDCJobUpdate::kType, 2);
  ASSERT_EQ(v.fdcUpdates.size(), 2u);
  const JMNWFDCJobUpdate& r = v.fdcUpdates[0].record;
  EXPECT_EQ(r.jobId, job_.jobId);
  EXPECT_EQ(r.updateFlags, 0x3u);
  EXPECT_EQ(r.chunksNumber, 3);
  EXPECT_EQ(r.percentDone, 0u);
  EXPECT_NEAR(r.updateTime, oxplat::nowSeconds(), 5);
  EXPECT_EQ(std::string(r.jobToken), job_.token);
  EXPECT_EQ(v.fdcUpdates[0].restartString, std::nullopt);
  EXPECT_EQ(v.fdcUpdates[1].record.updateFlags, 0x1u | 0x1000000);
  EXPECT_EQ(v.fdcUpdates[1].restartString, fits);
  EXPECT_EQ(v.criticalFdcUpdates, 1u);

  client.setToken("wrong");
  EXPECT_FALSE(client.updateInfo(true, &sendFailed));
  EXPECT_TRUE(sendFailed);
}

}  // namespace
}  // namespace oxtest
