// The job token as a credential: the Job Manager takes no record that names a
// job with another job's token or a wrong one, and nothing the library writes
// (debug log, event log, error texts) carries a token whole.

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/JobManager/oxjobctrlclient.h"
#include "jobclient/oxJobClnt.h"
#include "platform/net/COxNetwork.h"
#include "platform/net/oxsDatabuf_v2.h"
#include "platform/wire/RecordCodec.h"
#include "platform/wire/RecordDesc.h"
#include "platform/wire/records/CoreRecords.h"
#include "support/PeerFixture.h"
#include "wire/RecordGen.h"

namespace oxtest {
namespace {

const oxwire::FieldDesc* fieldNamed(const oxwire::RecordDesc& d, const char* name,
                                    oxwire::FieldKind kind) {
  for (uint32_t i = 0; i < d.fieldCount; ++i)
    if (d.fields[i].kind == kind && std::strcmp(d.fields[i].name, name) == 0) return &d.fields[i];
  return nullptr;
}

class TokenTest : public PeerFixture {
 protected:
  // Sends one record as it is on a session of its own, and waits until the
  // Job Manager has dealt with it.
  void sendRaw(uint32_t type, void* record, size_t size) {
    const uint64_t before = jobManager().receivedCount(type);
    COxNetwork session;
    bool failed = true;
    const std::string address = hubmasterName();
    ASSERT_FALSE(session.Attach_RemoteService(address.c_str(), "JobManager", "client1", 5, failed)
                     .IsError());
    oxsDatabuf_v2 buf;
    buf.setExternalBuffer(record, size);
    ASSERT_FALSE(session.SendXDRMessage(type, buf, 0, 5, failed).IsError());
    ASSERT_TRUE(jobManager().waitForReceived(type, before + 1)) << std::hex << type;
    session.Disconnect(5, failed);
  }

  bool peerDoesNotKnow(uint32_t type) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown message type 0x%08x", type);
    for (const std::string& line : jobManager().logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// Every record kind with a job id and a token, sent with the token of another
// job and with a token that is nobody's: counted as refused, and the job is
// left as it was.
TEST_F(TokenTest, EveryRecordCarryingATokenIsRefusedWithAWrongOne) {
  const oxpeers::CreatedJob victim = createJob();
  const oxpeers::CreatedJob other = createJob();
  int checked = 0;
  std::vector<const oxwire::RecordDesc*> unknown;
  for (const oxwire::RecordDesc* d : oxwire::allRecords()) {
    const oxwire::FieldDesc* id = fieldNamed(*d, "jobId", oxwire::FieldKind::kInt64);
    const oxwire::FieldDesc* token = fieldNamed(*d, "jobToken", oxwire::FieldKind::kFixedString);
    if (id == nullptr || token == nullptr) continue;
    for (const std::string& wrong : {other.token, std::string(32, 'f')}) {
      SCOPED_TRACE(std::string(d->name) + " with token " + wrong.substr(0, 4));
      GenOptions opt;
      opt.maxCount = 0;  // one job, no lists
      std::vector<uint8_t> rec(d->size);
      RecordGen(d->type, opt).fill(*d, rec.data());
      std::memcpy(rec.data() + id->offset, &victim.jobId, sizeof victim.jobId);
      std::memset(rec.data() + token->offset, 0, token->width);
      std::memcpy(rec.data() + token->offset, wrong.data(),
                  std::min<size_t>(wrong.size(), token->width - 1));
      const std::optional<oxpeers::JobView> before = readJob(victim.jobId);
      const uint64_t refused = jobManager().refusedCount(d->type);
      sendRaw(d->type, rec.data(), rec.size());
      oxwire::freeRecordMembers(*d, rec.data());
      if (peerDoesNotKnow(d->type)) {
        unknown.push_back(d);  // not taken at all
        break;
      }
      EXPECT_EQ(jobManager().refusedCount(d->type), refused + 1);
      const std::optional<oxpeers::JobView> after = readJob(victim.jobId);
      ASSERT_TRUE(before && after);
      EXPECT_EQ(after->state, before->state);
      EXPECT_EQ(after->phase, before->phase);
      EXPECT_EQ(after->progress, before->progress);
      EXPECT_EQ(after->running, before->running);
      EXPECT_EQ(after->received, before->received);
      EXPECT_EQ(after->pendingCauses.size(), before->pendingCauses.size());
      EXPECT_EQ(after->completions.size(), before->completions.size());
      ++checked;
    }
  }
  EXPECT_GE(checked, 2 * 8) << "the core, backup and job-type records all carry a token";
  // Records the Job Manager has no handler for are only logged; those are the
  // ones OXD receives (registrations, the peers' stop request).
  for (const oxwire::RecordDesc* d : unknown)
    EXPECT_TRUE(std::strstr(d->name, "OXD") != nullptr || d->type >= 0x7F000000u) << d->name;
  // The refusals are logged, and with the token masked.
  for (const std::string& line : jobManager().logLines()) {
    EXPECT_EQ(line.find(other.token), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(32, 'f')), std::string::npos) << line;
  }
}

// Every file below `dir`, as text.
void readTree(const std::string& dir, std::vector<std::pair<std::string, std::string>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      readTree(path, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.emplace_back(path, s.str());
    }
  }
  ::closedir(d);
}

class TokenInFilesTest : public PeerFixture {
 protected:
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions o;
    o.responseTimeoutSeconds = 1;
    return o;
  }
};

// The main paths of an agent, their failures included (a refused token, a
// Job Manager that does not answer, a stop through OXD), and then every file
// of the instance folder searched for the tokens used.
TEST_F(TokenInFilesTest, NoFileOfTheInstanceHoldsATokenWhole) {
  const oxpeers::CreatedJob job = createJob();
  const oxpeers::CreatedJob second = createJob();
  std::vector<std::string> errorTexts;
  {
    OXJobClient client;
    ASSERT_TRUE(client.initialize(hubmasterName().c_str(), job.jobId, OXS_PLATFORMTYPE_CLIENT,
                                  job.token.c_str()));
    EXPECT_TRUE(client.setJobState(static_cast<OXJobState>(2)));
    EXPECT_TRUE(client.updateJobProgress(40));
    EXPECT_TRUE(client.setPendingCause(200));
    EXPECT_TRUE(client.markJobAlive());
    EXPECT_TRUE(client.isJobRunningToJM());
    std::string restart;
    (void)client.getRestartString(&restart, JM_RESTART_LOOKUP_DEFAULT);
    EXPECT_TRUE(client.completeToOXD());
    EXPECT_TRUE(client.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1,
                                        0, OXPENDING_CAUSE_NONE));
    errorTexts.push_back(client.getLastErrorStr());

    // The same client with the other job's token: every record refused.
    OXJobClient wrong;
    ASSERT_TRUE(wrong.initialize(hubmasterName().c_str(), second.jobId, OXS_PLATFORMTYPE_CLIENT,
                                 job.token.c_str()));
    EXPECT_FALSE(wrong.isJobRunningToJM());
    (void)wrong.setPendingCause(300);
    errorTexts.push_back(wrong.getLastErrorStr());

    // No answer at all.
    oxpeers::PeerScript silent;
    silent.action = oxpeers::ScriptAction::kNoReply;
    scriptJobManager(JMNWIsJobRunningToJM61::kType, silent);
    OXJobClient late;
    ASSERT_TRUE(late.initialize(hubmasterName().c_str(), second.jobId, OXS_PLATFORMTYPE_CLIENT,
                                second.token.c_str()));
    EXPECT_FALSE(late.isJobRunningToJM());
    errorTexts.push_back(late.getLastErrorStr());
    OXJobClient::terminateAllSessions();
  }
  {
    // Registered with OXD for control, and unregistered again. Run under a
    // service manager the client would register as a thread of a shared
    // process; this test wants the plain form.
    const char* invocation = std::getenv("INVOCATION_ID");
    const std::string savedInvocation = invocation ? invocation : "";
    unsetenv("INVOCATION_ID");
    {
      OXJobCtrlClient control;
      EXPECT_TRUE(control.Init(job.jobId, hubmasterName().c_str(), CONTROL_FLAG_CONTROL,
                               OXS_PLATFORMTYPE_CLIENT, false, false, job.token.c_str(), "client1",
                               false));
    }
    if (!savedInvocation.empty()) setenv("INVOCATION_ID", savedInvocation.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::string>> files;
  readTree(instanceDir(), files);
  ASSERT_FALSE(files.empty());
  bool sawLog = false;
  for (const auto& f : files) {
    sawLog = sawLog || f.first.find("/log/") != std::string::npos;
    for (const std::string& token : {job.token, second.token})
      EXPECT_EQ(f.second.find(token), std::string::npos) << f.first << " holds a whole token";
  }
  EXPECT_TRUE(sawLog) << "the run wrote its logs into the instance folder";
  for (const std::string& text : errorTexts) {
    EXPECT_EQ(text.find(job.token), std::string::npos) << text;
    EXPECT_EQ(text.find(second.token), std::string::npos) << text;
  }
  std::vector<std::string> peerLines = jobManager().logLines();
  const std::vector<std::string> oxdLines = oxd().logLines();
  peerLines.insert(peerLines.end(), oxdLines.begin(), oxdLines.end());
  for (const std::string& line : peerLines) {
    EXPECT_EQ(line.find(job.token), std::string::npos) << line;
    EXPECT_EQ(line.find(second.token), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace oxtest
