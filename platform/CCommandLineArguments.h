#pragma once

// "-name value" options of an agent's command line.

#include <map>
#include <string>

#include "platform/CZuError.h"
#include "platform/FXString.h"
#include "platform/oxjob_export.h"

class OXJOB_API CCommandLineArguments {
 public:
  CCommandLineArguments() = default;
  CCommandLineArguments(int argc, const char* const* argv) { Parse(argc, argv); }

  // argv[0] is the program. "-name value" sets an option ("--name" is the
  // same); a later repeat wins. "-name" followed by another option or by
  // nothing is an option without a value. Other words are positional.
  // Replaces whatever an earlier call parsed.
  void Parse(int argc, const char* const* argv);

  // Fills `value` and succeeds when the option has a value. A missing option
  // is error 2, an option without a value error 22; `value` is then unchanged.
  CZuError GetOption(const char* name, std::string& value) const;
  CZuError GetOption(const char* name, FXString& value) const;
  bool HasOption(const char* name) const;
  const std::string& GetProgram() const { return program_; }

 private:
  struct Option {
    bool hasValue = false;
    std::string value;
  };
  std::string program_;
  std::map<std::string, Option> options_;
};
