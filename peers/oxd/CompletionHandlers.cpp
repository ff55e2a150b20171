// The completion notice an agent sends to its machine's OXD at the end of a
// phase or job.

#include "peers/oxd/OxdImpl.h"
#include "platform/wire/records/CoreRecords.h"

namespace oxpeers {

namespace {

void onCompleteToOxd(OxdPeer::Impl& oxd, MessageContext& context) {
  const auto* r = context.record<JMNWJobCompleteToOXD>();
  if (!r) return;
  {
    std::lock_guard<std::mutex> lock(oxd.mutex);
    oxd.completedJobs.push_back(r->jobId);
  }
  oxd.log.write("OXD: job %lld completed (client %s)", static_cast<long long>(r->jobId),
                context.clientName().c_str());
  JMNWJobCompleteToOXD answer{};
  answer.jobId = r->jobId;
  context.reply(JMNWJobCompleteToOXD::kAckType, &answer, sizeof answer);
}

}  // namespace

void registerCompletionHandlers(OxdPeer::Impl& oxd) {
  oxd.service.handleRequest(JMNWJobCompleteToOXD::kType,
                            [&oxd](MessageContext& context) { onCompleteToOxd(oxd, context); });
}

}  // namespace oxpeers
