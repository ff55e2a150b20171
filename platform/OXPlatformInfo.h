#pragma once

namespace oxplat {
class RegistrySettings;
}

// The installation instance, its settings (registry.ini) and the roles of
// the machine. See docs/settings.md for every value read here.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/oxjob_export.h"

// Platform role of the local machine, as bits.
enum OXS_PLATFORMTYPE {
  OXS_PLATFORMTYPE_NONE = 0,
  OXS_PLATFORMTYPE_HUBMASTER = 1,
  OXS_PLATFORMTYPE_MEDIAAGENT = 2,
  OXS_PLATFORMTYPE_CLIENT = 4,
};

// Which installation instance a process works for: the folder named by
// OX_INSTANCE_DIR. Without it there is no instance and every setting reads
// as absent.
class OXJOB_API OXPI_Focus {
 public:
  OXPI_Focus() = default;
  explicit OXPI_Focus(const std::string& instanceDir) : instanceDir_(instanceDir) {}

  // The process's instance, from OX_INSTANCE_DIR (read on every call, so a
  // test that points the variable elsewhere gets the new instance).
  static OXPI_Focus getFocus();

  const std::string& getInstanceDir() const { return instanceDir_; }
  // "<instance>/registry.ini", empty without an instance.
  std::string getSettingsPath() const;
  bool isValid() const { return !instanceDir_.empty(); }

  // The process's short client name: the one set by setFocusClientName, else
  // (when `fromSettings`) Base/sClientName of the process's instance; empty
  // when neither gives one. Thread-safe.
  static std::string getFocusClientName(bool fromSettings = true);
  // Null or empty clears it. Names longer than 255 characters are cut.
  static void setFocusClientName(const char* name);
  // True when the machine has a server role (Hubmaster or media agent).
  static bool IsAServer();
  // True when the process was started as a system service (by the service
  // manager, which sets INVOCATION_ID).
  static bool AmIAService();

 private:
  std::string instanceDir_;
};

// Settings and names of one instance. Reads go through a per-file cache that
// is parsed once and again only when the file changes (checked by a stat on
// each read), so reading a setting is cheap enough for every message.
// Section and key names match without regard to case. Thread-safe.
class OXJOB_API OXPlatformInfo {
 public:
  OXPlatformInfo();
  explicit OXPlatformInfo(const OXPI_Focus& focus);

  // Not to be called while another thread reads through this object.
  void setFocus(const OXPI_Focus& focus);
  const OXPI_Focus& getFocus() const { return focus_; }

  // Non-zero when the value exists; `out` is unchanged otherwise. The
  // buffer form cuts to `size` - 1 characters and always terminates.
  int getString(const char* section, const char* key, std::string& out) const;
  int getString(const char* section, const char* key, char* buffer, size_t size) const;
  // Numbers are decimal, or hexadecimal after "0x"; a value that is not a
  // whole number in range reads as absent.
  int getNumber(const char* section, const char* key, long long& out) const;
  int getNumber(const char* section, const char* key, int& out) const;
  int getRegInt(const char* section, const char* key, int& out) const;
  bool hasSection(const char* section) const;
  // A flag: 1/0, true/false, yes/no, on/off.
  int getBool(const char* section, const char* key, bool& out) const;

  // OR of the OXS_PLATFORMTYPE bits of the roles present.
  int getOXPlatformType() const;
  // Base/sPhysicalMachineName, else the host name of the machine.
  std::string getPhysicalMachine() const;
  // The local communications daemon's address for a machine name:
  // "machine*machine*port*port" with Base/nOxdPort (default 8400).
  std::string getClientHostNameMangled(const char* machineName) const;
  // The name under which this instance is known to the central server
  // (Base/sHubmasterClientName); empty when not set.
  std::string getHubmasterClientName() const;
  // getHubmasterClientName, else the short client name, else the physical
  // machine name; never empty.
  std::string findHubmasterClientName() const;
  // The central server's host name from a role section; empty when no role
  // or no name. getHubmasterHostName asks the Hubmaster role first and then
  // the others; the two below ask only their own role.
  std::string getHubmasterHostName() const;
  std::string getMediaAgentHMHostName() const;
  std::string getCommClientHMHostName() const;
  // Base/bCloudLaptopClient.
  bool IsCloudLaptopClient() const;

  // The platform's own values (defaults in docs/settings.md).
  std::string getClientName() const;
  int getOxdPort() const;
  std::string getLogFolder() const;
  int getDebugLevel() const;
  std::string getCacheLibraryFolder() const;

 private:
  oxplat::RegistrySettings& settings() const { return *settings_; }
  OXPI_Focus focus_;
  // The shared cache of the focused instance's file, looked up once.
  std::shared_ptr<oxplat::RegistrySettings> settings_;
};

// One installed role of the machine, present when its section exists in the
// settings. Type 0 stands for any role: valid when one of them is present.
class OXJOB_API OXPI_PlatformBase {
 public:
  explicit OXPI_PlatformBase(int platformType = OXS_PLATFORMTYPE_NONE,
                             const OXPI_Focus& focus = OXPI_Focus::getFocus());
  virtual ~OXPI_PlatformBase() = default;

  bool invalidOXPlatform() const;
  int getPlatformType() const { return platformType_; }
  // The role's section name ("Hubmaster", "MediaAgent", "CommClient"), or
  // empty for type 0.
  const char* getSectionName() const;
  // This role's central server host name (sHubmasterHostName in its
  // section; for type 0 the first role that has one); empty when none.
  std::string getHubmasterHostName() const;
  std::string getHubmasterClientName() const;
  const OXPlatformInfo& getInfo() const { return info_; }

 private:
  int platformType_;
  OXPlatformInfo info_;
};

class OXJOB_API OXPI_CommClient : public OXPI_PlatformBase {
 public:
  explicit OXPI_CommClient(const OXPI_Focus& focus = OXPI_Focus::getFocus())
      : OXPI_PlatformBase(OXS_PLATFORMTYPE_CLIENT, focus) {}
};

class OXJOB_API OXPI_MediaAgent : public OXPI_PlatformBase {
 public:
  explicit OXPI_MediaAgent(const OXPI_Focus& focus = OXPI_Focus::getFocus())
      : OXPI_PlatformBase(OXS_PLATFORMTYPE_MEDIAAGENT, focus) {}
};

class OXJOB_API OXPI_Hubmaster : public OXPI_PlatformBase {
 public:
  explicit OXPI_Hubmaster(const OXPI_Focus& focus = OXPI_Focus::getFocus())
      : OXPI_PlatformBase(OXS_PLATFORMTYPE_HUBMASTER, focus) {}
};

// Address texts "host*name*port1*port2". Host and name are at most 255
// characters each without '*' or control characters; ports are 0..65535.
constexpr size_t kMaxHostNameLength = 255;
constexpr size_t kMaxMangledNameLength = 2 * kMaxHostNameLength + 16;
// The name of this machine known to the central server, as the clients keep
// it: the name of an address text with its terminator.
constexpr size_t kMaxHubmasterClientName = kMaxHostNameLength + 1;

// Empty when an input is out of those bounds.
OXJOB_API std::string MangleHostName(const char* host, const char* name, int port1, int port2);
// Splits an address text. A plain host ("host", "host*name") gives the
// missing ports as 0. False, with every output cleared, for null, over-long
// or malformed text (empty host, more than four parts, a port that is not a
// decimal number in range).
OXJOB_API bool DemangleHostName(const char* text, std::string& host, std::string& name, int& port1,
                                int& port2);

namespace oxplat {
// The instance's prefix for semaphore and shared-memory names: Base/sIpcPrefix,
// else one derived from the instance folder, so that two instances on one
// machine never share a name. Letters, digits and '_' only, at most 32.
OXJOB_API std::string ipcNamePrefix();
OXJOB_API std::string ipcNamePrefix(const OXPI_Focus& focus);
}  // namespace oxplat
