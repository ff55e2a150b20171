#include "jobtypes/OXStatelessBkpClnt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "jobclient/oxJobClnt_cache.h"
#include "platform/ClientCache.h"
#include "platform/MDTime.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr const char* kTag = "JM Client ";

std::atomic<GetCacheManagerInstanceFn> gStatelessEntry{nullptr};
std::mutex gStatelessLoadMutex;

// Field addresses of the configuration messages.
constexpr uint32_t kWindowConfigTag = JobManager::OperationWindowRuleConfig::kTagId;
constexpr int kWindowEntitiesIndex = 1;
constexpr uint32_t kWindowEntitiesKey = 0xd239ff;
constexpr uint32_t kWindowEntityTag = JobManager::OpWindowRuleEntity::kTagId;
constexpr int kEntityIndex = 1;
constexpr uint32_t kEntityKey = 0x9de3e3;
constexpr int kRulesIndex = 2;
constexpr uint32_t kRulesKey = 0x3596fc;

constexpr uint32_t kRuleTag = JobManager::OperationWindowRule::kTagId;
constexpr int kDayOfWeekIndex = 3;
constexpr uint32_t kDayOfWeekKey = 0xe5da2;
constexpr int kStartDateTestIndex = 10;
constexpr int kStartDateReadIndex = 13;
constexpr uint32_t kStartDateKey = 0xe2730;
constexpr int kEndDateTestIndex = 11;
constexpr int kEndDateReadIndex = 14;
constexpr uint32_t kEndDateKey = 0x2c0729;
constexpr int kStartTimeIndex = 4;
constexpr uint32_t kStartTimeKey = 0x158a4f;
constexpr int kEndTimeIndex = 5;
constexpr uint32_t kEndTimeKey = 0x336a48;
constexpr int kOperationIndex = 6;
constexpr uint32_t kOperationKey = 0x952583;
constexpr int64_t kBlockingOperation = 1;

constexpr uint32_t kActivityConfigTag = JobManager::ActivityControlConfig::kTagId;
constexpr int kActivityEntitiesIndex = 1;
constexpr uint32_t kActivityEntitiesKey = 0xe4b4e;
constexpr uint32_t kActivityEntityTag = JobManager::ActivityControlEntity::kTagId;
constexpr int kOptionsIndex = 2;
constexpr uint32_t kOptionsKey = 0xb21f70;
constexpr int kLevelIndex = 3;
constexpr uint32_t kLevelKey = 0x51ca40;

constexpr uint32_t kOptionTag = App::ActivityControlOptions::kTagId;
constexpr int kActivityTypeIndex = 1;
constexpr uint32_t kActivityTypeKey = 0x15d6e9;
constexpr int kEnableIndex = 2;
constexpr uint32_t kEnableKey = 0xf3240c;

constexpr uint32_t kEntityObjectTag = App::Entity::kTagId;
constexpr int kEntityTypeIndex = 0;
constexpr uint32_t kEntityTypeKey = 0xb7bb66;
constexpr int kSubclientIdIndex = 11;
constexpr uint32_t kSubclientIdKey = 0xa4b486;
constexpr int64_t kSubclientEntity = 7;

constexpr uint64_t kSecondsPerDay = 86400;

bool isSubclientEntity(const CNMessageBase* entity) {
  return entity != nullptr && entity->isSet(kEntityTypeIndex, kEntityObjectTag, kEntityTypeKey) &&
         entity->getint64(kEntityTypeIndex, kEntityObjectTag, kEntityTypeKey) == kSubclientEntity;
}

// The local calendar of now, as the rules compare it.
struct LocalNow {
  uint64_t date;       // local midnight of today, seconds since 1970
  uint64_t timeOfDay;  // seconds after local midnight
  uint64_t dayBit;     // 1 (Sunday) to 64 (Saturday)
};

LocalNow localNow() {
  const time_t now = static_cast<time_t>(oxplat::nowSeconds());
  struct tm local {};
  localtime_r(&now, &local);
  LocalNow result;
  result.dayBit = uint64_t{1} << local.tm_wday;
  result.timeOfDay = static_cast<uint64_t>(local.tm_hour) * 3600 +
                     static_cast<uint64_t>(local.tm_min) * 60 + static_cast<uint64_t>(local.tm_sec);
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
  if (!rule.isSet(kDayOfWeekIndex, kRuleTag, kDayOfWeekKey) ||
      (value(kDayOfWeekIndex, kDayOfWeekKey) & now.dayBit) == 0)
    return false;
  if (limited(kStartDateTestIndex, kStartDateReadIndex, kStartDateKey) &&
      now.date < value(kStartDateReadIndex, kStartDateKey))
    return false;
  // The end date names the last day of the window, which lasts to its end.
  if (limited(kEndDateTestIndex, kEndDateReadIndex, kEndDateKey) &&
      now.date > value(kEndDateReadIndex, kEndDateKey) + kSecondsPerDay)
    return false;
  if (limited(kStartTimeIndex, kStartTimeIndex, kStartTimeKey) &&
      now.timeOfDay < value(kStartTimeIndex, kStartTimeKey))
    return false;
  if (limited(kEndTimeIndex, kEndTimeIndex, kEndTimeKey) &&
      now.timeOfDay > value(kEndTimeIndex, kEndTimeKey))
    return false;
  return rule.getint64(kOperationIndex, kRuleTag, kOperationKey) == kBlockingOperation;
}

}  // namespace

OXStatelessBkpClnt::OXStatelessBkpClnt() : OXBkpJobClient(), statelessEvent() {}

OXStatelessBkpClnt::~OXStatelessBkpClnt() = default;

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
  statelessEvent.DebugLvl(kTag, 1, jobId, "Updating Operation window cache JOBCACHE_ID_OP_WINDOW_CONFIG");

  const CNMessageList* entities =
      static_cast<const CNMessageBase&>(config).getlistobject(kWindowEntitiesIndex, kWindowConfigTag,
                                                              kWindowEntitiesKey);
  if (entities == nullptr || entities->empty()) return false;

  for (const CNMessageBase& entity : *entities) {
    if (!entity.isSet(kEntityIndex, kWindowEntityTag, kEntityKey) ||
        !entity.isSet(kRulesIndex, kWindowEntityTag, kRulesKey))
      continue;
    const CNMessageBase* object = entity.getObjectAccessor(kEntityIndex, kWindowEntityTag, kEntityKey);
    if (object == nullptr) continue;
    const uint32_t subclient = static_cast<uint32_t>(
        object->getint64(kSubclientIdIndex, kEntityObjectTag, kSubclientIdKey));
    if (std::find(known.begin(), known.end(), uint64_t{subclient}) == known.end()) continue;
    boost::shared_ptr<ICache> cache;
    manager->getSubclientCache(subclient, cache);
    if (!cache) {
      statelessEvent.DebugJob(kTag, jobId, "Failed to get Job cache for sub client [%d]",
                              static_cast<int>(subclient));
      continue;
    }
    const std::string text = entity.serialize();
    CZuError err = cache->setString(JOBCACHE_ID_OP_WINDOW_CONFIG, text);
    if (err.IsSuccess())
      statelessEvent.DebugJob(kTag, jobId,
                              "Updating Cache for SubClient [%d] JOBCACHE_ID_OP_WINDOW_CONFIG=[%s] ",
                              static_cast<int>(subclient), text.c_str());
    else
      statelessEvent.DebugJob(kTag, jobId,
                              "Failed to update Cache for SubClient [%d] "
                              "JOBCACHE_ID_OP_WINDOW_CONFIG=[%s] Error=[%s]",
                              static_cast<int>(subclient), text.c_str(), err.AsString().c_str());
  }
  return false;
}

bool OXStatelessBkpClnt::SetStatelessBackupActivityControl(JobManager::ActivityControlConfig& config,
                                                           CCacheManager* manager) {
  if (manager == nullptr) manager = getCacheManager();
  if (manager == nullptr) return false;
  std::vector<uint64_t> known;
  manager->getSubclientIds(known);
  statelessEvent.DebugLvl(kTag, 1, jobId, "Updating Activity control cache JOBCACHE_ID_OP_WINDOW_CONFIG");

  const CNMessageList* entities =
      static_cast<const CNMessageBase&>(config).getlistobject(kActivityEntitiesIndex,
                                                              kActivityConfigTag, kActivityEntitiesKey);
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
    if (!entity.isSet(kEntityIndex, kActivityEntityTag, kEntityKey)) continue;
    const CNMessageList* options = entity.getlistobject(kOptionsIndex, kActivityEntityTag, kOptionsKey);
    if (options == nullptr || options->empty()) continue;
    const CNMessageBase* object = entity.getObjectAccessor(kEntityIndex, kActivityEntityTag, kEntityKey);
    if (object == nullptr) continue;
    const uint32_t subclient = static_cast<uint32_t>(
        object->getint64(kSubclientIdIndex, kEntityObjectTag, kSubclientIdKey));
    if (std::find(known.begin(), known.end(), uint64_t{subclient}) == known.end()) continue;
    boost::shared_ptr<ICache> cache;
    manager->getSubclientCache(subclient, cache);
    if (!cache) {
      statelessEvent.DebugJob(kTag, jobId, "Failed to get Job cache for sub client [%d]",
                              static_cast<int>(subclient));
      continue;
    }
    const std::string text = entity.serialize();
    CZuError err = cache->setString(JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, text);
    if (err.IsSuccess())
      statelessEvent.DebugJob(kTag, jobId,
                              "Updating Cache for SubClient [%d] "
                              "JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG=[%s] ",
                              static_cast<int>(subclient), text.c_str());
    else
      statelessEvent.DebugJob(kTag, jobId,
                              "Failed to update Cache for SubClient [%d] "
                              "JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG=[%s] Error=[%s]",
                              static_cast<int>(subclient), text.c_str(), err.AsString().c_str());
  }
  return false;
}

// ---- Checks by subclient and by job ------------------------------------------

namespace {

// The configuration text a check reads; false when the cache cannot be had.
bool cachedConfig(CCacheManager* manager, bool bySubclient, uint64_t id, int cacheId,
                  EvEvent& log, long long logJobId, std::string& text) {
  if (manager == nullptr) return false;
  boost::shared_ptr<ICache> cache;
  CZuError err = bySubclient ? manager->getSubclientCache(id, cache)
                             : manager->getJobCache(static_cast<long long>(id), cache);
  if (err.IsError() || !cache) {
    log.DebugJob(kTag, logJobId, "Failed to get Job Cache [%s]", err.AsString().c_str());
    return false;
  }
  cache->getString(cacheId, text);
  return true;
}

}  // namespace

bool OXStatelessBkpClnt::IsStatelessBackupOperationAllowed(unsigned long subclientId) {
  std::string text;
  if (!cachedConfig(getCacheManager(), true, subclientId, JOBCACHE_ID_OP_WINDOW_CONFIG,
                    statelessEvent, jobId, text))
    return false;
  return IsStatelessBackupOperationAllowed(text);
}

bool OXStatelessBkpClnt::IsStatelessBackupOperationAllowed(long long forJob) {
  std::string text;
  if (!cachedConfig(getCacheManager(), false, static_cast<uint64_t>(forJob),
                    JOBCACHE_ID_OP_WINDOW_CONFIG, statelessEvent, forJob, text))
    return false;
  return IsStatelessBackupOperationAllowed(text);
}

bool OXStatelessBkpClnt::IsStatelessBackupActivityEnabled(unsigned long subclientId) {
  std::string text;
  if (!cachedConfig(getCacheManager(), true, subclientId, JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG,
                    statelessEvent, jobId, text))
    return false;
  return IsStatelessBackupActivityEnabled(text);
}

bool OXStatelessBkpClnt::IsStatelessBackupActivityEnabled(long long forJob) {
  std::string text;
  if (!cachedConfig(getCacheManager(), false, static_cast<uint64_t>(forJob),
                    JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG, statelessEvent, forJob, text))
    return false;
  return IsStatelessBackupActivityEnabled(text);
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
  const CNMessageList* rules = parsed.getlistobject(kRulesIndex, kWindowEntityTag, kRulesKey);
  if (!parsed.isSet(kEntityIndex, kWindowEntityTag, kEntityKey) || rules == nullptr || rules->empty())
    return true;

  const LocalNow now = localNow();
  statelessEvent.DebugLvl(kTag, 11, jobId,
                          "Operation Date = [%ld], Operation Time = [%ld], Day of Week = [%ld]",
                          static_cast<long>(now.date), static_cast<long>(now.timeOfDay),
                          static_cast<long>(now.dayBit));
  if (!isSubclientEntity(parsed.getObjectAccessor(kEntityIndex, kWindowEntityTag, kEntityKey)))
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
  bool hubmaster = true, client = true, backupSet = true, subclient = true, agent = true,
       clientGroup = true;
  if (config.empty()) return true;
  statelessEvent.DebugLvl(kTag, 5, jobId, "JOBCACHE_ID_ACTIVITY_CONTROL_CONFIG=[%s]",
                          config.c_str());
  JobManager::ActivityControlEntity entity;
  entity.unserialize(config);
  const CNMessageBase& parsed = entity;
  const CNMessageList* options = parsed.getlistobject(kOptionsIndex, kActivityEntityTag, kOptionsKey);
  if (!parsed.isSet(kEntityIndex, kActivityEntityTag, kEntityKey) || options == nullptr ||
      options->empty() ||
      !isSubclientEntity(parsed.getObjectAccessor(kEntityIndex, kActivityEntityTag, kEntityKey)))
    return true;

  const int64_t level = parsed.getint64(kLevelIndex, kActivityEntityTag, kLevelKey);
  for (const CNMessageBase& option : *options) {
    if (!option.isSet(kActivityTypeIndex, kOptionTag, kActivityTypeKey) ||
        !option.isSet(kEnableIndex, kOptionTag, kEnableKey))
      continue;
    const int64_t type = option.getint64(kActivityTypeIndex, kOptionTag, kActivityTypeKey);
    if ((type != 1 && type != 128) || option.getint64(kEnableIndex, kOptionTag, kEnableKey) != 0)
      continue;
    switch (level) {
      case 1:
        hubmaster = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Hubmaster.");
        break;
      case 3:
        client = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Client.");
        break;
      case 6:
        backupSet = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Backup set.");
        break;
      case 7:
        subclient = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Sub-Client.");
        break;
      case 4:
        agent = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Agent.");
        break;
      case 28:
        clientGroup = false;
        statelessEvent.DebugJob(kTag, jobId, "Activity is disabled at Client Group.");
        break;
      default:
        break;
    }
  }
  return hubmaster && client && backupSet && subclient && agent && clientGroup;
}
