#pragma once
// OXStatelessBkpClnt: the backup client of a stateless backup, one that runs
// from the local job cache instead of asking the Job Manager before each
// step. The Job Manager hands the client its operation windows and activity
// control as XML configuration; the Set operations keep each subclient's part
// in that subclient's cache, and the checks answer from the cache and the
// local clock whether a backup may run now.
//
// The checks fail closed: without the client-cache library or without a
// cache for the subclient or job they answer false. A configuration that is
// merely absent, or a text that does not parse (its fields then count as
// unset), allows the backup.
//
// Threads: no lock and no state of its own; the configuration lives in the
// cache, whose single reads and writes are atomic.

#include <string>

#include "jobtypes/OXBkpJobClnt.h"
#include "platform/EvEvent.h"
#include "platform/oxjob_export.h"

class CCacheManager;
namespace JobManager {
class OperationWindowRuleConfig;
class ActivityControlConfig;
}  // namespace JobManager

class OXJOB_API OXStatelessBkpClnt : public OXBkpJobClient {
 public:
  OXStatelessBkpClnt();
  ~OXStatelessBkpClnt() override;

  // The client-cache library's manager on any machine where the library is
  // installed (not only on cloud laptop clients); null when it cannot be
  // loaded. Found once per process, retried after a failure.
  static CCacheManager* getCacheManager();

  // Store each known subclient's part of the configuration in its cache
  // (null manager: getCacheManager). Subclients the cache does not know are
  // skipped. An empty operation-window configuration leaves the caches as
  // they are; an empty activity-control configuration clears the activity
  // control of every known subclient. Both return false on every path: the
  // log says what was stored.
  bool SetStatelessBackupOperationWindow(JobManager::OperationWindowRuleConfig& config,
                                         CCacheManager* manager = nullptr);
  bool SetStatelessBackupActivityControl(JobManager::ActivityControlConfig& config,
                                         CCacheManager* manager = nullptr);

  // Whether no operation window of the subclient (or job, or configuration
  // text) blocks a backup now, in local time.
  bool IsStatelessBackupOperationAllowed(unsigned long subclientId);
  bool IsStatelessBackupOperationAllowed(long long jobId);
  bool IsStatelessBackupOperationAllowed(const std::string& config);

  // Whether backup activity is enabled at every level of the subclient's (or
  // job's, or the text's) activity control.
  bool IsStatelessBackupActivityEnabled(unsigned long subclientId);
  bool IsStatelessBackupActivityEnabled(long long jobId);
  bool IsStatelessBackupActivityEnabled(const std::string& config);

 protected:
  // Every line of the stateless checks goes through this one.
  EvEvent statelessEvent;
};
