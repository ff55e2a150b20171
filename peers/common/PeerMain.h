#pragma once
// The command line shared by the peer programs, and running until a signal.

#include <cstdint>
#include <string>

namespace oxpeers {

struct PeerCommandLine {
  std::string address = "127.0.0.1";
  int port = -1;          // -1: not given
  std::string db;         // Job Manager only
  std::string instance;   // an instance folder; empty: OX_INSTANCE_DIR
  std::string logDir;
  bool help = false;
};

// Parses argv; false with a message for an unknown option, a missing value
// or a value out of range.
bool parsePeerCommandLine(int argc, char** argv, bool withDb, PeerCommandLine* out,
                          std::string* why);

// Blocks SIGINT and SIGTERM in this thread and every thread it starts; call
// first in main, before any server thread exists.
void blockTerminationSignals();
// Blocks until SIGINT or SIGTERM arrives.
void waitForTermination();

}  // namespace oxpeers
