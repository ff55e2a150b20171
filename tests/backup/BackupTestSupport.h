#pragma once
// What the backup client tests share: a client that lets a test look at its
// fields, and a fixture with one backup job at the Job Manager peer and a
// client initialised for it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jobtypes/OXBkpJobClnt.h"
#include "peers/jobmanager/BackupView.h"
#include "platform/wire/records/BackupRecords.h"
#include "support/PeerFixture.h"

namespace oxtest {

class TestBkpClient : public OXBkpJobClient {
 public:
  using OXBkpJobClient::buildUpdateRecord;
  using OXBkpJobClient::debugEvent;
  using OXBkpJobClient::jmSession;
  using OXBkpJobClient::jobId;
  using OXBkpJobClient::serverName;

  using OXBkpJobClient::activeFile;
  using OXBkpJobClient::backupFileFailures;
  using OXBkpJobClient::backupFolderFailures;
  using OXBkpJobClient::bkpAttributes;
  using OXBkpJobClient::bkpLevel;
  using OXBkpJobClient::committedFiles;
  using OXBkpJobClient::committedFolders;
  using OXBkpJobClient::compAppDataSize;
  using OXBkpJobClient::compBytes;
  using OXBkpJobClient::embeddedObjects;
  using OXBkpJobClient::exchangeDbNode;
  using OXBkpJobClient::filesToXfer;
  using OXBkpJobClient::filesXferred;
  using OXBkpJobClient::flags;
  using OXBkpJobClient::flagsEx;
  using OXBkpJobClient::flagsEx2;
  using OXBkpJobClient::foldersXferred;
  using OXBkpJobClient::indexingInfo;
  using OXBkpJobClient::mediaAgentName;
  using OXBkpJobClient::mediaName;
  using OXBkpJobClient::mediaNumber;
  using OXBkpJobClient::mediaUsageTime;
  using OXBkpJobClient::mysqlProxyStatus;
  using OXBkpJobClient::numStreams;
  using OXBkpJobClient::nwTransBytes;
  using OXBkpJobClient::nwTransTime;
  using OXBkpJobClient::oraBackupParameters;
  using OXBkpJobClient::phaseParams;
  using OXBkpJobClient::phaseParamsAction;
  using OXBkpJobClient::physicalWriteBytes;
  using OXBkpJobClient::physicalWriteTime;
  using OXBkpJobClient::proxyHostName;
  using OXBkpJobClient::readBytes;
  using OXBkpJobClient::readTime;
  using OXBkpJobClient::referenceTime;
  using OXBkpJobClient::referenceTimeBlob;
  using OXBkpJobClient::restartString;
  using OXBkpJobClient::scanFileFailures;
  using OXBkpJobClient::scanFolderFailures;
  using OXBkpJobClient::scanType;
  using OXBkpJobClient::scanTypeChangeReason;
  using OXBkpJobClient::searchedItems;
  using OXBkpJobClient::shadowCopyId;
  using OXBkpJobClient::sidbLookups;
  using OXBkpJobClient::sidbLookupTime;
  using OXBkpJobClient::skippedItems;
  using OXBkpJobClient::streamNumber;
  using OXBkpJobClient::stubSize;
  using OXBkpJobClient::subPhase;
  using OXBkpJobClient::uncompAppDataSize;
  using OXBkpJobClient::uncompBytes;
  using OXBkpJobClient::uncompBytesToXfer;
  using OXBkpJobClient::useRcidAsReservation;
  using OXBkpJobClient::vssBackup;
};

// Fields other than the action and the code keep their defaults. A test that needs more, such as a
// limit on how often the script applies, sets it on the returned object.
inline oxpeers::PeerScript peerScript(oxpeers::ScriptAction action, int64_t code = 0) {
  oxpeers::PeerScript s;
  s.action = action;
  s.code = code;
  return s;
}

class BackupClientTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    job_ = createJob();
    ASSERT_TRUE(client_.init(hubmasterName().c_str(), job_.jobId, 1, OXS_PLATFORMTYPE_CLIENT, false,
                             job_.token.c_str()))
        << logsOf(job_.jobId);
  }

  void TearDown() override {
    // Sessions are closed while the peer is still there, before the base class takes its part
    // down.
    OXJobClient::terminateAllSessions();
    PeerFixture::TearDown();
  }

  // What the peer keeps of the job after `count` records of `type` arrived.
  oxpeers::BackupJobView backupAfter(uint32_t type, uint64_t count) {
    // The count covers records received, refused ones included, and not only those the peer kept.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; a missing
    // view becomes an empty one, so the test fails on its comparisons and does not read an empty
    // optional.
    EXPECT_TRUE(jobManager().waitForReceived(type, count)) << std::hex << type;
    std::optional<oxpeers::BackupJobView> view = oxpeers::backupView(jobManager(), job_.jobId);
    EXPECT_TRUE(view.has_value());
    return view.value_or(oxpeers::BackupJobView{});
  }

  oxpeers::BackupJobView backupAfterUpdates(uint64_t count) {
    return backupAfter(JMNWBkpJobUpdate111::kType, count);
  }

  oxpeers::CreatedJob job_;
  TestBkpClient client_;
};

}  // namespace oxtest
