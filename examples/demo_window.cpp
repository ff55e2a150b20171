// Puts an operation window into a laptop client's job cache, the way the
// central server's configuration reaches a client that cannot reach it:
//
//   demo_window <job id> block   a window that blocks backups all week
//   demo_window <job id> open    no window: backups may run
//
// Run it with OX_INSTANCE_DIR naming the laptop client's instance.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/shared_ptr.hpp>

#include "jobclient/oxJobClnt.h"
#include "platform/ClientCache.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/JobManagerMessages.h"

namespace {

constexpr long long kSubclientEntityType = 7;
constexpr long long kEveryDay = 0x7f;  // Sunday (1) to Saturday (64)
constexpr long long kBlocking = 1;

std::string blockingWindow() {
  App::Entity entity;
  entity.setint64(0, App::Entity::kTagId, App::key::kEntityType, kSubclientEntityType);
  entity.setint64(11, App::Entity::kTagId, App::key::kSubclientId, 1);

  JobManager::OperationWindowRule rule;
  const uint32_t ruleTag = JobManager::OperationWindowRule::kTagId;
  rule.setint64(3, ruleTag, JobManager::key::kDayOfWeek, kEveryDay);
  rule.setint64(6, ruleTag, JobManager::key::kOperation, kBlocking);

  JobManager::OpWindowRuleEntity window;
  const uint32_t tag = JobManager::OpWindowRuleEntity::kTagId;
  window.setobject(1, tag, JobManager::key::kEntity, entity);
  window.setlistobject(2, tag, JobManager::key::kRules, CNMessageList{rule});
  return window.serialize();
}

}  // namespace

int main(int argc, char** argv) {
  const long long jobId = argc == 3 ? std::atoll(argv[1]) : 0;
  const bool block = argc == 3 && std::strcmp(argv[2], "block") == 0;
  if (jobId < 1 || (!block && std::strcmp(argv[2], "open") != 0)) {
    std::fprintf(stderr, "usage: %s <job id> block|open\n", argv[0]);
    return 2;
  }
  CCacheManager* manager = getCacheManager();
  if (manager == nullptr) {
    std::fprintf(stderr,
                 "demo_window: no job cache here (not a laptop client, or no cache library)\n");
    return 1;
  }
  boost::shared_ptr<ICache> cache;
  if (manager->getJobCache(jobId, cache).IsError()) {
    const CZuError made = manager->createJobCache(jobId, cache);
    if (made.IsError()) {
      std::fprintf(stderr, "demo_window: %s\n", made.AsString().c_str());
      return 1;
    }
  }
  const CZuError written = block ? cache->setString(JOBCACHE_ID_OP_WINDOW_CONFIG, blockingWindow())
                                 : cache->removeValue(JOBCACHE_ID_OP_WINDOW_CONFIG);
  if (written.IsError()) {
    std::fprintf(stderr, "demo_window: %s\n", written.AsString().c_str());
    return 1;
  }
  std::printf("demo_window: job %lld: %s\n", jobId,
              block ? "an operation window now blocks backups" : "no operation window");
  return 0;
}
