// Input: an address text "host*name*port1*port2" as it comes from the
// settings or from a peer. Any text is parsed without crashing; one that is
// accepted mangles back to a text that demangles to the same parts.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/OXPlatformInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated copy
  std::string host, name;
  int port1 = -1, port2 = -1;
  if (!DemangleHostName(text.c_str(), host, name, port1, port2)) return 0;
  if (host.empty() || port1 < 0 || port2 < 0 || port1 > 65535 || port2 > 65535) abort();

  const std::string again = MangleHostName(host.c_str(), name.c_str(), port1, port2);
  std::string host2, name2;
  int p1 = -1, p2 = -1;
  if (!DemangleHostName(again.c_str(), host2, name2, p1, p2)) abort();
  if (host2 != host || name2 != name || p1 != port1 || p2 != port2) abort();
  return 0;
}
