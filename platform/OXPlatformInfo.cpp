#include "platform/OXPlatformInfo.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/RegistrySettings.h"

namespace {

constexpr const char* kBase = "Base";
constexpr int kDefaultOxdPort = 8400;
constexpr int kDefaultDebugLevel = 1;

struct RoleName {
  int type;
  const char* section;
};
// The order in which a question for "any role" asks them.
constexpr RoleName kRoles[] = {
    {OXS_PLATFORMTYPE_HUBMASTER, "Hubmaster"},
    {OXS_PLATFORMTYPE_MEDIAAGENT, "MediaAgent"},
    {OXS_PLATFORMTYPE_CLIENT, "CommClient"},
};

// Matches one exact role. A combination of role bits, or no role, gives the empty name.
const char* sectionForType(int type) {
  for (const RoleName& r : kRoles)
    if (r.type == type) return r.section;
  return "";
}

// Guards focusName(): hold it for as long as the returned reference is in use.
std::mutex& focusNameMutex() {
  // Guards the focus name below.
  static std::mutex m;
  return m;
}
std::string& focusName() {
  static auto* name = new std::string();  // kept past static destruction
  return *name;
}

bool parseNumber(const std::string& text, long long& out) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) return false;
  bool neg = *s == '-';
  const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  bool digitFirst = base == 16 ? std::isxdigit(static_cast<unsigned char>(*digits)) != 0
                               : (*digits >= '0' && *digits <= '9');
  if (!digitFirst) return false;  // strtoull would take blanks and a second sign
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits, &end, base);
  if (errno == ERANGE || end == digits || *end != '\0') return false;
  if (neg) {
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) return false;
    out = magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1
              ? LLONG_MIN
              : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = static_cast<long long>(magnitude);
  }
  return true;
}

bool isSafeIpcChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// --- OXPI_Focus -----------------------------------------------------------

OXPI_Focus OXPI_Focus::getFocus() {
  // Read from the environment at each call. Without the variable the focus has an empty folder,
  // and getSettingsPath() then gives an empty path.
  const char* dir = std::getenv("OX_INSTANCE_DIR");
  return OXPI_Focus(dir ? dir : "");
}

std::string OXPI_Focus::getSettingsPath() const {
  if (instanceDir_.empty()) return std::string();
  std::string path = instanceDir_;
  if (path.back() != '/') path += '/';
  return path + "registry.ini";
}

// A name set by setFocusClientName wins over the settings. The lock is released before the
// settings are read, so it is not held during that lookup.
std::string OXPI_Focus::getFocusClientName(bool fromSettings) {
  {
    std::lock_guard<std::mutex> lock(focusNameMutex());
    if (!focusName().empty()) return focusName();
  }
  if (!fromSettings) return std::string();
  return OXPlatformInfo().getClientName();
}

// Null or an empty text removes the override, and getFocusClientName goes back to the settings.
void OXPI_Focus::setFocusClientName(const char* name) {
  std::lock_guard<std::mutex> lock(focusNameMutex());
  focusName() = name ? std::string(name).substr(0, kMaxHostNameLength) : std::string();
}

bool OXPI_Focus::IsAServer() {
  return (OXPlatformInfo().getOXPlatformType() &
          (OXS_PLATFORMTYPE_HUBMASTER | OXS_PLATFORMTYPE_MEDIAAGENT)) != 0;
}

bool OXPI_Focus::AmIAService() {
  // systemd sets this variable for the processes of the units it starts.
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id;
}

// --- OXPlatformInfo -------------------------------------------------------

OXPlatformInfo::OXPlatformInfo() : OXPlatformInfo(OXPI_Focus::getFocus()) {}

namespace {

// A fresh OXPlatformInfo is made before every message: the instance last
// bound by this thread is bound again without building its path.
std::shared_ptr<oxplat::RegistrySettings> settingsOf(const OXPI_Focus& focus) {
  // Kept per thread, so no lock is needed. The folder text is compared as spelled: another
  // spelling of the same folder goes through forPath again.
  thread_local std::string lastDir;
  thread_local std::shared_ptr<oxplat::RegistrySettings> last;
  if (last && lastDir == focus.getInstanceDir()) return last;
  auto settings = oxplat::RegistrySettings::forPath(focus.getSettingsPath());
  lastDir = focus.getInstanceDir();
  last = settings;
  return settings;
}

}  // namespace

OXPlatformInfo::OXPlatformInfo(const OXPI_Focus& focus)
    : focus_(focus), settings_(settingsOf(focus)) {}

// Focus and settings change together; otherwise the folder defaults would come from one instance
// and the values from another.
void OXPlatformInfo::setFocus(const OXPI_Focus& focus) {
  focus_ = focus;
  settings_ = settingsOf(focus);
}

int OXPlatformInfo::getString(const char* section, const char* key, std::string& out) const {
  if (!section || !key || !focus_.isValid()) return 0;
  return settings().get(section, key, out) ? 1 : 0;
}

int OXPlatformInfo::getString(const char* section, const char* key, char* buffer,
                              size_t size) const {
  std::string value;
  if (!buffer || size == 0 || !getString(section, key, value)) return 0;
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return 1;
}

int OXPlatformInfo::getNumber(const char* section, const char* key, long long& out) const {
  std::string value;
  // A local number keeps the caller's value untouched when the key is missing or its text is not a
  // number, so callers can preset a default.
  long long number;
  if (!getString(section, key, value) || !parseNumber(value, number)) return 0;
  out = number;
  return 1;
}

int OXPlatformInfo::getNumber(const char* section, const char* key, int& out) const {
  long long number;
  // A number that is valid as long long but does not fit an int counts as not found rather than
  // being cut.
  if (!getNumber(section, key, number) || number < INT_MIN || number > INT_MAX) return 0;
  out = static_cast<int>(number);
  return 1;
}

int OXPlatformInfo::getRegInt(const char* section, const char* key, int& out) const {
  return getNumber(section, key, out);
}

int OXPlatformInfo::getBool(const char* section, const char* key, bool& out) const {
  std::string v;
  if (!getString(section, key, v)) return 0;
  // Lowers ASCII letters only, so the result does not depend on the locale. Any word outside the
  // two lists below returns 0 and leaves `out` alone.
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (v == "1" || v == "true" || v == "yes" || v == "on") {
    out = true;
    return 1;
  }
  if (v == "0" || v == "false" || v == "no" || v == "off") {
    out = false;
    return 1;
  }
  return 0;
}

bool OXPlatformInfo::hasSection(const char* section) const {
  return section && focus_.isValid() && settings().hasSection(section);
}

// A role is present when its section exists, whatever the section holds. The bits add up, so a
// machine with the sections "Hubmaster" and "CommClient" reports both.
int OXPlatformInfo::getOXPlatformType() const {
  int type = 0;
  for (const RoleName& r : kRoles)
    if (hasSection(r.section)) type |= r.type;
  return type;
}

std::string OXPlatformInfo::getPhysicalMachine() const {
  std::string name;
  if (getString(kBase, "sPhysicalMachineName", name) && !name.empty())
    return name.substr(0, kMaxHostNameLength);
  char host[kMaxHostNameLength + 1] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  return host;
}

// Uses the same machine name for host and name and the same port twice: "node1" with the default
// port gives "node1*node1*8400*8400". The result is empty when MangleHostName refuses the name.
std::string OXPlatformInfo::getClientHostNameMangled(const char* machineName) const {
  std::string machine = machineName && *machineName ? machineName : getPhysicalMachine();
  int port = getOxdPort();
  return MangleHostName(machine.c_str(), machine.c_str(), port, port);
}

std::string OXPlatformInfo::getHubmasterClientName() const {
  std::string name;
  getString(kBase, "sHubmasterClientName", name);
  return name.substr(0, kMaxHostNameLength);
}

// Unlike getHubmasterClientName, this does not stop at a missing setting: it goes on to this
// client's own name and then to the machine name.
std::string OXPlatformInfo::findHubmasterClientName() const {
  std::string name = getHubmasterClientName();
  if (name.empty()) name = getClientName();
  if (name.empty()) name = getPhysicalMachine();
  return name;
}

// Asks the roles in the order of kRoles and takes the first host that is not empty. An empty entry
// under "Hubmaster" therefore does not hide one under "MediaAgent".
std::string OXPlatformInfo::getHubmasterHostName() const {
  for (const RoleName& r : kRoles) {
    std::string host;
    if (getString(r.section, "sHubmasterHostName", host) && !host.empty()) return host;
  }
  return std::string();
}

std::string OXPlatformInfo::getMediaAgentHMHostName() const {
  std::string host;
  getString("MediaAgent", "sHubmasterHostName", host);
  return host;
}

std::string OXPlatformInfo::getCommClientHMHostName() const {
  std::string host;
  getString("CommClient", "sHubmasterHostName", host);
  return host;
}

bool OXPlatformInfo::IsCloudLaptopClient() const {
  bool laptop = false;
  return getBool(kBase, "bCloudLaptopClient", laptop) && laptop;
}

std::string OXPlatformInfo::getClientName() const {
  std::string name;
  getString(kBase, "sClientName", name);
  return name.substr(0, kMaxHostNameLength);
}

int OXPlatformInfo::getOxdPort() const {
  int port = 0;
  // A missing, unreadable or out-of-range port, such as 0 or 70000, gives the default, so the
  // result is always within 1..65535.
  if (getNumber(kBase, "nOxdPort", port) && port > 0 && port <= 65535) return port;
  return kDefaultOxdPort;
}

std::string OXPlatformInfo::getLogFolder() const {
  std::string folder;
  if (getString(kBase, "sLogFolder", folder) && !folder.empty()) return folder;
  if (!focus_.isValid()) return std::string();
  std::string dir = focus_.getInstanceDir();
  if (dir.back() != '/') dir += '/';
  return dir + "log";
}

int OXPlatformInfo::getDebugLevel() const {
  int level = 0;
  // Only a missing or unreadable number gives the default; a configured 0 is returned as 0.
  return getNumber(kBase, "nDebugLevel", level) ? level : kDefaultDebugLevel;
}

namespace {

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "<folder of liboxjob.so>/oxjob": where an install puts the client-cache
// library beside the shared library (<libdir>/oxjob). Linked into a program
// instead, it names a folder beside the program, which is not there.
std::string folderBesideThisLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&folderBesideThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] != '/')
    return std::string();
  const std::string self = info.dli_fname;
  return self.substr(0, self.rfind('/')) + "/oxjob";
}

}  // namespace

// The setting; else <instance>/lib when there is one; else the folder the
// install put the library in, so that an installed prefix works without the
// setting; else <instance>/lib, which the load failure then names.
std::string OXPlatformInfo::getCacheLibraryFolder() const {
  std::string folder;
  if (getString(kBase, "sCacheLibraryFolder", folder) && !folder.empty()) return folder;
  if (!focus_.isValid()) return std::string();
  std::string dir = focus_.getInstanceDir();
  if (dir.back() != '/') dir += '/';
  std::string instanceLib = dir + "lib";
  if (isFolder(instanceLib)) return instanceLib;
  std::string installed = folderBesideThisLibrary();
  if (!installed.empty() && isFolder(installed)) return installed;
  return instanceLib;
}

// --- roles ----------------------------------------------------------------

OXPI_PlatformBase::OXPI_PlatformBase(int platformType, const OXPI_Focus& focus)
    : platformType_(platformType), info_(focus) {}

const char* OXPI_PlatformBase::getSectionName() const { return sectionForType(platformType_); }

bool OXPI_PlatformBase::invalidOXPlatform() const {
  // Without a particular role the object stands for any role, so it is invalid only when no role
  // section exists.
  if (platformType_ == OXS_PLATFORMTYPE_NONE) return info_.getOXPlatformType() == 0;
  return !info_.hasSection(getSectionName());
}

std::string OXPI_PlatformBase::getHubmasterHostName() const {
  // A particular role reads its own section only and does not fall back to another role's host.
  if (platformType_ == OXS_PLATFORMTYPE_NONE) return info_.getHubmasterHostName();
  std::string host;
  info_.getString(getSectionName(), "sHubmasterHostName", host);
  return host;
}

std::string OXPI_PlatformBase::getHubmasterClientName() const {
  return info_.getHubmasterClientName();
}

// --- IPC names ------------------------------------------------------------

namespace oxplat {

std::string ipcNamePrefix(const OXPI_Focus& focus) {
  std::string configured;
  if (OXPlatformInfo(focus).getString(kBase, "sIpcPrefix", configured) && !configured.empty()) {
    std::string clean;
    for (char c : configured)
      if (clean.size() < 32) clean += isSafeIpcChar(c) ? c : '_';
    return clean;
  }
  // Derived from where the instance lives, so two instances never share a
  // semaphore or shared-memory name; a resolvable path is made canonical so
  // that two spellings of one folder agree.
  // Every semaphore and shared-memory name is built on this, and realpath
  // asks the file system about each part of the path: the canonical form is
  // kept for the folder the process asked about last (a peer's handlers run
  // on many threads). Only a folder that resolved is kept, so one made later
  // is still made canonical.
  struct Canonical {
    // Guards dir and canonical.
    std::mutex mutex;
    std::string dir, canonical;
  };
  // Never destroyed: names are built from exit paths too.
  static Canonical* const last = new Canonical;
  std::string dir = focus.getInstanceDir();
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(last->mutex);
    if (!last->dir.empty() && dir == last->dir) {
      dir = last->canonical;
      known = true;
    }
  }
  if (!known) {
    if (char* real = realpath(dir.c_str(), nullptr)) {
      std::lock_guard<std::mutex> lock(last->mutex);
      last->dir = dir;
      last->canonical = real;
      dir = real;
      std::free(real);
    }
  }
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string prefix = "ox";
  for (int i = 15; i >= 0; --i) prefix += kHex[(h >> (i * 4)) & 0xF];
  return prefix + "_";
}

std::string ipcNamePrefix() { return ipcNamePrefix(OXPI_Focus::getFocus()); }

}  // namespace oxplat
