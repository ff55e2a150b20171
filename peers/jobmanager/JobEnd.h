#pragma once
// Ending a job from the Job Manager's side when no agent will: OXD tells it
// that the job's agent process is gone, or the console cancels a job whose
// agent never ran. The job gets a pending cause that says why (an event of
// the message catalogue, shown by `show` with its text), a whole-job
// completion with the given status, and ends; its streams go back to the
// pool and its waiting stream requests are dropped, so the jobs waiting for
// streams get them.

#include <cstdint>
#include <string>
#include <vector>

#include "peers/jobmanager/JobManagerImpl.h"
#include "platform/EvEvent.h"

namespace oxpeers {

enum class JobEndResult { kEnded, kUnknownJob, kNotRunning, kNotStored };

// `by` names who ended it, kept as the completion's application name.
JobEndResult endJob(JobManagerPeer::Impl& jm, int64_t jobId, int32_t jobStatus, uint32_t messageId,
                    const std::vector<EvArgument>& arguments, const std::string& by);

// The handler of OXD's notice that a job's agent is gone (JMNWPeerAgentGone).
void registerAgentGoneHandler(JobManagerPeer::Impl& jm);

}  // namespace oxpeers
