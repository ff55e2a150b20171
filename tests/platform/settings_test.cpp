// The settings file, the platform values read from it and the roles.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <string>

#include "platform/EvEvent.h"
#include "platform/MDTime.h"
#include "platform/OXPlatformInfo.h"
#include "platform/RegistrySettings.h"
#include "platform_fixture.h"

namespace {

using oxtest::InstanceTest;

// Checks how the settings file is parsed, cached and turned into platform values and roles. A test
// writes registry.ini in the fixture's instance folder and reads it through OXPlatformInfo or the
// role classes, which share one cached parse per path. writeSettings tells that cache about the
// change, while writeSettingsUntold leaves it to find out by itself once the recheck interval has
// passed. Tests of the second kind therefore fix the file's modification time and mostly replace
// the clock, so that neither the machine's speed nor the file system's time resolution decides the
// result.
class SettingsTest : public InstanceTest {
 protected:
  // The output starts as a marker that getString leaves alone when the key is missing, so a caller
  // can tell a missing key from an empty value. A new OXPlatformInfo per call still reads through
  // the shared cache.
  std::string get(const char* section, const char* key, const std::string& absent = "<absent>") {
    std::string out = absent;
    OXPlatformInfo info;
    info.getString(section, key, out);
    return out;
  }
  // Reads the counter of the cache object for this path, which also counts parses caused by other
  // OXPlatformInfo objects.
  uint64_t parses() { return oxplat::RegistrySettings::forPath(settingsPath())->parseCount(); }
};

TEST_F(SettingsTest, ReadsSectionsAndKeysWithoutRegardToCase) {
  // The timeout line has spaces around key and value and ends in a carriage return, and still has
  // to read as "45". Quotes are the way to keep outer spaces, as in sQuoted.
  writeSettings(
      "; comment\n"
      "# another\n"
      "[Session]\n"
      "  nJobManagerResponseTimeout =  45  \r\n"
      "[Base]\n"
      "sClientName=client1\n"
      "sQuoted = \" padded \"\n"
      "sEmpty =\n"
      "sClientName = client2\n");
  EXPECT_EQ("45", get("Session", "nJobManagerResponseTimeout"));
  EXPECT_EQ("45", get("session", "NJOBMANAGERRESPONSETIMEOUT"));
  EXPECT_EQ("client2", get("Base", "sClientName")) << "the last of repeated keys holds";
  EXPECT_EQ(" padded ", get("Base", "sQuoted"));
  EXPECT_EQ("", get("Base", "sEmpty")) << "an empty value exists";
}

TEST_F(SettingsTest, MissingValuesReadAsAbsentAndLeaveTheOutputAlone) {
  writeSettings("[Base]\nnDebugLevel = 3\n");
  OXPlatformInfo info;
  // These start values appear nowhere in the file, so the checks after the failed reads show that
  // a missing value leaves the caller's default in place.
  std::string text = "kept";
  int number = 77;
  long long wide = 78;
  EXPECT_EQ(0, info.getString("Base", "nope", text));
  EXPECT_EQ(0, info.getString("Nope", "nDebugLevel", text));
  EXPECT_EQ(0, info.getRegInt("Base", "nope", number));
  EXPECT_EQ(0, info.getNumber("Nope", "x", wide));
  EXPECT_EQ(0, info.getString(nullptr, "x", text));
  EXPECT_EQ("kept", text);
  EXPECT_EQ(77, number);
  EXPECT_EQ(78, wide);
  // A successful read with the same object shows that the zeros above come from the missing names
  // and not from an unread file.
  EXPECT_NE(0, info.getRegInt("Base", "nDebugLevel", number));
  EXPECT_EQ(3, number);
}

TEST_F(SettingsTest, NoInstanceOrNoFileMeansNoSettings) {
  OXPlatformInfo info;  // the folder exists, the file does not
  std::string out;
  EXPECT_EQ(0, info.getString("Base", "sClientName", out));
  unsetenv("OX_INSTANCE_DIR");
  // Built after the variable is gone, so it has no instance at all, whereas the first object has a
  // folder that merely lacks the file.
  OXPlatformInfo none;
  EXPECT_FALSE(none.getFocus().isValid());
  EXPECT_EQ(0, none.getString("Base", "sClientName", out));
  EXPECT_EQ(0, none.getOXPlatformType());
}

TEST_F(SettingsTest, NumbersAreWholeAndInRangeOrAbsent) {
  struct Case {
    const char* text;
    bool present;
    long long value;
  };
  // The two long values mark the ends of the long long range, and the next one up is refused
  // rather than clamped. The smallest is written as a subtraction because its digits without the
  // sign do not fit a long long literal.
  const Case cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"0x1F", true, 31},
      {"0", true, 0},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775808", true, -9223372036854775807LL - 1},
      {"9223372036854775808", false, 0},
      {"12abc", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"--5", false, 0},
      {"- 5", false, 0},
      {"1.5", false, 0},
  };
  std::string text = "[N]\n";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    text += "k" + std::to_string(i) + " = " + cases[i].text + "\n";
  writeSettings(text);
  OXPlatformInfo info;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // No case has this value, so finding it afterwards proves that a refused text did not touch
    // the output.
    long long out = -12345;
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(cases[i].present, info.getNumber("N", key.c_str(), out) != 0) << cases[i].text;
    EXPECT_EQ(cases[i].present ? cases[i].value : -12345, out) << cases[i].text;
  }
  // 4294967296 is 2 to the power of 32; cut down to a 32-bit int it would read as 0, so the check
  // for an untouched 5 catches a silent narrowing. The small value is the lowest int and has to
  // pass.
  writeSettings("[N]\nbig = 4294967296\nsmall = -2147483648\n");
  int narrow = 5;
  EXPECT_EQ(0, info.getRegInt("N", "big", narrow)) << "a value beyond int is absent for an int";
  EXPECT_EQ(5, narrow);
  EXPECT_NE(0, info.getRegInt("N", "small", narrow));
  EXPECT_EQ(-2147483647 - 1, narrow);
}

TEST_F(SettingsTest, MalformedLinesAreSkippedAndLoggedOnce) {
  writeSettings(
      "orphan = 1\n"
      "[Base]\n"
      "sClientName = good\n"
      "no equals sign here\n"
      "= novalue\n"
      "[Broken\n"
      "afterBroken = 2\n"
      "[Session] trailing words\n"
      "[Session]\n"
      "nJobProcessRegistrationTimeout = 30\n");
  EXPECT_EQ("good", get("Base", "sClientName"));
  EXPECT_EQ("30", get("Session", "nJobProcessRegistrationTimeout"));
  EXPECT_EQ("<absent>", get("Base", "afterBroken"))
      << "keys under a broken header belong to no section";
  EXPECT_EQ("<absent>", get("Base", "orphan"));
  get("Base", "sClientName");  // reading again must not log the same problems again

  int warnings = 0;
  bool sawLine4 = false;
  for (const std::string& line : oxtest::readLines(EvDebug::GetDebugLogPath(nullptr))) {
    if (line.find("Settings file [") == std::string::npos) continue;
    ++warnings;
    sawLine4 = sawLine4 || line.find("line 4 has no '='") != std::string::npos;
  }
  EXPECT_EQ(6, warnings);
  EXPECT_TRUE(sawLine4);
}

TEST_F(SettingsTest, HostileContentIsBoundedNotFatal) {
  std::string text = "[Base]\nsClientName = ok\n";
  // Ten characters over the limit on the value alone. Only this line may be lost; the key "after"
  // shows that parsing goes on behind it.
  text += "long = " + std::string(oxplat::RegistrySettings::kMaxLineLength + 10, 'x') + "\n";
  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop. The 11 characters include the zero and the line end.
  text += std::string("zero = a\0b\n", 11);
  text += "after = 1\n";
  writeSettings(text);
  EXPECT_EQ("ok", get("Base", "sClientName"));
  EXPECT_EQ("<absent>", get("Base", "long"));
  EXPECT_EQ("<absent>", get("Base", "zero"));
  EXPECT_EQ("1", get("Base", "after"));

  // The filler alone reaches the size limit, so the lines in front push the file over it. The key
  // stands at the very start, which shows that such a file is dropped as a whole and not read up
  // to the limit.
  writeSettings("[Base]\nsClientName = big\n" +
                std::string(oxplat::RegistrySettings::kMaxFileSize, '#'));
  EXPECT_EQ("<absent>", get("Base", "sClientName")) << "an oversized file is not parsed";
}

TEST_F(SettingsTest, ChangesByAnotherWriterAreSeenOnceTheIntervalHasPassed) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  const uint64_t interval = oxplat::RegistrySettings::kDefaultRecheckMs;
  writeSettingsUntold("[Base]\nbCloudLaptopClient = 0\n");
  // A time far in the past makes the file count as old, so its parse can be relied on until the
  // next check. Later rewrites differ from it by a whole second.
  setMtime(1000000);
  OXPlatformInfo info;
  EXPECT_FALSE(info.IsCloudLaptopClient());

  // Same size, rewritten in place: seen through the modification time, and
  // not before the interval has passed.
  writeSettingsUntold("[Base]\nbCloudLaptopClient = 1\n");
  setMtime(1000001);
  // One millisecond short of the interval, then exactly on it: the file is looked at again as soon
  // as the elapsed time equals the interval.
  clock.advanceMs(interval - 1);
  EXPECT_FALSE(info.IsCloudLaptopClient()) << "within the interval the file is not looked at";
  clock.advanceMs(1);
  EXPECT_TRUE(info.IsCloudLaptopClient());

  // Same size and a fresh rewrite within one tick of the file clock: a parse
  // of a file this young is not trusted. The file's time is set ahead of the
  // real clock so that it is young however long this machine takes to read it.
  writeSettingsUntold("[Base]\nbCloudLaptopClient = 0\n");
  setMtime(time(nullptr) + 3600);
  clock.advanceMs(interval);
  EXPECT_FALSE(info.IsCloudLaptopClient());
  // The clock is not moved before the next read. The change is seen only because the previous
  // parse was of a file too young to rely on, so the file is looked at again within the interval.
  writeSettingsUntold("[Base]\nbCloudLaptopClient = 1\n");
  EXPECT_TRUE(info.IsCloudLaptopClient());

  // Replaced by rename with the same size and time: a new inode.
  std::string tmp = dir_ + "/registry.new";
  {
    std::ofstream out(tmp);
    out << "[Base]\nbCloudLaptopClient = 0\n";
  }
  struct timespec times[2] = {{1000001, 0}, {1000001, 0}};
  // The time is set before the rename, which keeps it, so the file appears at its final path
  // complete and with an old time.
  ASSERT_EQ(0, utimensat(AT_FDCWD, tmp.c_str(), times, 0));
  ASSERT_EQ(0, std::rename(tmp.c_str(), settingsPath().c_str()));
  clock.advanceMs(interval);
  EXPECT_FALSE(info.IsCloudLaptopClient());

  // Removed: everything reads as absent again.
  ASSERT_EQ(0, std::remove(settingsPath().c_str()));
  clock.advanceMs(interval);
  bool flag = true;
  EXPECT_EQ(0, info.getBool("Base", "bCloudLaptopClient", flag));
}

TEST_F(SettingsTest, AWriterInThisProcessIsSeenAtOnce) {
  // The clock stands still: only the announcement can make a read look again.
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  writeSettings("[Base]\nsClientName = aaaa\n");
  setMtime(1000000);
  EXPECT_EQ("aaaa", get("Base", "sClientName"));
  // Same size and time, so only a parse can tell.
  writeSettingsUntold("[Base]\nsClientName = bbbb\n");
  setMtime(1000000);
  EXPECT_EQ("aaaa", get("Base", "sClientName"));
  // Size, time and clock are unchanged, so the cache has no other sign of a change. invalidate has
  // to force a new parse and not just a new look at the file's attributes.
  oxplat::RegistrySettings::forPath(settingsPath())->invalidate();
  EXPECT_EQ("bbbb", get("Base", "sClientName"));
  writeSettingsUntold("[Base]\nsClientName = cccc\n");
  setMtime(1000000);
  // Works without naming a path, yet has to reach the cache of this file too.
  oxplat::RegistrySettings::invalidateAll();
  EXPECT_EQ("cccc", get("Base", "sClientName"));
}

TEST_F(SettingsTest, AnUnchangedFileIsParsedOnce) {
  writeSettings("[Base]\nsClientName = c\n");
  // With a fresh modification time the file would count as young and be parsed again on later
  // reads, and the count below would grow.
  setMtime(1000000);
  OXPlatformInfo info;
  std::string out;
  ASSERT_NE(0, info.getString("Base", "sClientName", out));
  // Taken after the first read, so that parse is already included and the hundred reads that
  // follow must add nothing.
  uint64_t before = parses();
  for (int i = 0; i < 100; ++i) {
    OXPlatformInfo fresh;  // a new object shares the process's cache of the file
    fresh.getString("Base", "sClientName", out);
  }
  EXPECT_EQ(before, parses());
}

TEST_F(SettingsTest, TheRecheckIntervalIsASetting) {
  oxplat::FakeClock clock;
  oxplat::ScopedClock scoped(&clock);
  // The interval is read from the very file it governs, so a new value takes hold only after the
  // file has been parsed again.
  writeSettingsUntold("[Base]\nnSettingsRecheckMs = 500\nsClientName = first\n");
  setMtime(1000000);
  EXPECT_EQ("first", get("Base", "sClientName"));
  writeSettingsUntold("[Base]\nnSettingsRecheckMs = 500\nsClientName = second, longer\n");
  setMtime(1000001);
  clock.advanceMs(499);
  EXPECT_EQ("first", get("Base", "sClientName")) << "within the interval the file is not looked at";
  clock.advanceMs(1);
  EXPECT_EQ("second, longer", get("Base", "sClientName"));

  // 0 looks at the file on every read.
  writeSettingsUntold("[Base]\nnSettingsRecheckMs = 0\nsClientName = third\n");
  setMtime(1000002);
  // The 500 ms from the previous parse are still in force here, although the file on disk already
  // says 0. The rewrite after that is seen without moving the clock.
  clock.advanceMs(500);
  EXPECT_EQ("third", get("Base", "sClientName"));
  writeSettingsUntold("[Base]\nnSettingsRecheckMs = 0\nsClientName = fourth\n");
  setMtime(1000003);
  EXPECT_EQ("fourth", get("Base", "sClientName"));

  // Unreadable or negative: the default interval, not every read and not never.
  for (const char* bad : {"-5", "soon", "10x"}) {
    writeSettingsUntold(std::string("[Base]\nnSettingsRecheckMs = ") + bad + "\nsClientName = a " +
                        bad + "\n");
    setMtime(1000004);
    clock.advanceMs(500);
    EXPECT_EQ(std::string("a ") + bad, get("Base", "sClientName"));
    writeSettingsUntold(std::string("[Base]\nnSettingsRecheckMs = ") + bad + "\nsClientName = b " +
                        bad + "\n");
    setMtime(1000005);
    // The clock has not moved since the last read. Still getting the old text rules out an
    // interval of 0; getting the new one after the default interval rules out a cache that is
    // never refreshed.
    EXPECT_EQ(std::string("a ") + bad, get("Base", "sClientName")) << bad;
    clock.advanceMs(oxplat::RegistrySettings::kDefaultRecheckMs);
    EXPECT_EQ(std::string("b ") + bad, get("Base", "sClientName")) << bad;
  }
}

TEST_F(SettingsTest, AClockThatRunsBehindTheLastCheckDoesNotFreezeTheCache) {
  writeSettingsUntold("[Base]\nsClientName = real\n");
  setMtime(1000000);
  EXPECT_EQ("real", get("Base", "sClientName"));  // checked on the real clock, far from 0
  oxplat::FakeClock clock;                        // starts at 0, long before that check
  oxplat::ScopedClock scoped(&clock);
  writeSettingsUntold("[Base]\nsClientName = fake\n");
  setMtime(1000001);
  // The fake clock reads less than the time of the last check. Waiting for it to catch up would
  // keep the old value for a very long time, so a clock that lies behind has to count as a reason
  // to look again.
  EXPECT_EQ("fake", get("Base", "sClientName"));
}

TEST_F(SettingsTest, ThreadsReadWhileTheFileChanges) {
  writeSettings("[Base]\nsClientName = aaaa\n");
  // One object is shared by the four readers without a lock in the test, so the reads have to cope
  // with concurrent use and with reparsing at the same time.
  OXPlatformInfo shared;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        std::string v;
        // The two valid values differ in letters and length, so a value mixed from an old and a
        // new parse would be counted.
        if (shared.getString("Base", "sClientName", v) && v != "aaaa" && v != "bbbbbbbb") ++bad;
      }
    });
  for (int i = 0; i < 200; ++i) {
    std::string tmp = dir_ + "/registry.tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. Readers then find either the old file or the complete new one at the
    // path.
    std::ofstream(tmp) << (i % 2 ? "[Base]\nsClientName = aaaa\n"
                                 : "[Base]\nsClientName = bbbbbbbb\n");
    ASSERT_EQ(0, std::rename(tmp.c_str(), settingsPath().c_str()));
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(SettingsTest, FlagsAcceptTheUsualSpellings) {
  writeSettings(
      "[F]\na = 1\nb = TRUE\nc = yes\nd = On\ne = 0\nf = false\ng = NO\nh = off\ni = maybe\n");
  OXPlatformInfo info;
  for (const char* k : {"a", "b", "c", "d"}) {
    // Starts as the opposite of the expected result, so a call that reports success without
    // setting the flag fails the test. The loop over the false spellings starts from true for the
    // same reason.
    bool v = false;
    EXPECT_NE(0, info.getBool("F", k, v));
    EXPECT_TRUE(v) << k;
  }
  for (const char* k : {"e", "f", "g", "h"}) {
    bool v = true;
    EXPECT_NE(0, info.getBool("F", k, v));
    EXPECT_FALSE(v) << k;
  }
  bool v = true;
  EXPECT_EQ(0, info.getBool("F", "i", v));
}

TEST_F(SettingsTest, RolesExistWhenTheirSectionExists) {
  // The MediaAgent section has no keys at all, which shows that the header alone makes a role
  // exist.
  writeSettings("[CommClient]\nsHubmasterHostName = hm.example\n[MediaAgent]\n");
  EXPECT_FALSE(OXPI_CommClient().invalidOXPlatform());
  EXPECT_FALSE(OXPI_MediaAgent().invalidOXPlatform());
  EXPECT_TRUE(OXPI_Hubmaster().invalidOXPlatform());
  EXPECT_FALSE(OXPI_PlatformBase(0).invalidOXPlatform());
  OXPlatformInfo info;
  EXPECT_EQ(OXS_PLATFORMTYPE_CLIENT | OXS_PLATFORMTYPE_MEDIAAGENT, info.getOXPlatformType());
  EXPECT_TRUE(OXPI_Focus::IsAServer());

  // A role object looks only in its own section, so the media agent gets an empty name, while
  // OXPlatformInfo takes the name from whichever role has one.
  EXPECT_EQ("hm.example", OXPI_CommClient().getHubmasterHostName());
  EXPECT_EQ("", OXPI_MediaAgent().getHubmasterHostName()) << "the role has no central server name";
  EXPECT_EQ("hm.example", info.getHubmasterHostName()) << "any role's name";
  EXPECT_EQ("hm.example", info.getCommClientHMHostName());
  EXPECT_EQ("", info.getMediaAgentHMHostName());

  // Without the media agent the machine is no longer a server, but the base role stays valid
  // because one role is left. With only a Base section there is no role, and the base turns
  // invalid too.
  writeSettings("[CommClient]\n");
  EXPECT_FALSE(OXPI_Focus::IsAServer());
  EXPECT_TRUE(OXPI_PlatformBase(0).invalidOXPlatform() == false);
  writeSettings("[Base]\n");
  EXPECT_TRUE(OXPI_PlatformBase(0).invalidOXPlatform());
  EXPECT_TRUE(OXPI_CommClient().invalidOXPlatform());
}

TEST_F(SettingsTest, MachineAndClientNames) {
  writeSettings(
      "[Base]\nsPhysicalMachineName = phys01\nsClientName = short01\nnOxdPort = 18400\n"
      "sHubmasterClientName = hmname01\n");
  OXPlatformInfo info;
  EXPECT_EQ("phys01", info.getPhysicalMachine());
  // The mangled form joins two names and two ports with asterisks. The name passed in equals the
  // machine name here, and the port 18400 from the settings fills both port places.
  EXPECT_EQ("phys01*phys01*18400*18400",
            info.getClientHostNameMangled(info.getPhysicalMachine().c_str()));
  EXPECT_EQ("hmname01", info.getHubmasterClientName());
  EXPECT_EQ("hmname01", info.findHubmasterClientName());

  // Without its own key the plain getter returns nothing, while the find variant goes on to
  // sClientName and, once that is missing too, to the machine name. 99999 is above 65535, the
  // highest port.
  writeSettings("[Base]\nsClientName = short01\nnOxdPort = 99999\n");
  EXPECT_EQ("", info.getHubmasterClientName());
  EXPECT_EQ("short01", info.findHubmasterClientName()) << "falls back to the short client name";
  EXPECT_FALSE(info.getPhysicalMachine().empty()) << "the host's own name without a setting";
  EXPECT_EQ(8400, info.getOxdPort()) << "a port out of range gives the default";

  writeSettings("[Base]\n");
  EXPECT_EQ(info.getPhysicalMachine(), info.findHubmasterClientName());
}

TEST_F(SettingsTest, FocusClientNameComesFromTheProcessThenTheSettings) {
  writeSettings("[Base]\nsClientName = fromsettings\n");
  // The name is static and belongs to the process, so one set by an earlier test is cleared first.
  // The flag decides whether the settings may fill in for a missing process name.
  OXPI_Focus::setFocusClientName(nullptr);
  EXPECT_EQ("fromsettings", OXPI_Focus::getFocusClientName(true));
  EXPECT_EQ("", OXPI_Focus::getFocusClientName(false));
  OXPI_Focus::setFocusClientName("fromprocess");
  EXPECT_EQ("fromprocess", OXPI_Focus::getFocusClientName(true));
  // 400 characters are cut to 255. The empty string set afterwards clears the name just as a null
  // pointer does, which also keeps it from reaching later tests.
  OXPI_Focus::setFocusClientName(std::string(400, 'n').c_str());
  EXPECT_EQ(std::string(255, 'n'), OXPI_Focus::getFocusClientName(false));
  OXPI_Focus::setFocusClientName("");
  EXPECT_EQ("fromsettings", OXPI_Focus::getFocusClientName(true));
}

TEST_F(SettingsTest, PlatformDefaultsFollowTheInstance) {
  writeSettings("[Base]\n");
  OXPlatformInfo info;
  EXPECT_EQ(dir_ + "/log", info.getLogFolder());
  EXPECT_EQ(dir_ + "/lib", info.getCacheLibraryFolder());
  EXPECT_EQ(1, info.getDebugLevel());
  // Configured folders are used as they stand and are not placed under the instance folder, unlike
  // the two defaults checked above.
  writeSettings(
      "[Base]\nsLogFolder = /var/tmp/x\nsCacheLibraryFolder = /opt/x/lib\nnDebugLevel = 7\n");
  EXPECT_EQ("/var/tmp/x", info.getLogFolder());
  EXPECT_EQ("/opt/x/lib", info.getCacheLibraryFolder());
  EXPECT_EQ(7, info.getDebugLevel());
}

TEST_F(SettingsTest, IpcPrefixSeparatesInstances) {
  writeSettings("[Base]\n");
  std::string mine = oxplat::ipcNamePrefix();
  EXPECT_EQ(mine, oxplat::ipcNamePrefix(OXPI_Focus(dir_ + "/.")))
      << "two spellings of one folder give one prefix";
  // A second real folder is needed to compare prefixes. It has to be removed here, since TearDown
  // removes only the fixture's own folder.
  std::string other = oxtest::makeTempDir("oxplat");
  EXPECT_NE(mine, oxplat::ipcNamePrefix(OXPI_Focus(other)));
  oxtest::removeTree(other);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // have.
  for (char c : mine) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_') << mine;
  EXPECT_LE(mine.size(), 32u);

  // The four characters "/../" and the space each become an underscore, which gives
  // "my____pre_fix". With the 50 letters behind it the name has 63 characters and is cut to 32.
  writeSettings("[Base]\nsIpcPrefix = my/../pre fix" + std::string(50, 'z') + "\n");
  std::string configured = oxplat::ipcNamePrefix();
  EXPECT_EQ(0u, configured.find("my____pre_fix")) << configured;
  EXPECT_EQ(32u, configured.size());
}

}  // namespace
