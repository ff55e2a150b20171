#include "jobtypes/OXStatelessBkpClnt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "jobclient/LogTag.h"
#include "jobclient/oxJobClnt_cache.h"
#include "platform/ClientCache.h"
#include "platform/MDTime.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr const char* kTag = oxjob::kJobClientLogTag;

// Shared by the whole process, like the mutex below; both are handed to loadCacheManagerEntry,
// which finds the library's entry point.
std::atomic<GetCacheManagerInstanceFn> gStatelessEntry{nullptr};
// Serializes loading the cache library; gStatelessEntry is read without it.
std::mutex gStatelessLoadMutex;

// Field addresses of the configuration messages.
constexpr uint32_t kWindowConfigTag = JobManager::OperationWindowRuleConfig::kTagId;
constexpr int kWindowEntitiesIndex = 1;
constexpr uint32_t kWindowEntityTag = JobManager::OpWindowRuleEntity::kTagId;
constexpr int kEntityIndex = 1;
constexpr int kRulesIndex = 2;

constexpr uint32_t kRuleTag = JobManager::OperationWindowRule::kTagId;
constexpr int kDayOfWeekIndex = 3;
constexpr int kStartDateTestIndex = 10;
constexpr int kStartDateReadIndex = 13;
constexpr int kEndDateTestIndex = 11;
constexpr int kEndDateReadIndex = 14;
constexpr int kStartTimeIndex = 4;
constexpr int kEndTimeIndex = 5;
constexpr int kOperationIndex = 6;
// A rule blocks only when its operation field holds this value; with another operation it never
// matches, however well its window fits.
constexpr int64_t kBlockingOperation = 1;

constexpr uint32_t kActivityConfigTag = JobManager::ActivityControlConfig::kTagId;
constexpr int kActivityEntitiesIndex = 1;
constexpr uint32_t kActivityEntityTag = JobManager::ActivityControlEntity::kTagId;
constexpr int kOptionsIndex = 2;
constexpr int kLevelIndex = 3;

constexpr uint32_t kOptionTag = App::ActivityControlOptions::kTagId;
constexpr int kActivityTypeIndex = 1;
constexpr int kEnableIndex = 2;

constexpr uint32_t kEntityObjectTag = App::Entity::kTagId;
constexpr int kEntityTypeIndex = 0;
constexpr int kSubclientIdIndex = 11;
// Both checks act on this entity type alone. For another type they allow the backup, whatever
// rules or options the text holds.
constexpr int64_t kSubclientEntity = 7;

constexpr uint64_t kSecondsPerDay = 86400;

bool isSubclientEntity(const CNMessageBase* entity) {
  return entity != nullptr &&
         entity->isSet(kEntityTypeIndex, kEntityObjectTag, App::key::kEntityType) &&
         entity->getint64(kEntityTypeIndex, kEntityObjectTag, App::key::kEntityType) ==
             kSubclientEntity;
}

// The local calendar of now, as the rules compare it.
struct LocalNow {
  uint64_t date;       // local midnight of today, seconds since 1970
  uint64_t timeOfDay;  // seconds after local midnight
  uint64_t dayBit;     // 1 (Sunday) to 64 (Saturday)
};

// Takes one reading of the clock for all three values, so date, time and weekday belong to the
// same moment even if midnight passes during a check. Example: a Wednesday at 14:30:05 gives
// dayBit 8 (1 << 3) and timeOfDay 14 * 3600 + 30 * 60 + 5 = 52205.
LocalNow localNow() {
  const time_t now = static_cast<time_t>(oxplat::nowSeconds());
  struct tm local {};
  // Fills the caller's struct, so checks on several threads do not share the static buffer that
  // localtime uses.
  localtime_r(&now, &local);
  LocalNow result;
  result.dayBit = uint64_t{1} << local.tm_wday;
  result.timeOfDay = static_cast<uint64_t>(local.tm_hour) * 3600 +
                     static_cast<uint64_t>(local.tm_min) * 60 + static_cast<uint64_t>(local.tm_sec);
  // Midnight is rebuilt from the calendar fields. Subtracting timeOfDay from now would miss it by
  // the size of the shift once the clock has been changed that day.
  struct tm midnight = local;
  midnight.tm_hour = 0;
  midnight.tm_min = 0;
  midnight.tm_sec = 0;
  midnight.tm_isdst = -1;  // the offset in force at midnight, not now
  result.date = static_cast<uint64_t>(mktime(&midnight));
  return result;
}

bool ruleMatches(const CNMessageBase& rule, const LocalNow& now) {
  auto value = [&rule](int index, uint32_t key) {
    return static_cast<uint64_t>(rule.getint64(index, kRuleTag, key));
  };
  auto limited = [&rule, &value](int testIndex, int readIndex, uint32_t key) {
    return rule.isSet(testIndex, kRuleTag, key) && value(readIndex, key) != 0;
  };
  if (!rule.isSet(kDayOfWeekIndex, kRuleTag, JobManager::key::kDayOfWeek) ||
      (value(kDayOfWeekIndex, JobManager::key::kDayOfWeek) & now.dayBit) == 0)
    return false;
  if (limited(kStartDateTestIndex, kStartDateReadIndex, JobManager::key::kStartDate) &&
      now.date < value(kStartDateReadIndex, JobManager::key::kStartDate))
    return false;
  // The end date names the last day of the window, which lasts to its end.
  if (limited(kEndDateTestIndex, kEndDateReadIndex, JobManager::key::kEndDate) &&
      now.date > value(kEndDateReadIndex, JobManager::key::kEndDate) + kSecondsPerDay)
    return false;
  if (limited(kStartTimeIndex, kStartTimeIndex, JobManager::key::kRuleStartTime) &&
      now.timeOfDay < value(kStartTimeIndex, JobManager::key::kRuleStartTime))
    return false;
  if (limited(kEndTimeIndex, kEndTimeIndex, JobManager::key::kEndTime) &&
      now.timeOfDay > value(kEndTimeIndex, JobManager::key::kEndTime))
    return false;
  return rule.getint64(kOperationIndex, kRuleTag, JobManager::key::kOperation) ==
         kBlockingOperation;
}

// The line of a level at which backup activity can be disabled; null for a
// level the client does not know.
const char* activityDisabledLine(int64_t level) {
  // A null result has an effect beyond the log: the activity check ignores a disabled option at
  // such a level. Adding a level here therefore makes it block backups as well.
  switch (level) {
    case 1:
      return "Activity is disabled at Hubmaster.";
    case 3:
      return "Activity is disabled at Client.";
    case 4:
      return "Activity is disabled at Agent.";
    case 6:
      return "Activity is disabled at Backup set.";
    case 7:
      return "Activity is disabled at Sub-Client.";
    case 28:
      return "Activity is disabled at Client Group.";
    default:
      return nullptr;
  }
}

// Stores one entity of a configuration in the cache of the subclient it
// names, when the cache knows that subclient. `cacheName` is the value's name
// as the log lines show it.
void storeEntityConfig(CCacheManager* manager, const std::vector<uint64_t>& known,
                       const CNMessageBase& entity, uint32_t entityTag, int cacheId,
                       const char* cacheName, EvEvent& log, long long logJobId) {
  const CNMessageBase* object =
      entity.getObjectAccessor(kEntityIndex, entityTag, JobManager::key::kEntity);
  if (object == nullptr) return;
  const uint32_t subclient = static_cast<uint32_t>(
      object->getint64(kSubclientIdIndex, kEntityObjectTag, App::key::kSubclientId));
  if (std::find(known.begin(), known.end(), uint64_t{subclient}) == known.end()) return;
  boost::shared_ptr<ICache> cache;
  manager->getSubclientCache(subclient, cache);
  if (!cache) {
    log.DebugJob(kTag, logJobId, "Failed to get Job cache for sub client [%d]",
                 static_cast<int>(subclient));
    return;
  }
  const std::string text = entity.serialize();
  CZuError err = cache->setString(cacheId, text);
  if (err.IsSuccess())
    log.DebugJob(kTag, logJobId, "Updating Cache for SubClient [%d] %s=[%s] ",
                 static_cast<int>(subclient), cacheName, text.c_str());
  else
    log.DebugJob(kTag, logJobId, "Failed to update Cache for SubClient [%d] %s=[%s] Error=[%s]",
                 static_cast<int>(subclient), cacheName, text.c_str(), err.AsString().c_str());
}

}  // namespace

OXStatelessBkpClnt::OXStatelessBkpClnt() : OXBkpJobClient(), statelessEvent() {}

OXStatelessBkpClnt::~OXStatelessBkpClnt() = default;

// Null means that the entry point was not found or that it gave no manager; the callers here test
// for it before use.
CCacheManager* OXStatelessBkpClnt::getCacheManager() {
  GetCacheManagerInstanceFn entry =
      oxjobcache::loadCacheManagerEntry(gStatelessEntry, gStatelessLoadMutex);
  return entry != nullptr ? entry() : nullptr;
}

bool OXStatelessBkpClnt::SetStatelessBackupOperationWindow(
    JobManager::OperationWindowRuleConfig& config, CCacheManager* manager) {
  if (manager == nullptr) manager = getCacheManager();
  if (manager == nullptr) return false;
  std::vector<uint64_t> known;
  manager->getSubclientIds(known);
  statelessEvent.DebugLvl(kTag, 1, jobId,
                          "Updating Operation window cache JOBCACHE_ID_OP_WINDOW_CONFIG");

  const CNMessageList* entities = static_cast<const CNMessageBase&>(config).getlistobject(
      kWindowEntitiesIndex, kWindowConfigTag, JobManager::key::kOpWindowEntities);
  if (entities == nullptr || entities->empty()) return false;

  for (const CNMessageBase& entity : *entities) {
    if (!entity.isSet(kEntityIndex, kWindowEntityTag, JobManager::key::kEntity) ||
        !entity.isSet(kRulesIndex, kWindowEntityTag, JobManager::key::kRules))
      continue;
    storeEntityConfig(manager, known, entity, kWindowEntityTag, JOBCACHE_ID_OP_WINDOW_CONFIG,
                      "JOBCACHE_ID_OP_WINDOW_CONFIG", statelessEvent, jobId);
  }
  return false;
}

bool OXStatelessBkpClnt::SetStatelessBackupActivityControl(
    JobManager::ActivityControlConfig& config, CCacheManager* manager) {
  if (manager == nullptr) manager = getCacheManager();
  if (manager == nullptr) return false;
  std::vector<uint64_t> known;
  manager->getSubclientIds(known);
  statelessEvent.DebugLvl(kTag, 1, jobId,
                          "Updating Activity control cache JOBCACHE_ID_OP_WINDOW_CONFIG");

  const CNMessageList* entities = static_cast<const CNMessageBase&>(config).getlistobject(
      kActivityEntitiesIndex, kActivityConfigTag, JobManager::key::kActivityEntities);
  if (entities == nullptr || entities->empty()) {
    // No activity control at all: clear what every known subclient holds.
    const std::string empty = JobManager::ActivityControlEntity().serialize();
    for (uint64_t subclient : known) {
      boost::shared_ptr<ICache> cache;
      manager->getSubclientCache(subclient, cache);
      if (cache) cache->setString(JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, empty);
    }
    return false;
  }

  for (const CNMessageBase& entity : *entities) {
    if (!entity.isSet(kEntityIndex, kActivityEntityTag, JobManager::key::kEntity)) continue;
    const CNMessageList* options = entity.getlistobject(kOptionsIndex, kActivityEntityTag,
                                                        JobManager::key::kActivityControlOptions);
    if (options == nullptr || options->empty()) continue;
    storeEntityConfig(manager, known, entity, kActivityEntityTag,
                      JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, "JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG",
                      statelessEvent, jobId);
  }
  return false;
}

// ---- Checks by subclient and by job ------------------------------------------

namespace {

// The configuration text a check reads; none when the cache cannot be had,
// which the checks answer with false.
std::optional<std::string> cachedConfig(bool bySubclient, uint64_t id, int cacheId, EvEvent& log,
                                        long long logJobId) {
  CCacheManager* manager = OXStatelessBkpClnt::getCacheManager();
  if (manager == nullptr) return std::nullopt;
  boost::shared_ptr<ICache> cache;
  // The flag chooses which kind of cache the id opens. Job ids travel as unsigned so that one
  // parameter serves both kinds, and are cast back here.
  CZuError err = bySubclient ? manager->getSubclientCache(id, cache)
                             : manager->getJobCache(static_cast<long long>(id), cache);
  if (err.IsError() || !cache) {
    log.DebugJob(kTag, logJobId, "Failed to get Job Cache [%s]", err.AsString().c_str());
    return std::nullopt;
  }
  // Stays empty when the cache delivers nothing, and is then returned as a value and not as
  // nullopt. This keeps two cases apart: no cache makes the check answer false, a cache without
  // configuration makes it answer true.
  std::string text;
  cache->getString(cacheId, text);
  return text;
}

}  // namespace

bool OXStatelessBkpClnt::IsStatelessBackupOperationAllowed(unsigned long subclientId) {
  const auto text =
      cachedConfig(true, subclientId, JOBCACHE_ID_OP_WINDOW_CONFIG, statelessEvent, jobId);
  // The text is parsed only if there is one. As a std::string it selects the parsing overload and
  // not one of the two that take an id.
  return text && IsStatelessBackupOperationAllowed(*text);
}

// The argument's type alone tells a job from a subclient: long long is a job, unsigned long a
// subclient. A plain int converts equally well to both and does not compile, so callers must pass
// the exact type.
bool OXStatelessBkpClnt::IsStatelessBackupOperationAllowed(long long forJob) {
  // A failed lookup is logged under the job asked about, not under this client's own jobId.
  const auto text = cachedConfig(false, static_cast<uint64_t>(forJob), JOBCACHE_ID_OP_WINDOW_CONFIG,
                                 statelessEvent, forJob);
  return text && IsStatelessBackupOperationAllowed(*text);
}

// Takes the same path as the operation check by subclient, with the activity control text in place
// of the windows.
bool OXStatelessBkpClnt::IsStatelessBackupActivityEnabled(unsigned long subclientId) {
  const auto text =
      cachedConfig(true, subclientId, JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, statelessEvent, jobId);
  return text && IsStatelessBackupActivityEnabled(*text);
}

bool OXStatelessBkpClnt::IsStatelessBackupActivityEnabled(long long forJob) {
  const auto text = cachedConfig(false, static_cast<uint64_t>(forJob),
                                 JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, statelessEvent, forJob);
  return text && IsStatelessBackupActivityEnabled(*text);
}

// ---- Checks of a configuration text -------------------------------------------

bool OXStatelessBkpClnt::IsStatelessBackupOperationAllowed(const std::string& config) {
  if (config.empty()) return true;
  statelessEvent.DebugLvl(kTag, 5, jobId, "JOBCACHE_ID_OP_WINDOW_CONFIG=[%s]", config.c_str());
  JobManager::OpWindowRuleEntity entity;
  // A text that does not parse leaves the entity empty: its fields count as
  // unset, which allows the operation.
  entity.unserialize(config);
  const CNMessageBase& parsed = entity;
  const CNMessageList* rules =
      parsed.getlistobject(kRulesIndex, kWindowEntityTag, JobManager::key::kRules);
  if (!parsed.isSet(kEntityIndex, kWindowEntityTag, JobManager::key::kEntity) || rules == nullptr ||
      rules->empty())
    return true;

  const LocalNow now = localNow();
  statelessEvent.DebugLvl(
      kTag, 11, jobId, "Operation Date = [%ld], Operation Time = [%ld], Day of Week = [%ld]",
      static_cast<long>(now.date), static_cast<long>(now.timeOfDay), static_cast<long>(now.dayBit));
  if (!isSubclientEntity(
          parsed.getObjectAccessor(kEntityIndex, kWindowEntityTag, JobManager::key::kEntity)))
    return true;

  for (const CNMessageBase& rule : *rules) {
    if (!ruleMatches(rule, now)) continue;
    statelessEvent.DebugJob(kTag, jobId, "Operation not allowed. Rule Matched [%s] ",
                            rule.serialize().c_str());
    return false;
  }
  return true;
}

bool OXStatelessBkpClnt::IsStatelessBackupActivityEnabled(const std::string& config) {
  if (config.empty()) return true;
  statelessEvent.DebugLvl(kTag, 5, jobId, "JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG=[%s]",
                          config.c_str());
  JobManager::ActivityControlEntity entity;
  entity.unserialize(config);
  const CNMessageBase& parsed = entity;
  const CNMessageList* options = parsed.getlistobject(kOptionsIndex, kActivityEntityTag,
                                                      JobManager::key::kActivityControlOptions);
  if (!parsed.isSet(kEntityIndex, kActivityEntityTag, JobManager::key::kEntity) ||
      options == nullptr || options->empty() ||
      !isSubclientEntity(
          parsed.getObjectAccessor(kEntityIndex, kActivityEntityTag, JobManager::key::kEntity)))
    return true;

  const int64_t level = parsed.getint64(kLevelIndex, kActivityEntityTag, JobManager::key::kLevel);
  const char* const disabledLine = activityDisabledLine(level);
  bool enabled = true;
  for (const CNMessageBase& option : *options) {
    if (!option.isSet(kActivityTypeIndex, kOptionTag, App::key::kActivityType) ||
        !option.isSet(kEnableIndex, kOptionTag, App::key::kEnableActivityType))
      continue;
    const int64_t type = option.getint64(kActivityTypeIndex, kOptionTag, App::key::kActivityType);
    if ((type != 1 && type != 128) ||
        option.getint64(kEnableIndex, kOptionTag, App::key::kEnableActivityType) != 0)
      continue;
    // A disabled option at a level the client does not know disables nothing.
    if (disabledLine == nullptr) continue;
    enabled = false;
    statelessEvent.DebugJob(kTag, jobId, "%s", disabledLine);
  }
  return enabled;
}
