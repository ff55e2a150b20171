#pragma once
// The inside of the reference Job Manager, shared by its handler families.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers/common/PeerLog.h"
#include "peers/common/PeerService.h"
#include "peers/jobmanager/JobManagerPeer.h"
#include "peers/jobmanager/JobStore.h"
#include "peers/jobmanager/StreamPool.h"

namespace oxpeers {

enum class TokenCheck { kOk, kUnknownJob, kBadToken };

class OxdSessions;

class JobManagerPeer::Impl {
 public:
  explicit Impl(JobManagerOptions options);

  JobManagerOptions options;
  PeerLog log;
  JobStore store;
  // The sessions a stop reuses to reach OXD (StopJob.cpp).
  std::shared_ptr<OxdSessions> oxdSessions;
  // The streams (StreamPool.h). Declared after what its delivery thread
  // reads (store, log, oxdSessions) and before the service, so that it
  // outlives the service threads that call it and is gone before what
  // it reads.
  std::unique_ptr<StreamPool> streams;
  PeerService service;

  // Whether `token` (a 64-byte record field or a text) is the token of the
  // job. Refusals are logged here, with the token masked.
  TokenCheck checkToken(uint32_t type, int64_t jobId, const char* token, size_t fieldSize);
  // The ack code for a failed check.
  static int32_t ackCode(TokenCheck check);

  // Notes in the job's history that a record of `type` was stored for it.
  // Call inside the write that stores the record.
  void noteReceived(int64_t jobId, uint32_t type);

  // Stores what `work` writes for the record of `context`: durably when its
  // sender waits for the answer (the answer then follows the commit), else
  // one-way, when a failure is logged with the job id and type. False when
  // nothing of it was stored; the record is then counted as refused.
  // `allPending` as JobStore::write's.
  bool storeRecord(MessageContext& context, int64_t jobId, bool acknowledged,
                   const std::function<void()>& work, bool allPending = true);
  // What storeRecord does for an acknowledged record that was not stored:
  // the error line, and the record counted as refused.
  void refuseNotStored(MessageContext& context, int64_t jobId, const std::string& why);

  // Called when a job completes as a whole, so families that hold resources
  // for it (streams) give them back. Filled while the handlers register,
  // before the peer serves; read-only afterwards.
  std::vector<std::function<void(int64_t jobId)>> jobEndedListeners;
  void jobEnded(int64_t jobId) {
    for (const auto& listener : jobEndedListeners) listener(jobId);
  }
};

// The ids a record names: its list reduced to distinct ids in ascending order
// (the client sends them so; a peer does not rely on it).
std::vector<int64_t> distinctJobIds(const int64_t* ids, uint32_t count);
// "3,7" for storage.
std::string joinJobIds(const std::vector<int64_t>& ids);

// A family's handler of one message type.
using FamilyHandler = void (*)(JobManagerPeer::Impl& jm, MessageContext& context);
// Registers `fn` for a one-way message type.
void addHandler(JobManagerPeer::Impl& jm, uint32_t type, FamilyHandler fn);
// Registers `fn` for a message its sender waits on: always, or when `answers`
// says so (see PeerService::handleRequest).
void addRequestHandler(JobManagerPeer::Impl& jm, uint32_t type, FamilyHandler fn,
                       AnswerRule answers = nullptr);

// Handler families. Each registers the records it answers; add a family by
// adding its file and one line in JobManagerPeer.cpp.
void registerCoreHandlers(JobManagerPeer::Impl& jm);
void registerStreamHandlers(JobManagerPeer::Impl& jm);
void registerBackupHandlers(JobManagerPeer::Impl& jm);
void registerRestoreHandlers(JobManagerPeer::Impl& jm);
void registerCdrHandlers(JobManagerPeer::Impl& jm);
void registerAdminHandlers(JobManagerPeer::Impl& jm);
void registerArchCheckHandlers(JobManagerPeer::Impl& jm);
void registerIndexRestoreHandlers(JobManagerPeer::Impl& jm);
void registerQueryHandlers(JobManagerPeer::Impl& jm);

}  // namespace oxpeers
