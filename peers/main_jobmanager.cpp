// oxjobmanager: the reference Job Manager as a program. `serve` runs the
// server; the other subcommands talk to a running server through its console.

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/common/PeerMain.h"
#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobReport.h"
#include "peers/jobmanager/JobStore.h"
#include "peers/jobmanager/LiveView.h"
#include "platform/OXPlatformInfo.h"

namespace {

using oxpeers::ConsoleAnswer;
using oxpeers::ConsoleEndpoint;
using oxpeers::JobReport;
using oxpeers::ParsedArguments;

// Sent by `create` when --type is absent. The help text of `create` names the same number, so the
// two change together.
constexpr int kBackupJobType = 4;
// Exit codes: 0 done, 1 the server refused or failed, 2 a bad command line,
// 3 the server could not be reached.
constexpr int kExitFailed = 1;
// Also what main returns when it is started without a command, although the help then goes to
// stdout as if it had been asked for.
constexpr int kExitUsage = 2;
// ask() returns it both when the console file cannot be read and when the request to the server it
// names does not go through.
constexpr int kExitUnreachable = 3;

// The table is both help and gate: main refuses a name that has no entry here, so a new command
// needs an entry as well as its branch in client(). `text` is printed as it stands and must bring
// its own indentation and final newline.
struct CommandHelp {
  const char* name;
  const char* synopsis;
  const char* text;  // indented lines
};

// One entry per command: the overall help lists them all, `COMMAND --help`
// shows one.
const CommandHelp kCommands[] = {
    {"serve", "serve [--port N] [--address HOST] [--db FILE|:memory:] [--log-dir DIR]",
     "        Runs the Job Manager until interrupted (SIGINT or SIGTERM); SIGHUP reopens\n"
     "        its log. One server per instance: a second one is refused.\n"
     "          --port N        TCP port (default 8400; 0 picks a free one)\n"
     "          --address HOST  address to listen on (default 127.0.0.1)\n"
     "          --db FILE       job database (default <instance>/jobmanager.db, or\n"
     "                          :memory: without an instance)\n"
     "          --log-dir DIR   folder of the server's log (default the instance's)\n"
     "          --console FILE  where to write the console file (default\n"
     "                          <instance>/jobmanager.console)\n"},
    {"create", "create --client NAME [--type N]",
     "        Creates a job (type 4, backup, by default); prints \"job <id> token <token>\".\n"},
    {"list", "list [--json]",
     "        Prints the table of jobs; --json prints them as one JSON document.\n"},
    {"show", "show JOB [--field NAME | --json]",
     "        Prints one job: state, phase, totals, streams, events with their texts,\n"
     "        restart string. --field prints one value: state, status, running, phase,\n"
     "        files, bytes, failures, restart, held, requests, grants, releases, events,\n"
     "        stops. --json prints the job as one JSON document.\n"},
    {"stop", "stop JOB [--wait MS]",
     "        Stops (kills) a running job through the OXD of its client.\n"
     "          --wait MS       how long OXD waits for the agent (default 30000)\n"},
    {"suspend", "suspend JOB [--wait MS]", "        Suspends a running job the same way.\n"},
    {"resume", "resume JOB",
     "        Lets a killed or suspended job run again; prints its restart string.\n"
     "        A job that ended in success or failure does not resume.\n"},
    {"cancel", "cancel JOB",
     "        Ends a job whose agent never started or is gone: its streams go back\n"
     "        and its stream requests are dropped. A job whose agent still runs is\n"
     "        refused (stop it instead).\n"},
    {"live", "live [JOB...] [--interval MS] [--plain] [--once]",
     "        Redraws the jobs' progress until they have all ended (with JOBs given,\n"
     "        those jobs; otherwise the jobs running when it starts). It fits the\n"
     "        terminal and follows its size.\n"
     "          --interval MS   time between redraws (default 500)\n"
     "          --plain         no redraw: a line whenever a job changes\n"
     "          --once          draw once and return\n"},
};

const char kCommonOptions[] =
    "Every command takes:\n"
    "  --instance DIR  installation instance folder (default $OX_INSTANCE_DIR)\n"
    "  --console FILE  the running server's console file (default\n"
    "                  <instance>/jobmanager.console)\n"
    "  --help          help on the command\n"
    "Options take their value as --name VALUE or --name=VALUE.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad command line, 3 no server reached.\n";

// An exact, case-sensitive match. The pointer leads into the static table, so it stays valid for
// the whole run; an unknown name gives null. serve() dereferences the result for "serve" without a
// test, so that entry has to stay in the table.
const CommandHelp* findCommand(const std::string& name) {
  for (const CommandHelp& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void usage(std::FILE* out) {
  std::fprintf(
      out, "usage: oxjobmanager <command> [options]\n       oxjobmanager --version\n\nCommands:\n");
  for (const CommandHelp& c : kCommands) std::fprintf(out, "  %s\n%s", c.synopsis, c.text);
  std::fprintf(out, "\n%s", kCommonOptions);
}

void commandUsage(const CommandHelp& c) {
  std::printf("usage: oxjobmanager %s\n%s\n%s", c.synopsis, c.text, kCommonOptions);
}

// Returns the exit code so that a caller can report and leave in one statement. The message goes
// to stderr, which keeps stdout free for the answers that scripts read.
int usageError(const std::string& why) {
  std::fprintf(stderr, "oxjobmanager: %s\n(oxjobmanager --help lists the commands)\n", why.c_str());
  return kExitUsage;
}

// For failures after the command line of `serve` was accepted: they exit with 1, not with the 2 of
// a usage error.
int cannotStart(const std::string& why) {
  std::fprintf(stderr, "oxjobmanager: cannot start: %s\n", why.c_str());
  return kExitFailed;
}

// Has to run before the first ask(), because consolePath() takes the instance from OXPI_Focus and
// not from the arguments. The last argument of setenv lets --instance win over an inherited
// OX_INSTANCE_DIR; without the option the environment stays as it is.
void useInstance(const ParsedArguments& args) {
  const std::string instance = args.value("instance");
  if (!instance.empty()) setenv("OX_INSTANCE_DIR", instance.c_str(), 1);
}

// --console wins over the instance's default file. An empty result means that neither is known;
// ask() turns that into a usage error (2), not into "server unreachable" (3).
std::string consolePath(const ParsedArguments& args) {
  std::string explicitPath = args.value("console");
  if (!explicitPath.empty()) return explicitPath;
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  return focus.isValid() ? focus.getInstanceDir() + "/jobmanager.console" : std::string();
}

// Each step relies on those before it: signals are blocked, the instance is found and locked, the
// handlers are registered, the peer starts, and only then is the console file written, since it
// needs the real port. Shutdown runs the other way: the peer stops first, then the file goes.
int serve(int argc, char** argv) {
  // Before any server thread exists, so that every thread inherits the mask.
  oxpeers::blockPeerSignals();
  oxpeers::PeerCommandLine cmd;
  std::string why;
  if (!oxpeers::parsePeerCommandLine(argc, argv, 2, true, &cmd, &why)) return usageError(why);
  if (cmd.help) {
    commandUsage(*findCommand("serve"));
    return 0;
  }
  std::string instance;
  if (!oxpeers::serverInstance(cmd, &instance, &why)) return cannotStart(why);

  // Taken before the database is opened or the console file written: both
  // belong to the one server of the instance.
  oxpeers::InstanceLock lock;
  // Without an instance there is no lock file, so such servers do not exclude each other here.
  // `lock` is declared before `peer` and is therefore destroyed after it: the instance stays taken
  // until the peer is gone.
  if (!instance.empty() && !lock.acquire(instance + "/jobmanager.lock", &why))
    return cannotStart(why);

  oxpeers::JobManagerOptions options;
  options.address = cmd.address;
  // A negative port means that none was given. The test is >= 0 because 0 is a valid choice:
  // --port 0 goes through as 0 and a free port is picked, while -1 becomes the default port.
  options.port = static_cast<uint16_t>(cmd.port >= 0 ? cmd.port : oxpeers::kJobManagerDefaultPort);
  options.dbPath = !cmd.db.empty()     ? cmd.db
                   : !instance.empty() ? instance + "/jobmanager.db"
                                       : ":memory:";
  if (!oxpeers::serverLogFolder(cmd, &options.logDir, &why)) return cannotStart(why);
  std::string consoleFile = cmd.console;
  // Stays empty with neither --console nor an instance. Then no file is written below and none is
  // removed at the end.
  if (consoleFile.empty() && !instance.empty()) consoleFile = instance + "/jobmanager.console";

  oxpeers::JobManagerPeer peer(options);
  // Made anew at each start and shared by the handlers and the console file, so a file left by an
  // earlier run does not carry the key of this one. The handlers are registered before start(), so
  // no request can arrive ahead of them.
  const std::string key = oxpeers::randomToken();
  oxpeers::registerConsoleHandlers(peer, key);
  if (!peer.start(&why)) return cannotStart(why);
  std::printf("JobManager listening on %s:%u\n", options.address.c_str(),
              static_cast<unsigned>(peer.port()));
  if (!consoleFile.empty()) {
    ConsoleEndpoint endpoint;
    endpoint.address = options.address == "0.0.0.0" ? "127.0.0.1" : options.address;
    // Asked of the peer, not taken from the options: with --port 0 the real number is known only
    // after start().
    endpoint.port = peer.port();
    endpoint.key = key;
    // The peer is already serving at this point, so it is stopped before the failure is reported.
    if (!oxpeers::writeConsoleFile(consoleFile, endpoint, &why)) {
      peer.stop();
      return cannotStart(why);
    }
    std::printf("console file %s\n", consoleFile.c_str());
  }
  // Into a pipe or a file, stdout is buffered in full, and the next call blocks until the server
  // ends. Without the flush, a script waiting for the "listening" line would not see it.
  std::fflush(stdout);
  const int signal = oxpeers::waitForTermination([&peer] {
    peer.reopenLog();
    // The first line in the file that takes the old one's place.
    peer.logLine("JobManager: SIGHUP: log reopened");
  });
  peer.logLine("JobManager: signal %d: stopping", signal);
  peer.stop();
  // Removed while `lock` still exists, so that for an instance's default file this cannot delete
  // the one a following server has just written.
  if (!consoleFile.empty()) unlink(consoleFile.c_str());
  return 0;
}

// One request through the console; prints why it failed and returns the exit code.
// An answer with `quietCode` (not 0) is left to the caller: returns 0 without a line.
// With `textOut`, an answer's text goes there as it comes (consoleRequest).
int ask(const ParsedArguments& args, oxpeers::ConsoleOperation op, int64_t jobId, int64_t value,
        const std::string& text, ConsoleAnswer* answer, long answerSeconds = 30,
        int32_t quietCode = 0, std::FILE* textOut = nullptr) {
  const std::string path = consolePath(args);
  if (path.empty())
    return usageError("no instance: give --instance DIR or --console FILE, or set OX_INSTANCE_DIR");
  ConsoleEndpoint endpoint;
  std::string why;
  // The request is tried only if the file could be read, so `endpoint` is filled when it is used.
  // Whichever call fails leaves its reason in `why`.
  if (!oxpeers::readConsoleFile(path, &endpoint, &why) ||
      !oxpeers::consoleRequest(endpoint, op, jobId, value, text, answer, &why, answerSeconds,
                               textOut)) {
    std::fprintf(stderr, "oxjobmanager: %s\n", why.c_str());
    return kExitUnreachable;
  }
  // After parts of a table were printed, no answer is quiet: the fallback
  // would print the table again.
  if (answer->errorCode != 0 && (answer->errorCode != quietCode || answer->parts > 0)) {
    std::fprintf(stderr, "oxjobmanager: %s (code %d)\n", answer->text.c_str(), answer->errorCode);
    return kExitFailed;
  }
  // Zero also stands for a quiet refusal, so a caller that passes `quietCode` must look at
  // answer->errorCode itself. For example, the quiet code with parts 0 returns 0, but the same
  // code after 3 printed parts returns 1.
  return 0;
}

// Accepts exactly one positional argument. `*jobId` is written only on success and `*why` only on
// failure.
bool jobArgument(const ParsedArguments& args, int64_t* jobId, std::string* why) {
  if (args.positional.empty()) {
    *why = "which job? give its id";
    return false;
  }
  long long id = 0;
  // The range starts at 1 because 0 is what requests about no particular job pass as their job id.
  if (!oxpeers::parseNumber(args.positional[0], 1, INT64_MAX, &id)) {
    *why = "not a job id: '" + args.positional[0] + "'";
    return false;
  }
  if (args.positional.size() > 1) {
    *why = "unexpected argument '" + args.positional[1] + "' (one job id only)";
    return false;
  }
  *jobId = id;
  return true;
}

// Prints the reason itself, so callers only have to return kExitFailed.
bool reportsOf(const ConsoleAnswer& answer, std::vector<JobReport>* reports) {
  std::string why;
  if (oxpeers::parseJobReports(answer.text, reports, &why)) return true;
  std::fprintf(stderr, "oxjobmanager: cannot read the server's answer: %s\n", why.c_str());
  return false;
}

std::string heldText(const JobReport& r) {
  std::string text;
  // The separator goes in front of each id but the first: streams 3 and 7 give "3 7", and no
  // streams give an empty text, which printJob shows as "holds []".
  for (int64_t s : r.heldStreams) text += (text.empty() ? "" : " ") + std::to_string(s);
  return text;
}

void printJob(const JobReport& r) {
  // int64_t is `long` on some platforms and `long long` on others; the casts here and below make
  // the arguments fit %lld everywhere.
  std::printf("job %lld\n", static_cast<long long>(r.jobId));
  std::printf("  client        %s\n", r.client.c_str());
  std::printf("  type          %s (%d)\n", oxpeers::jobTypeName(r.jobType), r.jobType);
  std::printf("  state         %s (state %llu, %s)\n", oxpeers::jobStateText(r).c_str(),
              static_cast<unsigned long long>(r.state), r.running ? "running" : "ended");
  std::printf("  phase         %d, sub-phase %d\n", r.phase, r.subPhase);
  std::printf("  files         %lld of %lld, %lld failed\n", static_cast<long long>(r.filesXferred),
              static_cast<long long>(r.filesToXfer), static_cast<long long>(r.fileFailures));
  std::printf("  bytes         %lld of %lld (%lld stored)\n",
              static_cast<long long>(r.bytesXferred), static_cast<long long>(r.bytesToXfer),
              static_cast<long long>(r.compBytes));
  std::printf("  updates       %llu\n", static_cast<unsigned long long>(r.updates));
  if (!r.activeFile.empty()) std::printf("  active file   %s\n", r.activeFile.c_str());
  if (!r.mediaName.empty()) std::printf("  media         %s\n", r.mediaName.c_str());
  std::printf("  streams       %u asked, %u granted, %u released; holds [%s]\n", r.streamRequests,
              r.streamGrants, r.streamReleases, heldText(r).c_str());
  std::printf("  restart       %s\n", r.restartString.empty() ? "(none)" : r.restartString.c_str());
  // A `statusFor` of 2 is labelled as the job's completion, any other value as a phase's.
  for (const oxpeers::JobReportCompletion& c : r.completions)
    std::printf("  completion    %s: %s\n", c.statusFor == 2 ? "job" : "phase",
                oxpeers::jobStatusName(c.status));
  if (r.stops > 0) std::printf("  stops         %u (last answer %u)\n", r.stops, r.lastStopCode);
  if (r.events.empty()) std::printf("  events        (none)\n");
  // The label is padded to 13 characters, the length of "pending cause", so that the message ids
  // line up under both labels.
  for (const oxpeers::JobReportEvent& e : r.events)
    std::printf("  %-13s 0x%08x %s\n", e.kind == "pending" ? "pending cause" : "activity",
                e.messageId, e.text.c_str());
}

// Returns false for an unknown name, with nothing printed, and leaves the message to the caller.
// The names are also listed in the help of `show`. `files` and `bytes` print two numbers, done and
// total, such as "120 500".
bool printField(const JobReport& r, const std::string& field) {
  if (field == "state")
    std::printf("%s\n", oxpeers::jobStateText(r).c_str());
  else if (field == "status")
    std::printf("%s\n", oxpeers::jobStatusName(r.status));
  else if (field == "running")
    std::printf("%d\n", r.running ? 1 : 0);
  else if (field == "phase")
    std::printf("%d\n", r.subPhase);
  else if (field == "files")
    std::printf("%lld %lld\n", static_cast<long long>(r.filesXferred),
                static_cast<long long>(r.filesToXfer));
  else if (field == "bytes")
    std::printf("%lld %lld\n", static_cast<long long>(r.bytesXferred),
                static_cast<long long>(r.bytesToXfer));
  else if (field == "failures")
    std::printf("%lld\n", static_cast<long long>(r.fileFailures));
  else if (field == "restart")
    std::printf("%s\n", r.restartString.c_str());
  else if (field == "held")
    std::printf("%s\n", heldText(r).c_str());
  else if (field == "requests")
    std::printf("%u\n", r.streamRequests);
  else if (field == "grants")
    std::printf("%u\n", r.streamGrants);
  else if (field == "releases")
    std::printf("%u\n", r.streamReleases);
  else if (field == "events")
    std::printf("%zu\n", r.events.size());
  else if (field == "stops")
    std::printf("%u\n", r.stops);
  else
    return false;
  return true;
}

// The terminal's size, 0 and 0 when it cannot be told.
void terminalSize(int* columns, int* rows) {
  struct winsize size {};
  *columns = *rows = 0;
  // Fails when stdout is not a terminal, and both sizes then keep the 0 set above.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    *columns = size.ws_col;
    *rows = size.ws_row;
  }
}

// Each round fetches the full list, keeps the wanted jobs, draws them and waits. The loop ends
// when none of them runs any more, after one frame with --once, or with ask()'s exit code as soon
// as a request fails.
int live(const ParsedArguments& args) {
  long long interval = 500;
  if (!args.value("interval").empty() &&
      !oxpeers::parseNumber(args.value("interval"), 50, 60000, &interval))
    return usageError("--interval must be 50 to 60000 ms, not '" + args.value("interval") + "'");
  // A set, so an id given twice is followed once. It is final after the first frame: jobs that
  // start later are not added.
  std::set<int64_t> wanted;
  for (const std::string& p : args.positional) {
    long long id = 0;
    if (!oxpeers::parseNumber(p, 1, INT64_MAX, &id)) return usageError("not a job id: '" + p + "'");
    wanted.insert(id);
  }
  const bool redraw = !args.has("plain") && isatty(STDOUT_FILENO);
  // A resized terminal (SIGWINCH) ends the wait between frames at once; the
  // signal is taken by sigtimedwait, never by a handler.
  sigset_t resized;
  sigemptyset(&resized);
  sigaddset(&resized, SIGWINCH);
  // sigtimedwait can only take a blocked signal; SIGWINCH left unblocked would be discarded by
  // default and the wait would run its full time. Being blocked, a resize during a request or a
  // drawing stays pending and ends the next wait at once.
  if (redraw) pthread_sigmask(SIG_BLOCK, &resized, nullptr);
  oxpeers::LiveView view(stdout, redraw);
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    if (redraw) {
      int columns = 0, rows = 0;
      terminalSize(&columns, &rows);
      view.setTerminalSize(columns, rows);
    }
    ConsoleAnswer answer;
    const int rc = ask(args, oxpeers::kConsoleList, 0, 0, "", &answer);
    if (rc != 0) return rc;
    std::vector<JobReport> all, shown;
    if (!reportsOf(answer, &all)) return kExitFailed;
    // Ids are checked against the first answer only. In later rounds an id missing from the answer
    // is neither drawn nor counted as running.
    if (first) {
      std::set<int64_t> known;
      for (const JobReport& r : all) known.insert(r.jobId);
      // One unknown id refuses the whole command before anything is drawn, in the same form as a
      // refusal printed by ask().
      for (int64_t id : wanted)
        if (!known.count(id)) {
          std::fprintf(stderr, "oxjobmanager: no job %lld (code %d)\n", static_cast<long long>(id),
                       kJmErrUnknownJob);
          return kExitFailed;
        }
      // Without a list, follow the jobs that run when the view starts.
      if (wanted.empty())
        for (const JobReport& r : all)
          if (r.running) wanted.insert(r.jobId);
    }
    first = false;
    bool anyRunning = false;
    // Jobs are shown in the order of the server's answer, not in that of the command line.
    for (const JobReport& r : all) {
      if (!wanted.count(r.jobId)) continue;
      shown.push_back(r);
      anyRunning = anyRunning || r.running;
    }
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    view.draw(shown, nowMs);
    // Tested after drawing, so the last frame shows the final state. If no ids were given and
    // nothing runs, `wanted` is empty and the command returns after one empty frame.
    if (args.has("once") || !anyRunning) return 0;
    if (redraw) {
      // The nanoseconds must stay below one second, hence the split: 1500 ms becomes 1 s and
      // 500000000 ns.
      const timespec wait{static_cast<time_t>(interval / 1000),
                          static_cast<long>(interval % 1000) * 1000000L};
      // The result does not matter: a timeout and a resize both lead to the next round, which
      // reads the terminal's size again.
      sigtimedwait(&resized, nullptr, &wait);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  }
}

int client(const CommandHelp& command, int argc, char** argv) {
  // Both sets serve all client commands together, so an option that a command's branch does not
  // read still parses and has no effect there.
  static const std::set<std::string> kValued = {"instance", "console", "client",  "type",
                                                "field",    "wait",    "interval"};
  static const std::set<std::string> kFlags = {"help", "plain", "once", "json"};
  const std::string name = command.name;
  ParsedArguments args;
  std::string why;
  if (!oxpeers::parseArguments(2, argc, argv, kValued, kFlags, &args, &why)) return usageError(why);
  // Answered before any contact with the server, so help needs neither an instance nor a running
  // server.
  if (args.has("help")) {
    commandUsage(command);
    return 0;
  }
  useInstance(args);
  ConsoleAnswer answer;
  int64_t jobId = 0;

  if (name == "create") {
    const std::string client = args.value("client");
    long long type = kBackupJobType;
    if (client.empty()) return usageError("create needs --client NAME");
    if (!args.positional.empty())
      return usageError("unexpected argument '" + args.positional[0] + "'");
    if (!args.value("type").empty() &&
        !oxpeers::parseNumber(args.value("type"), 1, INT32_MAX, &type))
      return usageError("--type must be a positive number, not '" + args.value("type") + "'");
    // The request has no fields of its own for a creation: the type travels as `value` and the
    // client's name as `text`. The new job's token comes back as the answer's text.
    const int rc = ask(args, oxpeers::kConsoleCreate, 0, type, client, &answer);
    if (rc == 0)
      std::printf("job %lld token %s\n", static_cast<long long>(answer.jobId), answer.text.c_str());
    return rc;
  }
  if (name == "list") {
    if (!args.positional.empty())
      return usageError("unexpected argument '" + args.positional[0] + "' (list takes none)");
    if (!args.has("json")) {
      // The server sends the table as it is printed, in parts that go from
      // each reply to stdout while the server writes the next: neither side
      // holds a megabyte answer in fresh pages, and the printing overlaps
      // the server's work. Into a file or a terminal, that is: a pipe's
      // reader may stop reading (a pager waiting for its user) and hold the
      // server's sending of the rest until it gives up, so for a pipe the
      // parts are gathered first.
      struct stat out {};
      // Character devices cover terminals and also /dev/null. If fstat fails, the parts are
      // gathered as for a pipe.
      const bool printAsItComes =
          fstat(STDOUT_FILENO, &out) == 0 && (S_ISREG(out.st_mode) || S_ISCHR(out.st_mode));
      const int rc =
          ask(args, oxpeers::kConsoleTable, 0, oxpeers::kConsoleTablePartSize, "", &answer, 30,
              oxpeers::kConsoleErrBadRequest, printAsItComes ? stdout : nullptr);
      if (rc != 0) return rc;
      // A return of 0 from ask() is not enough here, since the bad-request code was passed as
      // quiet; only errorCode 0 means that the table came.
      if (answer.errorCode == 0) {
        std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
        return 0;
      }
      // A server from before the table: the table is made here from the reports.
    }
    const int rc = ask(args, oxpeers::kConsoleList, 0, 0, "", &answer);
    std::vector<JobReport> reports;
    if (rc != 0) return rc;
    if (!reportsOf(answer, &reports)) return kExitFailed;
    const std::string out =
        args.has("json") ? oxpeers::jobReportsJson(reports) : oxpeers::formatJobTable(reports);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // Placed before jobArgument(), which insists on exactly one id, while `live` takes none or
  // several.
  if (name == "live") return live(args);

  if (!jobArgument(args, &jobId, &why)) return usageError(why);
  if (name == "show") {
    const int rc = ask(args, oxpeers::kConsoleShow, jobId, 0, "", &answer);
    std::vector<JobReport> reports;
    if (rc != 0) return rc;
    // reports[0] is used below, so the answer has to hold exactly one report.
    if (!reportsOf(answer, &reports) || reports.size() != 1) return kExitFailed;
    const std::string field = args.value("field");
    if (args.has("json")) {
      if (!field.empty()) return usageError("--json and --field exclude each other");
      std::fputs(oxpeers::jobReportJson(reports[0]).c_str(), stdout);
    } else if (field.empty()) {
      printJob(reports[0]);
    } else if (!printField(reports[0], field)) {
      return usageError("no field '" + field + "'");
    }
    return 0;
  }
  if (name == "stop" || name == "suspend") {
    long long wait = 30000;
    if (!args.value("wait").empty() && !oxpeers::parseNumber(args.value("wait"), 1, 600000, &wait))
      return usageError("--wait must be 1 to 600000 ms, not '" + args.value("wait") + "'");
    const auto op = name == "stop" ? oxpeers::kConsoleStop : oxpeers::kConsoleSuspend;
    // The wait goes to the server in milliseconds, the client's own limit is in seconds and 60
    // longer, so the client does not give up while OXD may still be waiting: 30000 gives 90 s,
    // 1500 gives 61 s.
    const int rc = ask(args, op, jobId, wait, "", &answer, static_cast<long>(wait / 1000) + 60);
    if (rc == 0) std::printf("job %lld: %s\n", static_cast<long long>(jobId), answer.text.c_str());
    return rc;
  }
  if (name == "resume") {
    const int rc = ask(args, oxpeers::kConsoleResume, jobId, 0, "", &answer);
    // The restart string is printed alone on its line, so a script can capture it as it is.
    if (rc == 0) std::printf("%s\n", answer.text.c_str());
    return rc;
  }
  if (name == "cancel") {
    const int rc = ask(args, oxpeers::kConsoleCancel, jobId, 0, "", &answer);
    if (rc == 0) std::printf("%s\n", answer.text.c_str());
    return rc;
  }
  // main has already refused names without a table entry, so only a command listed in kCommands
  // but without a branch above gets here.
  return usageError("unknown command '" + name + "'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // A server starts only when asked to: an operator trying the program
    // out gets its help, not a listening port.
    usage(stdout);
    return kExitUsage;
  }
  const std::string first = argv[1];
  // This test and the one for --version must come before the check for a leading dash, which would
  // refuse both as options without a command.
  if (first == "--help" || first == "-h" || first == "help") {
    usage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("oxjobmanager %s\n", oxpeers::peerVersion());
    return 0;
  }
  if (first.compare(0, 1, "-") == 0)
    return usageError("no command before '" + first + "' (to run the server: oxjobmanager serve)");
  const CommandHelp* command = findCommand(first);
  if (command == nullptr) return usageError("unknown command '" + first + "'");
  // `serve` parses its own command line with another parser, so it branches off before client()
  // and its option sets.
  if (first == "serve") return serve(argc, argv);
  return client(*command, argc, argv);
}
