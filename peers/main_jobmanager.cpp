// oxjobmanager: the reference Job Manager as a program.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/common/PeerMain.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "platform/OXPlatformInfo.h"

namespace {

// Where agents look for the Job Manager when its address names no port.
constexpr int kDefaultPort = 8400;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: oxjobmanager [--port N] [--address HOST] [--db FILE|:memory:]\n"
               "                    [--instance DIR] [--log-dir DIR]\n"
               "Runs the Job Manager until interrupted.\n"
               "  --port N        TCP port (default %d; 0 picks a free one)\n"
               "  --address HOST  address to listen on (default 127.0.0.1)\n"
               "  --db FILE       job database (default <instance>/jobmanager.db, or\n"
               "                  :memory: without an instance)\n"
               "  --instance DIR  installation instance folder (default $OX_INSTANCE_DIR)\n"
               "  --log-dir DIR   folder of the peer's log (default the instance's log folder)\n",
               kDefaultPort);
}

}  // namespace

int main(int argc, char** argv) {
  oxpeers::blockTerminationSignals();
  oxpeers::PeerCommandLine cmd;
  std::string why;
  if (!oxpeers::parsePeerCommandLine(argc, argv, true, &cmd, &why)) {
    std::fprintf(stderr, "oxjobmanager: %s\n", why.c_str());
    usage(stderr);
    return 2;
  }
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
  options.dbPath = !cmd.db.empty()      ? cmd.db
                   : focus.isValid()    ? focus.getInstanceDir() + "/jobmanager.db"
                                        : ":memory:";
  options.logDir = !cmd.logDir.empty() ? cmd.logDir : focus.isValid() ? info.getLogFolder() : "";

  oxpeers::JobManagerPeer peer(options);
  if (!peer.start(&why)) {
    std::fprintf(stderr, "oxjobmanager: cannot start: %s\n", why.c_str());
    return 1;
  }
  std::printf("JobManager listening on %s:%u\n", options.address.c_str(),
              static_cast<unsigned>(peer.port()));
  std::fflush(stdout);
  oxpeers::waitForTermination();
  peer.stop();
  return 0;
}
