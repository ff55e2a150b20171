// oxoxd: the reference communications daemon as a program.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/common/PeerMain.h"
#include "peers/oxd/OxdPeer.h"
#include "platform/OXPlatformInfo.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: oxoxd [serve] [--port N] [--address HOST] [--instance DIR] [--log-dir DIR]\n"
               "Runs the communications daemon until interrupted (SIGINT or SIGTERM); SIGHUP\n"
               "reopens its log. It prints \"JobControlOXD listening on HOST:PORT\" once it\n"
               "listens. Options take their value as --name VALUE or --name=VALUE.\n"
               "  --port N        TCP port (default the instance's daemon port, Base/nOxdPort;\n"
               "                  one of the two must be given)\n"
               "  --address HOST  address to listen on (default 127.0.0.1)\n"
               "  --instance DIR  installation instance folder (default $OX_INSTANCE_DIR)\n"
               "  --log-dir DIR   folder of the daemon's log (default the instance's log folder)\n"
               "  --version       the version of this program\n"
               "  --help          this text\n"
               "Exit status: 0 after a signal, 1 cannot start, 2 bad command line.\n");
}

// Returns the exit status so that main can report and leave in one statement. The text goes to
// stderr, which keeps stdout for the listening line.
int cannotStart(const std::string& why) {
  std::fprintf(stderr, "oxoxd: cannot start: %s\n", why.c_str());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  oxpeers::blockPeerSignals();
  // "serve" is the only command, and the one given when none is.
  const int first = argc >= 2 && std::string(argv[1]) == "serve" ? 2 : 1;
  // Options start after the command word: "oxoxd serve --port 5000" is read from index 2, "oxoxd
  // --port 5000" from index 1.
  oxpeers::PeerCommandLine cmd;
  std::string why;
  if (!oxpeers::parsePeerCommandLine(argc, argv, first, false, &cmd, &why)) {
    std::fprintf(stderr, "oxoxd: %s\n(oxoxd --help lists the options)\n", why.c_str());
    return kExitUsage;
  }
  // Help and version are answered before the instance is looked up, so they also work on a machine
  // that has none.
  if (cmd.help) {
    usage(stdout);
    return 0;
  }
  if (cmd.version) {
    std::printf("oxoxd %s\n", oxpeers::peerVersion());
    return 0;
  }
  std::string instance;
  if (!oxpeers::serverInstance(cmd, &instance, &why)) return cannotStart(why);
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  const OXPlatformInfo info(focus);

  oxpeers::OxdOptions options;
  options.address = cmd.address;
  int configuredPort = 0;
  // A negative port means that none was given. Any other value came from the command line and wins
  // over the setting.
  if (cmd.port >= 0) {
    options.port = static_cast<uint16_t>(cmd.port);
  } else if (!instance.empty() && info.getNumber("Base", "nOxdPort", configuredPort) &&
             configuredPort > 0 && configuredPort <= 65535) {
    // The range was tested above because the cast keeps 16 bits: 70000 would silently become 4464.
    options.port = static_cast<uint16_t>(configuredPort);
  } else {
    // The platform's fallback port is the Job Manager's: a daemon there would
    // take the port agents look for the Job Manager on.
    return cannotStart("no port: give --port N or set Base/nOxdPort in " +
                       (!instance.empty() ? focus.getSettingsPath() : std::string("the instance")));
  }

  // Declared before the peer, so it is destroyed after it and the lock outlasts the daemon's work.
  // Without an instance there is no folder to lock, and none is taken.
  oxpeers::InstanceLock lock;
  if (!instance.empty() && !lock.acquire(instance + "/oxd.lock", &why)) return cannotStart(why);
  if (!oxpeers::serverLogFolder(cmd, &options.logDir, &why)) return cannotStart(why);

  oxpeers::OxdPeer peer(options);
  if (!peer.start(&why)) return cannotStart(why);
  std::printf("JobControlOXD listening on %s:%u\n", options.address.c_str(),
              static_cast<unsigned>(peer.port()));
  // Stdout is buffered in full when it is a pipe or a file; without the flush, a program waiting
  // for this line would not see it while the daemon runs.
  std::fflush(stdout);
  // Blocks the main thread until a terminating signal and returns its number. The callback holds
  // the peer by reference, which stays valid because the peer outlives this call.
  const int signal = oxpeers::waitForTermination([&peer] {
    peer.reopenLog();
    // The first line in the file that takes the old one's place.
    peer.logLine("OXD: SIGHUP: log reopened");
  });
  peer.logLine("OXD: signal %d: stopping", signal);
  peer.stop();
  return 0;
}
