// A backup agent cut down to its reports, for the outbox tests: "queue"
// makes a few reports that must not be lost, says "queued" and waits to be
// killed; "replay" starts a reporter for the same job, lets it send what the
// outbox holds and exits 0 once everything went out.
//
//   reporter_agent queue|replay <hubmaster> <job id> <token>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobtypes/OXBkpJobClnt.h"
#include "jobtypes/OXJobReporter.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s queue|replay <hubmaster> <job id> <token>\n", argv[0]);
    return 2;
  }
  OXBkpJobClient client;
  if (!client.init(argv[2], std::atoll(argv[3]), 1, OXS_PLATFORMTYPE_CLIENT, false, argv[4]))
    return 3;
  OXBkpJobReporter reporter(client);
  if (std::strcmp(argv[1], "queue") == 0) {
    const bool queued = reporter.setPendingCause(0x13000abc, {"before the kill"}) &&
                        reporter.setRestartString("file-7") &&
                        reporter.setPendingCause(0x13000abd) &&
                        reporter.complete(OXJOB_STATUS_SUCCESS, OXJOB_STATUS_FOR_JOB);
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
