// "-name value" options.

#include <gtest/gtest.h>

#include <string>

#include "platform/CCommandLineArguments.h"

namespace {

TEST(CommandLine, OptionsWithAndWithoutValues) {
  const char* argv[] = {"agent",   "-j",    "0x1f", "-jt", "tok", "stray", "--cn",
                        "client/", "-flag", "-n",   "-5",  "-j",  "42",    "-last"};
  CCommandLineArguments args(sizeof argv / sizeof argv[0], argv);
  EXPECT_EQ("agent", args.GetProgram());

  struct Case {
    const char* name;
    int systemError;  // 0: a value
    const char* value;
  } cases[] = {
      {"j", 0, "42"},                                                // a repeat wins
      {"jt", 0, "tok"},      {"cn", 0, "client/"},  {"n", 0, "-5"},  // a negative number is a value
      {"flag", 22, nullptr}, {"last", 22, nullptr}, {"missing", 2, nullptr}, {"stray", 2, nullptr},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    CZuError err = args.GetOption(c.name, value);
    EXPECT_EQ(c.systemError != 0, err.IsError()) << c.name;
    EXPECT_EQ(c.systemError, err.GetSystemError()) << c.name;
    EXPECT_EQ(c.value ? c.value : "unchanged", value) << c.name;
  }
  FXString fx;
  EXPECT_FALSE(args.GetOption("cn", fx).IsError());
  EXPECT_EQ("client/", fx.str());
  EXPECT_TRUE(args.HasOption("flag"));
  EXPECT_TRUE(args.GetOption(nullptr, fx).IsError());
}

TEST(CommandLine, EmptyAndNullLines) {
  CCommandLineArguments none(0, nullptr);
  std::string v;
  EXPECT_TRUE(none.GetOption("j", v).IsError());
  const char* argv[] = {"p", nullptr};
  CCommandLineArguments withNull(2, argv);
  EXPECT_FALSE(withNull.HasOption("j"));
  const char* again[] = {"p", "-j", "1"};
  // The same object can be parsed again after an array that held a null entry.
  withNull.Parse(3, again);
  EXPECT_FALSE(withNull.GetOption("j", v).IsError());
  EXPECT_EQ("1", v);
}

}  // namespace
