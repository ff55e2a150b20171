// oxjobmanager: the reference Job Manager as a program. `serve` runs the
// server; the other subcommands talk to a running server through its console.

#include <sys/ioctl.h>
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

// Where agents look for the Job Manager when its address names no port.
constexpr int kDefaultPort = 8400;
constexpr int kBackupJobType = 4;
// Exit codes: 0 done, 1 the server refused or failed, 2 a bad command line,
// 3 the server could not be reached.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

void usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: oxjobmanager <command> [options]\n"
      "\n"
      "Commands:\n"
      "  serve [--port N] [--address HOST] [--db FILE|:memory:] [--log-dir DIR]\n"
      "        Runs the Job Manager until interrupted (also what options alone do).\n"
      "          --port N        TCP port (default %d; 0 picks a free one)\n"
      "          --address HOST  address to listen on (default 127.0.0.1)\n"
      "          --db FILE       job database (default <instance>/jobmanager.db, or\n"
      "                          :memory: without an instance)\n"
      "          --log-dir DIR   folder of the server's log (default the instance's)\n"
      "          --console FILE  where to write the console file (default\n"
      "                          <instance>/jobmanager.console)\n"
      "  create --client NAME [--type N]\n"
      "        Creates a job (type 4, backup, by default); prints \"job <id> token <token>\".\n"
      "  list [--json]\n"
      "        Prints the table of jobs; --json prints them as one JSON document.\n"
      "  show JOB [--field NAME | --json]\n"
      "        Prints one job: state, phase, totals, streams, events with their texts,\n"
      "        restart string. --field prints one value: state, status, running, phase,\n"
      "        files, bytes, failures, restart, held, requests, grants, releases, events,\n"
      "        stops. --json prints the job as one JSON document.\n"
      "  stop JOB [--wait MS]     Stops (kills) a running job through the OXD of its client.\n"
      "  suspend JOB [--wait MS]  Suspends a running job the same way.\n"
      "          --wait MS       how long OXD waits for the agent (default 30000)\n"
      "  resume JOB  Lets a stopped or suspended job run again; prints its restart string.\n"
      "  live [JOB...] [--interval MS] [--plain] [--once]\n"
      "        Redraws the jobs' progress until they have all ended (with JOBs given,\n"
      "        those jobs; otherwise the jobs running when it starts).\n"
      "          --interval MS   time between redraws (default 500)\n"
      "          --plain         no redraw: a line whenever a job changes\n"
      "          --once          draw once and return\n"
      "\n"
      "Every command takes:\n"
      "  --instance DIR  installation instance folder (default $OX_INSTANCE_DIR)\n"
      "  --console FILE  the running server's console file (default\n"
      "                  <instance>/jobmanager.console)\n"
      "  --help          this text\n"
      "\n"
      "Exit status: 0 done, 1 refused or failed, 2 bad command line, 3 no server reached.\n",
      kDefaultPort);
}

int usageError(const std::string& why) {
  std::fprintf(stderr, "oxjobmanager: %s\n(oxjobmanager --help lists the commands)\n", why.c_str());
  return kExitUsage;
}

void useInstance(const ParsedArguments& args) {
  const std::string instance = args.value("instance");
  if (!instance.empty()) setenv("OX_INSTANCE_DIR", instance.c_str(), 1);
}

std::string consolePath(const ParsedArguments& args) {
  std::string explicitPath = args.value("console");
  if (!explicitPath.empty()) return explicitPath;
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  return focus.isValid() ? focus.getInstanceDir() + "/jobmanager.console" : std::string();
}

int serve(int argc, char** argv, int first) {
  // Before any server thread exists, so that every thread inherits the mask.
  oxpeers::blockTerminationSignals();
  // The historical form: options only, parsed by the shared peer parser.
  std::vector<char*> rest{argv[0]};
  std::string consoleFile;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--console") == 0) {
      if (i + 1 >= argc) return usageError("option --console needs a value");
      consoleFile = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  oxpeers::PeerCommandLine cmd;
  std::string why;
  if (!oxpeers::parsePeerCommandLine(static_cast<int>(rest.size()), rest.data(), true, &cmd, &why))
    return usageError(why);
  if (cmd.help) {
    usage(stdout);
    return 0;
  }
  if (!cmd.instance.empty()) setenv("OX_INSTANCE_DIR", cmd.instance.c_str(), 1);
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  const OXPlatformInfo info(focus);

  oxpeers::JobManagerOptions options;
  options.address = cmd.address;
  options.port = static_cast<uint16_t>(cmd.port >= 0 ? cmd.port : kDefaultPort);
  options.dbPath = !cmd.db.empty()   ? cmd.db
                   : focus.isValid() ? focus.getInstanceDir() + "/jobmanager.db"
                                     : ":memory:";
  options.logDir = !cmd.logDir.empty() ? cmd.logDir : focus.isValid() ? info.getLogFolder() : "";
  if (consoleFile.empty() && focus.isValid())
    consoleFile = focus.getInstanceDir() + "/jobmanager.console";

  oxpeers::JobManagerPeer peer(options);
  const std::string key = oxpeers::randomToken();
  oxpeers::registerConsoleHandlers(peer, key);
  if (!peer.start(&why)) {
    std::fprintf(stderr, "oxjobmanager: cannot start: %s\n", why.c_str());
    return kExitFailed;
  }
  std::printf("JobManager listening on %s:%u\n", options.address.c_str(),
              static_cast<unsigned>(peer.port()));
  if (!consoleFile.empty()) {
    ConsoleEndpoint endpoint;
    endpoint.address = options.address == "0.0.0.0" ? "127.0.0.1" : options.address;
    endpoint.port = peer.port();
    endpoint.key = key;
    if (!oxpeers::writeConsoleFile(consoleFile, endpoint, &why)) {
      std::fprintf(stderr, "oxjobmanager: %s\n", why.c_str());
      peer.stop();
      return kExitFailed;
    }
    std::printf("console file %s\n", consoleFile.c_str());
  }
  std::fflush(stdout);
  oxpeers::waitForTermination();
  peer.stop();
  if (!consoleFile.empty()) unlink(consoleFile.c_str());
  return 0;
}

// One request through the console; prints why it failed and returns the exit code.
int ask(const ParsedArguments& args, oxpeers::ConsoleOperation op, int64_t jobId, int64_t value,
        const std::string& text, ConsoleAnswer* answer, long answerSeconds = 30) {
  const std::string path = consolePath(args);
  if (path.empty())
    return usageError("no instance: give --instance DIR or --console FILE, or set OX_INSTANCE_DIR");
  ConsoleEndpoint endpoint;
  std::string why;
  if (!oxpeers::readConsoleFile(path, &endpoint, &why) ||
      !oxpeers::consoleRequest(endpoint, op, jobId, value, text, answer, &why, answerSeconds)) {
    std::fprintf(stderr, "oxjobmanager: %s\n", why.c_str());
    return kExitUnreachable;
  }
  if (answer->errorCode != 0) {
    std::fprintf(stderr, "oxjobmanager: %s (code %d)\n", answer->text.c_str(), answer->errorCode);
    return kExitFailed;
  }
  return 0;
}

bool jobArgument(const ParsedArguments& args, int64_t* jobId, std::string* why) {
  long long id = 0;
  if (args.positional.size() != 1 || !oxpeers::parseNumber(args.positional[0], 1, INT64_MAX, &id)) {
    *why = args.positional.empty() ? "which job? give its id"
                                   : "expected one job id, not '" +
                                         (args.positional.empty() ? "" : args.positional[0]) + "'";
    return false;
  }
  *jobId = id;
  return true;
}

bool reportsOf(const ConsoleAnswer& answer, std::vector<JobReport>* reports) {
  std::string why;
  if (oxpeers::parseJobReports(answer.text, reports, &why)) return true;
  std::fprintf(stderr, "oxjobmanager: cannot read the server's answer: %s\n", why.c_str());
  return false;
}

void printTable(const std::vector<JobReport>& reports) {
  std::printf("%-5s %-10s %-21s %-7s %-12s %-21s %-6s %s\n", "JOB", "CLIENT", "STATE", "PHASE",
              "FILES", "BYTES", "EVENTS", "RESTART");
  for (const JobReport& r : reports) {
    const std::string files = std::to_string(r.filesXferred) + "/" + std::to_string(r.filesToXfer);
    const std::string bytes = oxpeers::humanBytes(static_cast<double>(r.bytesXferred)) + " / " +
                              oxpeers::humanBytes(static_cast<double>(r.bytesToXfer));
    std::printf("%-5lld %-10s %-21s %-7d %-12s %-21s %-6zu %s\n", static_cast<long long>(r.jobId),
                r.client.c_str(), oxpeers::jobStateText(r).c_str(), r.subPhase, files.c_str(),
                bytes.c_str(), r.events.size(), r.restartString.c_str());
  }
}

std::string heldText(const JobReport& r) {
  std::string text;
  for (int64_t s : r.heldStreams) text += (text.empty() ? "" : " ") + std::to_string(s);
  return text;
}

void printJob(const JobReport& r) {
  std::printf("job %lld\n", static_cast<long long>(r.jobId));
  std::printf("  client        %s\n", r.client.c_str());
  std::printf("  type          %d\n", r.jobType);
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
  for (const oxpeers::JobReportCompletion& c : r.completions)
    std::printf("  completion    %s: %s\n", c.statusFor == 2 ? "job" : "phase",
                oxpeers::jobStatusName(c.status));
  if (r.stops > 0) std::printf("  stops         %u (last answer %u)\n", r.stops, r.lastStopCode);
  if (r.events.empty()) std::printf("  events        (none)\n");
  for (const oxpeers::JobReportEvent& e : r.events)
    std::printf("  %-13s 0x%08x %s\n", e.kind == "pending" ? "pending cause" : "activity",
                e.messageId, e.text.c_str());
}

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

int live(const ParsedArguments& args) {
  long long interval = 500;
  if (!args.value("interval").empty() &&
      !oxpeers::parseNumber(args.value("interval"), 50, 60000, &interval))
    return usageError("--interval must be 50 to 60000 ms");
  std::set<int64_t> wanted;
  for (const std::string& p : args.positional) {
    long long id = 0;
    if (!oxpeers::parseNumber(p, 1, INT64_MAX, &id)) return usageError("not a job id: '" + p + "'");
    wanted.insert(id);
  }
  const bool redraw = !args.has("plain") && isatty(STDOUT_FILENO);
  oxpeers::LiveView view(stdout, redraw);
  struct winsize size {};
  if (redraw && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) view.setColumns(size.ws_col);
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    ConsoleAnswer answer;
    const int rc = ask(args, oxpeers::kConsoleList, 0, 0, "", &answer);
    if (rc != 0) return rc;
    std::vector<JobReport> all, shown;
    if (!reportsOf(answer, &all)) return kExitFailed;
    // Without a list, follow the jobs that run when the view starts.
    if (first && wanted.empty())
      for (const JobReport& r : all)
        if (r.running) wanted.insert(r.jobId);
    first = false;
    bool anyRunning = false;
    for (const JobReport& r : all) {
      if (!wanted.count(r.jobId)) continue;
      shown.push_back(r);
      anyRunning = anyRunning || r.running;
    }
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    view.draw(shown, nowMs);
    if (args.has("once") || !anyRunning) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
}

int client(const std::string& command, int argc, char** argv) {
  static const std::set<std::string> kValued = {"instance", "console", "client",  "type",
                                                "field",    "wait",    "interval"};
  static const std::set<std::string> kFlags = {"help", "plain", "once", "json"};
  ParsedArguments args;
  std::string why;
  if (!oxpeers::parseArguments(2, argc, argv, kValued, kFlags, &args, &why)) return usageError(why);
  if (args.has("help")) {
    usage(stdout);
    return 0;
  }
  useInstance(args);
  ConsoleAnswer answer;
  int64_t jobId = 0;

  if (command == "create") {
    const std::string client = args.value("client");
    long long type = kBackupJobType;
    if (client.empty()) return usageError("create needs --client NAME");
    if (!args.positional.empty()) return usageError("create takes no job id");
    if (!args.value("type").empty() &&
        !oxpeers::parseNumber(args.value("type"), 1, INT32_MAX, &type))
      return usageError("--type must be a positive number");
    const int rc = ask(args, oxpeers::kConsoleCreate, 0, type, client, &answer);
    if (rc == 0)
      std::printf("job %lld token %s\n", static_cast<long long>(answer.jobId), answer.text.c_str());
    return rc;
  }
  if (command == "list") {
    if (!args.positional.empty()) return usageError("list takes no arguments");
    const int rc = ask(args, oxpeers::kConsoleList, 0, 0, "", &answer);
    std::vector<JobReport> reports;
    if (rc != 0) return rc;
    if (!reportsOf(answer, &reports)) return kExitFailed;
    if (args.has("json"))
      std::fputs(oxpeers::jobReportsJson(reports).c_str(), stdout);
    else
      printTable(reports);
    return 0;
  }
  if (command == "live") return live(args);
  static const std::set<std::string> kJobCommands = {"show", "stop", "suspend", "resume"};
  if (!kJobCommands.count(command)) return usageError("unknown command '" + command + "'");

  if (!jobArgument(args, &jobId, &why)) return usageError(why);
  if (command == "show") {
    const int rc = ask(args, oxpeers::kConsoleShow, jobId, 0, "", &answer);
    std::vector<JobReport> reports;
    if (rc != 0) return rc;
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
  if (command == "stop" || command == "suspend") {
    long long wait = 30000;
    if (!args.value("wait").empty() && !oxpeers::parseNumber(args.value("wait"), 1, 600000, &wait))
      return usageError("--wait must be 1 to 600000 ms");
    const auto op = command == "stop" ? oxpeers::kConsoleStop : oxpeers::kConsoleSuspend;
    const int rc = ask(args, op, jobId, wait, "", &answer, static_cast<long>(wait / 1000) + 60);
    if (rc == 0) std::printf("job %lld: %s\n", static_cast<long long>(jobId), answer.text.c_str());
    return rc;
  }
  if (command == "resume") {
    const int rc = ask(args, oxpeers::kConsoleResume, jobId, 0, "", &answer);
    if (rc == 0) std::printf("%s\n", answer.text.c_str());
    return rc;
  }
  return usageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      usage(stdout);
      return 0;
    }
    return serve(argc, argv, 1);
  }
  const std::string command = argv[1];
  if (command == "serve") return serve(argc, argv, 2);
  if (command == "help") {
    usage(stdout);
    return 0;
  }
  return client(command, argc, argv);
}
