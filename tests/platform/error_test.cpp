// Error objects, their chains and the errno mapping.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/EvMessageIds.h"
#include "platform/CZuError.h"
#include "platform/FXString.h"

namespace {

// Builds errors from system numbers, errno values, event ids and own result codes, then reads them
// back through the accessors. An error holds a chain of entries, each with a location and perhaps
// a text; Push appends to it, and AsString joins the texts newest first and ends with the result
// code in hex. The exception test throws such an error and reads it back from the handler. The
// last tests cover string formatting, trimming and the masking of tokens.
TEST(CZuError, SuccessIsNotAnError) {
  CZuError ok;
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(CZuError::Success, ok.GetResult());
  EXPECT_EQ("Success", ok.AsString());
  EXPECT_FALSE(ok.IsTimeout());
  EXPECT_EQ(0u, FXErrorUtil::GetOXResult(ok));
  EXPECT_FALSE(FXErrorUtil::IsTypeEventMessage(ok));
}

TEST(CZuError, SystemErrorsCarryTheirNumberAndText) {
  CZuError err = FXErrorUtil::ErrorWin32(FXCodeLocation("JobClientHelper", "int f()", 57), 774,
                                         "central %s", "unknown");
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(774, err.GetSystemError());
  EXPECT_EQ(0x80070306u, err.GetResult());
  EXPECT_EQ(774u, FXErrorUtil::GetOXResult(err));
  EXPECT_EQ("central unknown (0x80070306)", err.AsString());
  ASSERT_EQ(1u, err.GetChain().size());
  EXPECT_EQ("JobClientHelper", err.GetChain()[0].location.source());
  EXPECT_EQ(57, err.GetChain()[0].location.line());

  CZuError plain = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 17);
  EXPECT_NE(std::string::npos, plain.AsString().find("File exists"));
  EXPECT_TRUE(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0, "zero").IsError())
      << "an error built from 0 must still read as an error";
}

TEST(CZuError, PushExtendsOnlyThisCopy) {
  CZuError inner =
      FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 22, "GetOption failed, Option=%s", "j");
  CZuError outer = inner;
  outer.Push(FX_CODE_LOCATION, "Failed to obtain JobId from command line");
  outer.Push(FX_CODE_LOCATION);  // a location alone adds no text
  EXPECT_EQ(1u, inner.GetChain().size());
  ASSERT_EQ(3u, outer.GetChain().size());
  EXPECT_EQ("GetOption failed, Option=j", outer.GetChain()[0].text);
  EXPECT_EQ("Failed to obtain JobId from command line; GetOption failed, Option=j (0x80070016)",
            outer.AsString());
  EXPECT_EQ("Failed to obtain JobId from command line", outer.GetText());
  EXPECT_EQ(inner.GetResult(), outer.GetResult());
}

TEST(CZuError, ErrnoMapping) {
  struct Case {
    int err;
    bool waiting;
    int expected;
  } cases[] = {
      {EEXIST, false, 17},     {ETIMEDOUT, false, 110}, {ETIMEDOUT, true, 110}, {EAGAIN, true, 110},
      {EAGAIN, false, EAGAIN}, {ENOENT, true, ENOENT},  {0, false, 1627},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FXErrorUtil::SystemErrorFromErrno(c.err, c.waiting)) << c.err;
    CZuError e =
        FXErrorUtil::ErrorFromErrno(FX_CODE_LOCATION, c.err, c.waiting, "sem_wait(%s)", "/x");
    EXPECT_EQ(c.expected, e.GetSystemError());
    EXPECT_EQ(c.expected == 110, e.IsTimeout());
    EXPECT_EQ(0u, e.GetText().find("sem_wait(/x): "));
  }
}

TEST(CZuError, EventAndOwnResultErrors) {
  CZuError ev = FXErrorUtil::ErrorEvent(FX_CODE_LOCATION, kEvRegisterRefused, "refused");
  EXPECT_TRUE(ev.IsError());
  EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(ev));
  EXPECT_EQ(0x1300051cu, FXErrorUtil::GetEventMessage(ev));

  CZuError ox = FXErrorUtil::ErrorOX(FX_CODE_LOCATION, 2, "not in cache");
  EXPECT_EQ(2u, FXErrorUtil::GetOXResult(ox));
  EXPECT_FALSE(FXErrorUtil::IsTypeEventMessage(ox));
  EXPECT_EQ(0, ox.GetSystemError());
}

TEST(CZuError, ExceptionCarriesTheError) {
  try {
    throw OxException(FX_CODE_LOCATION, 13, "cannot open [%s]", "/sem");
  } catch (const OxException& e) {
    EXPECT_EQ(13, e.error().GetSystemError());
    EXPECT_EQ("cannot open [/sem] (0x8007000D)", e.formatError());
    EXPECT_STREQ(e.formatError().c_str(), e.what());
  }
}

TEST(FXString, FormatAndTrim) {
  FXString s;
  EXPECT_EQ("a 5 b", s.Format("%s %d %s", "a", 5, "b").str());
  std::string big(2000, 'x');
  EXPECT_EQ(big + "!", FXString::Formatted("%s!", big.c_str())) << "longer than the stack buffer";
  std::string out = "old";
  FXString::Format(out, "%d", 7);
  EXPECT_EQ("7", out);

  struct Case {
    const char* in;
    const char* set;
    const char* out;
  } cases[] = {
      {"client//\\\\", "/\\", "client"},
      {"client", "/\\", "client"},
      {"///", "/", ""},
      {"", "/", ""},
      {"a/b/", "/", "a/b"},
      {"x \t\n", " \t\r\n", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, FXString(c.in).TrimRight(c.set).str()) << c.in;
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(c.out, FXString::TrimRight(buf, c.set)) << c.in;
  }
  EXPECT_EQ(nullptr, FXString::TrimRight(static_cast<char*>(nullptr), "/"));
}

TEST(FXString, MaskedTokensNeverShowTheToken) {
  struct Case {
    const char* token;
    const char* masked;
  } cases[] = {
      {nullptr, "(none)"}, {"", "(none)"},         {"a", "****(1)"},
      {"abcd", "****(4)"}, {"abcde", "ab****(5)"}, {"0123456789abcdef", "01****(16)"},
  };
  for (const Case& c : cases) {
    std::string m = maskToken(c.token);
    EXPECT_EQ(c.masked, m);
    if (c.token && *c.token) {
      EXPECT_EQ(std::string::npos, m.find(c.token));
    }
  }
}

}  // namespace
