#pragma once
// What the reference Job Manager keeps of an index restore: the request that
// created the job (its four numbers and the media agent, as received) and the
// kind of reply it answered with. The completion is kept with every other
// completion of the job (JobView::completions).
//
// Store: index_restores(job_id, arg1, arg2, arg3, arg4, media_agent, client,
// reply_type).

#include <cstdint>
#include <optional>
#include <string>

namespace oxpeers {

class JobManagerPeer;

// The two acceptances that carry the new job's id: JMNWAssignedJobId (id at
// offset 0) and the index-restore acceptance (id in the second word).
constexpr uint32_t kIndexRestoreReplyAssigned = 0x130000bd;
constexpr uint32_t kIndexRestoreReplyAccepted = 0x13000004;

struct IndexRestoreView {
  int64_t jobId = 0;
  int64_t arg1 = 0, arg2 = 0, arg3 = 0, arg4 = 0;
  std::string mediaAgent;
  std::string client;  // the session's client name
  uint32_t replyType = 0;
};

// Which acceptance the peer answers the next requests with (the
// index-restore acceptance unless set). Other types are ignored.
void setIndexRestoreReplyType(JobManagerPeer& jm, uint32_t type);
// Null for a job no index restore request created.
std::optional<IndexRestoreView> indexRestoreView(JobManagerPeer& jm, int64_t jobId);

}  // namespace oxpeers
