// The Job Manager's console: the key that guards it, the reports it sends,
// the live view's rows, and the oxjobmanager program's command line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <iterator>
#include <string>

#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobReport.h"
#include "peers/jobmanager/JobStore.h"
#include "peers/jobmanager/LiveView.h"
#include "peers/records/PeerConsoleRecords.h"
#include "support/TempDir.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/oxRstJobClnt.h"
#include "support/PeerFixture.h"

#include <nlohmann/json.hpp>

namespace {

using oxpeers::ConsoleAnswer;
using oxpeers::ConsoleEndpoint;
using oxpeers::JobReport;

// Each test gets its own Job Manager and endpoint, because gtest builds a new fixture per test.
// That is why tests here can assert that the job list is empty after a refused request.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key given to the handlers and the one in endpoint_ must be the same text, or the
    // requests that use the default endpoint come back with kConsoleErrBadKey. The port is read
    // after start() has succeeded. A failed ASSERT here makes gtest skip the test body.
    oxpeers::registerConsoleHandlers(jm_, "the-right-key");
    std::string why;
    ASSERT_TRUE(jm_.start(&why)) << why;
    endpoint_.port = jm_.port();
    endpoint_.key = "the-right-key";
  }

  // Two kinds of failure are kept apart. The EXPECT covers the exchange itself, while a refusal by
  // the server is a successful exchange whose errorCode the caller checks. What value and text
  // mean depends on the operation: a create takes the job type and the client name. A null
  // endpoint means the fixture's own, with the right key.
  ConsoleAnswer ask(oxpeers::ConsoleOperation op, int64_t jobId = 0, int64_t value = 0,
                    const std::string& text = "", const ConsoleEndpoint* endpoint = nullptr) {
    ConsoleAnswer answer;
    std::string why;
    EXPECT_TRUE(oxpeers::consoleRequest(endpoint ? *endpoint : endpoint_, op, jobId, value, text,
                                        &answer, &why))
        << why;
    return answer;
  }

  oxpeers::JobManagerPeer jm_;
  ConsoleEndpoint endpoint_;
};

TEST_F(ConsoleTest, CreatesListsShowsAndResumesJobs) {
  // The answer to a create carries the new job's token as its text, compared below with the token
  // the Job Manager itself holds. The ASSERTs on errorCode and jobId come first because getJob's
  // result is dereferenced.
  const ConsoleAnswer created = ask(oxpeers::kConsoleCreate, 0, 4, "client7");
  ASSERT_EQ(created.errorCode, 0) << created.text;
  ASSERT_GT(created.jobId, 0);
  EXPECT_EQ(created.text, jm_.getJob(created.jobId)->token);

  // A show answers in the same text format as a list, holding a single report, so one parser
  // serves both.
  const ConsoleAnswer shown = ask(oxpeers::kConsoleShow, created.jobId);
  ASSERT_EQ(shown.errorCode, 0);
  std::vector<JobReport> reports;
  std::string why;
  ASSERT_TRUE(oxpeers::parseJobReports(shown.text, &reports, &why)) << why;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].client, "client7");
  EXPECT_EQ(reports[0].jobType, 4);
  EXPECT_TRUE(reports[0].running);
  // The token never travels in a report.
  EXPECT_EQ(shown.text.find(created.text), std::string::npos);

  ask(oxpeers::kConsoleCreate, 0, 5, "client8");
  // The vector still holds the report parsed above, so a size of 2 also proves that
  // parseJobReports replaces its contents: appending would give 3.
  ASSERT_TRUE(oxpeers::parseJobReports(ask(oxpeers::kConsoleList).text, &reports, &why)) << why;
  EXPECT_EQ(reports.size(), 2u);

  // 999 is an id that neither of the two jobs has. The unknown id is reported with its own code,
  // distinct from a bad request.
  EXPECT_EQ(ask(oxpeers::kConsoleShow, 999).errorCode, kJmErrUnknownJob);
  // A running job cannot be resumed; an unknown job cannot be stopped.
  EXPECT_EQ(ask(oxpeers::kConsoleResume, created.jobId).errorCode, oxpeers::kConsoleErrBadRequest);
  EXPECT_EQ(ask(oxpeers::kConsoleStop, 999, 100).errorCode, kJmErrUnknownJob);
  // An operation number outside the enum still gets a proper answer with an error code. ask()
  // would fail its EXPECT if the request went unanswered.
  EXPECT_EQ(ask(static_cast<oxpeers::ConsoleOperation>(77)).errorCode,
            oxpeers::kConsoleErrBadRequest);
}

TEST_F(ConsoleTest, ARequestWithoutTheKeyIsRefusedAndChangesNothing) {
  // Four ways to be wrong: the same length with other letters, the key less its last character,
  // the key plus one character, and nothing. The second and third catch a comparison that looks at
  // the shorter length alone and so takes a prefix for a match.
  for (const std::string& key : {std::string("the-wrong-key"), std::string("the-right-ke"),
                                 std::string("the-right-key!"), std::string()}) {
    ConsoleEndpoint other = endpoint_;
    other.key = key;
    // The request is otherwise a valid create, type 4 with a client, so the wrong key is the one
    // reason left to refuse it. The empty job list after the loop shows that the key is checked
    // before a job is made.
    const ConsoleAnswer answer = ask(oxpeers::kConsoleCreate, 0, 4, "client1", &other);
    EXPECT_EQ(answer.errorCode, oxpeers::kConsoleErrBadKey) << key;
    EXPECT_EQ(answer.text.find("token"), std::string::npos);
  }
  EXPECT_TRUE(jm_.listJobs().empty());
  // The key is never logged whole.
  for (const std::string& line : jm_.logLines())
    EXPECT_EQ(line.find("the-wrong-key"), std::string::npos) << line;
}

// Each request breaks one rule and keeps the others: an empty client, type 0, then a client name
// of 300 characters, which is too long. The final check shows that no refused create leaves a job
// behind.
TEST_F(ConsoleTest, CreateRefusesAJobWithoutClientOrType) {
  EXPECT_EQ(ask(oxpeers::kConsoleCreate, 0, 4, "").errorCode, oxpeers::kConsoleErrBadRequest);
  EXPECT_EQ(ask(oxpeers::kConsoleCreate, 0, 0, "client1").errorCode,
            oxpeers::kConsoleErrBadRequest);
  EXPECT_EQ(ask(oxpeers::kConsoleCreate, 0, 4, std::string(300, 'c')).errorCode,
            oxpeers::kConsoleErrBadRequest);
  EXPECT_TRUE(jm_.listJobs().empty());
}

TEST(ConsoleFile, IsTheOwnersAloneAndReadsBack) {
  const oxtest::TempDir dir("oxconsole.");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/jobmanager.console";
  ConsoleEndpoint written;
  written.port = 4711;
  written.key = "0123abcd";
  std::string why;
  ASSERT_TRUE(oxpeers::writeConsoleFile(path, written, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type above the permission bits, so the mask 0777 is needed before
  // comparing. 0600 lets the owner read and write and gives group and others nothing, which
  // matters because the file holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ConsoleEndpoint read;
  ASSERT_TRUE(oxpeers::readConsoleFile(path, &read, &why)) << why;
  EXPECT_EQ(read.address, "127.0.0.1");
  EXPECT_EQ(read.port, 4711);
  EXPECT_EQ(read.key, "0123abcd");

  // The line needs an address, a port and a key. The cases are an empty file, a missing port and
  // key, port 0, a port above 65535, and a missing key.
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1 0 key", "127.0.0.1 70000 key", "127.0.0.1 80"}) {
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before readConsoleFile opens it.
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(oxpeers::readConsoleFile(path, &read, &why)) << bad;
  }
  // A missing file fails in the same way as a malformed one, through the return value.
  std::remove(path.c_str());
  EXPECT_FALSE(oxpeers::readConsoleFile(path, &read, &why));
}

// Round trip of the report text format. The first report is filled with values that could upset a
// line-based format: blanks, a line break, semicolons, equals signs and a colon. The second is
// nearly all defaults and shows that the reader finds where one report ends and the next begins.
TEST(JobReports, TravelWholeAndRefuseACutText) {
  JobReport r;
  r.jobId = 12;
  r.client = "client with blanks";
  r.running = false;
  r.status = 4;
  r.filesXferred = 20;
  r.filesToXfer = 60;
  r.bytesXferred = 1 << 20;
  r.activeFile = "dir/a file\nwith a break";
  r.restartString = "v1;files=20;last=dir/x;y";
  r.heldStreams = {3, 9};
  r.streamRequests = 2;
  r.streamGrants = 1;
  r.events.push_back({"pending", 0x13000007, "Job failed: no space on media"});
  r.completions.push_back({2, 4});
  JobReport second;
  second.jobId = 13;

  std::vector<JobReport> back;
  std::string why;
  const std::string text = oxpeers::formatJobReports({r, second});
  ASSERT_TRUE(oxpeers::parseJobReports(text, &back, &why)) << why;
  ASSERT_EQ(back.size(), 2u);
  const JobReport& b = back[0];
  EXPECT_EQ(b.client, r.client);
  EXPECT_FALSE(b.running);
  EXPECT_EQ(b.status, 4);
  EXPECT_EQ(b.filesXferred, 20);
  EXPECT_EQ(b.filesToXfer, 60);
  EXPECT_EQ(b.bytesXferred, 1 << 20);
  EXPECT_EQ(b.activeFile, "dir/a file with a break");  // one line per value
  // Unlike the line break in activeFile, the semicolons, equals signs and slash of the restart
  // string come back unchanged.
  EXPECT_EQ(b.restartString, r.restartString);
  EXPECT_EQ(b.heldStreams, r.heldStreams);
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].messageId, 0x13000007u);
  EXPECT_EQ(b.events[0].text, "Job failed: no space on media");
  ASSERT_EQ(b.completions.size(), 1u);
  EXPECT_EQ(b.completions[0].status, 4);
  EXPECT_EQ(back[1].jobId, 13);

  // Half of the text must be refused as a whole, so a caller cannot mistake the reports before the
  // cut for the complete list. A lone field line that belongs to no report is refused as well.
  EXPECT_FALSE(oxpeers::parseJobReports(text.substr(0, text.size() / 2), &back, &why));
  EXPECT_FALSE(oxpeers::parseJobReports("client x\n", &back, &why));
}

TEST(LiveView, RowsShowStateProgressAndStreams) {
  // 512 of 1024 bytes is 50%, so a bar 10 wide has 5 marks. The rate passed to row() is 2048 bytes
  // per second, shown as 2.0 KB/s. Requests equal grants here, so the row names the held stream
  // and no waiting.
  JobReport r;
  r.jobId = 3;
  r.client = "client1";
  r.jobType = 4;
  r.subPhase = 2;
  r.updates = 5;
  r.filesXferred = 30;
  r.filesToXfer = 60;
  r.bytesXferred = 512;
  r.bytesToXfer = 1024;
  r.heldStreams = {2};
  r.streamRequests = r.streamGrants = 1;
  std::string row = oxpeers::LiveView::row(r, 2048, 10);
  EXPECT_NE(row.find("running"), std::string::npos) << row;
  EXPECT_NE(row.find("backup"), std::string::npos) << row;
  EXPECT_NE(row.find("[#####-----]  50%"), std::string::npos) << row;
  EXPECT_NE(row.find("30/60"), std::string::npos) << row;
  EXPECT_NE(row.find("2.0 KB/s"), std::string::npos) << row;
  EXPECT_NE(row.find("holds #2"), std::string::npos) << row;

  // With no stream held and 2 requests against 1 grant, one request is still open, and the row
  // says that the job waits.
  r.heldStreams.clear();
  r.streamRequests = 2;
  row = oxpeers::LiveView::row(r, 0, 10);
  EXPECT_NE(row.find("waiting for a stream"), std::string::npos) << row;

  // More done than announced (an agent that found more files) stays a full bar.
  r.bytesXferred = 4096;
  r.running = false;
  r.status = 1;
  row = oxpeers::LiveView::row(r, 0, 10);
  EXPECT_NE(row.find("[##########] 100%"), std::string::npos) << row;
  EXPECT_NE(row.find("success"), std::string::npos) << row;
}

TEST(LiveView, APlainViewPrintsARowOnlyWhenTheJobMoved) {
  // open_memstream sets text and size when the stream is flushed or closed, so they are read after
  // fclose. The buffer then belongs to the caller, which copies it and frees it.
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  // With false the view is plain: rows are appended and no terminal escape sequences are written,
  // as the check for the escape character at the end confirms. With true it redraws in place.
  oxpeers::LiveView view(out, false);
  JobReport r;
  r.jobId = 1;
  r.filesToXfer = 10;
  // The second draw differs in its time alone, so it prints nothing. The third has 5 files instead
  // of 0 and adds a row.
  view.draw({r}, 0);
  view.draw({r}, 500);
  r.filesXferred = 5;
  view.draw({r}, 1000);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  size_t lines = 0;
  for (char c : printed) lines += c == '\n';
  EXPECT_EQ(lines, 3u) << printed;  // the header, the first row, the moved row
  EXPECT_EQ(printed.find('\033'), std::string::npos);
}

TEST(LiveView, ARedrawGoesBackOverItsLastFrameWithLinesCutToTheTerminal) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  oxpeers::LiveView view(out, true);
  // A fixed width keeps the test independent of the terminal it runs in.
  view.setColumns(40);
  JobReport a, b;
  a.jobId = 1;
  b.jobId = 2;
  // The first frame has three lines, a header and two rows, hence the move up by 3. The second has
  // two, so one old line would stay on the screen without the final clear.
  view.draw({a, b}, 0);
  view.draw({a}, 500);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  // The second frame moves up over the header and both rows of the first,
  // and clears what the shorter frame leaves below.
  EXPECT_NE(printed.find("\033[3A"), std::string::npos);
  // The clear sequence is three characters long (escape, bracket, J), so its last occurrence must
  // start at size minus 3, with nothing written after it.
  EXPECT_EQ(printed.rfind("\033[J"), printed.size() - 3);
  size_t start = 0;
  for (size_t end = printed.find('\n'); end != std::string::npos;
       start = end + 1, end = printed.find('\n', start)) {
    std::string line = printed.substr(start, end - start);
    // Each line is erased with a four-character sequence before its text, so the visible part
    // starts 4 past the last such sequence. Searching from the end also skips a cursor move at the
    // front of the line. This text is a position and hides the buffer pointer of the same name,
    // which is already freed.
    const size_t text = line.rfind("\033[2K");
    ASSERT_NE(text, std::string::npos) << line;
    // The visible text must stay below 40, so 39 at most. A line that wrapped would take two
    // screen rows, and the move up by the count of lines would then fall short.
    EXPECT_LT(line.size() - text - 4, 40u) << line;
  }
}

TEST(LiveView, TheRateAndTimeLeftAreTheRunningAttempts) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  oxpeers::LiveView view(out, false);
  JobReport r;
  r.jobId = 1;
  r.bytesToXfer = 4000;
  // The second sample gains 3000 bytes in 1 s: 3000 / 1024 gives 2.9 KB/s, and the 1000 bytes left
  // need 0.33 s, shown as 1s. The fourth gains 1000 bytes in 2 s, so 500 B/s, and 2900 bytes left
  // need 5.8 s, shown as 6s.
  const struct {
    uint32_t attempt;
    int64_t bytes;
    int64_t atMs;
  } samples[] = {
      {1, 0, 0},
      {1, 3000, 1000},  // 3000 B/s
      {2, 100, 2000},   // resumed: counters start again, no rate yet
      {2, 1100, 4000},  // 500 B/s, 2900 bytes left
  };
  for (const auto& s : samples) {
    r.attempt = s.attempt;
    r.bytesXferred = s.bytes;
    view.draw({r}, s.atMs);
  }
  std::fclose(out);
  std::vector<std::string> lines;
  std::string printed(text, size);
  std::free(text);
  // Splits at line breaks. Index 0 is the header, so sample n, counted from 1, is at lines[n].
  for (size_t from = 0, nl; (nl = printed.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(printed.substr(from, nl - from));
  ASSERT_EQ(lines.size(), 5u) << printed;  // the header and a row per sample
  EXPECT_NE(lines[2].find("2.9 KB/s"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" 1s "), std::string::npos) << lines[2];
  // A new attempt does not carry the rate of the one before.
  EXPECT_EQ(lines[3].find("/s"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("500 B/s"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(" 6s "), std::string::npos) << lines[4];
}

// Runs the real program through the shell and returns its exit code. std::system gives a wait
// status, which has to be decoded first. The result is -1 if the command did not exit normally, a
// value no test expects. Its output is dropped, so use output() where the text matters.
int run(const std::string& arguments) {
  const std::string command =
      std::string(OXTEST_BINARY_DIR) + "/peers/oxjobmanager " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JobManagerProgram, ExitCodesOfItsCommands) {
  const oxtest::TempDir dir("oxconsole.");
  ASSERT_TRUE(dir.ok());
  // The path lies in a new, empty directory, so there is no console file to read and no server can
  // be reached, whatever else runs on the machine.
  const std::string noServer = "--console " + dir.path() + "/none";
  // 0 is for help, 2 for a command line that is wrong, 3 for a server that cannot be reached.
  // Several wrong command lines also name the missing console file and must still give 2, which
  // shows that arguments are checked before the console is looked for.
  const struct {
    std::string arguments;
    int status;
  } cases[] = {
      {"--help", 0},
      {"show --help", 0},
      {"frobnicate", 2},
      {"show", 2},
      {"show abc", 2},
      {"show 1 2", 2},
      {"create", 2},
      {"create --client c --type x " + noServer, 2},
      {"stop 1 --wait 0 " + noServer, 2},
      {"live --interval 1 " + noServer, 2},
      {"list --bogus", 2},
      {"list " + noServer, 3},
      {"show 1 " + noServer, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.arguments), c.status) << c.arguments;
}

// `list --json` and `show --json` from the program, against a Job Manager
// whose job has a pending cause, progress and a completion: one document
// with the documented field names, types and states by name and number.
class JsonReportTest : public oxtest::PeerFixture {
 protected:
  // The installation's key must equal the one the tests write into their console files, or the
  // program's requests are refused.
  oxpeers::InstallationOptions installationOptions() const override {
    oxpeers::InstallationOptions options;
    options.consoleKey = "json-key";
    return options;
  }
};

// Returns what the program writes to standard output. Errors are dropped so that they cannot mix
// with the JSON. If the program cannot be run the result is empty, which makes json::parse throw
// and the test fail. The exit code is not looked at.
std::string output(const std::string& arguments) {
  const std::string command =
      std::string(OXTEST_BINARY_DIR) + "/peers/oxjobmanager " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

TEST_F(JsonReportTest, ListAndShowAreOneDocumentWithNamedTypesAndStates) {
  ConsoleEndpoint endpoint;
  endpoint.port = jobManager().port();
  endpoint.key = "json-key";
  const std::string file = instanceDir() + "/json.console";
  std::string why;
  ASSERT_TRUE(oxpeers::writeConsoleFile(file, endpoint, &why)) << why;

  const oxpeers::CreatedJob job = createJob();
  oxpeers::NewJob odd;
  // The byte FF cannot occur in UTF-8. The JSON has to show U+FFFD in its place, whose UTF-8 bytes
  // are EF BF BD, as expected near the end of the test.
  odd.client = "caf\xff";  // not UTF-8: shown replaced, not refused
  const oxpeers::CreatedJob other = createJob(odd);
  // The job goes through a pending cause, then progress, then completion. The checks below rely on
  // all three staying visible after the job has ended: the cause is still listed and the totals
  // still read 4 of 10.
  OXBkpJobClient client;
  ASSERT_TRUE(client.init(hubmasterName().c_str(), job.jobId, 1, OXS_PLATFORMTYPE_CLIENT, false,
                          job.token.c_str()));
  ASSERT_TRUE(client.setPendingCause(0x13000322));
  client.setFilesToXfer(10);
  ASSERT_TRUE(client.setFilesSoFar(4));
  ASSERT_TRUE(client.updateInfo(true));
  ASSERT_TRUE(client.sendCompleteToJM(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB, 4, 0, false, 1, 0,
                                      OXPendingCause(0)));

  const nlohmann::json list = nlohmann::json::parse(output("list --json --console " + file));
  ASSERT_EQ(list["jobs"].size(), 2u);
  // Jobs are listed in the order they were created, so index 0 is the finished job and index 1 the
  // one with the odd client name.
  const nlohmann::json& j = list["jobs"][0];
  EXPECT_EQ(j["id"], job.jobId);
  EXPECT_EQ(j["type"]["number"], 4);
  EXPECT_EQ(j["type"]["name"], "backup");
  EXPECT_EQ(j["state"]["name"], "success");
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["status"]["name"], "success");
  EXPECT_EQ(j["status"]["number"], 1);
  EXPECT_EQ(j["totals"]["files"]["done"], 4);
  EXPECT_EQ(j["totals"]["files"]["total"], 10);
  ASSERT_EQ(j["pendingCauses"].size(), 1u);
  EXPECT_EQ(j["pendingCauses"][0]["messageId"], 0x13000322);
  EXPECT_FALSE(j["pendingCauses"][0]["text"].get<std::string>().empty());
  ASSERT_EQ(j["completions"].size(), 1u);
  EXPECT_EQ(j["completions"][0]["for"], "job");
  EXPECT_TRUE(j["streams"]["held"].is_array());
  EXPECT_EQ(list["jobs"][1]["id"], other.jobId);
  EXPECT_EQ(list["jobs"][1]["client"], "caf\xef\xbf\xbd");

  const nlohmann::json shown = nlohmann::json::parse(
      output("show " + std::to_string(job.jobId) + " --json --console " + file));
  // show gives the job's object itself, equal to its entry in the list and not wrapped in a jobs
  // array.
  EXPECT_EQ(shown, j);
  // --json and --field exclude each other. The job exists and the server answers, so exit code 2
  // can come from the arguments alone.
  EXPECT_EQ(run("show " + std::to_string(job.jobId) + " --json --field state --console " + file),
            2);
}

// What `list` printed before the server built its table, kept as the
// reference of its layout: printf's padding and "%.1f" rounding.
std::string referenceBytes(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  // snprintf cuts what does not fit at 31 characters. The 1e300 of the test below depends on this,
  // and humanBytesTo has to return the same cut text.
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// The widths are minimums: a longer value is not cut but pushes the rest of its row to the right.
// The last column has no padding, so a row ends straight after the restart string.
std::string referenceTable(const std::vector<JobReport>& reports) {
  char line[4096];
  std::snprintf(line, sizeof line, "%-5s %-10s %-21s %-7s %-12s %-21s %-6s %s\n", "JOB", "CLIENT",
                "STATE", "PHASE", "FILES", "BYTES", "EVENTS", "RESTART");
  std::string out = line;
  for (const JobReport& r : reports) {
    const std::string files = std::to_string(r.filesXferred) + "/" + std::to_string(r.filesToXfer);
    const std::string bytes = referenceBytes(static_cast<double>(r.bytesXferred)) + " / " +
                              referenceBytes(static_cast<double>(r.bytesToXfer));
    std::snprintf(line, sizeof line, "%-5lld %-10s %-21s %-7d %-12s %-21s %-6zu %s\n",
                  static_cast<long long>(r.jobId), r.client.c_str(),
                  oxpeers::jobStateText(r).c_str(), r.subPhase, files.c_str(), bytes.c_str(),
                  r.events.size(), r.restartString.c_str());
    out += line;
  }
  return out;
}

TEST(JobTable, BytesAreWrittenAsPrintfRoundsThem) {
  std::vector<double> values = {0,      1,      1023,   1024,    1025,    1536, 1075,
                                1076,   10239,  10240,  1048575, 1048576, 5e15, 1125899906842624.0,
                                9.3e18, 1.8e19, 2.5e19, -1,      -2048,   0.5,  1500.25,
                                1e300};
  // For KB and tenth 3, 1024 * 3.05 rounds to 3123. The values 3122, 3123 and 3124 print as 3.0,
  // 3.0 and 3.1 KB, so the step in the last decimal is hit from both sides.
  for (int k = 1; k <= 4; ++k) {
    // Around every tie of the last decimal of each unit.
    const double unit = std::ldexp(1.0, 10 * k);
    for (int tenth = 0; tenth < 40; ++tenth)
      for (double d : {-1.0, 0.0, 1.0}) values.push_back(std::round(unit * (tenth + 0.05)) + d);
  }
  // The fixed seed keeps the values the same from run to run, so a failure can be repeated. The
  // random shift by 0 to 63 bits spreads them over all units; without it nearly all would be huge
  // numbers of TB.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i)
    values.push_back(static_cast<double>(random() >> (random() % 64)));
  for (double v : values) {
    char text[32];
    // The text is taken by the returned length, not up to a terminating zero.
    const size_t n = oxpeers::humanBytesTo(text, v);
    ASSERT_EQ(std::string(text, n), referenceBytes(v)) << std::to_string(v);
  }
}

// Jobs that start, wait with a pending cause, back up over two streams,
// restore and ended, with texts that hold line breaks and tabs: every
// column and state the table has.
class JobTableTest : public JsonReportTest {
 protected:
  void SetUp() override {
    JsonReportTest::SetUp();
    // An ASSERT that fails inside the base SetUp returns from that function alone. Without this
    // check the set-up would go on with an installation that did not start.
    if (HasFatalFailure()) return;
    ConsoleEndpoint endpoint;
    endpoint.port = jobManager().port();
    endpoint.key = "json-key";
    file_ = instanceDir() + "/table.console";
    std::string why;
    ASSERT_TRUE(oxpeers::writeConsoleFile(file_, endpoint, &why)) << why;

    oxpeers::NewJob fresh;
    // The line break must show as a blank, or this job would take two lines of the table. No
    // client connects to this job, so its token is not kept.
    fresh.client = "two\nlines";
    createJob(fresh);
    oxpeers::NewJob longName;
    // 36 characters against a column of 10, to cover a value that overflows its padding.
    longName.client = "a-client-name-longer-than-its-column";
    const oxpeers::CreatedJob pending = createJob(longName);
    const oxpeers::CreatedJob backup = createJob();
    oxpeers::NewJob restoreJob;
    restoreJob.jobType = 5;
    const oxpeers::CreatedJob restore = createJob(restoreJob);
    const oxpeers::CreatedJob ended = createJob();

    ASSERT_TRUE(waiting_.init(hubmasterName().c_str(), pending.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                              false, pending.token.c_str()));
    ASSERT_TRUE(waiting_.setPendingCause(0x13000322));

    ASSERT_TRUE(client_.init(hubmasterName().c_str(), backup.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                             false, backup.token.c_str()));
    // The first stream's counts: 4 files and 1536 bytes, out of 10 files and 5 * 2^30 bytes, which
    // the table shows as 5.0 GB.
    client_.setFilesToXfer(10);
    ASSERT_TRUE(client_.setFilesSoFar(4));
    ASSERT_TRUE(client_.setUncompBytesToXfer(5LL << 30));
    ASSERT_TRUE(client_.setUnCompBytesSoFar(1536));
    // The table turns the line break into a blank but leaves the tab as it is. tableOfTheReports()
    // looks for exactly that.
    ASSERT_TRUE(client_.setRestartString("segment=3\noffset=8192\tnext"));
    ASSERT_TRUE(client_.setSubPhase(2));
    ASSERT_TRUE(client_.updateInfo(true));
    // From here the same client reports for its second stream, with counts of its own, so the
    // job's row has to be built from two sets of progress.
    client_.setRCID(2);
    ASSERT_TRUE(client_.setFilesSoFar(3));
    ASSERT_TRUE(client_.setUnCompBytesSoFar(1 << 20));
    ASSERT_TRUE(client_.updateInfo(true));

    ASSERT_TRUE(restoring_.init(hubmasterName().c_str(), restore.jobId, OXS_PLATFORMTYPE_CLIENT,
                                false, restore.token.c_str()));
    // Shown as 3/7 in the FILES column, which tableOfTheReports() looks for.
    restoring_.setTotFiles2Xfer(7);
    restoring_.setNumSuccessful2Add(3);
    ASSERT_TRUE(restoring_.setRestartString("restore-point"));
    ASSERT_TRUE(restoring_.updateInfo(true));

    ASSERT_TRUE(finished_.init(hubmasterName().c_str(), ended.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                               false, ended.token.c_str()));
    ASSERT_TRUE(finished_.sendCompleteToJM(OXJOB_STATUS_FAILURE, OXJOB_STATUS_FOR_JOB, 4, 0, false,
                                           1, 0, OXPendingCause(0)));
  }

  // The table the reports of the jobs show, as `list` printed it before the
  // server built it.
  std::string tableOfTheReports() {
    ConsoleEndpoint endpoint;
    std::string why;
    ConsoleAnswer reports;
    EXPECT_TRUE(oxpeers::readConsoleFile(file_, &endpoint, &why)) << why;
    EXPECT_TRUE(oxpeers::consoleRequest(endpoint, oxpeers::kConsoleList, 0, 0, "", &reports, &why))
        << why;
    std::vector<JobReport> parsed;
    EXPECT_TRUE(oxpeers::parseJobReports(reports.text, &parsed, &why)) << why;
    // One report for each job that SetUp created.
    EXPECT_EQ(parsed.size(), 5u);
    const std::string expected = referenceTable(parsed);
    // The states and texts the jobs are there for.
    for (const char* shown : {"two lines ", "pending ", "running ", "failure ", "3/7 ", "/ 5.0 GB",
                              "segment=3 offset=8192\tnext\n", "restore-point\n"})
      EXPECT_NE(expected.find(shown), std::string::npos) << shown << " in\n" << expected;
    EXPECT_EQ(oxpeers::formatJobTable(parsed), expected);
    return expected;
  }

  struct Listed {
    // Stays -1 if the command could not be started or did not exit normally.
    int status = -1;
    std::string out;
    std::string err;
  };
  // `list` into a pipe, or with `intoFile` into a file (which it writes as
  // the parts come).
  Listed list(bool intoFile = false) {
    const std::string errFile = instanceDir() + "/list.err";
    const std::string outFile = instanceDir() + "/list.out";
    Listed listed;
    const std::string command = std::string(OXTEST_BINARY_DIR) + "/peers/oxjobmanager list " +
                                "--console " + file_ + " 2>" + errFile;
    if (intoFile) {
      const int status = std::system((command + " >" + outFile).c_str());
      listed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::ifstream out(outFile);
      listed.out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    } else if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) listed.out.append(buffer, n);
      const int status = pclose(p);
      listed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream err(errFile);
    listed.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return listed;
  }

  // A running total that includes the requests of tableOfTheReports() and of earlier runs, so
  // tests compare the difference around a call.
  uint64_t consoleRequests() { return jobManager().receivedCount(JMNWPeerConsoleRequest::kType); }

  std::string file_;
  // The clients are members so that they outlive SetUp and still exist while the test body lists
  // their jobs.
  OXBkpJobClient waiting_;
  OXBkpJobClient client_;
  OXRstJobClient restoring_;
  OXBkpJobClient finished_;
};

// The table `list` prints is built by the server from its tables without
// the reports; it must show, byte for byte, what the reports show.
TEST_F(JobTableTest, TheServersTableShowsWhatTheReportsShow) {
  // The reference is built once for both runs; it stays valid because nothing changes the jobs in
  // between.
  const std::string expected = tableOfTheReports();
  for (const bool intoFile : {false, true}) {
    SCOPED_TRACE(intoFile ? "into a file" : "into a pipe");
    const Listed listed = list(intoFile);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected);
  }
}

// A server from before the table answers its request as an operation it
// does not know; `list` then builds the same table from the reports. Any
// other refusal of the table is reported, not taken for an older server.
TEST_F(JobTableTest, AgainstAServerWithoutTheTableListPrintsTheSameTable) {
  const std::string expected = tableOfTheReports();
  // The last column counts console requests. An unknown operation costs two, the refused table and
  // then the reports. A wrong key or a whole table costs one, as nothing more is asked.
  const struct {
    int32_t code;
    std::string text;
    int status;
    std::string output;
    uint64_t requests;
  } cases[] = {
      {oxpeers::kConsoleErrBadRequest,
       "unknown console operation " + std::to_string(oxpeers::kConsoleTable), 0, expected, 2},
      {oxpeers::kConsoleErrBadKey, "wrong console key", 1, "", 1},
      // A server that knows the table but not its parts sends it whole.
      {0, expected, 0, expected, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("table refused with code " + std::to_string(c.code));
    oxpeers::PeerScript older;
    older.action = oxpeers::ScriptAction::kConsoleAnswer;
    older.code = c.code;
    older.text = c.text;
    older.times = 1;  // the table's request only: the reports are answered as ever
    // The script stands in for the server's own answer to the next console request. It has to be
    // set after tableOfTheReports(), whose request would otherwise use it up.
    scriptJobManager(JMNWPeerConsoleRequest::kType, older);
    const uint64_t before = consoleRequests();
    const Listed listed = list();
    EXPECT_EQ(listed.status, c.status) << listed.err;
    EXPECT_EQ(listed.out, c.output);
    // The error output must be empty exactly when the command succeeds, so the fallback to the
    // reports prints no warning.
    EXPECT_EQ(listed.err.empty(), c.status == 0) << listed.err;
    if (c.status != 0) {
      EXPECT_NE(listed.err.find(c.text), std::string::npos) << listed.err;
    }
    EXPECT_EQ(consoleRequests() - before, c.requests);
  }
  // And the server as it is still gives the table.
  EXPECT_EQ(list().out, expected);
}

// The table in parts, each sent as the server writes it: whatever the size
// of the parts, the rows arrive whole, once each and in order, written out
// as they come or gathered; asked for without parts, it comes whole.
TEST_F(JobTableTest, TheTableInPartsArrivesWholeAndInOrder) {
  const std::string expected = tableOfTheReports();
  ConsoleEndpoint endpoint;
  std::string why;
  ASSERT_TRUE(oxpeers::readConsoleFile(file_, &endpoint, &why)) << why;
  // With parts of 1 byte, each line fills a part. The table has six lines, a header and five jobs,
  // so at least five parts come before the last answer. At the default size this small table fits
  // into the last answer, with no part before it.
  const struct {
    int64_t partSize;
    size_t leastParts;  // before the last answer
  } cases[] = {{1, 5},
               {150, 2},
               {400, 1},
               {oxpeers::kConsoleTablePartSize, 0},
               // What a program from before the parts asks: the table whole.
               {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("parts of " + std::to_string(c.partSize) + " bytes");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ConsoleAnswer written;
    // With a file given, the table is written to it; the request further down gives none and finds
    // the table in the answer's text.
    ASSERT_TRUE(oxpeers::consoleRequest(endpoint, oxpeers::kConsoleTable, 0, c.partSize, "",
                                        &written, &why, 30, out))
        << why;
    // The position after the last write is the number of bytes written, so it has to be taken
    // before the rewind. The rewind is also required by C between writing to a stream and reading
    // from it.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(&text[0], 1, text.size(), out), text.size());
    std::fclose(out);
    EXPECT_EQ(written.errorCode, 0) << written.text;
    EXPECT_EQ(text, expected);
    EXPECT_GE(written.parts, c.leastParts);
    // parts is unsigned, so the check for at least 0 holds whatever arrives. The cases that expect
    // no part at all need this exact one.
    if (c.leastParts == 0) {
      EXPECT_EQ(written.parts, 0u);
    }

    ConsoleAnswer gathered;
    ASSERT_TRUE(oxpeers::consoleRequest(endpoint, oxpeers::kConsoleTable, 0, c.partSize, "",
                                        &gathered, &why))
        << why;
    EXPECT_EQ(gathered.text, expected);
    // Gathering takes place at the receiving end and must not change how the server divides the
    // table.
    EXPECT_EQ(gathered.parts, written.parts);
  }
}

// A table that fails or breaks off after some of its parts is reported as
// failed, never taken for the whole table, and not asked for again from the
// reports (which would print its first rows twice). Into a file the parts
// are written as they come; into a pipe they are gathered first, and an
// incomplete table prints nothing.
TEST_F(JobTableTest, ATableCutShortIsReportedNotPrintedAsWhole) {
  // An error answer from the server ends the program with 1, a lost connection with 3. The second
  // case uses the code an older server gives for an unknown operation: once parts have arrived it
  // must not lead to the fallback.
  const struct {
    oxpeers::ScriptAction action;
    int32_t code;
    std::string text;
    int status;
    std::string said;
  } cases[] = {
      {oxpeers::ScriptAction::kConsoleAnswer, kJmErrNotStored, "the store could not be read", 1,
       "the store could not be read (code 28)"},
      {oxpeers::ScriptAction::kConsoleAnswer, oxpeers::kConsoleErrBadRequest, "refused midway", 1,
       "refused midway (code 22)"},
      {oxpeers::ScriptAction::kCloseConnection, 0, "", 3, "cut short after 2 parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    oxpeers::PeerScript broken;
    broken.action = c.action;
    broken.code = c.code;
    broken.text = c.text;
    // These parts are sent before the scripted error or the closed connection. They differ from
    // the real table, so output taken from the server's own answer would be noticed.
    broken.consoleParts = {"JOB   CLIENT\n", "1     first\n"};
    broken.times = 1;
    for (const bool intoFile : {false, true}) {
      SCOPED_TRACE(intoFile ? "into a file" : "into a pipe");
      // Set again for each run, because a script lasts for one request and the first run uses it
      // up.
      scriptJobManager(JMNWPeerConsoleRequest::kType, broken);
      const uint64_t before = consoleRequests();
      const Listed listed = list(intoFile);
      EXPECT_EQ(listed.status, c.status) << listed.err;
      EXPECT_EQ(listed.out, intoFile ? "JOB   CLIENT\n1     first\n" : "");
      EXPECT_NE(listed.err.find(c.said), std::string::npos) << listed.err;
      // The rows that did arrive must not turn up in the error message either.
      EXPECT_EQ(listed.err.find("first"), std::string::npos) << listed.err;
      // A single request shows that the program did not turn to the reports after the failure.
      EXPECT_EQ(consoleRequests() - before, 1u);
    }
  }
}

// A store that cannot be read answers the table with its error, before any
// part: not with the rows of the statements that did run, as a table that
// would pass for the whole one.
TEST_F(JobTableTest, AStoreThatCannotBeReadGivesAnErrorNotAShorterTable) {
  // The fixture's Job Manager can be reached from the test, so the table is dropped through its
  // own store. Statements that read other tables still work, which is what could produce a shorter
  // but plausible result.
  oxpeers::JobStore& store = jobManager().impl().store;
  std::string why;
  ASSERT_TRUE(store.write([&] { store.prepare("DROP TABLE activities").run(); },
                          oxpeers::Durability::kDurable, {}, &why))
      << why;
  ConsoleEndpoint endpoint;
  ASSERT_TRUE(oxpeers::readConsoleFile(file_, &endpoint, &why)) << why;
  // Asks for the table whole and in parts. With parts, the count of 0 shows that the store was
  // read in full before the first part would have gone out.
  for (const int64_t partSize : {int64_t{0}, oxpeers::kConsoleTablePartSize}) {
    SCOPED_TRACE("parts of " + std::to_string(partSize) + " bytes");
    ConsoleAnswer answer;
    ASSERT_TRUE(
        oxpeers::consoleRequest(endpoint, oxpeers::kConsoleTable, 0, partSize, "", &answer, &why))
        << why;
    EXPECT_EQ(answer.errorCode, kJmErrNotStored);
    EXPECT_EQ(answer.parts, 0u);
    EXPECT_NE(answer.text.find("no such table: activities"), std::string::npos) << answer.text;
  }
  // The program reports this error with exit code 1 and prints no rows; it does not fall back to
  // the reports as it would for an unknown operation.
  const Listed listed = list();
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_NE(listed.err.find("the job table could not be read"), std::string::npos) << listed.err;
}

}  // namespace
