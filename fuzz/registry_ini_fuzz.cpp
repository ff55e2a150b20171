// Input: the text of an instance's registry.ini. The parser must take any
// text without crashing; what it keeps must be found again by the lookups,
// whatever the case of the names.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RegistrySettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> warnings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const oxplat::RegistrySettings::Sections sections =
      oxplat::RegistrySettings::parse(text, warnings);
  for (const auto& section : sections) {
    std::string upper = section.first;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = sections.find(upper);
    if (found == sections.end()) abort();
    for (const auto& kv : section.second) {
      if (kv.first.size() > oxplat::RegistrySettings::kMaxLineLength) abort();
      if (found->second.find(kv.first) == found->second.end()) abort();
    }
  }
  return 0;
}
