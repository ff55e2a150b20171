/*
 * Turns program arguments into options and numbers, and lets a program wait for SIGINT or SIGTERM.
 * The two argument parsers stop at the first bad option, explain it in `why` and leave what they
 * had already stored in `out`. For shutdown, blockTerminationSignals() comes first, then
 * waitForTermination().
 */
#include "peers/common/PeerMain.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace oxpeers {

bool parsePeerCommandLine(int argc, char** argv, bool withDb, PeerCommandLine* out,
                          std::string* why) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after help, so a later bad option still makes the call fail.
      out->help = true;
      continue;
    }
    const bool takesValue = arg == "--port" || arg == "--address" || arg == "--instance" ||
                            arg == "--log-dir" || (withDb && arg == "--db");
    if (!takesValue) {
      *why = "unknown option '" + arg + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *why = "option " + arg + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      errno = 0;
      long port = std::strtol(value.c_str(), &end, 10);
      // `*end` refuses trailing text, as in "80x", and errno a number too big for long; 0 is
      // accepted.
      if (errno || value.empty() || *end || port < 0 || port > 65535) {
        *why = "--port must be a number from 0 to 65535, not '" + value + "'";
        return false;
      }
      out->port = static_cast<int>(port);
    } else if (arg == "--address") {
      out->address = value;
    } else if (arg == "--instance") {
      out->instance = value;
    } else if (arg == "--log-dir") {
      out->logDir = value;
    } else {
      out->db = value;
    }
  }
  return true;
}

bool parseArguments(int first, int argc, char** argv, const std::set<std::string>& valued,
                    const std::set<std::string>& flags, ParsedArguments* out, std::string* why) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // Anything without two leading dashes is positional, so "-5" passes as an argument.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      out->positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (flags.count(name)) {
      out->flags.insert(name);
    } else if (valued.count(name)) {
      if (i + 1 >= argc) {
        *why = "option " + arg + " needs a value";
        return false;
      }
      out->values[name] = argv[++i];
    } else {
      *why = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

bool parseNumber(const std::string& text, long long low, long long high, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // On failure `*out` keeps its old value; both limits are inclusive.
  if (errno || text.empty() || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

namespace {
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Call this before starting threads: they inherit the mask, and a thread with these signals
// unblocked could receive one, whose default action ends the process.
void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForTermination() {
  sigset_t set = terminationSignals();
  int signal = 0;
  // sigwait returns nonzero on error, not on a signal, so the loop just tries again.
  while (sigwait(&set, &signal) != 0) {
  }
}

}  // namespace oxpeers
