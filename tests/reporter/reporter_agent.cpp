// An agent cut down to its reports, for the outbox tests: "queue" makes a
// few reports that must not be lost, says "queued" and waits to be killed;
// "replay" starts a reporter for the same job, lets it send what the outbox
// holds and exits 0 once everything went out. The client is a backup
// client unless the last argument names another; a replication client takes
// the job id argument as its pair.
//
//   reporter_agent queue|replay <hubmaster> <job id> <token>
//                  [backup|archcheck|replication]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jobtypes/OXArchCheckClnt.h"
#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXCdrJobClnt.h"
#include "jobtypes/OXJobReporter.h"

namespace {

// The archive check's operation type in these tests.
constexpr OXOpType kArchCheckOpType = static_cast<OXOpType>(31);

bool queueBackup(OXBkpJobReporter& reporter) {
  return reporter.setPendingCause(0x13000abc, {"before the kill"}) &&
         reporter.setRestartString("file-7") && reporter.setPendingCause(0x13000abd) &&
         reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB);
}

bool queueArchCheck(OXArchCheckReporter& reporter) {
  return reporter.set([](OXArchCheckClient& c) { c.addBeginStream(7, OXStreamStatus(1)); }) &&
         reporter.setRestartString("chunk-7") &&
         reporter.addCompleteStream(7, OXStreamStatus(1), true) &&
         reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB);
}

bool queueReplication(OXCdrJobReporter& reporter) {
  return reporter.startReplication(CdrJobState(2), CdrPhases(5)) &&
         reporter.stopStartAttempt(CdrJobState(2), CdrPhases(6), CdrJobState(1));
}

int finish(OXJobReporter& reporter, bool queue, bool queued) {
  if (queue) {
    if (!queued) return 4;
    std::printf("queued\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  const bool flushed = reporter.flush(60000);
  std::printf("replayed %llu\n", static_cast<unsigned long long>(reporter.counters().replayed));
  std::fflush(stdout);
  return flushed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s queue|replay <hubmaster> <job id> <token> "
                 "[backup|archcheck|replication]\n",
                 argv[0]);
    return 2;
  }
  const bool queue = std::strcmp(argv[1], "queue") == 0;
  const long long jobId = std::atoll(argv[3]);
  if (argc == 6 && std::strcmp(argv[5], "archcheck") == 0) {
    OXArchCheckClient client;
    if (!client.init(kArchCheckOpType, argv[2], jobId, argv[4])) return 3;
    OXArchCheckReporter reporter(client);
    return finish(reporter, queue, queue && queueArchCheck(reporter));
  }
  if (argc == 6 && std::strcmp(argv[5], "replication") == 0) {
    OXCdrJobClient client(static_cast<int>(jobId));
    if (!client.init(argv[2], OXS_PLATFORMTYPE_CLIENT)) return 3;
    OXCdrJobReporter reporter(client);
    return finish(reporter, queue, queue && queueReplication(reporter));
  }
  OXBkpJobClient client;
  if (!client.init(argv[2], jobId, 1, OXS_PLATFORMTYPE_CLIENT, false, argv[4])) return 3;
  OXBkpJobReporter reporter(client);
  return finish(reporter, queue, queue && queueBackup(reporter));
}
