// The stateless backup client: operation windows and activity control kept
// per subclient in the job cache and checked in local time (a fixed clock
// and time zone).

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cache/CacheTestSupport.h"
#include "jobtypes/OXStatelessBkpClnt.h"
#include "platform/MDTime.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/JobManagerMessages.h"

namespace oxtest {
namespace {

// Central European time without needing the zone database; winter is UTC+1.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2024-01-01 00:00 local (a Monday) in seconds since 1970.
constexpr int64_t kMondayMidnight = 1704067200 - 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// One operation window rule in plain numbers. dayOfWeek is a bit mask with Sunday as 1, so Tuesday
// is 4, Saturday 64, Monday to Friday 2+4+8+16+32 = 62 and the whole week 127. Dates are local
// midnights in seconds since 1970, times are seconds after midnight. The tests fill it by
// position, so the order of the fields matters.
struct Rule {
  long long dayOfWeek = -1;  // -1: not set
  long long startDate = -1, endDate = -1, startTime = -1, endTime = -1;
  // In these tests 1 blocks and 2 does not.
  long long operation = 1;
};

// Names whom a configuration is about. The tests use type 7 for a subclient; with type 4, an
// agent, the same rules and options are expected to have no effect.
CNMessageBase entityObject(long long entityType, long long subclientId) {
  App::Entity entity;
  entity.setint64(0, App::Entity::kTagId, App::key::kEntityType, entityType);
  entity.setint64(11, App::Entity::kTagId, App::key::kSubclientId, subclientId);
  return entity;
}

// Builds the configuration one subclient holds. The rule list is set even when it is empty, which
// differs from an entity that has no list: the first replaces what a subclient holds, the second
// leaves it alone.
JobManager::OpWindowRuleEntity windowEntity(const std::vector<Rule>& rules,
                                            long long entityType = 7, long long subclientId = 101) {
  const uint32_t tag = JobManager::OperationWindowRule::kTagId;
  CNMessageList list;
  for (const Rule& r : rules) {
    JobManager::OperationWindowRule rule;
    // A field at -1 is left out of the message instead of being stored as -1. Zero is a real
    // value, midnight for a time, so the test is for 0 and above.
    if (r.dayOfWeek >= 0) rule.setint64(3, tag, JobManager::key::kDayOfWeek, r.dayOfWeek);
    if (r.startDate >= 0) rule.setint64(13, tag, JobManager::key::kStartDate, r.startDate);
    if (r.endDate >= 0) rule.setint64(14, tag, JobManager::key::kEndDate, r.endDate);
    if (r.startTime >= 0) rule.setint64(4, tag, JobManager::key::kRuleStartTime, r.startTime);
    if (r.endTime >= 0) rule.setint64(5, tag, JobManager::key::kEndTime, r.endTime);
    rule.setint64(6, tag, JobManager::key::kOperation, r.operation);
    list.push_back(rule);
  }
  JobManager::OpWindowRuleEntity entity;
  entity.setobject(1, JobManager::OpWindowRuleEntity::kTagId, JobManager::key::kEntity,
                   entityObject(entityType, subclientId));
  entity.setlistobject(2, JobManager::OpWindowRuleEntity::kTagId, JobManager::key::kRules, list);
  return entity;
}

// Builds an activity control entity with exactly one option. The level belongs to the entity, not
// to the option, and decides which line is logged when the activity is disabled.
JobManager::ActivityControlEntity activityEntity(long long level, long long activityType,
                                                 long long enable, long long entityType = 7,
                                                 long long subclientId = 101) {
  App::ActivityControlOptions option;
  option.setint64(1, App::ActivityControlOptions::kTagId, App::key::kActivityType, activityType);
  option.setint64(2, App::ActivityControlOptions::kTagId, App::key::kEnableActivityType, enable);
  JobManager::ActivityControlEntity entity;
  const uint32_t tag = JobManager::ActivityControlEntity::kTagId;
  entity.setobject(1, tag, JobManager::key::kEntity, entityObject(entityType, subclientId));
  entity.setlistobject(2, tag, JobManager::key::kActivityControlOptions, CNMessageList{option});
  entity.setint64(3, tag, JobManager::key::kLevel, level);
  return entity;
}

// Runs each test at a fixed instant in a fixed time zone. Both are state of the whole process, so
// the zone is put in place before the base fixture starts and given back after it has ended.
class StatelessTest : public LaptopCacheTest {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    hadZone_ = zone != nullptr;
    // Copied, because the setenv below may invalidate the text that getenv returned.
    if (zone) oldZone_ = zone;
    setenv("TZ", kZone, 1);
    // Makes the C library take over the changed TZ now; not every local time function rereads the
    // variable by itself.
    tzset();
    LaptopCacheTest::SetUp();
  }
  void TearDown() override {
    LaptopCacheTest::TearDown();
    // A TZ that was absent must be removed again, not set to an empty text, since the two can mean
    // different zones.
    if (hadZone_)
      setenv("TZ", oldZone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Takes seconds since 1970, counted from the local midnights defined here, and turns them into
  // the microseconds the clock wants: kTuesday, 1704150000, becomes 1704150000000000.
  void at(int64_t localSeconds) { clock_.setNowMicros(localSeconds * 1000000); }

  // Must stay declared before scoped_, which takes its address: members are built in this order
  // and destroyed in reverse, so the clock outlives its use.
  oxplat::FakeClock clock_;
  oxplat::ScopedClock scoped_{&clock_};
  OXStatelessBkpClnt client_;
  bool hadZone_ = false;
  std::string oldZone_;
};

// Tuesday is 2 January 2024 and Saturday the 6th. Both lie in winter time like the Monday they
// start from, so adding days of 86400 seconds lands exactly on local midnight.
const int64_t kTuesday = kMondayMidnight + kDay;
const int64_t kSaturday = kMondayMidnight + 5 * kDay;

// Each case evaluates one configuration at one instant. A rule blocks only if entity type,
// operation, day, dates and times all fit, so most cases take the blocking weekday rule and break
// a single condition.
TEST_F(StatelessTest, OperationWindowsBlockOnlyWhereEveryConditionHolds) {
  const Rule weekdays{62, -1, -1, 8 * kHour, 18 * kHour, 1};
  // Without a day mask the rule matches no day at all, instead of every day.
  Rule noDays = weekdays;
  noDays.dayOfWeek = -1;
  Rule notBlocking = weekdays;
  notBlocking.operation = 2;
  // The start, 79200, is later than the end, 21600, and no time of day is both after the one and
  // before the other. The expected result is therefore that such a window blocks neither at 23:00
  // nor at 03:00.
  Rule overMidnight = weekdays;
  overMidnight.dayOfWeek = 127;
  overMidnight.startTime = 22 * kHour;
  overMidnight.endTime = 6 * kHour;
  // Tuesday noon is still blocked by a rule whose end date is Monday, but no longer by one that
  // ended on Sunday. These two cases fix the limit to the day.
  Rule endedYesterday{127, -1, kTuesday - kDay, -1, -1, 1};
  Rule endedTwoDaysAgo{127, -1, kTuesday - 2 * kDay, -1, -1, 1};
  Rule notYetStarted{127, kTuesday + kDay, -1, -1, -1, 1};

  struct Case {
    const char* what;
    std::vector<Rule> rules;
    int64_t when;
    bool allowed;
    long long entityType;
  } cases[] = {
      {"weekday window, Tuesday 10:00", {weekdays}, kTuesday + 10 * kHour, false, 7},
      {"Tuesday 07:59", {weekdays}, kTuesday + 7 * kHour + 59 * 60, true, 7},
      {"Tuesday 18:00:01 (17:00:01 UTC)", {weekdays}, kTuesday + 18 * kHour + 1, true, 7},
      {"Tuesday 18:00:00", {weekdays}, kTuesday + 18 * kHour, false, 7},
      {"Saturday 10:00", {weekdays}, kSaturday + 10 * kHour, true, 7},
      {"no day of the week", {noDays}, kTuesday + 10 * kHour, true, 7},
      {"operation 2", {notBlocking}, kTuesday + 10 * kHour, true, 7},
      {"window over midnight, 23:00", {overMidnight}, kTuesday + 23 * kHour, true, 7},
      {"window over midnight, 03:00", {overMidnight}, kTuesday + 3 * kHour, true, 7},
      {"end date yesterday", {endedYesterday}, kTuesday + 12 * kHour, false, 7},
      {"end date two days ago", {endedTwoDaysAgo}, kTuesday + 12 * kHour, true, 7},
      {"start date tomorrow", {notYetStarted}, kTuesday + 12 * kHour, true, 7},
      {"an agent entity", {weekdays}, kTuesday + 10 * kHour, true, 4},
      {"no rules", {}, kTuesday + 10 * kHour, true, 7},
  };
  // The end time itself still belongs to the window: 18:00:00 is blocked and one second later is
  // allowed. That second is 17:00:01 in UTC, so a check made in UTC would wrongly block it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    at(c.when);
    EXPECT_EQ(c.allowed, client_.IsStatelessBackupOperationAllowed(
                             windowEntity(c.rules, c.entityType).serialize()));
  }
  // The logged date is the local midnight of the day, 1704150000, whatever the hour of the check.
  // Midnight in UTC would be 3600 more.
  EXPECT_TRUE(debugLogContains("Operation Date = [" + std::to_string(kTuesday) + "]"));
}

// On Tuesday at 10:00 the Saturday rule does not fit, while both others do. Only the earlier of
// those two may be logged, which shows that the rules are taken in list order and that the walk
// stops at the first match.
TEST_F(StatelessTest, TheFirstMatchingRuleEndsTheWalkAndIsLogged) {
  at(kTuesday + 10 * kHour);
  const Rule saturdays{64, -1, -1, -1, -1, 1};
  const Rule first{4, -1, -1, 9 * kHour, 11 * kHour, 1};
  const Rule second{4, -1, -1, -1, -1, 1};
  JobManager::OpWindowRuleEntity entity = windowEntity({saturdays, first, second});
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(entity.serialize()));
  // The expected log texts are made from the entity's own list, where index 1 is first and index 2
  // is second. The two rules differ in their times, so their texts differ and cannot be mistaken
  // for each other.
  const CNMessageList* rules = static_cast<const CNMessageBase&>(entity).getlistobject(
      2, JobManager::OpWindowRuleEntity::kTagId, JobManager::key::kRules);
  ASSERT_NE(nullptr, rules);
  EXPECT_TRUE(
      debugLogContains("Operation not allowed. Rule Matched [" + (*rules)[1].serialize() + "]"));
  EXPECT_FALSE(
      debugLogContains("Operation not allowed. Rule Matched [" + (*rules)[2].serialize() + "]"));
}

// Three ways of having no configuration: empty text, text that does not parse, and a well-formed
// message without rules. All of them allow, unlike a cache that cannot be reached, which refuses.
TEST_F(StatelessTest, AbsentOrUnparseableConfigurationAllows) {
  at(kTuesday + 10 * kHour);
  for (const char* text : {"", "<not xml", "<JobManager_OpWindowRuleEntity/>"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(client_.IsStatelessBackupOperationAllowed(std::string(text)));
    EXPECT_TRUE(client_.IsStatelessBackupActivityEnabled(std::string(text)));
  }
}

// An option disables only with enable 0, a type of 1 or 128, a level known to the check and a
// subclient entity. The last four cases each break one of these and expect the activity to stay
// enabled.
TEST_F(StatelessTest, ActivityControlDisablesAtTheEntitysLevel) {
  struct Case {
    long long level, activityType, enable, entityType;
    bool enabled;
    const char* line;
  } cases[] = {
      {3, 128, 0, 7, false, "Activity is disabled at Client."},
      {1, 1, 0, 7, false, "Activity is disabled at Hubmaster."},
      {28, 1, 0, 7, false, "Activity is disabled at Client Group."},
      {3, 2, 0, 7, true, nullptr},
      {3, 128, 1, 7, true, nullptr},
      {5, 128, 0, 7, true, nullptr},
      {3, 128, 0, 4, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.activityType));
    EXPECT_EQ(c.enabled,
              client_.IsStatelessBackupActivityEnabled(
                  activityEntity(c.level, c.activityType, c.enable, c.entityType).serialize()));
    // Cases that stay enabled have no line to look for. The three lines expected differ from each
    // other, so one logged by an earlier case cannot satisfy a later one.
    if (c.line) {
      EXPECT_TRUE(debugLogContains(c.line));
    }
  }
}

// Splits one configuration over the caches of the subclients it names, then checks both what is
// stored and what the checks make of it. Windows and activity controls are expected to treat an
// empty configuration differently.
TEST_F(StatelessTest, SetOperationsStoreEachKnownSubclientsPart) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  boost::shared_ptr<ICache> first, second;
  ASSERT_FALSE(m->createSubclientCache(101, first).IsError());
  ASSERT_FALSE(m->createSubclientCache(102, second).IsError());

  const Rule always{127, -1, -1, -1, -1, 1};
  JobManager::OperationWindowRuleConfig windows;
  // Subclient 999 has no cache and stands between the two that do. That 102 is still stored shows
  // that an unknown subclient is passed over and does not end the walk.
  windows.setlistobject(1, JobManager::OperationWindowRuleConfig::kTagId,
                        JobManager::key::kOpWindowEntities,
                        CNMessageList{windowEntity({always}, 7, 101),
                                      windowEntity({always}, 7, 999), windowEntity({}, 7, 102)});
  // What was stored is logged whatever the debug level; the overview line
  // only from level 1.
  setSetting("Base", "nDebugLevel", "0");
  // False comes back although 101 and 102 are stored, as the checks below show, so the result must
  // not be read as a sign of failure.
  EXPECT_FALSE(client_.SetStatelessBackupOperationWindow(windows, m));
  // Raised again before the log is searched, because later checks in this test need lines that may
  // depend on the level.
  setSetting("Base", "nDebugLevel", "11");
  EXPECT_TRUE(
      debugLogContains("Updating Cache for SubClient [101] JOBCACHE_ID_OP_WINDOW_CONFIG=["));
  EXPECT_FALSE(debugLogContains("Updating Operation window cache JOBCACHE_ID_OP_WINDOW_CONFIG"));
  EXPECT_EQ(windowEntity({always}, 7, 101).serialize(),
            stringValue(*first, JOBCACHE_ID_OP_WINDOW_CONFIG));
  EXPECT_EQ(windowEntity({}, 7, 102).serialize(),
            stringValue(*second, JOBCACHE_ID_OP_WINDOW_CONFIG))
      << "an empty rule list is still a rule list: it allows everything";
  at(kTuesday + 10 * kHour);
  // The suffix selects the overload: UL asks about a subclient, LL about a job.
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(101UL));
  EXPECT_TRUE(client_.IsStatelessBackupOperationAllowed(102UL));
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(999UL)) << "no cache: not allowed";
  EXPECT_TRUE(debugLogContains("Failed to get Job Cache ["));

  // For windows, an empty configuration changes nothing, so 101 remains blocked by the rule stored
  // above.
  JobManager::OperationWindowRuleConfig empty;
  EXPECT_FALSE(client_.SetStatelessBackupOperationWindow(empty, m));
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(101UL)) << "an empty configuration keeps";

  JobManager::ActivityControlConfig controls;
  controls.setlistobject(1, JobManager::ActivityControlConfig::kTagId,
                         JobManager::key::kActivityEntities,
                         CNMessageList{activityEntity(7, 1, 0, 7, 102)});
  // Without a manager passed in, the client has to find one by itself; the next check shows that
  // the value did reach the cache of 102.
  EXPECT_FALSE(client_.SetStatelessBackupActivityControl(controls, nullptr));
  EXPECT_FALSE(client_.IsStatelessBackupActivityEnabled(102UL));
  EXPECT_TRUE(debugLogContains("Activity is disabled at Sub-Client."));
  // No activity control was ever stored for 101, and an absent value means enabled.
  EXPECT_TRUE(client_.IsStatelessBackupActivityEnabled(101UL));

  JobManager::ActivityControlConfig none;
  EXPECT_FALSE(client_.SetStatelessBackupActivityControl(none, m));
  EXPECT_TRUE(client_.IsStatelessBackupActivityEnabled(102UL)) << "an empty configuration clears";
  // Clearing stores a default entity instead of removing the value, and it reaches 101 as well,
  // which had no control before.
  EXPECT_EQ(JobManager::ActivityControlEntity().serialize(),
            stringValue(*first, JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG));
}

// An entity without a rule list, or with no activity options, says
// nothing about its subclient: what the subclient holds stays.
TEST_F(StatelessTest, SetOperationsSkipEntitiesWithoutRulesOrOptions) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  boost::shared_ptr<ICache> sub;
  ASSERT_FALSE(m->createSubclientCache(101, sub).IsError());
  const std::string blocking = windowEntity({Rule{127, -1, -1, -1, -1, 1}}, 7, 101).serialize();
  const std::string disabled = activityEntity(7, 1, 0, 7, 101).serialize();
  // Both values are written straight to the cache, so the starting state does not depend on the
  // operations under test.
  sub->setString(JOBCACHE_ID_OP_WINDOW_CONFIG, blocking);
  sub->setString(JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, disabled);

  // Built by hand because windowEntity sets a rule list even for no rules, and that empty list
  // would replace the stored value.
  JobManager::OpWindowRuleEntity ruleless;
  ruleless.setobject(1, JobManager::OpWindowRuleEntity::kTagId, JobManager::key::kEntity,
                     entityObject(7, 101));
  JobManager::OperationWindowRuleConfig windows;
  windows.setlistobject(1, JobManager::OperationWindowRuleConfig::kTagId,
                        JobManager::key::kOpWindowEntities, CNMessageList{ruleless});
  client_.SetStatelessBackupOperationWindow(windows, m);
  EXPECT_EQ(blocking, stringValue(*sub, JOBCACHE_ID_OP_WINDOW_CONFIG));

  const uint32_t tag = JobManager::ActivityControlEntity::kTagId;
  // Covers both shapes, no option list and an empty one. Here an empty list counts as saying
  // nothing, while an empty rule list is a statement of its own.
  JobManager::ActivityControlEntity withoutOptions, emptyOptions;
  withoutOptions.setobject(1, tag, JobManager::key::kEntity, entityObject(7, 101));
  emptyOptions.setobject(1, tag, JobManager::key::kEntity, entityObject(7, 101));
  emptyOptions.setlistobject(2, tag, JobManager::key::kActivityControlOptions, CNMessageList{});
  JobManager::ActivityControlConfig controls;
  controls.setlistobject(1, JobManager::ActivityControlConfig::kTagId,
                         JobManager::key::kActivityEntities,
                         CNMessageList{withoutOptions, emptyOptions});
  client_.SetStatelessBackupActivityControl(controls, m);
  EXPECT_EQ(disabled, stringValue(*sub, JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG));
  // The kept values must also still work, so both checks are asked and both refuse.
  at(kTuesday + 10 * kHour);
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(101UL));
  EXPECT_FALSE(client_.IsStatelessBackupActivityEnabled(101UL));
}

// The job clients reach the cache only on laptops; this class loads the
// library on any machine. Seen in a fresh process, where nothing is loaded.
TEST_F(StatelessTest, ItsOwnCacheManagerWorksOnAMachineThatIsNoLaptop) {
  CCacheManager* m = manager();
  ASSERT_NE(nullptr, m);
  boost::shared_ptr<ICache> open, shut;
  ASSERT_FALSE(m->createSubclientCache(101, open).IsError());
  ASSERT_FALSE(m->createSubclientCache(102, shut).IsError());
  // The caches are filled while this machine still counts as a laptop; the setting is switched off
  // only afterwards.
  open->setString(JOBCACHE_ID_OP_WINDOW_CONFIG, windowEntity({}, 7, 101).serialize());
  shut->setString(JOBCACHE_ID_OP_WINDOW_CONFIG,
                  windowEntity({Rule{127, -1, -1, -1, -1, 1}}, 7, 102).serialize());
  setSetting("Base", "bCloudLaptopClient", "0");
  at(kTuesday);
  // One subclient must be allowed and the other refused, which proves that the stored windows are
  // read: a failed lookup would refuse both. The first condition shows that the job clients' own
  // way to the cache is closed in that process.
  EXPECT_TRUE_IN_FRESH_PROCESS(::getCacheManager() == nullptr &&
                               OXStatelessBkpClnt::getCacheManager() != nullptr &&
                               client_.IsStatelessBackupOperationAllowed(101UL) &&
                               !client_.IsStatelessBackupOperationAllowed(102UL));
}

// Job 77 is refused because of what its cache holds, job 78 because it has no cache. The stored
// entities name subclient 101, yet the check by job applies them, since the value is found by the
// job's id.
TEST_F(StatelessTest, ChecksByJobReadTheJobsCache) {
  boost::shared_ptr<ICache> job = createJobCache(77);
  ASSERT_TRUE(job);
  job->setString(JOBCACHE_ID_OP_WINDOW_CONFIG,
                 windowEntity({Rule{127, -1, -1, -1, -1, 1}}).serialize());
  job->setString(JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, activityEntity(4, 1, 0).serialize());
  at(kTuesday);
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(77LL));
  EXPECT_FALSE(client_.IsStatelessBackupActivityEnabled(77LL));
  EXPECT_FALSE(client_.IsStatelessBackupOperationAllowed(78LL));
  EXPECT_FALSE(client_.IsStatelessBackupActivityEnabled(78LL));
}

// Without the library there is no way to know what was configured, so all four checks must refuse,
// by subclient and by job.
TEST_F(StatelessTest, WithoutTheCacheLibraryTheChecksFailClosed) {
  setSetting("Base", "sCacheLibraryFolder", instanceDir() + "/nothing-here");
  // A fresh process is needed because this one may already have the library loaded, and then the
  // changed folder would not matter.
  EXPECT_TRUE_IN_FRESH_PROCESS(OXStatelessBkpClnt::getCacheManager() == nullptr &&
                               !client_.IsStatelessBackupOperationAllowed(101UL) &&
                               !client_.IsStatelessBackupOperationAllowed(77LL) &&
                               !client_.IsStatelessBackupActivityEnabled(101UL) &&
                               !client_.IsStatelessBackupActivityEnabled(77LL));
}

}  // namespace
}  // namespace oxtest
