/*
 * Turns an argument vector into a program name and a map of options, which the getters then query.
 * Whether a word is an option or a value is decided in one place, by its first characters.
 */
#include "platform/CCommandLineArguments.h"

#include <cstring>

namespace {

// "-5" is a value (a negative number), "-x" and "--x" are options.
bool isOptionWord(const char* word) {
  // A lone "-" and a bare "--" have no name, so they are not options and can serve as values.
  if (!word || word[0] != '-' || word[1] == '\0') return false;
  const char* name = word[1] == '-' ? word + 2 : word + 1;
  return *name != '\0' && !(*name >= '0' && *name <= '9');
}

// Expects a word that isOptionWord accepted, since it reads word[1] unchecked.
const char* optionName(const char* word) { return word[1] == '-' ? word + 2 : word + 1; }

}  // namespace

void CCommandLineArguments::Parse(int argc, const char* const* argv) {
  program_.clear();
  options_.clear();
  if (argc <= 0 || !argv) return;
  if (argv[0]) program_ = argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!isOptionWord(word)) continue;
    Option option;
    // Takes the next word as the value and skips it: "-n -5 x" gives n the value "-5" and leaves x
    // positional.
    if (i + 1 < argc && argv[i + 1] && !isOptionWord(argv[i + 1])) {
      option.hasValue = true;
      option.value = argv[++i];
    }
    // The whole entry is replaced, so "-a 1 -a" ends with a having no value.
    options_[optionName(word)] = option;
  }
}

CZuError CCommandLineArguments::GetOption(const char* name, std::string& value) const {
  if (!name)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "No option name given");
  auto it = options_.find(name);
  if (it == options_.end())
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kNoFile, "Option -%s not given", name);
  if (!it->second.hasValue)
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, oxerr::kInvalidArgument,
                                   "Option -%s has no value", name);
  value = it->second.value;
  return CZuError();
}

CZuError CCommandLineArguments::GetOption(const char* name, FXString& value) const {
  std::string text;
  CZuError err = GetOption(name, text);
  if (!err.IsError()) value = FXString(text);
  return err;
}

bool CCommandLineArguments::HasOption(const char* name) const {
  return name && options_.count(name) != 0;
}
