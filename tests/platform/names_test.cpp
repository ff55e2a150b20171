// Address texts "host*name*port1*port2".

#include <gtest/gtest.h>

#include <string>

#include "platform/OXPlatformInfo.h"

namespace {

// Builds address texts with MangleHostName and splits them again with DemangleHostName, so that
// whatever the first produces the second reads back unchanged. Splitting is the more lenient side:
// trailing parts may be left out, but a malformed text is refused and clears all four outputs.
// Building refuses by returning an empty string, which cannot be mistaken for a result because a
// host is required.
TEST(HostNames, MangleAndDemangleRoundTrip) {
  std::string text = MangleHostName("hm.example.com", "hmclient", 8400, 8402);
  EXPECT_EQ("hm.example.com*hmclient*8400*8402", text);
  std::string host, name;
  int p1 = -1, p2 = -1;
  ASSERT_TRUE(DemangleHostName(text.c_str(), host, name, p1, p2));
  EXPECT_EQ("hm.example.com", host);
  EXPECT_EQ("hmclient", name);
  EXPECT_EQ(8400, p1);
  EXPECT_EQ(8402, p2);

  // Both names at their limit and five-digit ports give the longest text these two functions
  // exchange, so the limit on the whole text has to leave room for it.
  std::string longest(kMaxHostNameLength, 'h');
  text = MangleHostName(longest.c_str(), longest.c_str(), 65535, 65535);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(DemangleHostName(text.c_str(), host, name, p1, p2));
  EXPECT_EQ(longest, host);
  EXPECT_EQ(65535, p2);
}

TEST(HostNames, PlainNamesHaveZeroPorts) {
  struct Case {
    const char* text;
    const char* host;
    const char* name;
    int p1, p2;
  } cases[] = {
      {"hubmaster", "hubmaster", "", 0, 0},
      {"hubmaster*client", "hubmaster", "client", 0, 0},
      {"hubmaster**8400", "hubmaster", "", 8400, 0},
      {"10.0.0.1*c*0*0", "10.0.0.1", "c", 0, 0},
  };
  for (const Case& c : cases) {
    std::string host, name;
    // Ports start at -1 so that a zero afterwards proves the call wrote it.
    int p1 = -1, p2 = -1;
    ASSERT_TRUE(DemangleHostName(c.text, host, name, p1, p2)) << c.text;
    EXPECT_EQ(c.host, host) << c.text;
    EXPECT_EQ(c.name, name) << c.text;
    EXPECT_EQ(c.p1, p1) << c.text;
    EXPECT_EQ(c.p2, p2) << c.text;
  }
}

// A port part that is absent reads as 0, but one that is present and empty, as in "h*n*1*", is an
// error.
TEST(HostNames, MalformedTextsAreRefusedWithOutputsCleared) {
  const std::string tooLong(kMaxMangledNameLength + 1, 'a');
  const std::string hostTooLong(kMaxHostNameLength + 1, 'a');
  const char* cases[] = {
      "",
      "*name*1*2",
      "h*n*1*2*3",
      "h*n*x*2",
      "h*n*1*",
      "h*n*65536*1",
      "h*n*-1*1",
      "h*n* 1*1",
      "h*n*123456*1",
      "h\x01*n*1*2",
      "h*n\n*1*2",
      tooLong.c_str(),
      hostTooLong.c_str(),
  };
  for (const char* text : cases) {
    // The outputs start non-empty and non-zero, so leftovers from an earlier call would show.
    std::string host = "x", name = "y";
    int p1 = 9, p2 = 9;
    EXPECT_FALSE(DemangleHostName(text, host, name, p1, p2)) << text;
    EXPECT_TRUE(host.empty() && name.empty() && p1 == 0 && p2 == 0) << text;
  }
  std::string host, name;
  int p1, p2;
  EXPECT_FALSE(DemangleHostName(nullptr, host, name, p1, p2));
}

TEST(HostNames, MangleRefusesWhatCouldNotBeSplitAgain) {
  EXPECT_EQ("", MangleHostName(nullptr, "n", 1, 2));
  EXPECT_EQ("", MangleHostName("", "n", 1, 2));
  EXPECT_EQ("", MangleHostName("a*b", "n", 1, 2));
  EXPECT_EQ("", MangleHostName("h", "n*m", 1, 2));
  EXPECT_EQ("", MangleHostName("h", "n", -1, 2));
  EXPECT_EQ("", MangleHostName("h", "n", 1, 70000));
  EXPECT_EQ("", MangleHostName(std::string(kMaxHostNameLength + 1, 'h').c_str(), "n", 1, 2));
  // Unlike the host, the name may be null; it becomes the empty part between two stars.
  EXPECT_EQ("h**1*2", MangleHostName("h", nullptr, 1, 2));
}

}  // namespace
