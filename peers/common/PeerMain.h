#pragma once
// What the peer programs share: their command lines, the checks before they
// serve, the lock that keeps one server per instance, and running until a
// signal.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace oxpeers {

// The project's version, as `--version` prints it.
const char* peerVersion();

struct PeerCommandLine {
  std::string address = "127.0.0.1";
  int port = -1;         // -1: not given
  std::string db;        // Job Manager only
  std::string console;   // Job Manager only
  std::string instance;  // an instance folder; empty: OX_INSTANCE_DIR
  std::string logDir;
  bool help = false;
  bool version = false;
};

// Parses the options of a server from argv[first]; each takes its value as
// "--name value" or "--name=value". `jobManager` allows --db and --console.
// False with a message naming the argument for an unknown option, a missing
// value, a value out of range or an argument that is not an option.
bool parsePeerCommandLine(int argc, char** argv, int first, bool jobManager, PeerCommandLine* out,
                          std::string* why);

// The options of a subcommand: "--name value" or "--name=value" for the names
// in `valued`, "--name" alone for those in `flags`, anything else not
// starting with "--" is positional. False with a message for an unknown
// option, a missing value or a value given to a flag.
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

// ---- before serving ----------------------------------------------------------

// False with a message naming the folder when `dir` is not an existing folder.
bool checkInstanceFolder(const std::string& dir, std::string* why);
// The folder of a server's log: an existing folder the server can write to,
// or, with `create`, one made now (mode 0700 whatever the umask). False with a
// message naming the folder otherwise.
bool prepareLogFolder(const std::string& dir, bool create, std::string* why);

// The instance a server runs for: the --instance folder (which becomes
// OX_INSTANCE_DIR for the whole process) or the environment's, checked to
// exist; empty for none. False with a message naming the folder.
bool serverInstance(const PeerCommandLine& cmd, std::string* instanceDir, std::string* why);
// The folder of a server's log: --log-dir, which must exist and be
// writable, else the instance's log folder, made when missing; empty with
// neither. False with a message naming the folder.
bool serverLogFolder(const PeerCommandLine& cmd, std::string* logDir, std::string* why);

// An exclusive lock (flock) on a file in the instance folder, held while the
// object lives, so that two servers never share an instance: a second one
// would overwrite the first one's console file or hand out the same job ids.
// The file holds the holder's process id, for the refusal's text.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False with "<path> is already served by process N" when another process
  // holds it, or why the file could not be locked.
  bool acquire(const std::string& path, std::string* why);

 private:
  int fd_ = -1;
};

// ---- signals -----------------------------------------------------------------

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread it
// starts; call first in main, before any server thread exists.
void blockPeerSignals();
// Blocks until SIGINT or SIGTERM arrives and returns it. A SIGHUP calls
// `onHangUp` (the servers reopen their logs, as log rotation expects) and
// goes on waiting.
int waitForTermination(const std::function<void()>& onHangUp = nullptr);

}  // namespace oxpeers
