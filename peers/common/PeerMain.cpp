/*
 * Gives the server programs their start and end: parsing the command line, settling the instance
 * and log folders, holding a lock file, and waiting for a signal. Failures come back as false with
 * a sentence in `why`, which must not be null. serverInstance may change OX_INSTANCE_DIR, so it
 * has to run before anything that reads the variable, and blockPeerSignals before any thread is
 * started.
 */
#include "peers/common/PeerMain.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oxjob/version.h"
#include "platform/OXPlatformInfo.h"

namespace oxpeers {

namespace {

// "--name=value" split; `hasValue` says whether an '=' was there.
void splitOption(const std::string& arg, std::string* name, std::string* value, bool* hasValue) {
  // Only the first '=' splits. For "--port=80", eq is 6, so the name is the 4 characters from
  // index 2, "port", and the value is "80"; "--db=a=b" gives the value "a=b".
  const size_t eq = arg.find('=');
  *hasValue = eq != std::string::npos;
  *name = arg.substr(2, *hasValue ? eq - 2 : std::string::npos);
  *value = *hasValue ? arg.substr(eq + 1) : std::string();
}

// A bare "--" is too short to count, which also means splitOption always has a name character or
// '=' at index 2.
bool isOption(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

std::string systemText(int error) { return std::strerror(error); }

}  // namespace

const char* peerVersion() { return OXJOB_VERSION_STRING; }

// Fields of `out` are set as the arguments are read, so after a failure it may be partly filled. A
// repeated option overwrites the earlier value.
bool parsePeerCommandLine(int argc, char** argv, int first, bool jobManager, PeerCommandLine* out,
                          std::string* why) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h") {
      out->help = true;
      continue;
    }
    if (!isOption(arg)) {
      *why = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string name, value;
    bool hasValue = false;
    splitOption(arg, &name, &value, &hasValue);
    if (name == "help" || name == "version") {
      if (hasValue) {
        *why = "option --" + name + " takes no value";
        return false;
      }
      (name == "help" ? out->help : out->version) = true;
      continue;
    }
    // "db" and "console" exist only for the Job Manager; for another peer they fall through to the
    // unknown-option error.
    const bool takesValue = name == "port" || name == "address" || name == "instance" ||
                            name == "log-dir" ||
                            (jobManager && (name == "db" || name == "console"));
    if (!takesValue) {
      *why = "unknown option '" + arg + "'";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *why = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken as the value whatever it looks like, and ++i keeps the loop
      // from reading it again as an option.
      value = argv[++i];
    }
    if (name == "port") {
      long long port = 0;
      // parseNumber refuses an empty text itself, which is why the port is handled ahead of the
      // general check for empty values.
      if (!parseNumber(value, 0, 65535, &port)) {
        *why = "--port must be a number from 0 to 65535, not '" + value + "'";
        return false;
      }
      out->port = static_cast<int>(port);
    } else if (value.empty()) {
      *why = "option --" + name + " needs a value";
      return false;
    } else if (name == "address") {
      out->address = value;
    } else if (name == "instance") {
      out->instance = value;
    } else if (name == "log-dir") {
      out->logDir = value;
    } else if (name == "console") {
      out->console = value;
    } else {
      // Only "db" can reach this branch, because takesValue let no other name through. A name
      // added there needs its own branch above.
      out->db = value;
    }
  }
  return true;
}

// The general parser: the two sets decide which names are known, and other words are collected in
// order. Unlike parsePeerCommandLine it accepts an empty value, as in "--name=".
bool parseArguments(int first, int argc, char** argv, const std::set<std::string>& valued,
                    const std::set<std::string>& flags, ParsedArguments* out, std::string* why) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!isOption(arg)) {
      out->positional.push_back(arg);
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    splitOption(arg, &name, &value, &hasValue);
    if (flags.count(name)) {
      if (hasValue) {
        *why = "option --" + name + " takes no value";
        return false;
      }
      out->flags.insert(name);
    } else if (valued.count(name)) {
      if (!hasValue) {
        if (i + 1 >= argc) {
          *why = "option --" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      out->values[name] = value;
    } else {
      *why = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

bool parseNumber(const std::string& text, long long low, long long high, long long* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure. "12x" is refused because `end` stops at 'x'. `out` is written
  // only on success.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || text.empty() || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

bool checkInstanceFolder(const std::string& dir, std::string* why) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    *why = "no instance folder " + dir + ": " + systemText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "instance folder " + dir + " is not a folder";
    return false;
  }
  return true;
}

bool prepareLogFolder(const std::string& dir, bool create, std::string* why) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // Kept because the calls that build the message could change errno. Only a missing folder may
    // be created; other errors, such as a denied search, are reported. mkdir makes just the last
    // component, so a missing parent fails too.
    const int error = errno;
    if (error != ENOENT || !create) {
      *why = "no log folder " + dir + ": " + systemText(error);
      return false;
    }
    // Logs name jobs, clients and files: the folder is the owner's alone,
    // whatever umask the server was started with.
    if (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0) {
      *why = "cannot create the log folder " + dir + ": " + systemText(errno);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "log folder " + dir + " is not a folder";
    return false;
  }
  // Creating a file in a folder needs both write and search permission. The mode of an existing
  // folder is left as it is.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "cannot write to the log folder " + dir + ": " + systemText(errno);
    return false;
  }
  return true;
}

bool serverInstance(const PeerCommandLine& cmd, std::string* instanceDir, std::string* why) {
  if (!cmd.instance.empty()) {
    if (!checkInstanceFolder(cmd.instance, why)) return false;
    // Set in the environment so that later readers, such as instancePeerKey, use the same folder.
    // setenv must not run while other threads read the environment.
    setenv("OX_INSTANCE_DIR", cmd.instance.c_str(), 1);
  }
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  *instanceDir = focus.isValid() ? focus.getInstanceDir() : std::string();
  // Having no instance at all is accepted: the result is true with an empty folder name.
  return instanceDir->empty() || checkInstanceFolder(*instanceDir, why);
}

bool serverLogFolder(const PeerCommandLine& cmd, std::string* logDir, std::string* why) {
  if (!cmd.logDir.empty()) {
    *logDir = cmd.logDir;
    // A folder named on the command line must already exist, so a mistyped path is reported
    // instead of created. The platform's own log folder below is made when missing.
    return prepareLogFolder(*logDir, false, why);
  }
  const OXPI_Focus focus = OXPI_Focus::getFocus();
  *logDir = focus.isValid() ? OXPlatformInfo(focus).getLogFolder() : std::string();
  return logDir->empty() || prepareLogFolder(*logDir, true, why);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing lets go of the lock; the file stays for the next one
}

bool InstanceLock::acquire(const std::string& path, std::string* why) {
  // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child program that
  // inherited the descriptor would keep it held after this process ended.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot open the lock file " + path + ": " + systemText(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char text[32] = {};
    // The holder writes its process id after locking, so the file may still be empty here; the
    // message then names no process.
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (error != EWOULDBLOCK) {
      *why = "cannot lock " + path + ": " + systemText(error);
      return false;
    }
    long long holder = 0;
    std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    *why = parseNumber(pid, 1, INT32_MAX, &holder)
               ? path + " is already served by process " + std::to_string(holder)
               : path + " is already served by another process";
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Truncated first, or a longer old id would show through: "99\n" written over "12345\n" would
  // leave "99\n45\n".
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *why = "cannot write the lock file " + path + ": " + systemText(errno);
    close(fd);
    return false;
  }
  // The descriptor stays open on purpose, since the lock lasts only as long as it does.
  fd_ = fd;
  return true;
}

namespace {
sigset_t peerSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

// New threads inherit the mask of the thread that creates them. A thread started earlier could
// still take one of these signals, whose default action ends the process before sigwait sees it.
void blockPeerSignals() {
  sigset_t set = peerSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns SIGINT or SIGTERM; each SIGHUP runs the callback and the wait goes on. The callback runs
// as ordinary code on this thread, not in a signal handler, so it may lock and do file work.
int waitForTermination(const std::function<void()>& onHangUp) {
  sigset_t set = peerSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal != SIGHUP) return signal;
    if (onHangUp) onHangUp();
  }
}

}  // namespace oxpeers
