// The peer programs as an operator runs them: their command lines, what
// they refuse at start, one server per instance, their logs and signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/OXPlatformInfo.h"
#include "support/AgentProcess.h"

namespace {

using oxtest::builtProgram;
using oxtest::ChildProcess;

const std::string kJobManager = builtProgram("peers/oxjobmanager");
const std::string kOxd = builtProgram("peers/oxoxd");

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/oxprograms.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    instance_ = dir_ + "/instance";
    ASSERT_TRUE(std::filesystem::create_directory(instance_));
    // Starts with an empty Base section, so the instance is valid but names no daemon port. The
    // start refusal test depends on that.
    writeSettings("");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the whole file on each call. The text may go on into further sections, as the IPC
  // test does with CommClient. The stream is a temporary, so the file is closed and complete
  // before a program started next reads it.
  void writeSettings(const std::string& base) {
    std::ofstream(instance_ + "/registry.ini") << "[Base]\n" << base;
  }

  // Runs a program to its end: its exit status; what it printed in out/err.
  int run(const std::string& program, const std::vector<std::string>& args, std::string* out,
          std::string* err = nullptr) {
    ChildProcess child;
    // The counter gives each run its own path (run1, run2 and so on), so the output of one is not
    // mixed with that of another. The -1 for a failed start matches none of the expected statuses.
    if (!child.start(program, args, dir_ + "/run" + std::to_string(++runs_))) return -1;
    const int status = child.wait();
    *out = child.output();
    if (err) *err = child.errors();
    return status;
  }

  std::string dir_, instance_;
  int runs_ = 0;
};

// A file that is missing or cannot be opened reads as an empty string, so callers can poll for one
// that does not exist yet.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tries up to 1000 times with 10 ms between, about ten seconds. The file is opened anew each time,
// so one that is created or replaced meanwhile is picked up.
bool waitForFileText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (fileText(path).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The mask drops the file type and keeps the permission bits, so a private directory compares as
// 0700. A path that cannot be examined gives 0, which matches no expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ProgramTest, CommandLinesFollowCommonHabits) {
  // Names a console file that does not exist, so commands parsed correctly fail at the console
  // step with 3 instead of reaching a server.
  const std::string nowhere = "--console=" + dir_ + "/none";
  const struct {
    // A reference is enough because the two program paths are constants of the file and outlive
    // the table.
    const std::string& program;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the standard output or error
  } cases[] = {
      {kJobManager, {"--version"}, 0, "oxjobmanager 1."},
      {kOxd, {"--version"}, 0, "oxoxd 1."},
      // A bare program name shows what it can do and starts no server.
      {kJobManager, {}, 2, "usage: oxjobmanager <command>"},
      {kJobManager, {"--port", "0"}, 2, "oxjobmanager serve"},
      {kJobManager, {"show", "--help"}, 0, "usage: oxjobmanager show JOB"},
      {kJobManager, {"cancel", "--help"}, 0, "usage: oxjobmanager cancel JOB"},
      {kJobManager, {"serve", "--help"}, 0, "usage: oxjobmanager serve"},
      // --name=value beside --name value: the request reaches the console
      // step (no server: 3), not a usage error.
      {kJobManager, {"show", "1", "--field=state", nowhere}, 3, "no console file"},
      {kJobManager, {"live", "--interval=100", nowhere}, 3, "no console file"},
      {kOxd, {"--port=70000"}, 2, "'70000'"},
      // Errors name the argument that is wrong.
      {kJobManager, {"show", "1", "2"}, 2, "'2'"},
      {kJobManager, {"list", "extra"}, 2, "'extra'"},
      {kJobManager, {"create", "--client", "c", "surplus"}, 2, "'surplus'"},
      {kJobManager, {"serve", "--port", "0", "stray"}, 2, "'stray'"},
      {kOxd, {"--port", "0", "stray"}, 2, "'stray'"},
      {kJobManager, {"list", "--plain=1"}, 2, "--plain"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.program, c.args, &out, &err), c.status) << c.args.size() << out << err;
    // Both streams are searched together, so the table need not say whether a text goes to the
    // output or the error stream.
    EXPECT_NE((out + err).find(c.said), std::string::npos)
        << "said: " << out << err << "\nexpected: " << c.said;
  }
}

TEST_F(ProgramTest, AServerRefusesToStartWhereItCannotWork) {
  // A regular file where a log directory is wanted: the path exists but cannot hold logs.
  std::ofstream(dir_ + "/plainfile") << "x";
  const std::string missing = dir_ + "/no-such-instance";
  const struct {
    const std::string& program;
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {kOxd, {"--instance", missing, "--port", "0"}, missing},
      {kJobManager, {"serve", "--instance", missing, "--port", "0"}, missing},
      // The instance names no daemon port: the fallback would be the Job
      // Manager's own.
      {kOxd, {"--instance", instance_}, "Base/nOxdPort"},
      {kJobManager,
       {"serve", "--instance", instance_, "--port", "0", "--log-dir", dir_ + "/no-logs"},
       dir_ + "/no-logs"},
      {kOxd,
       {"--instance", instance_, "--port", "0", "--log-dir", dir_ + "/plainfile"},
       dir_ + "/plainfile"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    // Status 1 stands for a server that could not start, distinct from the 2 of a wrong command
    // line. The checks below also require that no console file is left behind and that no
    // listening port was announced.
    EXPECT_EQ(run(c.program, c.args, &out, &err), 1) << c.named << out << err;
    EXPECT_FALSE(std::filesystem::exists(instance_ + "/jobmanager.console"));
    EXPECT_NE(err.find("cannot start"), std::string::npos) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

TEST_F(ProgramTest, AServerWhoseStoreCannotOpenStopsAtOnce) {
  // Fills the store's file with 4096 letters, which is no database, so the file exists but opening
  // it as a store must fail.
  std::ofstream(instance_ + "/jobmanager.db") << std::string(4096, 'x');
  std::string out, err;
  EXPECT_EQ(run(kJobManager, {"serve", "--instance", instance_, "--port", "0"}, &out, &err), 1)
      << out << err;
  EXPECT_NE(err.find("cannot start"), std::string::npos) << err;
  EXPECT_EQ(out.find("console file"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(instance_ + "/jobmanager.console"));
}

TEST_F(ProgramTest, ASecondServerOfAnInstanceIsRefused) {
  const struct {
    const std::string& program;
    std::vector<std::string> args;
  } servers[] = {
      {kJobManager, {"serve", "--instance", instance_, "--port", "0"}},
      {kOxd, {"--instance", instance_, "--port", "0"}},
  };
  for (const auto& s : servers) {
    ChildProcess first;
    ASSERT_TRUE(first.start(s.program, s.args, dir_ + "/first"));
    // The second start must come after this point; otherwise the two would race and either could
    // be the one refused.
    ASSERT_TRUE(first.waitForOutput("listening on")) << first.errors();
    const std::string console = fileText(instance_ + "/jobmanager.console");

    std::string out, err;
    EXPECT_EQ(run(s.program, s.args, &out, &err), 1) << out << err;
    // The message has to name the process id of the server that holds the instance, so an operator
    // can find it.
    EXPECT_NE(err.find("already served by process " + std::to_string(first.pid())),
              std::string::npos)
        << err;
    // The first server's console file is untouched.
    EXPECT_EQ(fileText(instance_ + "/jobmanager.console"), console);

    ASSERT_TRUE(first.signal(SIGTERM));
    EXPECT_EQ(first.wait(), 0);
    // Once the first is gone, the instance can be served again.
    ChildProcess again;
    ASSERT_TRUE(again.start(s.program, s.args, dir_ + "/again"));
    EXPECT_TRUE(again.waitForOutput("listening on")) << again.errors();
    // The first server was ended with SIGTERM and this one with SIGINT, so both stop signals are
    // tried on each program.
    ASSERT_TRUE(again.signal(SIGINT));
    EXPECT_EQ(again.wait(), 0) << s.program << again.errors();
  }
}

// The log line's fields, as the library's debug log has them.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// Returns the first line that contains the text, without its line end, or an empty string if there
// is none; callers use the empty string as "not logged".
std::string lineWith(const std::string& text, const std::string& wanted) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(wanted) != std::string::npos) return line;
  return std::string();
}

TEST_F(ProgramTest, SighupReopensTheLogAndSigintOrSigtermStopCleanly) {
  const std::string logs = instance_ + "/log";
  const std::string jmLog = logs + "/JobManager.log", oxdLog = logs + "/OXD.log";
  // A umask that would leave everything open to everyone.
  ChildProcess jm, oxd;
  ASSERT_TRUE(
      jm.start(kJobManager, {"serve", "--instance", instance_, "--port", "0"}, dir_ + "/jm", 0));
  // Waits for the console file and not just for the port, because the create command below reaches
  // the server through it.
  ASSERT_TRUE(jm.waitForOutput("console file")) << jm.errors();
  ASSERT_TRUE(oxd.start(kOxd, {"--instance=" + instance_, "--port=0"}, dir_ + "/oxd", 0));
  ASSERT_TRUE(oxd.waitForOutput("listening on")) << oxd.errors();
  // With a umask of 0 nothing is masked out, so the tight modes of the directory and the log files
  // must come from the programs themselves.
  EXPECT_EQ(modeOf(logs), 0700u);

  std::string out;
  ASSERT_EQ(run(kJobManager, {"create", "--client", "c1", "--instance", instance_}, &out), 0);
  const std::string first = lineWith(fileText(jmLog), "created job 1");
  ASSERT_FALSE(first.empty()) << fileText(jmLog);
  const std::vector<std::string> fields = fieldsOf(first);
  ASSERT_EQ(fields.size(), 6u) << first;
  EXPECT_EQ(fields[0], std::to_string(jm.pid()));
  EXPECT_EQ(fields[4], "INFO");
  EXPECT_EQ(modeOf(jmLog), 0600u);

  // A rotation renames the logs away and tells the servers.
  ASSERT_EQ(std::rename(jmLog.c_str(), (jmLog + ".1").c_str()), 0);
  ASSERT_EQ(std::rename(oxdLog.c_str(), (oxdLog + ".1").c_str()), 0) << "OXD wrote no line";
  ASSERT_TRUE(jm.signal(SIGHUP));
  ASSERT_TRUE(oxd.signal(SIGHUP));
  // The servers say so as the first line of the new files.
  EXPECT_TRUE(waitForFileText(jmLog, "SIGHUP: log reopened")) << fileText(jmLog + ".1");
  EXPECT_TRUE(waitForFileText(oxdLog, "SIGHUP: log reopened")) << fileText(oxdLog + ".1");
  // Runs only after the reopening has been seen, so the line for job 2 belongs in the new file and
  // must be absent from the renamed one.
  ASSERT_EQ(run(kJobManager, {"create", "--client", "c2", "--instance", instance_}, &out), 0);
  EXPECT_FALSE(lineWith(fileText(jmLog), "created job 2").empty()) << fileText(jmLog);
  EXPECT_EQ(lineWith(fileText(jmLog + ".1"), "created job 2"), std::string());
  EXPECT_EQ(modeOf(jmLog), 0600u);

  ASSERT_TRUE(jm.signal(SIGINT));
  EXPECT_EQ(jm.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(instance_ + "/jobmanager.console"));
  ASSERT_TRUE(oxd.signal(SIGTERM));
  EXPECT_EQ(oxd.wait(), 0);
  // Both said so in their new files, at the level of a normal line.
  EXPECT_EQ(fieldsOf(lineWith(fileText(jmLog), "stopping")).size(), 6u) << fileText(jmLog);
  EXPECT_FALSE(lineWith(fileText(oxdLog), "signal 15: stopping").empty()) << fileText(oxdLog);
  EXPECT_EQ(modeOf(oxdLog), 0600u);
}

// Reads the kernel's table of System V shared memory: after the heading, the fifth column of a row
// is the process that created the area. The rest of the row is skipped, and a comparison that
// holds adds one.
int areasCreatedBy(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string header;
  std::getline(in, header);
  long long key, id, perms, size, creator;
  int count = 0;
  while (in >> key >> id >> perms >> size >> creator) {
    in.ignore(1 << 20, '\n');
    count += creator == pid;
  }
  return count;
}

// OXD stopped by a signal while an agent is registered takes the agent's
// control area and wait semaphore with it.
TEST_F(ProgramTest, OxdStoppedBySigtermLeavesNoIpcBehind) {
  const std::string agentProgram = builtProgram("examples/backup_agent");
  if (access(agentProgram.c_str(), X_OK) != 0)
    GTEST_SKIP() << "the sample agents are not built (OXJOB_BUILD_EXAMPLES is off)";
  ChildProcess jm, oxd;
  ASSERT_TRUE(
      jm.start(kJobManager, {"serve", "--instance", instance_, "--port", "0"}, dir_ + "/jm"));
  ASSERT_TRUE(jm.waitForOutput("console file")) << jm.errors();
  ASSERT_TRUE(oxd.start(kOxd, {"--instance", instance_, "--port", "0"}, dir_ + "/oxd"));
  ASSERT_TRUE(oxd.waitForOutput("listening on")) << oxd.errors();
  // Both servers were started on port 0, so the real ports are known only from what they printed.
  unsigned jmPort = 0, oxdPort = 0;
  ASSERT_EQ(std::sscanf(jm.output().c_str(), "JobManager listening on 127.0.0.1:%u", &jmPort), 1);
  ASSERT_EQ(std::sscanf(oxd.output().c_str(), "JobControlOXD listening on 127.0.0.1:%u", &oxdPort),
            1);
  // The settings can be written only now that both ports are known, and before the agent starts.
  // The hubmaster entry has the mangled form host*name*port*port.
  writeSettings("sPhysicalMachineName = 127.0.0.1\nsClientName = client1\nnOxdPort = " +
                std::to_string(oxdPort) + "\n[CommClient]\nsHubmasterHostName = 127.0.0.1*hm*" +
                std::to_string(jmPort) + "*" + std::to_string(jmPort) + "\n");
  std::string out;
  ASSERT_EQ(run(kJobManager, {"create", "--client", "client1", "--instance", instance_}, &out), 0);
  char token[64] = {};
  // The width of 63 leaves room for the terminating zero in the 64-byte buffer.
  ASSERT_EQ(std::sscanf(out.c_str(), "job 1 token %63s", token), 1) << out;
  const std::string source = dir_ + "/src";
  ASSERT_TRUE(std::filesystem::create_directory(source));
  for (int i = 0; i < 50; ++i) std::ofstream(source + "/f" + std::to_string(i)) << i;

  // Set before the agent starts, because a child takes a copy of the environment at that moment
  // and no instance is given on its command line.
  setenv("OX_INSTANCE_DIR", instance_.c_str(), 1);
  // Linux shows a named POSIX semaphore as a file in /dev/shm with "sem." before its name, so its
  // presence can be checked like that of a file.
  const std::string prefix = "/dev/shm/sem." + oxplat::ipcNamePrefix();
  ChildProcess agent;
  ASSERT_TRUE(agent.start(
      agentProgram,
      {"-j", "1", "-jt", token, "-cn", "client1", "-src", source, "-media", dir_, "-pace", "200"},
      dir_ + "/agent"));
  const std::string base = "1_" + std::to_string(agent.pid());
  // The IPC checks make sense only once OXD has registered the agent, so its log is polled for
  // that first.
  ASSERT_TRUE(waitForFileText(instance_ + "/log/OXD.log", "registered process")) << agent.errors();
  EXPECT_TRUE(std::filesystem::exists(prefix + base + "_WAIT"));
  const pid_t oxdPid = oxd.pid();
  // Shows that there was something to remove; without it, a count of 0 at the end would prove
  // nothing.
  EXPECT_GT(areasCreatedBy(oxdPid), 0);

  // OXD is stopped while the agent is still running, so the cleanup cannot be the result of the
  // agent leaving.
  ASSERT_TRUE(oxd.signal(SIGTERM));
  EXPECT_EQ(oxd.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(prefix + base + "_WAIT"));

  ASSERT_TRUE(agent.signal(SIGKILL));
  // Waiting makes sure the process is gone, and with it its attachment to the area, before the
  // areas are counted again.
  agent.wait();
  // A removed area stays listed while the agent still has it attached.
  EXPECT_EQ(areasCreatedBy(oxdPid), 0);
  // The agent's own control semaphore is its to remove; killed, it cannot.
  std::filesystem::remove(prefix + base);
  // The variable belongs to the test process, so it is taken back to keep it from tests that run
  // later.
  unsetenv("OX_INSTANCE_DIR");
  ASSERT_TRUE(jm.signal(SIGTERM));
  EXPECT_EQ(jm.wait(), 0);
}

}  // namespace
