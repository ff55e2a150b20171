// The Job Manager's store on a real file database: nothing is answered as
// stored that was not committed (a database that cannot grow stands in for
// a full disk), its files are private whatever the umask, a damaged or
// misplaced database is refused at start, totals that would overflow stop
// at the limit, and its lock goes to a thread that answers before one that
// stores one-way records.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jobtypes/OXBkpJobClnt.h"
#include "peers/jobmanager/BackupView.h"
#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobStore.h"
#include "platform/EvEvent.h"
#include "platform/net/COxNetwork.h"
#include "platform/wire/records/CoreRecords.h"
#include "platform/wire/records/BackupRecords.h"
#include "support/PeerFixture.h"

namespace {

// A folder of the test's own, removed with it.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/oxstore-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~Folder() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Folder& dbFolder() {
  static Folder folder;
  return folder;
}

class StoreTest : public oxtest::PeerFixture {
 protected:
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.jobManagerDb = dbPath();
    options.consoleKey = kConsoleKey;
    return options;
  }
  static constexpr const char* kConsoleKey = "key";
  oxpeers::ConsoleEndpoint console() {
    oxpeers::ConsoleEndpoint endpoint;
    endpoint.port = jobManager().port();
    endpoint.key = kConsoleKey;
    return endpoint;
  }
  // A backup client of `job`'s stream `stream` at the test's Job Manager.
  bool initClient(OXBkpJobClient& client, const oxpeers::CreatedJob& job, int stream = 1) {
    return client.init(hubmasterName().c_str(), job.jobId, stream, OXS_PLATFORMTYPE_CLIENT, false,
                       job.token.c_str());
  }
  static std::string dbPath() { return dbFolder().path() + "/jobmanager.db"; }
  void SetUp() override {
    std::remove(dbPath().c_str());
    PeerFixture::SetUp();
  }
  oxpeers::JobStore& store() { return jobManager().impl().store; }

  // Lets the database grow no further than it is now, as a full disk would.
  void fillUp() {
    int64_t pages = 0;
    ASSERT_TRUE(store().read([&] {
      oxpeers::Statement s = store().prepare("PRAGMA page_count");
      if (s.step()) pages = s.int64(0);
    }));
    const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
    std::string why;
    ASSERT_TRUE(store().execForTest(sql.c_str(), &why)) << why;
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(StoreTest, AFullDatabaseAnswersNothingAsStoredThatWasNot) {
  EvDebug::SetDebugLevelOverride(0);
  const oxpeers::ConsoleEndpoint endpoint = console();
  const oxpeers::CreatedJob job = createJob();
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client, job));
  client.setRestartString("checkpoint-1");
  ASSERT_TRUE(client.updateInfo(true));

  fillUp();
  // Jobs until the table's last page is full: each create either stores its
  // job or hands out nothing.
  std::vector<int64_t> acknowledged{job.jobId};
  oxpeers::ConsoleAnswer answer;
  std::string why;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(oxpeers::consoleRequest(endpoint, oxpeers::kConsoleCreate, 0, 4,
                                        "client-with-a-long-name-" + std::string(200, 'x'), &answer,
                                        &why))
        << why;
    if (answer.errorCode != 0) break;
    acknowledged.push_back(answer.jobId);
  }
  EXPECT_EQ(answer.errorCode, kJmErrNotStored);
  EXPECT_EQ(answer.jobId, 0);
  EXPECT_NE(answer.text.find("full"), std::string::npos) << answer.text;

  // Texts that need pages of their own cannot be stored: a one-way record is
  // logged with its job and type, the critical update reports it.
  client.setActiveFile(std::string(64 * 1024, 'f').c_str());
  EXPECT_TRUE(client.updateInfo(false));  // one-way: nothing comes back
  char expected[128];
  std::snprintf(expected, sizeof expected, "record 0x%08x of job %lld could not be stored",
                JMNWBkpJobUpdate111::kType, static_cast<long long>(job.jobId));
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = jobManager().impl().log.contains(expected);
    if (!logged) usleep(10000);
  }
  EXPECT_TRUE(logged) << expected;
  client.setRestartString(std::string(64 * 1024, 'r').c_str());
  EXPECT_FALSE(client.updateInfo(true));

  // What another connection to the file sees is exactly what was answered
  // as stored.
  oxpeers::JobStore reader;
  ASSERT_TRUE(reader.open(dbPath(), &why)) << why;
  EXPECT_EQ(reader.jobIds(), acknowledged);
  const std::optional<oxpeers::BackupJobView> backup = oxpeers::backupView(jobManager(), job.jobId);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->restartString, "checkpoint-1");
  EXPECT_EQ(backup->criticalUpdates, 1u);
  reader.close();
}

// An acknowledged record is committed when its answer comes: another
// connection to the file sees it at once. A one-way record is in the open
// group; a flush makes it so too.
TEST_F(StoreTest, AnAnsweredRecordIsInTheFileWhenTheAnswerComes) {
  EvDebug::SetDebugLevelOverride(0);
  const oxpeers::CreatedJob job = createJob();
  oxpeers::JobStore reader;
  std::string why;
  ASSERT_TRUE(reader.open(dbPath(), &why)) << why;
  EXPECT_EQ(reader.jobIds(), std::vector<int64_t>{job.jobId});  // a create is durable too
  reader.close();

  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client, job));
  ASSERT_TRUE(client.updateJobProgress(40));
  ASSERT_TRUE(jobManager().waitForReceived(JMNWJobProgressUpdate::kType, 1, 10000));
  ASSERT_TRUE(store().flush(&why)) << why;
  ASSERT_TRUE(client.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1, 0,
                                      OXPendingCause(0)));
  ASSERT_TRUE(reader.open(dbPath(), &why)) << why;
  const std::optional<oxpeers::JobView> seen = reader.job(job.jobId);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->progress, 40);
  ASSERT_EQ(seen->completions.size(), 1u);
  EXPECT_FALSE(seen->running);
  reader.close();
}

TEST_F(StoreTest, DatabaseFilesArePrivateWhateverTheUmask) {
  const mode_t old = umask(0);
  oxpeers::JobManagerOptions options;
  options.dbPath = dbFolder().path() + "/private.db";
  oxpeers::JobManagerPeer peer(options);
  std::string why;
  const bool started = peer.start(&why);
  const oxpeers::CreatedJob job = peer.createJob();
  umask(old);
  ASSERT_TRUE(started) << why;
  ASSERT_GT(job.jobId, 0);
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(modeOf(options.dbPath + suffix), 0600u) << suffix;
  peer.stop();
}

TEST_F(StoreTest, ADamagedOrMisplacedDatabaseIsRefusedByPath) {
  const std::string damaged = dbFolder().path() + "/damaged.db";
  {
    std::ofstream out(damaged);
    out << std::string(8192, 'z');
  }
  for (const std::string& path : {damaged, std::string("/nonexistent-folder/jobmanager.db")}) {
    SCOPED_TRACE(path);
    oxpeers::JobStore store;
    std::string why;
    EXPECT_FALSE(store.open(path, &why));
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
}

TEST_F(StoreTest, StreamTotalsStopAtTheLimitInsteadOfWrapping) {
  const oxpeers::CreatedJob job = createJob();
  for (int stream : {1, 2}) {
    OXBkpJobClient client;
    ASSERT_TRUE(initClient(client, job, stream));
    ASSERT_TRUE(client.setUnCompBytesSoFar(LLONG_MAX - 1));
    ASSERT_TRUE(client.updateInfo(true));
  }
  const std::optional<oxpeers::BackupJobView> backup = oxpeers::backupView(jobManager(), job.jobId);
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->streams.size(), 2u);
  EXPECT_EQ(backup->totals.uncompBytes, LLONG_MAX);
}

// One-way progress records are merged in memory before they reach SQL; the
// committer writes them within its interval without anyone reading the
// store, and what it writes is what the records one by one would have
// written: running totals replaced, amounts added, the last text kept, the
// attribute bits set and reset in order, every record counted. Now and then
// an acknowledged one goes with its job's one-way records before it into one
// durable write, and the result is still that of one by one.
TEST_F(StoreTest, OneWayProgressReachesTheFileWithoutAReadAndAsIfOneByOne) {
  EvDebug::SetDebugLevelOverride(0);
  const oxpeers::CreatedJob job = createJob();
  constexpr int kRecords = 300;
  for (int stream : {1, 2}) {
    OXBkpJobClient client;
    ASSERT_TRUE(initClient(client, job, stream));
    for (int i = 1; i <= kRecords; ++i) {
      ASSERT_TRUE(client.setFilesSoFar(i));
      ASSERT_TRUE(client.setUnCompBytesToAdd(10));
      ASSERT_TRUE(client.setRestartString(
          ("stream " + std::to_string(stream) + " at " + std::to_string(i)).c_str()));
      if (i == 100) client.setBkpAttributes(0x6);    // sets two bits
      if (i == 200) client.resetBkpAttributes(0x2);  // takes one away
      ASSERT_TRUE(client.updateInfo(i % 50 == 25));
    }
  }
  ASSERT_TRUE(jobManager().waitForReceived(JMNWBkpJobUpdate111::kType, 2 * kRecords, 10000));

  // Another connection to the file, while the peer's store is left alone.
  oxpeers::JobStore reader;
  std::string why;
  ASSERT_TRUE(reader.open(dbPath(), &why)) << why;
  int64_t updates = 0, count = 0, attributes = 0;
  std::string restart;
  for (int i = 0; i < 500 && (updates != 2 * kRecords || count != 2 * kRecords); ++i) {
    if (i > 0) usleep(10000);
    ASSERT_TRUE(reader.read([&] {
      oxpeers::Statement b = reader.prepare(
          "SELECT updates, restart_string, bkp_attributes FROM backup_jobs WHERE job_id = ?");
      b.bind(1, job.jobId);
      if (b.step()) {
        updates = b.int64(0);
        restart = b.text(1);
        attributes = b.int64(2);
      }
      oxpeers::Statement c =
          reader.prepare("SELECT count FROM received_counts WHERE job_id = ? AND type = ?");
      c.bind(1, job.jobId).bind(2, static_cast<int64_t>(JMNWBkpJobUpdate111::kType));
      count = c.step() ? c.int64(0) : 0;
    }));
  }
  reader.close();
  EXPECT_EQ(updates, 2 * kRecords);
  EXPECT_EQ(count, 2 * kRecords);
  EXPECT_EQ(restart, "stream 2 at " + std::to_string(kRecords));
  EXPECT_EQ(attributes, 0x4);

  const std::optional<oxpeers::BackupJobView> backup = oxpeers::backupView(jobManager(), job.jobId);
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->streams.size(), 2u);
  for (const oxpeers::BackupStreamView& s : backup->streams) {
    EXPECT_EQ(s.updates, static_cast<uint64_t>(kRecords));
    EXPECT_EQ(s.totals.filesXferred, kRecords);
    EXPECT_EQ(s.totals.uncompBytes, 10 * kRecords);
  }
  EXPECT_EQ(backup->totals.uncompBytes, 2 * 10 * kRecords);
  EXPECT_EQ(backup->criticalUpdates, 2u * kRecords / 50);
}

// A stream's counters are kept in memory once written, so that its next
// record needs no read of the store; a resumed job's counters start again
// all the same, and so do they after the next record.
TEST_F(StoreTest, AResumedJobsCountersStartAgainThoughTheyAreKeptInMemory) {
  EvDebug::SetDebugLevelOverride(0);
  const oxpeers::ConsoleEndpoint endpoint = console();
  const oxpeers::CreatedJob job = createJob();
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client, job));
  int sent = 0;
  const auto send = [&](bool acknowledged) {
    ASSERT_TRUE(client.setUnCompBytesToAdd(10));
    ASSERT_TRUE(client.updateInfo(acknowledged));
    ++sent;
  };
  const auto uncompBytes = [&] {
    EXPECT_TRUE(jobManager().waitForReceived(JMNWBkpJobUpdate111::kType, sent, 10000));
    std::string why;
    EXPECT_TRUE(store().flush(&why)) << why;
    const std::optional<oxpeers::BackupJobView> backup =
        oxpeers::backupView(jobManager(), job.jobId);
    return backup ? backup->totals.uncompBytes : -1;
  };
  send(false);
  send(true);  // written with the one before it: the counters are known here now
  send(false);
  EXPECT_EQ(uncompBytes(), 30);

  oxpeers::ConsoleAnswer answer;
  std::string why;
  for (oxpeers::ConsoleOperation op : {oxpeers::kConsoleCancel, oxpeers::kConsoleResume}) {
    ASSERT_TRUE(oxpeers::consoleRequest(endpoint, op, job.jobId, 0, "", &answer, &why)) << why;
    ASSERT_EQ(answer.errorCode, 0) << answer.text;
  }
  send(false);
  EXPECT_EQ(uncompBytes(), 10);
  send(true);
  send(false);
  EXPECT_EQ(uncompBytes(), 30);
}

// An acknowledged update goes into one durable write with its job's one-way
// updates before it. When that write cannot be stored (here a one-way update
// raised a text the full database has no page for), they are written each
// on its own: the answer is about the acknowledged update, and the one-way
// one is logged as lost.
TEST_F(StoreTest, AnAcknowledgedUpdateIsNotRefusedForTheOneWayUpdatesBeforeIt) {
  EvDebug::SetDebugLevelOverride(0);
  const oxpeers::CreatedJob job = createJob();
  OXBkpJobClient client;
  ASSERT_TRUE(initClient(client, job));
  client.setRestartString("checkpoint-1");
  ASSERT_TRUE(client.updateInfo(true));
  fillUp();

  COxNetwork session;
  bool failed = true;
  ASSERT_FALSE(
      session.Attach_RemoteService(hubmasterName().c_str(), "JobManager", "test", 5, failed)
          .IsError());
  std::string big(64 * 1024, 'r');
  JMNWBkpJobUpdate111 r{};
  r.jobId = job.jobId;
  r.streamNumber = 1;
  std::strncpy(r.jobToken, job.token.c_str(), sizeof r.jobToken - 1);
  r.flags = bkp_flags::kRestartString;
  r.restartString = &big[0];
  oxsDatabuf_v2 oneWay(&r, sizeof r);
  ASSERT_FALSE(session.SendXDRMessage(JMNWBkpJobUpdate111::kType, oneWay, 0, 5, failed).IsError());
  r.flags = 0;
  r.restartString = nullptr;
  r.flagsEx = bkp_flags_ex::kCriticalUpdate;
  oxsDatabuf_v2 critical(&r, sizeof r);
  ASSERT_FALSE(
      session.SendXDRMessage(JMNWBkpJobUpdate111::kType, critical, 0, 5, failed).IsError());
  JMNWAck ack{-1};
  oxsDatabuf_v2 in(&ack, sizeof ack);
  unsigned long type = 0;
  bool timedOut = true;
  ASSERT_FALSE(session.ReceiveXDRMessage(type, in, nullptr, 0, 20, timedOut).IsError());
  EXPECT_EQ(ack.errorCode, 0);

  char expected[128];
  std::snprintf(expected, sizeof expected, "record 0x%08x of job %lld could not be stored",
                JMNWBkpJobUpdate111::kType, static_cast<long long>(job.jobId));
  EXPECT_TRUE(jobManager().impl().log.contains(expected)) << expected;
  const std::optional<oxpeers::BackupJobView> backup = oxpeers::backupView(jobManager(), job.jobId);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->restartString, "checkpoint-1");
  EXPECT_EQ(backup->criticalUpdates, 2u);
}

// A one-way writer that releases the store's lock and takes it again at
// once (as four of them in a loop do under a flood) leaves it to a thread
// that answers and is waiting for it; its own nested takes of the lock it
// holds are not held back meanwhile.
TEST(StoreMutex, AnAnsweringThreadWaitingForTheLockGoesBeforeAOneWayWriter) {
  oxpeers::StoreMutex mutex;
  std::mutex orderMutex;
  std::vector<std::string> order;
  const auto note = [&](const char* who) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(who);
  };
  mutex.lock();
  std::thread answering([&] {
    oxpeers::StoreMutex::setUrgentThread(true);
    mutex.lock();
    note("answering");
    mutex.unlock();
  });
  while (mutex.urgentWaiting() == 0) std::this_thread::yield();
  mutex.lock();  // nested: not held back
  mutex.unlock();
  mutex.unlock();
  mutex.lock();
  note("one-way");
  mutex.unlock();
  answering.join();
  EXPECT_EQ(order, (std::vector<std::string>{"answering", "one-way"}));
}

}  // namespace
