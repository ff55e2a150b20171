// The critical update (setters + updateInfo(true), acknowledged by the Job
// Manager) beside a gRPC unary call with the same payload, 560 bytes out and
// 16 back, to a synchronous gRPC server in this process on loopback. Both are
// repeated in the same run; the ratio is printed after it. Built only where
// Debian's gRPC is installed (scripts/deps.sh --bench).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/RatioReporter.h"
#include "critical.grpc.pb.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "peers/LocalInstallation.h"
#include "platform/EvEvent.h"

namespace {

class JobUpdatesService final : public oxbench::JobUpdates::Service {
  grpc::Status Update(grpc::ServerContext*, const oxbench::UpdateRequest* request,
                      oxbench::UpdateReply* reply) override {
    // Any size but the agreed 560 bytes fails the call, so a payload changed on the client side
    // alone ends the benchmark with an error.
    if (request->record().size() != 560)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "size");
    reply->set_ack(std::string(16, '\0'));
    return grpc::Status::OK;
  }
};

// Both benchmarks share this one set of peers. The server is declared after the service it points
// to, so it is destroyed first.
struct Setup {
  oxpeers::LocalInstallation installation;
  oxpeers::CreatedJob job;
  OXBkpJobClient client;
  JobUpdatesService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<oxbench::JobUpdates::Stub> stub;
  // Becomes true only on the constructor's last line; each early return leaves it false, and the
  // benchmarks then skip.
  bool ok = false;

  Setup() {
    if (!installation.ok()) {
      std::fprintf(stderr, "installation: %s\n", installation.error().c_str());
      return;
    }
    EvDebug::SetDebugLevelOverride(0);
    job = installation.jobManager().createJob();
    if (!client.init(installation.hubmasterName().c_str(), job.jobId, 1, OXS_PLATFORMTYPE_CLIENT,
                     false, job.token.c_str()))
      return;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to port during BuildAndStart,
    // so it can be read only after that call, and 0 then means that binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (!server || port == 0) return;
    stub = oxbench::JobUpdates::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
    ok = true;
  }
  ~Setup() {
    if (server) server->Shutdown();
  }
};

std::unique_ptr<Setup> gSetup;

// Built on first use. A setup that failed is kept and not tried again, so both benchmarks report
// the error.
Setup& setup() {
  if (!gSetup) gSetup.reset(new Setup());
  return *gSetup;
}

void BM_Library_CriticalUpdate(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  OXBkpJobClient& c = setup().client;
  long long i = 0;
  for (auto _ : state) {
    c.setActiveFile("/data/projects/archive/2024/report-final.docx");
    c.addFilesXferred(1);
    // Varies the size between 4096 and 5119: i = 1 gives 4097, i = 1023 gives 5119 and i = 1024
    // wraps to 4096.
    c.setUnCompBytesToAdd(4096 + (++i & 1023));
    if (!c.updateInfo(true)) return state.SkipWithError("not acknowledged");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is needed because the wait for the acknowledgement uses no CPU time in this thread. It
// also adds the /real_time ending that printSummary looks up.
BENCHMARK(BM_Library_CriticalUpdate)->UseRealTime();

void BM_Grpc_Unary560(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no installation");
  oxbench::UpdateRequest request;
  request.set_record(std::string(560, 'x'));
  for (auto _ : state) {
    // A ClientContext serves one call only, so each pass needs a new one; the request can be
    // reused.
    grpc::ClientContext context;
    oxbench::UpdateReply reply;
    if (!setup().stub->Update(&context, request, &reply).ok() || reply.ack().size() != 16)
      return state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Grpc_Unary560)->UseRealTime();

void printSummary(const oxbench::RatioReporter& r) {
  oxbench::RatioReporter::printRatio("critical update / gRPC unary call",
                                     r.time("BM_Library_CriticalUpdate/real_time"),
                                     r.time("BM_Grpc_Unary560/real_time"), "aim: below 1x");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  oxbench::RatioReporter reporter(printSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Sessions are ended while the installation still stands; the reset then destroys the client and
  // the peers before main returns.
  OXJobClient::terminateAllSessions();
  gSetup.reset();
  return 0;
}
