// The debug log, the event log, event arguments and the message catalogue,
// read back from the files.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/EvMessageIds.h"
#include "platform/EvEvent.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform_fixture.h"
#include "support/SingleThread.h"

namespace {

using oxtest::splitTabs;

// Drives the logging classes through real files and reads those files back, so the checks cover
// the written format as well as return values. The fixture gives a test its own instance folder
// and puts the debug level at 3; the test then logs through an EvDebug, an EvEvent or the process
// log writer and splits the lines at tabs to check single fields. Values streamed into an event
// wait, per thread, until an event, a format call or a message area takes them, so the order of
// streaming and consuming matters. Some tests rewrite the settings while a log object is alive and
// expect that object to follow.
class LogTest : public oxtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The base SetUp has to run first, because it creates the folder that the settings path is
    // built from. The levelled tests rely on this 3: a line at level 3 is written, one at level 4
    // is not.
    writeSettings("[Base]\nnDebugLevel = 3\n");
  }
  // Reads the file afresh on each call, and a file that does not exist gives an empty vector. The
  // default name has to match the one the tests hand to EvDebug and EvEvent.
  std::vector<std::string> debugLines(const char* app = "logtest") const {
    return oxtest::readLines(EvDebug::GetDebugLogPath(app));
  }
  // The event log path takes no application name; the name stands in a field of each line instead.
  std::vector<std::string> eventLines() const {
    return oxtest::readLines(EvDebug::GetEventLogPath());
  }
};

TEST_F(LogTest, DebugLinesCarryProcessThreadTimeJobTagAndText) {
  EvEvent ev("logtest", 4711);
  // The job id 99 passed here wins over the object's 4711. The tag keeps its trailing space in the
  // file, while the line end of the format has to go, or the call would produce a second line.
  ev.DebugJob("JM Client ", 99, "OXJobClient::init(), value %d\n", 5);
  ev.Debug("Tag", "with\ttab and\nnewline");
  ev.error("bad %s", "thing");
  ev.Error("Where", "worse");
  ev.debug("plain");
  auto lines = debugLines();
  ASSERT_EQ(5u, lines.size());
  auto f = splitTabs(lines[0]);
  // Counting six fields works because this text has no tab. The second line has a tab inside its
  // text, so it is searched as a whole further down.
  ASSERT_EQ(6u, f.size()) << lines[0];
  EXPECT_EQ(std::to_string(getpid()), f[0]);
  EXPECT_FALSE(f[1].empty());
  // 10 characters of date, a space, 8 of time, a dot and 3 digits of milliseconds make 23.
  EXPECT_EQ(23u, f[2].size()) << "YYYY-MM-DD HH:MM:SS.mmm: " << f[2];
  EXPECT_EQ("99", f[3]);
  EXPECT_EQ("JM Client ", f[4]);
  EXPECT_EQ("OXJobClient::init(), value 5", f[5]) << "the trailing line end is dropped";

  f = splitTabs(lines[1]);
  EXPECT_EQ("4711", f[3]) << "the object's job id";
  // The first tab in the pattern is the separator in front of the text field, the second belongs
  // to the text. The newline inside the text has become a space.
  EXPECT_NE(std::string::npos, lines[1].find("\twith\ttab and newline"))
      << "tabs kept, one line per call";
  EXPECT_EQ("ERROR", splitTabs(lines[2])[4]);
  EXPECT_EQ("ERROR Where", splitTabs(lines[3])[4]);
}

TEST_F(LogTest, LevelledLinesFollowTheConfiguredLevel) {
  EvDebug log("logtest");
  log.DebugLvl("T", 3, "at three");
  log.DebugLvl("T", 4, "at four");
  // In this form a job id stands between level and format. The expected text "at two 2" shows that
  // 12 is not taken for a format argument.
  log.DebugLvl("T", 2, 12LL, "at two %d", 2);
  // Level 5 is above the configured 3, so this line is dropped. The same call after the rewrite is
  // written, because writeSettings invalidates the cached settings and the existing object picks
  // up the new level.
  log.DebugJob(5, "T", 12, "job at five");
  writeSettings("[Base]\nnDebugLevel = 5\n");
  log.DebugJob(5, "T", 12, "job at five again");
  // The override of 0 beats the configured 5, so even a level 1 line is dropped, while Debug
  // without a level ignores both.
  EvDebug::SetDebugLevelOverride(0);
  log.DebugLvl("T", 1, "silenced");
  log.Debug("T", "unlevelled is always written");
  // The override is set through a static call and outlives this object. Left at 0, it would
  // silence levelled lines in later tests of the same process.
  EvDebug::SetDebugLevelOverride(-1);

  std::vector<std::string> texts;
  for (auto& l : debugLines()) texts.push_back(splitTabs(l).back());
  EXPECT_EQ((std::vector<std::string>{"at three", "at two 2", "job at five again",
                                      "unlevelled is always written"}),
            texts);
}

TEST_F(LogTest, OverlongTextIsCutToOneLine) {
  EvDebug log("logtest");
  // The limit applies to the text after formatting: the format itself is only "%s", and the 500
  // surplus characters come from its argument.
  std::string big(kEvMaxLineText + 500, 'x');
  log.Debug("T", "%s", big.c_str());
  auto lines = debugLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kEvMaxLineText, splitTabs(lines[0]).back().size());
}

TEST_F(LogTest, LinesOfManyThreadsAndProcessesNeverMix) {
  constexpr int kThreads = 4, kLines = 200;
  auto writeAll = [](const char* who) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, who] {
        EvDebug log("logtest");
        // The letter follows the thread number, so thread 2 pads with 300 times 'c'. A line pieced
        // together from two threads would show a foreign letter or a wrong length.
        std::string pad(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Debug("T", "%s %d %d %s", who, t, i, pad.c_str());
      });
    for (auto& th : threads) th.join();
  };
  // fork copies only the calling thread. A lock held by another thread at that moment, such as the
  // allocator's, would stay locked in the child for good.
  ASSERT_EQ(0u, oxtest::otherThreads()) << "the child below logs and allocates";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeAll("child");
    // Leaves the child without returning into the test runner, which would otherwise carry on with
    // the remaining tests and remove the shared folder in TearDown. It also skips flushing stdio
    // buffers inherited from the parent.
    _exit(0);
  }
  writeAll("parent");
  int status = 0;
  // The child's lines count towards the total, so the file may be read only after the child has
  // ended. The status check tells a crashed child from lost lines.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> seen;
  auto lines = debugLines();
  ASSERT_EQ(2u * kThreads * kLines, lines.size());
  for (auto& l : lines) {
    auto f = splitTabs(l);
    ASSERT_EQ(6u, f.size()) << l;
    char who[16];
    int t = -1, i = -1;
    char pad[400];
    // The widths leave room for the closing zero: 15 characters in 16 bytes and 399 in 400. The
    // pad of 300 fits, so an overlong one would still be seen as different.
    ASSERT_EQ(4, sscanf(f[5].c_str(), "%15s %d %d %399s", who, &t, &i, pad)) << l;
    EXPECT_EQ(std::string(300, static_cast<char>('a' + t)), pad);
    // The nested finds locate the third space, so the key keeps process, thread and number, as in
    // "parent 2 17", and drops the pad. With 2 * 4 * 200 = 1600 lines and as many distinct keys,
    // none is lost or doubled.
    seen.insert(f[5].substr(0, f[5].find(' ', f[5].find(' ', f[5].find(' ') + 1) + 1)));
  }
  EXPECT_EQ(2u * kThreads * kLines, seen.size()) << "every line once";
}

TEST_F(LogTest, EventsGoToTheEventLogWithTheirArgumentsAndText) {
  EvEvent ev("logtest", 77);
  ev << "hm.example" << 5;
  ASSERT_TRUE(ev.MajorEvent(kEvSendFailed, 4711, 0));
  ev.CriticalEvent(kEvOutOfMemory, 0, 0);  // the object's job id
  ev << "odd, \\ text";
  ev.MinorEvent(0x12345678, 1, 3);  // not in the catalogue

  auto lines = eventLines();
  ASSERT_EQ(3u, lines.size());
  auto f = splitTabs(lines[0]);
  ASSERT_EQ(11u, f.size()) << lines[0];
  EXPECT_EQ(std::to_string(getpid()), f[0]);
  EXPECT_EQ("Major", f[3]);
  EXPECT_EQ("6", f[4]);
  EXPECT_EQ("0x13000004", f[5]);
  EXPECT_EQ("4711", f[6]);
  EXPECT_EQ("logtest", f[8]);
  // An argument is written as type code, colon and value, with commas between arguments. Code 11
  // is text and 5 is int, the same codes that the binary message area uses.
  EXPECT_EQ("11:hm.example,5:5", f[9]);
  EXPECT_EQ("Could not send a message to the Job Manager [hm.example]. Session error [5].", f[10]);

  f = splitTabs(lines[1]);
  EXPECT_EQ("Critical", f[3]);
  EXPECT_EQ("77", f[6]);
  EXPECT_EQ("", f[9]) << "arguments are consumed by the event that used them";

  f = splitTabs(lines[2]);
  EXPECT_EQ("0x3", f[7]);
  // The streamed text holds one comma and one backslash. The argument field escapes both, since a
  // comma separates arguments there; the message text in the next field escapes only the
  // backslash.
  EXPECT_EQ("11:odd\\, \\\\ text", f[9]);
  EXPECT_EQ("Event 0x12345678 [odd, \\\\ text]", f[10]);

  bool inDebugLog = false;
  // Raising an event also leaves a readable line in the application's debug log. It is looked for
  // by content, so the test does not depend on its position.
  for (auto& l : debugLines())
    inDebugLog =
        inDebugLog || l.find("Major event 0x13000004: Could not send") != std::string::npos;
  EXPECT_TRUE(inDebugLog);
}

TEST_F(LogTest, ArgumentsBelongToTheStreamingThread) {
  EvEvent ev("logtest");
  ev << "main thread";
  std::thread other([&] {
    // Both threads use the same object. If the arguments were kept per object, this thread would
    // print "main thread", which was streamed first.
    ev << "other thread";
    char buf[128];
    ev.evPrintf(kEvNoSession, buf, sizeof buf, 0);
    EXPECT_STREQ("No session to the Job Manager [other thread] could be obtained.", buf);
  });
  other.join();
  char buf[128];
  ev.evPrintf(kEvNoSession, buf, sizeof buf, 0);
  EXPECT_STREQ("No session to the Job Manager [main thread] could be obtained.", buf);
  ev.evPrintf(kEvNoSession, buf, sizeof buf, 0);
  EXPECT_STREQ("No session to the Job Manager [] could be obtained.", buf) << "consumed";

  ev << "dropped";
  ev.deleteCurrentThreadArguments();
  EXPECT_TRUE(ev.getCurrentThreadArguments().empty());

  ev << "cut to fit";
  // A buffer of 11 holds the 10 characters and the zero. With a buffer of 4 the result below is 3,
  // the number of characters written, unlike snprintf, which returns the length it would have
  // needed.
  EXPECT_EQ(10, ev.evPrintf(kEvPlainText, buf, 11, 0));
  EXPECT_STREQ("cut to fit", buf);
  ev << "cut to fit";
  EXPECT_EQ(3, ev.evPrintf(kEvPlainText, buf, 4, 0));
  EXPECT_STREQ("cut", buf);
}

TEST_F(LogTest, CatalogueTextsTakeArgumentsByPosition) {
  // The third value has no placeholder in this message and is ignored. The first one looks like a
  // placeholder itself, which shows whether inserted text is scanned again.
  std::vector<EvArgument> args = {EvArgument::Text("a%1b"), EvArgument::Int(-3),
                                  EvArgument::ULong(1ull << 40)};
  EXPECT_EQ("Could not send a message to the Job Manager [a%1b]. Session error [-3].",
            EvFormatMessage(kEvSendFailed, args))
      << "a placeholder inside an argument is not expanded again";
  EXPECT_EQ("The Communications Service (OXD) refused the job registration: ",
            EvFormatMessage(kEvRegisterRefused, {}))
      << "a missing argument is empty";
  EXPECT_EQ("Event 0x00000042", EvFormatMessage(0x42, {}));
}

// A container carries a message id and its arguments to another event object
// with the same kinds and limits as streaming into the event itself.
TEST_F(LogTest, MessageContainerCarriesArgumentsToAnEvent) {
  EvMessageContainer reason(kEvSendFailed);
  reason << "hub" << 7 << 9ul;
  // Three arguments are already in, so offering kEvMaxArguments more passes the limit by three
  // whatever its value. The checks below show that the earliest arguments are the ones kept.
  for (size_t i = 0; i < kEvMaxArguments; ++i) reason << 1;
  ASSERT_EQ(kEvMaxArguments, reason.GetArguments().size()) << "extra arguments are dropped";
  EXPECT_EQ(EvArgText, reason.GetArguments()[0].type);
  EXPECT_EQ("Could not send a message to the Job Manager [hub]. Session error [7].",
            EvFormatMessage(reason.GetMessageID(), reason.GetArguments()));
  EXPECT_EQ(EvArgument::ULong(9).type, reason.GetArguments()[2].type);
}

// Every event id the library raises or formats has a text of its own.
TEST(Catalogue, KnowsEveryEventTheLibraryRaises) {
  // The list is kept by hand: a new event id needs an entry here as well as a text in the
  // catalogue, or this test does not cover it.
  const uint32_t ids[] = {kEvOutOfMemory,
                          kEvSendFailed,
                          kEvReceiveFailed,
                          kEvNoResponse,
                          kEvUnexpectedReply,
                          kEvNoJobId,
                          kEvPhaseParamsTooLong,
                          kEvRestartStringTooLong,
                          kEvNegativeReferenceTime,
                          kEvNoPhaseParams,
                          kEvNoMediaAgent,
                          kEvNoMediaName,
                          kEvNegativeMediaNumber,
                          kEvNoCentralServer,
                          kEvMonitorSemaphoreFailed,
                          kEvRegistrationFailed,
                          kEvUnregisterFailed,
                          kEvThreadFailed,
                          kEvJoinFailed,
                          kEvRequestNotSent,
                          kEvCompletionNotSent,
                          kEvNoCurrentDatabase,
                          kEvCurrentDatabaseTooLong,
                          kEvAttachFailed,
                          kEvNotInitialised,
                          kEvNoSession,
                          kEvRegisterNoSession,
                          kEvRegisterSendFailed,
                          kEvRegisterReceiveFailed,
                          kEvRegisterNoAck,
                          kEvRegisterRefused,
                          kEvRegisterWrongReply,
                          kEvPlainText};
  for (uint32_t id : ids) EXPECT_NE(nullptr, EvGetCatalogueText(id)) << std::hex << id;
  EXPECT_EQ(nullptr, EvGetCatalogueText(0x13000002));
}

TEST_F(LogTest, MsgEventEncodesArgumentsLittleEndian) {
  alignas(8) unsigned char area[256];
  // The fill value marks untouched bytes, so the check behind the used length can tell whether the
  // encoder wrote too far.
  std::memset(area, 0xEE, sizeof area);
  MsgEvent* me = reinterpret_cast<MsgEvent*>(area);
  EvEvent ev("logtest");
  ASSERT_TRUE(ev.setMsgEvent(me, 0, sizeof area));
  me->messageId = 0x130000c9;
  ev << -2 << 0x0102030405060708ul << "hi";
  ASSERT_TRUE(ev.setMsgEventArguments());
  EXPECT_TRUE(ev.getCurrentThreadArguments().empty());

  // An argument starts with its type code in 4 bytes, lowest byte first. A text adds a 4-byte
  // length that does not count its zero, then the characters and the zero. The three arguments
  // take 8 + 12 + 11 = 31 bytes, with no padding between them.
  const unsigned char expected[] = {
      5,  0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,                  // int -2
      10, 0, 0, 0, 8,    7,    6,    5,    4,   3,   2, 1,  // unsigned long
      11, 0, 0, 0, 2,    0,    0,    0,    'h', 'i', 0,     // text with its zero
  };
  ASSERT_EQ(kMsgEventHeaderSize + sizeof expected, me->length);
  EXPECT_EQ(3u, me->argCount);
  EXPECT_EQ(0, std::memcmp(area + kMsgEventHeaderSize, expected, sizeof expected));
  EXPECT_EQ(0xEE, area[me->length]) << "nothing written past the used length";

  std::vector<EvArgument> back;
  ASSERT_TRUE(MsgEventGetArguments(area, me->length, back));
  ASSERT_EQ(3u, back.size());
  EXPECT_EQ("-2", back[0].AsString());
  EXPECT_EQ(std::to_string(0x0102030405060708ul), back[1].AsString());
  EXPECT_EQ("hi", back[2].AsString());

  me->level = kEvLevelMajor;
  me->jobId = 55;
  // The level, job id and message id of the logged event come from the area's header, and its
  // arguments are decoded from the bytes behind it.
  ASSERT_TRUE(ev.handleMsgEvent(me));
  auto f = splitTabs(eventLines().back());
  EXPECT_EQ("0x130000C9", f[5]);
  EXPECT_EQ("55", f[6]);
  EXPECT_EQ("5:-2,10:" + std::to_string(0x0102030405060708ul) + ",11:hi", f[9]);

  ev.releaseMsgEvent(me);
  EXPECT_EQ(nullptr, ev.getMsgEvent()) << "a released area is not handed out again";
  EXPECT_FALSE(ev.setMsgEventArguments()) << "nothing is written into a released area";
}

TEST_F(LogTest, MsgEventStaysConsistentWhenArgumentsDoNotFit) {
  // Room for 20 bytes of arguments: the two ints take 8 each, which leaves 4, while the text would
  // need 4 + 4 + 22 + 1 = 31. The header must then describe just the two complete arguments, and
  // the thread's waiting arguments are cleared all the same.
  alignas(8) unsigned char area[kMsgEventHeaderSize + 20];
  MsgEvent* me = reinterpret_cast<MsgEvent*>(area);
  EvEvent ev("logtest");
  ASSERT_TRUE(ev.setMsgEvent(me, 9, sizeof area));
  ev << 1 << 2 << "this text does not fit";
  EXPECT_FALSE(ev.setMsgEventArguments());
  EXPECT_EQ(2u, me->argCount);
  EXPECT_EQ(kMsgEventHeaderSize + 16, me->length);
  std::vector<EvArgument> back;
  EXPECT_TRUE(MsgEventGetArguments(area, me->length, back));
  EXPECT_EQ(2u, back.size());
  EXPECT_TRUE(ev.getCurrentThreadArguments().empty());

  EvEvent unbound("logtest");
  unbound << 1;
  EXPECT_FALSE(unbound.setMsgEventArguments());
  EXPECT_FALSE(unbound.setMsgEvent(me, 0, kMsgEventHeaderSize - 1));
}

TEST_F(LogTest, BrokenEventBlobsAreRefused) {
  alignas(8) unsigned char area[128];
  MsgEvent* me = reinterpret_cast<MsgEvent*>(area);
  EvEvent ev("logtest");
  ev.setMsgEvent(me, 0, sizeof area);
  ev << "abc" << 7;
  ev.setMsgEventArguments();
  // The header plus 20 bytes: 12 for "abc" with its type, length and zero, and 8 for the int.
  const size_t good = me->length;
  std::vector<EvArgument> out;
  // Every cut short of the full length is refused, never read past.
  for (size_t cut = 0; cut < good; ++cut) EXPECT_FALSE(MsgEventGetArguments(area, cut, out)) << cut;

  // A flip changes one byte in a fresh copy of the valid area. The offsets follow the layout: 4
  // and 20 lie in the header, the others hit the type, the length and the closing zero of the text
  // "abc", whose characters start 8 bytes into the argument.
  struct Flip {
    size_t offset;
    unsigned char value;
    const char* what;
  } flips[] = {
      {4, 2, "version"},
      {20, 9, "more arguments than bytes"},
      {kMsgEventHeaderSize, 99, "unknown argument type"},
      {kMsgEventHeaderSize + 4, 200, "text longer than the blob"},
      {kMsgEventHeaderSize + 8 + 3, 'x', "text without its zero"},
  };
  for (const Flip& f : flips) {
    unsigned char copy[128];
    std::memcpy(copy, area, sizeof copy);
    copy[f.offset] = f.value;
    EXPECT_FALSE(MsgEventGetArguments(copy, good, out)) << f.what;
    EXPECT_FALSE(ev.handleMsgEvent(reinterpret_cast<MsgEvent*>(copy))) << f.what;
  }
  EXPECT_FALSE(ev.handleMsgEvent(nullptr));
}

TEST_F(LogTest, ErrorsStreamAsTheirText) {
  EvEvent ev("logtest");
  // 774 is 0x306, and a Win32 error becomes an HRESULT by adding 0x80070000, which gives the
  // 0x80070306 in the text.
  ev << FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 774, "no central server");
  auto args = ev.getCurrentThreadArguments();
  ASSERT_EQ(1u, args.size());
  EXPECT_EQ(EvArgText, args[0].type);
  EXPECT_EQ("no central server (0x80070306)", args[0].text);
}

TEST_F(LogTest, ProcessLogWriterAndFunctionTrace) {
  ASSERT_NE(nullptr, g_ptrLogWriter);
  EXPECT_EQ(3, g_ptrLogWriter->GetLevel());
  g_ptrLogWriter->Write(1, "bool OXJobClient::setPendingCauseBackend()", 1068, "EventLevel=%d", 9);
  g_ptrLogWriter->Write(4, FX_CODE_LOCATION, "above the level");
  { OXDebugFunction trace("OXJobClient::init", 8, 3); }
  // The trace object sits in a block of its own, so its destructor has written the "Leaving" line
  // before the file is read. With the level 1 write and the "Entering" line that makes three; the
  // level 4 write is above the configured 3.
  auto lines = oxtest::readLines(EvDebug::GetDebugLogPath(nullptr));
  ASSERT_EQ(3u, lines.size());
  auto f = splitTabs(lines[0]);
  EXPECT_EQ("bool OXJobClient::setPendingCauseBackend():1068", f[4]);
  EXPECT_EQ("EventLevel=9", f[5]);
  EXPECT_EQ("Entering OXJobClient::init", splitTabs(lines[1])[5]);
  EXPECT_EQ("8", splitTabs(lines[1])[3]);
  EXPECT_EQ("Leaving OXJobClient::init", splitTabs(lines[2])[5]);
}

TEST_F(LogTest, LogFilesSurviveRemovalAndHaveSafeNames) {
  EvDebug log("../../etc/evil name");
  std::string path = EvDebug::GetDebugLogPath(log.getApplicationName());
  // The slashes and the space become underscores and another one is put in front, so the name
  // cannot lead out of the log folder although its dots stay.
  EXPECT_EQ(logDir() + "/_.._.._etc_evil_name.log", path);
  log.Debug("T", "one");
  // A file removed while open still accepts writes on POSIX systems. A logger that kept using its
  // open file would lose "two" without any error.
  ASSERT_EQ(0, std::remove(path.c_str()));
  log.Debug("T", "two");
  auto lines = oxtest::readLines(path);
  ASSERT_EQ(1u, lines.size()) << "written to a new file, not the removed one";
  EXPECT_EQ("two", splitTabs(lines[0]).back());
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  unsetenv("OX_INSTANCE_DIR");
  EXPECT_EQ("", EvDebug::GetDebugLogPath("x")) << "no instance, no log";
  log.Debug("T", "goes nowhere and does not fail");
}

// The library makes a missing log folder itself; one it cannot make is
// said on standard error once, not lost without a word.
TEST_F(LogTest, ALogFolderThatCannotBeMadeIsSaidOnceOnStandardError) {
  EvDebug made("madefolder");
  writeSettings("[Base]\nsLogFolder = " + dir_ + "/new/log\n");
  made.Debug("T", "into a folder made on the way");
  EXPECT_EQ(1u, oxtest::readLines(dir_ + "/new/log/madefolder.log").size());

  // A plain file where a folder is needed makes the creation fail even for root, which a folder
  // without write permission would not.
  std::FILE* blocker = std::fopen((dir_ + "/plainfile").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  writeSettings("[Base]\nsLogFolder = " + dir_ + "/plainfile/log\n");
  EvDebug log("nofolder");
  testing::internal::CaptureStderr();
  log.Debug("T", "one");
  log.Debug("T", "two");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "oxjob: cannot write the log file " + dir_ +
                      "/plainfile/log/nofolder.log: Not a directory; its lines are lost\n");
}

TEST_F(LogTest, RotatedLogFileIsLeftWithinTheRecheckInterval) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock useClock(&clock);
  EvDebug log("rotated");
  std::string path = EvDebug::GetDebugLogPath(log.getApplicationName());
  log.Debug("T", "one");
  // Unlike a removal, a rename leaves the open file with a link, so only a look at the path can
  // reveal the change. That look is due once the clock has moved by 1000 ms.
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
  log.Debug("T", "two");  // the open file still has its link: it gets the line
  clock.advanceMs(1000);
  log.Debug("T", "three");
  auto old = oxtest::readLines(path + ".1");
  ASSERT_EQ(2u, old.size());
  EXPECT_EQ("two", splitTabs(old[1]).back());
  auto fresh = oxtest::readLines(path);
  ASSERT_EQ(1u, fresh.size()) << "a new file at the path once the interval has passed";
  EXPECT_EQ("three", splitTabs(fresh[0]).back());
}

}  // namespace
