// oxoxd: the reference communications daemon as a program.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/common/PeerMain.h"
#include "peers/oxd/OxdPeer.h"
#include "platform/OXPlatformInfo.h"

namespace {

// Goes to stdout for --help and to stderr after a bad command line. The text is itself the printf
// format, so a percent sign added to it has to be doubled.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: oxoxd [serve] [--port N] [--address HOST] [--instance DIR] [--log-dir DIR]\n"
               "Runs the communications daemon until interrupted (SIGINT or SIGTERM).\n"
               "It prints \"JobControlOXD listening on HOST:PORT\" once it listens.\n"
               "  --port N        TCP port (default the instance's daemon port, Base/nOxdPort)\n"
               "  --address HOST  address to listen on (default 127.0.0.1)\n"
               "  --instance DIR  installation instance folder (default $OX_INSTANCE_DIR)\n"
               "  --log-dir DIR   folder of the peer's log (default the instance's log folder)\n"
               "  --help          this text\n"
               "Exit status: 0 after a signal, 1 cannot start, 2 bad command line.\n");
}

}  // namespace

// Blocks the termination signals before start() can create threads, since threads inherit the
// mask; the signals are then left for waitForTermination() to collect.
int main(int argc, char** argv) {
  oxpeers::blockTerminationSignals();
  // "serve" is the only command, and the one given when none is.
  if (argc >= 2 && std::string(argv[1]) == "serve") {
    // Shifting by one puts the word serve in the place of the program name, so the options still
    // begin at index 1.
    --argc;
    ++argv;
  }
  oxpeers::PeerCommandLine cmd;
  std::string why;
  if (!oxpeers::parsePeerCommandLine(argc, argv, false, &cmd, &why)) {
    std::fprintf(stderr, "oxoxd: %s\n", why.c_str());
    usage(stderr);
    return 2;
  }
  if (cmd.help) {
    usage(stdout);
    return 0;
  }
  // Set before getFocus(), so that the focus and the default port and log folder follow
  // --instance.
  if (!cmd.instance.empty()) setenv("OX_INSTANCE_DIR", cmd.instance.c_str(), 1);
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  const OXPlatformInfo info(focus);

  oxpeers::OxdOptions options;
  options.address = cmd.address;
  // Negative means that no port was given; 0 is passed on as it is.
  options.port = static_cast<uint16_t>(cmd.port >= 0 ? cmd.port : info.getOxdPort());
  options.logDir = !cmd.logDir.empty() ? cmd.logDir : focus.isValid() ? info.getLogFolder() : "";

  oxpeers::OxdPeer peer(options);
  if (!peer.start(&why)) {
    std::fprintf(stderr, "oxoxd: cannot start: %s\n", why.c_str());
    return 1;
  }
  std::printf("JobControlOXD listening on %s:%u\n", options.address.c_str(),
              static_cast<unsigned>(peer.port()));
  // Flushed because the process blocks next, and a parent reading through a pipe waits for this
  // line.
  std::fflush(stdout);
  oxpeers::waitForTermination();
  peer.stop();
  return 0;
}
