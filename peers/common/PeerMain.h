#pragma once
// The command line shared by the peer programs, and running until a signal.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace oxpeers {

struct PeerCommandLine {
  std::string address = "127.0.0.1";
  int port = -1;         // -1: not given
  std::string db;        // Job Manager only
  std::string instance;  // an instance folder; empty: OX_INSTANCE_DIR
  std::string logDir;
  bool help = false;
};

// Parses argv; false with a message for an unknown option, a missing value
// or a value out of range.
bool parsePeerCommandLine(int argc, char** argv, bool withDb, PeerCommandLine* out,
                          std::string* why);

// The options of a subcommand: "--name value" for the names in `valued`,
// "--name" alone for those in `flags`, anything else not starting with "--"
// is positional. False with a message for an unknown option or a missing
// value.
struct ParsedArguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
  std::string value(const std::string& name, const std::string& fallback = std::string()) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};
bool parseArguments(int first, int argc, char** argv, const std::set<std::string>& valued,
                    const std::set<std::string>& flags, ParsedArguments* out, std::string* why);

// A whole decimal number in [low, high]; false for anything else.
bool parseNumber(const std::string& text, long long low, long long high, long long* out);

// Blocks SIGINT and SIGTERM in this thread and every thread it starts; call
// first in main, before any server thread exists.
void blockTerminationSignals();
// Blocks until SIGINT or SIGTERM arrives.
void waitForTermination();

}  // namespace oxpeers
