// Address texts "host*name*port1*port2" as the session layer and OXD read
// them.

#include <cstring>
#include <string>

#include "platform/OXPlatformInfo.h"

namespace {

// Refuses '*' because it separates the parts, and control characters. Bytes from 0x80 up pass, so
// UTF-8 names are accepted; the cast to unsigned keeps them from comparing as negative.
bool validNamePart(const char* s, size_t len, bool mayBeEmpty) {
  if (len == 0) return mayBeEmpty;
  if (len > kMaxHostNameLength) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '*' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Five digits at most keep the value within 99999, so the int cannot overflow before the range
// check. "65535" passes, "70000" does not, and `out` is written only on success.
bool parsePort(const char* s, size_t len, int& out) {
  if (len == 0 || len > 5) return false;
  int value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  if (value > 65535) return false;
  out = value;
  return true;
}

}  // namespace

std::string MangleHostName(const char* host, const char* name, int port1, int port2) {
  if (!host) return std::string();
  const char* n = name ? name : "";
  if (!validNamePart(host, std::strlen(host), false) || !validNamePart(n, std::strlen(n), true))
    return std::string();
  if (port1 < 0 || port1 > 65535 || port2 < 0 || port2 > 65535) return std::string();
  std::string out(host);
  out += '*';
  out += n;
  out += '*';
  out += std::to_string(port1);
  out += '*';
  out += std::to_string(port2);
  return out;
}

bool DemangleHostName(const char* text, std::string& host, std::string& name, int& port1,
                      int& port2) {
  host.clear();
  name.clear();
  port1 = 0;
  port2 = 0;
  if (!text) return false;
  // Bounded before anything else: the text may come from a peer.
  size_t len = strnlen(text, kMaxMangledNameLength + 1);
  if (len == 0 || len > kMaxMangledNameLength) return false;

  const char* parts[4];
  size_t lens[4];
  size_t count = 0;
  const char* start = text;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || text[i] == '*') {
      if (count == 4) return false;
      parts[count] = start;
      lens[count] = static_cast<size_t>(text + i - start);
      ++count;
      start = text + i + 1;
    }
  }
  int p1 = 0, p2 = 0;
  if (!validNamePart(parts[0], lens[0], false)) return false;
  if (count >= 2 && !validNamePart(parts[1], lens[1], true)) return false;
  if (count >= 3 && !parsePort(parts[2], lens[2], p1)) return false;
  if (count == 4 && !parsePort(parts[3], lens[3], p2)) return false;
  host.assign(parts[0], lens[0]);
  if (count >= 2) name.assign(parts[1], lens[1]);
  port1 = p1;
  port2 = p2;
  return true;
}
