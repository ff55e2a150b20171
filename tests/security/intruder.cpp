// What another local user tries against the peers, run by the peer
// authentication tests as that user. A program of its own, started fresh:
// the tests run the peers in their process, and a child forked from it
// while a peer thread holds a lock (the log's, the allocator's) would wait
// on it for ever.
//
//   intruder stop <key file> <OXD address> <job id> <token>
//     tries the peer key file (100 when it could read or make it), then
//     sends a stop without the proof; exits with the Outcome.
//   intruder register <OXD address> <process id> <job id> <token>
//     registers process <process id> for the job; exits with OXD's answer
//     code (its low byte), 255 when none came.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/PeerRecordSender.h"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "stop") == 0 && argc == 6) {
    std::string why;
    if (!oxpeers::loadOrCreatePeerKey(argv[2], &why).empty()) return 100;
    JMNWPeerStopJob stop{};
    stop.jobId = std::atoll(argv[4]);
    stop.operation = 2;
    stop.waitMs = 200;
    std::strncpy(stop.jobToken, argv[5], sizeof stop.jobToken - 1);
    return static_cast<int>(oxtest::sendPeerRecord(argv[3], "JobControlOXD", "",
                                                   JMNWPeerStopJob::kType, &stop, sizeof stop));
  }
  if (std::strcmp(mode, "register") == 0 && argc == 6) {
    const JMNWRegisterToOXD70 r =
        oxtest::registrationOfProcess(std::atoi(argv[3]), std::atoll(argv[4]), argv[5]);
    return oxtest::registrationAnswer(argv[2], r) & 0xff;
  }
  std::fprintf(stderr,
               "usage: %s stop <key file> <OXD address> <job id> <token>\n"
               "       %s register <OXD address> <process id> <job id> <token>\n",
               argv[0], argv[0]);
  return 2;
}
