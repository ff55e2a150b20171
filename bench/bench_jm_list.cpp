// `oxjobmanager list` as an operator runs it (the program, its console
// request, the server's report and the printed table) against a Job Manager
// holding 10,000 jobs, beside the same command against one holding a single
// job: what the table of a busy Job Manager costs over the fixed cost of a
// command.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "peers/jobmanager/Console.h"
#include "peers/jobmanager/JobManagerImpl.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobStore.h"
#include "platform/EvEvent.h"

namespace {

struct Server {
  std::string folder;
  std::unique_ptr<oxpeers::JobManagerPeer> peer;
  std::string consoleFile;
  bool ok = false;

  explicit Server(int jobs) {
    char name[] = "/tmp/oxlist-XXXXXX";
    if (!mkdtemp(name)) return;
    folder = name;
    oxpeers::JobManagerOptions options;
    options.dbPath = folder + "/jobmanager.db";
    peer = std::make_unique<oxpeers::JobManagerPeer>(options);
    const std::string key = oxpeers::randomToken();
    oxpeers::registerConsoleHandlers(*peer, key);
    std::string why;
    if (!peer->start(&why)) {
      std::fprintf(stderr, "Job Manager: %s\n", why.c_str());
      return;
    }
    // One write for all of them: a durable create each would wait for the
    // disk 10,000 times.
    oxpeers::JobStore& store = peer->impl().store;
    const bool made = store.write(
        [&] {
          for (int i = 0; i < jobs; ++i) {
            oxpeers::NewJob job;
            job.client = "client" + std::to_string(i % 50);
            const std::optional<oxpeers::CreatedJob> created = store.createJob(job);
            if (!created) return;
            // What a backup that ran leaves: its progress, its checkpoint
            // and its completion.
            store
                .prepare(
                    "INSERT INTO backup_jobs (job_id, updates, sub_phase, active_file,"
                    " restart_string) VALUES (?, 120, 2, '/data/projects/report-final.docx',"
                    " 'segment=3;offset=8192')")
                .bind(1, created->jobId)
                .run();
            store
                .prepare(
                    "INSERT INTO completions (job_id, op_type, job_status, status_for)"
                    " VALUES (?, 4, 1, 2)")
                .bind(1, created->jobId)
                .run();
            store.prepare("UPDATE jobs SET running = 0, state = 3 WHERE job_id = ?")
                .bind(1, created->jobId)
                .run();
          }
        },
        oxpeers::Durability::kDurable, {}, &why);
    if (!made) {
      std::fprintf(stderr, "jobs: %s\n", why.c_str());
      return;
    }
    consoleFile = folder + "/jobmanager.console";
    oxpeers::ConsoleEndpoint endpoint;
    endpoint.port = peer->port();
    endpoint.key = key;
    ok = oxpeers::writeConsoleFile(consoleFile, endpoint, &why);
  }
  ~Server() {
    peer.reset();
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
};

std::string program() {
  const char* dir = std::getenv("OXBENCH_BINARY_DIR");
  return std::string(dir ? dir : OXBENCH_BINARY_DIR) + "/peers/oxjobmanager";
}

bool listOnce(const Server& server) {
  // Spawned, not forked: a fork of this large process would make every page
  // the server then writes a copy, and the server's time would be that.
  const std::string path = program();
  char* const argv[] = {const_cast<char*>("oxjobmanager"), const_cast<char*>("list"),
                        const_cast<char*>("--console"),
                        const_cast<char*>(server.consoleFile.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void runList(benchmark::State& state, int jobs) {
  static Server one(1), many(10000);
  const Server& server = jobs == 1 ? one : many;
  if (!server.ok) return state.SkipWithError("no Job Manager");
  for (auto _ : state)
    if (!listOnce(server)) return state.SkipWithError("list failed");
}

void BM_List_10000Jobs(benchmark::State& state) { runList(state, 10000); }
void BM_List_1Job(benchmark::State& state) { runList(state, 1); }

}  // namespace

BENCHMARK(BM_List_10000Jobs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List_1Job)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  EvDebug::SetDebugLevelOverride(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
